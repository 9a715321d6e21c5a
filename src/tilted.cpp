#include "tilted.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "pool.h"

namespace {

// Rows of the table: row i starts at table + start[i] and holds the counts
// lo[i]..hi[i] (every row 0..n when the arrays are null).
struct row_layout {
    const score_record* table;
    const int64_t *start, *lo, *hi;
    int64_t n;
    int64_t first(int64_t i) const { return start ? lo[i] : 0; }
    int64_t length(int64_t i) const { return (start ? hi[i] : n) - first(i) + 1; }
    const score_record* row(int64_t i) const { return start ? table + start[i] : table + i * (n + 1); }
};

// Adds the moments of row i under damping a and count tilt b to `out` (a
// row without mass or without a finite exponent adds nothing); y holds
// length(i) doubles of work space.  False when the time limit was found
// reached (the row is then not added); never throws, so it runs on worker
// threads.
bool add_row_moments(const row_layout& L, int64_t i, double a, double b, double* y,
                     const run_options* opt, tilted_sums& out, bool* added = nullptr)
{
    if (added) *added = false;
    const int64_t first = L.first(i), len = L.length(i);
    const score_record* r = L.row(i);
    if (opt && time_limit_reached(*opt)) return false;
    // The exponents are taken relative to the row's middle cell: its
    // log_weight (about -n log n for a count near n) is subtracted exactly
    // from the others (two doubles within a factor 2 of each other) and the
    // tilt multiplies the distance to its count, so that the rounding of an
    // exponent is that of its own size, not of n log n; the middle cell's
    // share goes to the log normaliser once.
    const int64_t mid = len / 2;
    const double w0 = len > 0 && std::isfinite(r[mid].log_weight) ? r[mid].log_weight : 0.0;
    const double c0 = static_cast<double>(first + mid);
    // First sweep: the largest exponent, so no exponential overflows, and
    // its cell.  The exponents are kept so that the second sweep reads them
    // from cache instead of the score table from memory.
    double M = -INFINITY;
    int64_t top = 0;
    bool all_scores_finite = true;
    for (int64_t t = 0; t < len; ++t) {
        if (opt && (t & 1048575) == 1048575 && time_limit_reached(*opt)) return false;
        double ym = (r[t].log_weight - w0) - a * r[t].score_delta +
                    b * (static_cast<double>(first + t) - c0);
        y[t] = ym;
        if (ym > M) {
            M = ym;
            top = t;
        }
        all_scores_finite = all_scores_finite && std::isfinite(r[t].score_delta);
    }
    if (M < -1.7976931348623157e308) return true;
    // The sums are taken about the heaviest cell (its count and score), not
    // about 0: a count of 10^7 has a variance of 10^6 or so, and E[m^2] -
    // E[m]^2 about 0 would keep only 8 of its 16 digits; the variance of the
    // score given the total, Var(s) - Cov^2/Var(count), is then a difference
    // of numbers 10^7 times larger than itself, and its sign was lost at
    // n = 10^8 (k = 10, equal probabilities).
    const double m0 = static_cast<double>(first + top);
    const double s0 = std::isfinite(r[top].score_delta) ? r[top].score_delta : 0.0;
    double Z = 0, sm = 0, smm = 0, ss = 0, sss = 0, sms = 0;
    for (int64_t t = 0; t < len; ++t) {
        // exp underflows to exactly 0 below -745.2, and a zero weight adds
        // nothing to any sum (unless the score is not finite): skipping
        // those cells, most of a long row, changes no bit of the result.
        if (!(y[t] - M >= -746.0) && !std::isnan(y[t]) &&
            (all_scores_finite || std::isfinite(r[t].score_delta)))
            continue;
        double md = static_cast<double>(first + t) - m0;
        double s = r[t].score_delta - s0;
        double e = std::exp(y[t] - M);
        Z += e;
        sm += md * e;
        smm += md * md * e;
        ss += s * e;
        sss += s * s * e;
        sms += md * s * e;
    }
    if (!(Z > 0)) return true;
    if (added) *added = true;
    double mc = sm / Z, ms = ss / Z;  // about (m0, s0)
    out.log_norm += (std::log(Z) + M) + (w0 + b * c0);
    out.count_base += m0;
    out.count_excess += mc;
    out.mean_count = out.count_base + out.count_excess;
    out.var_count += smm / Z - mc * mc;
    out.mean_score += s0 + ms;
    out.var_score += sss / Z - ms * ms;
    out.cov_count_score += sms / Z - mc * ms;
    return true;
}

// Cells per job below which a pass stays on the calling thread: starting a
// thread costs about as much as a pass over this many cells.
const int64_t cells_per_thread_min = 16384;

}  // namespace

// The rows are cut into blocks of up to 32 categories (about k/64, so that
// few categories still make several blocks), which up to
// opt->n_threads jobs take from a common counter (so a job on a busy core
// takes fewer); each block sums its rows in category order and the blocks
// are then summed in block order, so the result does not depend on the
// number of threads.
static tilted_sums moments_on_rows(const score_record* table, const int64_t* start,
                                   const int64_t* lo, const int64_t* hi, int64_t n, int64_t k,
                                   double a, double b, const run_options* opt)
{
    tilted_sums out;
    if (k <= 0) return out;
    const row_layout L{table, start, lo, hi, n};
    int64_t cells = 0, longest = 0;
    for (int64_t i = 0; i < k; ++i) {
        cells += L.length(i);
        if (L.length(i) > longest) longest = L.length(i);
    }
    const int64_t rows_per_block = k / 64 < 1 ? 1 : (k / 64 > 32 ? 32 : k / 64);
    const int64_t B = (k + rows_per_block - 1) / rows_per_block;
    int64_t J = opt && opt->n_threads > 1 ? opt->n_threads : 1;
    if (J > B) J = B;
    if (J > cells / cells_per_thread_min) J = cells / cells_per_thread_min;
    if (J < 1) J = 1;

    std::vector<tilted_sums> blocks(static_cast<size_t>(B));
    std::atomic<int32_t> stop{0};
    std::atomic<int64_t> next{0};
    auto job = [&](double* y) {
        for (;;) {
            if (stop.load() != 0) return;
            const int64_t g = next.fetch_add(1);
            if (g >= B) return;
            const int64_t i1 = (g + 1) * rows_per_block < k ? (g + 1) * rows_per_block : k;
            for (int64_t i = g * rows_per_block; i < i1; ++i)
                if (!add_row_moments(L, i, a, b, y, opt, blocks[static_cast<size_t>(g)])) {
                    stop.store(1);
                    return;
                }
        }
    };
    if (J == 1) {
        // One job, on this thread, with its work row kept from call to call.
        thread_local std::vector<double> ybuf;
        if (ybuf.size() < static_cast<size_t>(longest)) ybuf.resize(static_cast<size_t>(longest));
        job(ybuf.data());
    } else {
        run_on_threads(J, [&](int64_t) {
            std::vector<double> y(static_cast<size_t>(longest));
            job(y.data());
        }, opt, &stop, true);
    }
    if (stop.load() != 0) {
        // The time limit: thrown on the thread that owns the run; anywhere
        // else the unfinished sums are returned as NaN.
        if (opt) stop_if_time_up(*opt);
        out.log_norm = out.mean_count = out.var_count = std::numeric_limits<double>::quiet_NaN();
        out.mean_score = out.var_score = out.cov_count_score = out.log_norm;
        out.count_base = out.count_excess = out.log_norm;
        return out;
    }
    for (const tilted_sums& m : blocks) {
        out.log_norm += m.log_norm;
        out.count_base += m.count_base;
        out.count_excess += m.count_excess;
        out.var_count += m.var_count;
        out.mean_score += m.mean_score;
        out.var_score += m.var_score;
        out.cov_count_score += m.cov_count_score;
    }
    out.mean_count = out.count_base + out.count_excess;
    return out;
}

tilted_sums tilted_moments(const score_record* table, int64_t n, int64_t k, double a, double b,
                           const run_options* opt)
{
    return moments_on_rows(table, nullptr, nullptr, nullptr, n, k, a, b, opt);
}

// The moments over row groups: each group's representative once, times the
// group's size, with the members' shifts (a row shifted by dw in log_weight
// and ds in score_delta has the same count law, its log normaliser moved by
// dw - a ds and its mean score by ds).  On the calling thread: the groups
// are few.
static tilted_sums moments_on_groups(const problem& pb, double a, double b, const run_options* opt)
{
    tilted_sums out;
    std::vector<int64_t> start(static_cast<size_t>(pb.k)), lo(static_cast<size_t>(pb.k)),
        hi(static_cast<size_t>(pb.k));
    int64_t longest = 1;
    for (int64_t i = 0; i < pb.k; ++i) {
        start[static_cast<size_t>(i)] = pb.base(i) + pb.lo(i);
        lo[static_cast<size_t>(i)] = pb.lo(i);
        hi[static_cast<size_t>(i)] = pb.hi(i);
        longest = std::max<int64_t>(longest, pb.hi(i) - pb.lo(i) + 1);
    }
    const row_layout L{pb.scores.data(), start.data(), lo.data(), hi.data(), pb.n};
    std::vector<double> y(static_cast<size_t>(longest));
    for (const row_group& g : pb.row_groups) {
        tilted_sums r;
        bool added = false;
        if (!add_row_moments(L, g.rep, a, b, y.data(), opt, r, &added)) {
            if (opt) stop_if_time_up(*opt);
            out.log_norm = out.mean_count = out.var_count = std::numeric_limits<double>::quiet_NaN();
            out.mean_score = out.var_score = out.cov_count_score = out.log_norm;
            out.count_base = out.count_excess = out.log_norm;
            return out;
        }
        if (!added) continue;
        const double m = static_cast<double>(g.size);
        out.log_norm += m * r.log_norm + (g.weight_shift - a * g.score_shift);
        out.count_base += m * r.count_base;
        out.count_excess += m * r.count_excess;
        out.var_count += m * r.var_count;
        out.mean_score += m * r.mean_score + g.score_shift;
        out.var_score += m * r.var_score;
        out.cov_count_score += m * r.cov_count_score;
    }
    out.mean_count = out.count_base + out.count_excess;
    return out;
}

tilted_sums tilted_moments(const problem& pb, double a, double b, const run_options* opt)
{
    if (!pb.row_groups.empty()) return moments_on_groups(pb, a, b, opt);
    if (!pb.windowed())
        return moments_on_rows(pb.scores.data(), nullptr, nullptr, nullptr, pb.n, pb.k, a, b, opt);
    std::vector<int64_t> start(static_cast<size_t>(pb.k));
    for (int64_t i = 0; i < pb.k; ++i) start[static_cast<size_t>(i)] = pb.base(i) + pb.lo(i);
    return moments_on_rows(pb.scores.data(), start.data(), pb.win_lo.data(), pb.win_hi.data(), pb.n,
                           pb.k, a, b, opt);
}

window_value window_term(double x)
{
    window_value w;
    if (std::fabs(x) < 1e-4) {
        // Series about 0: u = -x/2 + x^2/24 + O(x^4).
        w.u = -x * (0.5 - x / 24.0);
        w.du = x / 12.0 - 0.5;
        w.d2u = 0.08333333333333333;
    } else if (x > 700.0) {
        w.u = -std::log(x);
        w.du = -1.0 / x;
        w.d2u = 1.0 / (x * x);
    } else if (x < -700.0) {
        w.u = -x - std::log(-x);
        w.du = -1.0 - 1.0 / x;
        w.d2u = 1.0 / (x * x);
    } else {
        double E = std::exp(x);
        w.u = std::log((1.0 - std::exp(-x)) / x);
        w.du = 1.0 / (E - 1.0) - 1.0 / x;
        w.d2u = 1.0 / (x * x) - E / ((E - 1.0) * (E - 1.0));
    }
    return w;
}

// Safeguarded Newton on E[total count] = n over the total-count tilt b,
// inside [-100, 100], from b; R holds the moments at the returned tilt.
static double solve_count_tilt(const problem& pb, double a, double b, tilted_sums& R,
                               int64_t& passes, const run_options* opt)
{
    const double nd = static_cast<double>(pb.n);
    double lo = -100.0, hi = 100.0;
    passes = 0;
    for (;;) {
        ++passes;
        R = tilted_moments(pb, a, b, opt);
        double d = (R.count_base - nd) + R.count_excess;
        if ((nd + 1.0) * 1e-11 >= std::fabs(d)) break;
        if (d > 0)
            hi = b;
        else
            lo = b;
        double v = R.var_count > 1e-300 ? R.var_count : 1e-300;
        double g = b - d / v;
        if (!(g > lo && g < hi)) g = (lo + hi) * 0.5;
        if (g == b) break;
        if (passes == 30) {
            R = tilted_moments(pb, a, g, opt);
            passes = 31;
            b = g;
            break;
        }
        b = g;
    }
    // The tilt is solved to a relative 1e-11 of n, but the mean score moves
    // with it by Cov(count, s) per unit of tilt, about -n for a score close
    // to linear in the count: at n = 3e8 the residual moved the mean by
    // 1e-3, far more than the damping search can afford.  The mean at the
    // exact tilt to first order (the log normaliser less n b is stationary
    // in b there, and the variances move only to second order).
    const double v = R.var_count > 1e-300 ? R.var_count : 1e-300;
    const double shift = ((R.count_base - nd) + R.count_excess) / v;
    if (std::isfinite(shift) && std::isfinite(R.cov_count_score))
        R.mean_score -= R.cov_count_score * shift;
    return b;
}

saddle_result saddle_eval(const problem& pb, double gamma, double b0, const run_options* opt)
{
    const double pi_value = 3.141592653589793;
    const double nd = static_cast<double>(pb.n);
    tilted_sums R;
    int64_t passes = 0;
    const double b = solve_count_tilt(pb, gamma, b0, R, passes, opt);

    const double step = pi_value / pb.T;
    window_value w = window_term(gamma * step);
    double vc = R.var_count > 1e-300 ? R.var_count : 1e-300;
    saddle_result out;
    out.value = R.log_norm - nd * b + pb.lgac[pb.n] + w.u;
    out.slope = step * w.du - R.mean_score;
    out.curvature = R.var_score - R.cov_count_score * R.cov_count_score / vc + step * step * w.d2u;
    out.count_tilt = b;
    out.tilt_slope = std::isfinite(R.cov_count_score / vc) ? R.cov_count_score / vc : 0.0;
    out.evaluations = passes;
    return out;
}

mgf_bound log_mgf_bound(const problem& pb, double theta, double b0, const run_options* opt)
{
    const double nd = static_cast<double>(pb.n);
    tilted_sums R;
    int64_t passes = 0;
    mgf_bound out;
    out.count_tilt = solve_count_tilt(pb, -theta, b0, R, passes, opt);
    out.value = R.log_norm - nd * out.count_tilt + pb.lgac[pb.n];
    double vc = R.var_count > 1e-300 ? R.var_count : 1e-300;
    out.mean = R.mean_score;
    out.variance = R.var_score - R.cov_count_score * R.cov_count_score / vc;
    out.tilt_slope = std::isfinite(R.cov_count_score / vc) ? -R.cov_count_score / vc : 0.0;
    return out;
}
