#include "enum_multiset.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "quadmath_util.h"
#include "scores.h"

namespace {

// A sum of positive terms e^x in quad precision without a quad operation per
// term: terms within the double range are added in double with Neumaier's
// compensation and moved into the quad total every 4096 terms (4096 terms
// below e^700 cannot overflow a double), so the sum keeps double rounding
// per block, about 1e-16 relative, while the quad type (slow where it is
// emulated in software) is touched once a block.  Terms outside the double
// range go to the quad total directly.
class exp_sum {
public:
    void add_exp(double x)
    {
        if (x > 700.0 || x < -700.0) {
            total_ += quad_exp(static_cast<quad>(x));
            return;
        }
        const double t = std::exp(x);
        const double s = hi_ + t;
        lo_ += hi_ >= t ? (hi_ - s) + t : (t - s) + hi_;
        hi_ = s;
        if (++count_ == 4096) flush();
    }
    quad value()
    {
        flush();
        return total_;
    }

private:
    void flush()
    {
        total_ += static_cast<quad>(hi_) + static_cast<quad>(lo_);
        hi_ = lo_ = 0.0;
        count_ = 0;
    }
    quad total_ = 0;
    double hi_ = 0.0, lo_ = 0.0;
    int count_ = 0;
};

// What the two walks below share: the cell scores, the lower bound of a
// completion, and the count of visited multisets against the budget and the
// time limit.
struct multiset_walk_base {
    int64_t n, k;
    const std::vector<double>& f;  // cell score of a count m, m = 0..n (f[n + 1] = f[n])
    const double* lgac;
    const run_options& opt;
    double budget;  // <= 0: none
    double work = 0.0;
    int status = 0;

    multiset_walk_base(int64_t n_, int64_t k_, const std::vector<double>& f_, const double* lgac_,
                       const run_options& opt_, double budget_)
        : n(n_), k(k_), f(f_), lgac(lgac_), opt(opt_), budget(budget_)
    {
    }

    // Smallest sum of j counts <= cap adding up to r: as many at cap as fit,
    // one remainder, zeros.
    double lower(int64_t j, int64_t r, int64_t cap) const
    {
        const int64_t full = cap > 0 ? std::min(j, r / cap) : 0;
        const int64_t rest = r - full * cap;
        return static_cast<double>(full) * f[cap] + (full < j ? f[rest] : 0.0) +
               static_cast<double>(j - full - (full < j ? 1 : 0)) * f[0];
    }

    bool spend();
};

// One level of the walk below: the counts still to place add up to r, the
// next count tried is v (from the largest allowed down to lo), s and lw are
// the summed score and log weight of the counts placed, and the last `run`
// of them equal `prev`.
struct multiset_frame {
    int64_t r, v, lo, prev, run;
    double s, lw;
};

// Visits the multisets of k counts adding up to n in decreasing order of
// their counts, keeping the path in `stack` (one frame per category) rather
// than on the C stack, which would overflow at some 10^5 categories.  Walk
// supplies cut(s2, j2, r2, v) -> 0 descend, 1 skip this value, 2 skip it and
// every smaller one, and leaf(s, lw) for a complete multiset.
template <class Walk>
void walk_multisets(Walk& w, double lw0)
{
    const int64_t k = w.k;
    if (k == 1) {  // one count: the whole of n
        if (w.spend()) w.leaf(w.f[w.n], lw0 - w.lgac[w.n]);
        return;
    }
    std::vector<multiset_frame> stack;
    stack.reserve(static_cast<size_t>(k));
    stack.push_back({w.n, w.n, (w.n + k - 1) / k, -1, 0, 0.0, lw0});
    while (!stack.empty()) {
        multiset_frame& F = stack.back();
        if (F.v < F.lo) {
            stack.pop_back();
            continue;
        }
        const int64_t v = F.v--;
        if (!w.spend()) return;
        const int64_t j2 = k - static_cast<int64_t>(stack.size());  // counts after v
        const double s2 = F.s + w.f[v];
        const int64_t r2 = F.r - v;
        const int cut = w.cut(s2, j2, r2, v);
        if (cut == 2) {
            F.v = F.lo - 1;
            continue;
        }
        if (cut == 1) continue;
        const int64_t run2 = v == F.prev ? F.run + 1 : 1;
        const double lw2 = F.lw - w.lgac[v] - (run2 > 1 ? std::log(static_cast<double>(run2)) : 0.0);
        if (j2 == 1) {  // r2 <= v, as v >= r / 2 here
            if (!w.spend()) return;
            w.leaf(s2 + w.f[r2],
                   lw2 - w.lgac[r2] - (r2 == v ? std::log(static_cast<double>(run2 + 1)) : 0.0));
            if (w.status) return;
            continue;
        }
        // the largest of j2 counts is at least r2 / j2
        stack.push_back({r2, std::min(v, r2), (r2 + j2 - 1) / j2, v, run2, s2, lw2});
    }
}

bool multiset_walk_base::spend()
{
    work += 1.0;
    if (budget > 0 && work > budget) {
        status = 5;
        return false;
    }
    if ((static_cast<int64_t>(work) & 4095) == 0 && time_limit_reached(opt)) {
        status = 1;
        return false;
    }
    return true;
}

struct multiset_walk : multiset_walk_base {
    double bar;       // a table counts when its summed f is <= bar
    double tol;       // margin of the branch cuts against rounding
    bool complement;  // sum the tables not counted
    double shift;     // terms are exp(log weight - shift)
    exp_sum sum;

    multiset_walk(int64_t n_, int64_t k_, const std::vector<double>& f_, double bar_, double tol_,
                  const double* lgac_, const run_options& opt_, bool complement_, double budget_,
                  double shift_)
        : multiset_walk_base(n_, k_, f_, lgac_, opt_, budget_), bar(bar_), tol(tol_),
          complement(complement_), shift(shift_)
    {
    }

    // Largest sum of f over j counts adding up to r: the most even split.
    double upper(int64_t j, int64_t r) const
    {
        const int64_t q = r / j, rem = r % j;
        return static_cast<double>(rem) * f[q + 1] + static_cast<double>(j - rem) * f[q];
    }

    // Terms below e^-100 of the scale are left out: the counted sum is at
    // least the observed table's mass (the scale), the uncounted one is
    // only used when the p-value is at least 1e-6, and the multisets number
    // far fewer than e^50, so together they are below e^-50 of the result.
    void add(double lw)
    {
        const double e = lw - shift;
        if (e < -100.0) return;
        sum.add_exp(e);
    }

    // A branch with counts placed summing to s2 and j2 counts, each <= v,
    // adding up to r2 still to place.
    int cut(double s2, int64_t j2, int64_t r2, int64_t v) const
    {
        // None counted: nor with any smaller count at this place, since the
        // smallest sum with largest count <= v is reached at v itself.
        if (!complement && s2 + lower(j2, r2, v) > bar + tol) return 2;
        if (complement && s2 + upper(j2, r2) <= bar - tol) return 1;  // all counted
        return 0;
    }

    void leaf(double s, double lw)
    {
        if ((s <= bar) != complement) add(lw);
    }
};

// Every multiset whose summed score is at most the largest threshold (plus
// the tie margin), each added to the bucket of the most extreme threshold
// that counts it: the tail at threshold j is then the sum of the buckets
// from j on, sums of positive terms only.
struct multiset_multi_walk : multiset_walk_base {
    const std::vector<double>& bars;  // thresholds plus tie margin, decreasing
    double tol;
    double shift;
    bool faint = false;  // some term fell below the quad range
    std::vector<exp_sum> bucket;

    multiset_multi_walk(int64_t n_, int64_t k_, const std::vector<double>& f_,
                        const std::vector<double>& bars_, double tol_, const double* lgac_,
                        const run_options& opt_, double budget_, double shift_)
        : multiset_walk_base(n_, k_, f_, lgac_, opt_, budget_), bars(bars_), tol(tol_),
          shift(shift_), bucket(bars_.size())
    {
    }

    void leaf(double s, double lw)
    {
        // the last threshold (most extreme) whose bar is at least s
        const auto it = std::partition_point(bars.begin(), bars.end(), [s](double b) { return s <= b; });
        if (it == bars.begin()) return;
        const double e = lw - shift;
        if (e < -11000.0) faint = true;
        bucket[static_cast<size_t>(it - bars.begin()) - 1].add_exp(e);
    }

    int cut(double s2, int64_t j2, int64_t r2, int64_t v) const
    {
        return s2 + lower(j2, r2, v) > bars[0] + tol ? 2 : 0;
    }
};

}  // namespace

double equal_p_scores(int64_t n, int64_t k, double lp, double lambda, const double* lgac,
                      const int64_t* y, std::vector<double>& f)
{
    f.assign(static_cast<size_t>(n + 2), 0.0);
    double top = 0.0;
    for (int64_t m = 0; m <= n; ++m) {
        f[m] = cell_score(n, lp, m, lambda, lgac);
        if (f[m] > top) top = f[m];
    }
    f[n + 1] = f[n];
    double obs_abs = 0.0;
    for (int64_t i = 0; i < k; ++i) obs_abs += std::fabs(f[y[i]]);
    return score_tolerance_of(k, 2.0 * static_cast<double>(k) * top + 2.0 * obs_abs);
}

bool multiset_applies(int64_t k, const double* prob)
{
    if (k < 2 || !(prob[0] > 0) || !std::isfinite(prob[0])) return false;
    for (int64_t i = 1; i < k; ++i)
        if (!(prob[i] == prob[0])) return false;
    return true;
}

double multiset_count(int64_t n, int64_t k)
{
    if (n < 0 || k < 1) return 0.0;
    // Each multiset stands for at most k! tables: a lower bound, returned
    // when it is already huge or the recurrence too long.
    const double nd = static_cast<double>(n), kd = static_cast<double>(k);
    const double lower = std::exp(std::lgamma(nd + kd) - std::lgamma(nd + 1.0) - std::lgamma(kd) -
                                  std::lgamma(kd + 1.0));
    if (lower > 1e12 || nd * kd > 5e7) return lower;
    // row[m]: multisets of m into at most j parts, for j = 1, 2, ..., k
    std::vector<double> row(static_cast<size_t>(n + 1), 1.0);
    for (int64_t j = 2; j <= k; ++j)
        for (int64_t m = j; m <= n; ++m) row[m] += row[m - j];
    return row[n];
}

multiset_outcome multiset_log_pvalue(int64_t n, int64_t k, const int64_t* x, double lambda,
                                     const double* lgac, const run_options& opt, double budget)
{
    multiset_outcome out;
    const double lp = -std::log(static_cast<double>(k));
    std::vector<int64_t> y(x, x + k);
    std::sort(y.begin(), y.end());
    std::vector<double> f;
    const double tol = equal_p_scores(n, k, lp, lambda, lgac, y.data(), f);
    double target = 0.0, lw_obs = 0.0;
    int64_t run = 0;
    for (int64_t i = 0; i < k; ++i) {
        target += f[y[i]];
        run = (i > 0 && y[i] == y[i - 1]) ? run + 1 : 1;
        lw_obs -= lgac[y[i]] + std::log(static_cast<double>(run));
    }
    const double bar = target + tol;
    // log of n! k^-n k!: the factor shared by every multiset's mass
    const double lw0 = lgac[n] + static_cast<double>(n) * lp + lgac[k];
    const bool limited = budget > 0;

    // The counted multisets, with half of the budget: few for a table in the
    // tail, many for a typical one, whose uncounted ones (the tables nearer
    // the centre) are few instead.
    multiset_walk counted(n, k, f, bar, tol, lgac, opt, false, limited ? 0.5 * budget : 0.0,
                          lw0 + lw_obs);
    walk_multisets(counted, lw0);
    out.work = counted.work;
    if (counted.status == 0) {
        const quad sum = counted.sum.value();
        out.log_pval = sum > 0 ? static_cast<double>(quad_log(sum)) + lw0 + lw_obs : -INFINITY;
        return out;
    }
    if (counted.status == 1) {
        out.status = 1;
        return out;
    }
    // Too many: the uncounted ones, with the rest.  Their mass is summed in
    // quad precision from terms good to about 1e-13, so one minus it is
    // kept when it is at least 1e-6.
    multiset_walk rest(n, k, f, bar, tol, lgac, opt, true, limited ? budget - counted.work : 0.0, 0.0);
    walk_multisets(rest, lw0);
    out.work += rest.work;
    const quad p = 1 - rest.sum.value();
    if (rest.status == 0 && p >= static_cast<quad>(1e-6)) {
        out.log_pval = static_cast<double>(quad_log(p));
        return out;
    }
    out.status = rest.status == 1 ? 1 : 5;
    return out;
}

int multiset_multi_threshold(int64_t n, int64_t k, const int64_t* x, double lambda,
                             const double* lgac, const run_options& opt, double budget,
                             const double* thresholds, int64_t m, std::vector<double>& log_tail,
                             std::vector<int>& exact, double* work)
{
    log_tail.assign(static_cast<size_t>(m), -INFINITY);
    exact.assign(static_cast<size_t>(m), 0);
    if (work) *work = 0.0;
    if (m == 0) return 0;
    const double lp = -std::log(static_cast<double>(k));
    std::vector<double> f;
    // the tie margin of the observed table's walk
    const double tol = equal_p_scores(n, k, lp, lambda, lgac, x, f);
    std::vector<int64_t> order(static_cast<size_t>(m));
    for (int64_t j = 0; j < m; ++j) order[static_cast<size_t>(j)] = j;
    std::stable_sort(order.begin(), order.end(), [thresholds](int64_t a, int64_t b) {
        return thresholds[a] > thresholds[b];
    });
    std::vector<double> bars(static_cast<size_t>(m));
    for (int64_t j = 0; j < m; ++j) bars[static_cast<size_t>(j)] = thresholds[order[static_cast<size_t>(j)]] + tol;
    const double lw0 = lgac[n] + static_cast<double>(n) * lp + lgac[k];
    // Terms are the multisets' masses themselves (at most 1): quad precision
    // holds them down to about e^-11350.
    multiset_multi_walk w(n, k, f, bars, tol, lgac, opt, budget, 0.0);
    walk_multisets(w, lw0);
    if (work) *work = w.work;
    if (w.status) return w.status;
    quad tail = 0;
    for (int64_t j = m - 1; j >= 0; --j) {
        tail += w.bucket[static_cast<size_t>(j)].value();
        const size_t at = static_cast<size_t>(order[static_cast<size_t>(j)]);
        const double lt = tail > 0 ? static_cast<double>(quad_log(tail)) : -INFINITY;
        log_tail[at] = lt;
        exact[at] = !w.faint || lt > -10000.0;
    }
    return 0;
}
