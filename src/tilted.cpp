#include "tilted.h"

#include <cmath>
#include <vector>

// Rows of the table: row i starts at table + start[i] and holds the counts
// lo[i]..hi[i] (every row 0..n when the arrays are null).
static tilted_sums moments_on_rows(const score_record* table, const int64_t* start,
                                   const int64_t* lo, const int64_t* hi, int64_t n, int64_t k,
                                   double a, double b, const run_options* opt)
{
    tilted_sums out;
    if (k <= 0) return out;
    // Exponents of one row, kept from the first sweep so that the second one
    // reads them from cache instead of the score table from memory.
    thread_local std::vector<double> ybuf;
    ybuf.resize(static_cast<size_t>(n + 1));
    double* yrow = ybuf.data();
    for (int64_t i = 0; i < k; ++i) {
        const int64_t first = start ? lo[i] : 0, last = start ? hi[i] : n;
        // r[t] and y[t] for count first + t
        const score_record* r = start ? table + start[i] : table + i * (n + 1);
        double* y = yrow;
        const int64_t len = last - first + 1;
        // First sweep: the largest exponent, so no exponential overflows.
        double M = -INFINITY;
        bool all_scores_finite = true;
        if (opt) stop_if_time_up(*opt);
        for (int64_t t = 0; t < len; ++t) {
            if (opt && (t & 1048575) == 1048575) stop_if_time_up(*opt);
            double ym = r[t].log_weight - a * r[t].score_delta + b * static_cast<double>(first + t);
            y[t] = ym;
            if (ym > M) M = ym;
            all_scores_finite = all_scores_finite && std::isfinite(r[t].score_delta);
        }
        if (M < -1.7976931348623157e308) continue;
        double Z = 0, sm = 0, smm = 0, ss = 0, sss = 0, sms = 0;
        for (int64_t t = 0; t < len; ++t) {
            // exp underflows to exactly 0 below -745.2, and a zero weight adds
            // nothing to any sum (unless the score is not finite): skipping
            // those cells, most of a long row, changes no bit of the result.
            if (!(y[t] - M >= -746.0) && !std::isnan(y[t]) &&
                (all_scores_finite || std::isfinite(r[t].score_delta)))
                continue;
            double md = static_cast<double>(first + t);
            double s = r[t].score_delta;
            double e = std::exp(y[t] - M);
            Z += e;
            sm += md * e;
            smm += md * md * e;
            ss += s * e;
            sss += s * s * e;
            sms += md * s * e;
        }
        if (!(Z > 0)) continue;
        double mc = sm / Z, ms = ss / Z;
        out.log_norm += std::log(Z) + M;
        out.mean_count += mc;
        out.var_count += smm / Z - mc * mc;
        out.mean_score += ms;
        out.var_score += sss / Z - ms * ms;
        out.cov_count_score += sms / Z - mc * ms;
    }
    return out;
}

tilted_sums tilted_moments(const score_record* table, int64_t n, int64_t k, double a, double b,
                           const run_options* opt)
{
    return moments_on_rows(table, nullptr, nullptr, nullptr, n, k, a, b, opt);
}

tilted_sums tilted_moments(const problem& pb, double a, double b, const run_options* opt)
{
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
        double d = R.mean_count - nd;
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
    return out;
}
