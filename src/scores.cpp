/*
 * Builds the table of log weights and score differences per category and count, and reshapes it
 * for the series. Scores are stored relative to the observed cell, so score_delta summed over a
 * table's cells is its statistic minus the observed one. Full rows and count windows share one
 * fill routine, which reaches both through the accessors of problem. Threshold and tolerance work
 * on unscaled differences and so belong before fold_damping, which multiplies them by T; grouping
 * may come on either side of it, since folding updates the group shifts too.
 */
#include "scores.h"

#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "quadmath_util.h"

// With lambda = 1, n = 10 and p = 0.5, counts 8 and 2 score -2.4 and 0.6; their sum of -1.8 is
// minus half of Pearson's chi-square, 3.6, so larger deviations score lower.
double cell_score(int64_t n, double lp, int64_t m, double lambda, const double* lgac)
{
    double md = static_cast<double>(m);
    if (std::isnan(lambda)) return md * lp - lgac[m];
    // Without this, the next branch would compute 0 * log(0), a NaN.
    if (m == 0) return 0.0;
    // The general formula divides by lambda, so values this close to 0 use its limit.
    if (std::fabs(lambda) <= 1e-10)
        return -md * (std::log(md / static_cast<double>(n)) - lp);
    double power = std::pow(md / (static_cast<double>(n) * std::exp(lp)), lambda);
    return (-1.0 / ((lambda + 1.0) * lambda)) * md * (power - 1.0);
}

// Rows of the table for counts lo_i..hi_i of every category (all of them
// when lo and hi are null), with p0, log_prob and s_obs.
static void fill_scores(problem& pb, double lambda, const int64_t* lo, const int64_t* hi,
                        const run_options* opt)
{
    const int64_t n = pb.n, k = pb.k;
    const double* lg = pb.lgac;
    pb.log_prob.assign(static_cast<size_t>(k), 0.0);
    pb.obs_cell.assign(static_cast<size_t>(k), 0.0);
    for (int64_t i = 0; i < k; ++i) {
        double p = pb.prob[i];
        pb.log_prob[i] = (0 < p) ? std::log(p) : 0.0;
    }

    // Observed log-probability, exponentiated in quad precision so that it
    // stays representable far below the double range.
    double L = 0.0;
    for (int64_t i = 0; i < k; ++i)
        L += static_cast<double>(pb.x[i]) * pb.log_prob[i] - lg[pb.x[i]];
    L += lg[n];
    pb.log_p0 = L;
    pb.p0 = quad_exp(static_cast<quad>(L));

    pb.win_lo.clear();
    pb.win_hi.clear();
    pb.win_base.clear();
    size_t total = static_cast<size_t>(k) * static_cast<size_t>(n + 1);
    if (lo) {
        pb.win_lo.assign(lo, lo + k);
        pb.win_hi.assign(hi, hi + k);
        pb.win_base.resize(static_cast<size_t>(k));
        int64_t start = 0;
        for (int64_t i = 0; i < k; ++i) {
            // The base can be negative, and row() adds lo(i) back. Windows 2..4 and 5..6 both get
            // base -2, so count 5 of the second row lands at index 3, and total is 5.
            pb.win_base[static_cast<size_t>(i)] = start - lo[i];
            start += hi[i] - lo[i] + 1;
        }
        total = static_cast<size_t>(start);
    }
    // Asks for the old block to be released first, so that two tables need not be held at once.
    pb.scores.clear();
    pb.scores.shrink_to_fit();
    pb.scores.resize(total);
    double s_obs = 0.0;
    for (int64_t i = 0; i < k; ++i) {
        const int64_t first = pb.lo(i), last = pb.hi(i);
        score_record* r = pb.row(i);  // r[m - first]: count m
        double logp = std::log(pb.prob[i]);
        for (int64_t m = first; m <= last; ++m) {
            if (opt && (m & 65535) == 0) stop_if_time_up(*opt);
            // Count 0 is set apart because 0 * log(0) is NaN: a category of probability 0 gets a
            // finite weight at m = 0 and -inf at higher counts.
            r[m - first].log_weight = m == 0 ? 0.0 - lg[0] : static_cast<double>(m) * logp - lg[m];
        }
        double lp = pb.log_prob[i];
        int64_t xi = pb.x[i];
        double c = cell_score(n, lp, xi, lambda, lg);
        s_obs += c;
        pb.obs_cell[static_cast<size_t>(i)] = c;
        for (int64_t m = first; m <= last; ++m) {
            if (opt && (m & 65535) == 0) stop_if_time_up(*opt);
            // Reusing c makes the observed count's difference c - c, exactly 0 when c is finite.
            r[m - first].score_delta = (m == xi ? c : cell_score(n, lp, m, lambda, lg)) - c;
        }
    }
    pb.s_obs = s_obs;
}

void build_scores(problem& pb, double lambda, const run_options* opt)
{
    fill_scores(pb, lambda, nullptr, nullptr, opt);
}

void build_window_scores(problem& pb, double lambda, const std::vector<int64_t>& lo,
                         const std::vector<int64_t>& hi, const run_options* opt)
{
    fill_scores(pb, lambda, lo.data(), hi.data(), opt);
}

void set_threshold(problem& pb, double threshold)
{
    // Each table has one cell in row 0, so shifting that row moves each total once: with s_obs =
    // -3 and threshold = -2, a summed difference of 0.5 becomes -0.5. Call this before
    // find_row_groups, whose stored shifts are not updated here.
    const double move = pb.s_obs - threshold;
    score_record* r = pb.row(0);  // r[m - lo(0)]: count m
    for (int64_t m = pb.lo(0); m <= pb.hi(0); ++m) r[m - pb.lo(0)].score_delta += move;
    // Keeps score_delta + obs_cell equal to the cell score, which score_tolerance relies on.
    if (!pb.obs_cell.empty()) pb.obs_cell[0] -= move;
    pb.s_obs = threshold;
    pb.p0 = 0;
    pb.log_p0 = -INFINITY;
}

double score_tolerance(const problem& pb)
{
    double sum = 0.0;
    for (int64_t i = 0; i < pb.k; ++i) {
        // A table built by hand (tests) may lack obs_cell; its row starts at 0.
        const double c = pb.obs_cell.empty() ? -pb.cell(i, 0).score_delta
                                             : pb.obs_cell[static_cast<size_t>(i)];
        const double obs = std::isnan(c) ? 0.0 : c;
        double top = 0.0;
        for (int64_t m = pb.lo(i); m <= pb.hi(i); ++m) {
            double cell = pb.cell(i, m).score_delta + obs;
            if (cell > top) top = cell;  // NaN never compares greater
        }
        sum += 2.0 * top + 2.0 * std::fabs(obs);
    }
    return score_tolerance_of(pb.k, sum);
}

double score_tolerance_of(int64_t k, double cell_bound)
{
    const double eps = 2.220446049250313e-16;
    return 8.0 * (static_cast<double>(k) + 8.0) * eps * cell_bound;
}

void fold_damping(problem& pb, const run_options* opt)
{
    const double g = pb.gamma, T = pb.T;
    const size_t cells = pb.scores.size();
    for (size_t c = 0; c < cells; ++c) {
        if (opt && (c & 1048575) == 0) stop_if_time_up(*opt);
        score_record& r = pb.scores[c];
        // Must read score_delta before the next line scales it: with g = 2 and T = 4, the record
        // (-1, 0.5) becomes (-2, 2). A second call would fold again.
        r.log_weight = r.log_weight - g * r.score_delta;
        r.score_delta = r.score_delta * T;
    }
    for (row_group& rg : pb.row_groups) {
        rg.weight_shift = rg.weight_shift - g * rg.score_shift;
        rg.score_shift = rg.score_shift * T;
    }
}

void find_row_groups(problem& pb, const run_options* opt)
{
    pb.row_groups.clear();
    const int64_t k = pb.k;
    std::vector<row_group> groups;
    std::map<std::tuple<double, int64_t, int64_t>, std::vector<size_t>> by_key;
    const double eps = std::numeric_limits<double>::epsilon();
    // Row i against row r: the constant shifts (read at the first count),
    // and every cell within a few roundings of them.
    auto fits = [&](int64_t r, int64_t i, double& dw, double& ds) {
        const score_record* a = pb.row(i);
        const score_record* b = pb.row(r);
        dw = a[0].log_weight - b[0].log_weight;
        ds = a[0].score_delta - b[0].score_delta;
        if (!std::isfinite(dw) || !std::isfinite(ds)) return false;
        const int64_t len = pb.hi(i) - pb.lo(i) + 1;
        for (int64_t t = 0; t < len; ++t) {
            const double wa = a[t].log_weight, wb = b[t].log_weight;
            const double sa = a[t].score_delta, sb = b[t].score_delta;
            // The negated <= also rejects NaN, which two infinite weights of the same sign give.
            if (!(std::fabs((wa - wb) - dw) <= 64.0 * eps * (std::fabs(wa) + std::fabs(wb) + std::fabs(dw))))
                return false;
            if (!(std::fabs((sa - sb) - ds) <= 64.0 * eps * (std::fabs(sa) + std::fabs(sb) + std::fabs(ds))))
                return false;
        }
        return true;
    };
    for (int64_t i = 0; i < k; ++i) {
        if (opt) stop_if_time_up(*opt);
        std::vector<size_t>& cands = by_key[std::make_tuple(pb.prob[i], pb.lo(i), pb.hi(i))];
        bool placed = false;
        // Equal keys do not prove that rows repeat, so one key may hold several groups; a row
        // joins the first that fits and adds its shifts to that group's sums.
        for (size_t gi : cands) {
            double dw = 0.0, ds = 0.0;
            if (fits(groups[gi].rep, i, dw, ds)) {
                groups[gi].size += 1;
                groups[gi].weight_shift += dw;
                groups[gi].score_shift += ds;
                placed = true;
                break;
            }
        }
        if (placed) continue;
        row_group g;
        g.rep = i;
        cands.push_back(groups.size());
        groups.push_back(g);
    }
    // With k = 5, two groups are kept, while three are dropped since 6 > 5.
    if (2 * static_cast<int64_t>(groups.size()) <= k) pb.row_groups = std::move(groups);
}
