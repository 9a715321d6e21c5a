#include "enum_multi.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include "enum_bounded.h"
#include "enum_bounds.h"

namespace {

// Thresholds as offsets o_j = s_obs - t_j added to the walk's partial score,
// in increasing order: a table counts for threshold j when its summed score
// differences plus o_j are at most zero, so a table counted for j is
// counted for every threshold before j, and the tails P_0 >= P_1 >= ...
//
// Bookkeeping: acc[j] holds mass counted for thresholds 0..j, so that
// P_j = sum of acc[i] over i >= j (sums of the less extreme entries never
// enter the more extreme tails).  A node is walked for a range [ja, jb] of
// thresholds that its ancestors left open; those before ja its ancestors
// counted wholly (their mass is in the tails 0..ja-1 already), those after
// jb count nothing below it.  When the node adds mass M for thresholds
// ja..j*, it puts M in acc[j*] and takes it out of acc[ja - 1], so the tails
// before ja keep their ancestor's mass once.  What is taken out never
// exceeds what those tails hold, so the cancellation costs no more than a
// few roundings of each tail.
struct multi_walk {
    const bound_tables* bt;
    const double* lgac;
    const double* off;  // sorted offsets
    double shift;
    std::vector<double> acc;
    const run_options* opt;
    std::atomic<int32_t> stop{0};
    int64_t countdown = 4096;
    int64_t work = 0;
    double work_limit = 0.0;  // values the walk may visit; <= 0: no limit
    bool over_budget = false;
    bool faint = false;  // some mass added was below floor (scaled)
    double floor = 0.0;
    int64_t k = 0;

    // Last index j in [ja, jb] with off[j] <= v, or ja - 1 (v NaN: none).
    int64_t last_at_most(int64_t ja, int64_t jb, double v) const
    {
        return (std::upper_bound(off + ja, off + jb + 1, v) - off) - 1;
    }

    // Returns false when the walk must stop.
    bool node(int64_t d, int64_t c, double x, double a, int64_t ja, int64_t jb)
    {
        const double* S = bt->scores_row(d);
        const double* Wt = bt->weights_row(d);
        const double* mn = bt->min_row(d + 1);
        const double* mx = bt->max_row(d + 1);
        const double ltp = bt->log_tail_prob[static_cast<size_t>(d + 1)];
        const bool last = d + 1 >= k - 1;
        for (int64_t t = 0; t <= c; ++t) {
            if (work_limit > 0 && static_cast<double>(++work) > work_limit) {
                over_budget = true;
                return false;
            }
            if (walk_should_stop(countdown, stop, *opt)) return false;
            const int64_t r = c - t;
            const double xp = S[t] + x;
            const double lo = mn[r] + xp, hi = mx[r] + xp;
            // Counted wholly for ja..js, mixed for js+1..jm; a NaN bound
            // settles nothing (and at the last position counts nothing).
            const int64_t js = std::isnan(hi) ? ja - 1 : last_at_most(ja, jb, -hi);
            const int64_t jm = std::isnan(lo) ? jb : last_at_most(ja, jb, -lo);
            if (jm < ja) continue;
            const double ap = Wt[t] + a;
            if (js >= ja) {
                const double M = std::exp((ap + shift) + tail_log_mass(r, ltp, lgac));
                if (M < floor) faint = true;
                acc[static_cast<size_t>(js)] += M;
                if (ja > 0) acc[static_cast<size_t>(ja - 1)] -= M;
            }
            if (jm > js && !last && !node(d + 1, r, xp, ap, js + 1, jm)) return false;
        }
        return true;
    }
};

}  // namespace

int multi_threshold_enumeration(const problem& pb, const run_options& opt,
                                const double* thresholds, int64_t m, double shift,
                                double floor, std::vector<double>& sums, bool& faint,
                                double* work)
{
    faint = false;
    sums.assign(static_cast<size_t>(m), 0.0);
    const int64_t n = pb.n, k = pb.k;
    bound_build_options bo;
    bo.allow_concave = false;  // the split tables serve one threshold only
    bo.allow_conditional = false;
    const double build_work = bound_build_work(n, k, bo);
    if (work) *work = build_work;
    const bool budgeted = opt.work_budget > 0;  // NaN: no budget
    if (budgeted && build_work > opt.work_budget) return enum_stopped_by_budget;
    if (m == 0) return enum_finished;
    // The walk recurses once per category; beyond this depth it could run
    // out of C stack (R's is often 8 MB), so such problems are left to the
    // caller as if the budget had run out.
    if (k > 4096) return enum_stopped_by_budget;

    bound_tables bt;
    try {
        build_bound_tables(pb, opt, bt, bo);
    } catch (const run_stopped&) {
        return enum_stopped_by_time;
    }

    std::vector<int64_t> order(static_cast<size_t>(m));
    std::iota(order.begin(), order.end(), int64_t(0));
    std::vector<double> off(static_cast<size_t>(m));
    for (int64_t j = 0; j < m; ++j) off[static_cast<size_t>(j)] = pb.s_obs - thresholds[j];
    std::stable_sort(order.begin(), order.end(),
                     [&off](int64_t a, int64_t b) { return off[static_cast<size_t>(a)] < off[static_cast<size_t>(b)]; });
    std::vector<double> sorted(static_cast<size_t>(m));
    for (int64_t j = 0; j < m; ++j) sorted[static_cast<size_t>(j)] = off[static_cast<size_t>(order[static_cast<size_t>(j)])];

    multi_walk w;
    w.bt = &bt;
    w.lgac = pb.lgac;
    w.off = sorted.data();
    w.shift = shift;
    w.acc.assign(static_cast<size_t>(m), 0.0);
    w.opt = &opt;
    w.k = k;
    w.floor = floor;
    if (budgeted) w.work_limit = opt.work_budget - build_work;

    const double neg_tol = -score_tolerance(pb);
    bool finished = true;
    if (k == 1) {
        // One table, all counts in the only category.
        const double x = bt.scores_row(0)[n] + neg_tol;
        const int64_t js = w.last_at_most(0, m - 1, -x);
        const double M = std::exp((pb.lgac[n] + shift) + bt.weights_row(0)[n]);
        if (M < floor) w.faint = true;
        if (js >= 0) w.acc[static_cast<size_t>(js)] += M;
    } else {
        // (k = 2: the second count is fixed by the first, and the bounds of
        // the rest are its own scores.)
        finished = w.node(0, n, neg_tol, pb.lgac[n], 0, m - 1);
    }
    if (work) *work = build_work + static_cast<double>(w.work);
    if (!finished) return w.over_budget ? enum_stopped_by_budget : enum_stopped_by_time;
    faint = w.faint;

    double tail = 0.0;
    for (int64_t j = m - 1; j >= 0; --j) {
        tail += w.acc[static_cast<size_t>(j)];
        sums[static_cast<size_t>(order[static_cast<size_t>(j)])] = tail > 0 ? tail : 0.0;
    }
    return enum_finished;
}
