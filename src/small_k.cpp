#include "small_k.h"

#include <cmath>

#include "log_sum.h"
#include "scores.h"

namespace {

const double log_2pi = 1.837877066409345483560659472811;

// log m! - ((m + 1/2) log m - m + log sqrt(2 pi)) for m >= 1.
double stirling_error(double m)
{
    if (m <= 15.0) return std::lgamma(m + 1.0) - (m + 0.5) * std::log(m) + m - 0.5 * log_2pi;
    const double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
    const double mm = m * m;
    if (m > 500) return (s0 - s1 / mm) / m;
    if (m > 80) return (s0 - (s1 - s2 / mm) / mm) / m;
    if (m > 35) return (s0 - (s1 - (s2 - s3 / mm) / mm) / mm) / m;
    return (s0 - (s1 - (s2 - (s3 - s4 / mm) / mm) / mm) / mm) / m;
}

// x log(x / m) + m - x, by its series in (x - m) / (x + m) when x is near m.
double deviance_term(double x, double m)
{
    if (std::fabs(x - m) < 0.1 * (x + m)) {
        double v = (x - m) / (x + m);
        double s = (x - m) * v;
        double ej = 2.0 * x * v;
        const double v2 = v * v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v2;
            const double s1 = s + ej / (2 * j + 1);
            if (s1 == s) return s1;
            s = s1;
        }
        return s;
    }
    return x * std::log(x / m) + m - x;
}

// First index in [lo, hi] at which pred becomes true (pred is false, then
// true, along the range); hi + 1 when it never does.  Gallops out from the
// hint, then bisects, so a hint near the answer costs a few evaluations.
template <class Pred>
int64_t first_true(int64_t lo, int64_t hi, int64_t hint, Pred pred)
{
    if (lo > hi) return lo;
    if (hint < lo) hint = lo;
    if (hint > hi) hint = hi;
    int64_t a, b;  // answer in (a, b]
    if (pred(hint)) {
        b = hint;
        for (int64_t step = 1;; step *= 2) {
            const int64_t p = b - step;
            if (p < lo) {
                a = lo - 1;
                break;
            }
            if (!pred(p)) {
                a = p;
                break;
            }
            b = p;
        }
    } else {
        a = hint;
        for (int64_t step = 1;; step *= 2) {
            const int64_t p = a + step;
            if (p > hi) {
                b = hi + 1;
                break;
            }
            if (pred(p)) {
                b = p;
                break;
            }
            a = p;
        }
    }
    while (b - a > 1) {
        const int64_t mid = a + (b - a) / 2;
        if (pred(mid))
            b = mid;
        else
            a = mid;
    }
    return b;
}

// Score differences of one category, computed on demand exactly as the score
// table holds them: cell_score(m) - cell_score(x_i), exactly 0 at m = x_i.
struct category_scores {
    int64_t n;
    double lp;
    double lambda;
    const double* lgac;
    int64_t xi;
    double c;
    category_scores(int64_t n_, double p, double lambda_, const double* lgac_, int64_t xi_)
        : n(n_), lp(std::log(p)), lambda(lambda_), lgac(lgac_), xi(xi_), c(raw(xi_))
    {
        for (size_t i = 0; i < memo_size; ++i) memo_m[i] = -1;
    }
    category_scores(const category_scores&) = delete;
    category_scores& operator=(const category_scores&) = delete;
    double operator()(int64_t m) const
    {
        if (m == xi) return c - c;
        // The searches of neighbouring rows read nearly the same counts: the
        // last value of each count modulo memo_size is kept.
        const size_t slot = static_cast<size_t>(m) & (memo_size - 1);
        if (memo_m[slot] != m) {
            memo_m[slot] = m;
            memo_v[slot] = raw(m) - c;
        }
        return memo_v[slot];
    }
    static constexpr size_t memo_size = 256;
    mutable int64_t memo_m[memo_size];
    mutable double memo_v[memo_size];
    // The cell score; without a log-factorial table, log m! comes from
    // lgamma (only the probability ordering reads it).
    double raw(int64_t m) const
    {
        if (!lgac && std::isnan(lambda))
            return static_cast<double>(m) * lp - std::lgamma(static_cast<double>(m) + 1.0);
        return cell_score(n, lp, m, lambda, lgac);
    }
    // This category's share of the enumeration's tie bound (see
    // score_tolerance): 2 max(0, largest cell score) + 2 |observed cell
    // score|.  The cell score is concave in m, so its largest value is at
    // the top, found by a search (a few neighbours of the top are read as
    // well, against rounding on a flat top), or at an end.
    double tie_bound() const
    {
        const category_scores& s = *this;
        const int64_t top = first_true(0, n - 1, n / 2, [&s](int64_t m) { return !(s(m + 1) > s(m)); });
        double mx = 0.0;
        auto look = [&](int64_t m) {
            if (m < 0 || m > n) return;
            const double v = s(m) + c;
            if (v > mx) mx = v;  // NaN never compares greater
        };
        look(0);
        look(n);
        for (int64_t m = top - 3; m <= top + 3; ++m) look(m);
        return 2.0 * mx + 2.0 * (std::isnan(c) ? 0.0 : std::fabs(c));
    }
};

// log(e^a + e^b)
double log_add(double a, double b)
{
    if (a == -INFINITY) return b;
    if (b == -INFINITY) return a;
    return a > b ? a + std::log1p(std::exp(b - a)) : b + std::log1p(std::exp(a - b));
}

// The conditional problem of one column: the count b of category B among r
// counts shared by B and C, binomial with success probability q.
struct column {
    const category_scores* B;
    const category_scores* C;
    double q, q1;       // P(B), P(C) given B or C
    double up, down;    // q / q1 and q1 / q
    // Where the top and the two cut points were found last (search hints).
    int64_t top = 0, cut_lo = 0, cut_hi = 0;
    int64_t step_lo = 0, step_hi = 0;  // the cuts' last steps (running tails only)
    // Running tails (see tails_log_mass): on, the tails of a row come from
    // those of the row before; off, every row sums its own terms.
    bool running = false;
    struct tail_state {
        bool valid = false;
        int64_t r = 0, L = 0, U = 0;   // tails b <= L - 1 and b >= U + 1 of r counts
        double lo = -INFINITY, hi = -INFINITY;  // their log masses
        int64_t steps = 0;             // rows since they were summed afresh
    } tails;

    column(const category_scores* b, const category_scores* c, double pb, double pc)
        : B(b), C(c), q(pb / (pb + pc)), q1(pc / (pb + pc)), up(pb / pc), down(pc / pb)
    {
    }

    int64_t mode(int64_t r) const
    {
        double m = std::floor((static_cast<double>(r) + 1.0) * q);
        if (m > static_cast<double>(r)) m = static_cast<double>(r);
        if (m < 0) m = 0;
        return static_cast<int64_t>(m);
    }

    // log of the sum of the densities of b = lo..hi, leaving out the terms
    // below exp(log_thresh); the largest term is where the walk starts and
    // the terms fall away from it, so the walk stops at the first one left out.
    double range_log_mass(int64_t lo, int64_t hi, int64_t r, double log_thresh) const
    {
        if (lo > hi) return -INFINITY;
        int64_t s = mode(r);
        if (s < lo) s = lo;
        if (s > hi) s = hi;
        const double ls = log_binom_density(s, r, q, q1);
        if (!(ls >= log_thresh)) return -INFINITY;
        const double tmin = std::exp(log_thresh - ls);
        double sum = 1.0;
        double t = 1.0;
        // Each ratio step adds a rounding error; every 256 steps the term is
        // computed afresh, so the drift stays near 256 roundings.
        for (int64_t b = s; b < hi;) {
            t *= static_cast<double>(r - b) / static_cast<double>(b + 1) * up;
            ++b;
            if (((b - s) & 255) == 0) t = std::exp(log_binom_density(b, r, q, q1) - ls);
            if (!(t >= tmin) || t == 0.0) break;
            sum += t;
        }
        t = 1.0;
        for (int64_t b = s; b > lo;) {
            t *= static_cast<double>(b) / static_cast<double>(r - b + 1) * down;
            --b;
            if (((s - b) & 255) == 0) t = std::exp(log_binom_density(b, r, q, q1) - ls);
            if (!(t >= tmin) || t == 0.0) break;
            sum += t;
        }
        return ls + std::log(sum);
    }

    // log of the mass of b = lo..hi: range_log_mass with the terms below
    // e^-46 / (r + 1) of the largest left out as well (together below e^-46
    // of the sum), so that the sum is complete to that relative accuracy.
    double complete_log_mass(int64_t lo, int64_t hi, int64_t r, double log_thresh) const
    {
        if (lo > hi) return -INFINITY;
        int64_t s = mode(r);
        if (s < lo) s = lo;
        if (s > hi) s = hi;
        double th = log_binom_density(s, r, q, q1) - 46.0 - std::log(static_cast<double>(r) + 1.0);
        if (log_thresh > th) th = log_thresh;
        return range_log_mass(lo, hi, r, th);
    }

    // Both tails of row r, b <= L - 1 and b >= U + 1, summed afresh.
    void fresh_tails(int64_t r, int64_t L, int64_t U, double log_thresh)
    {
        tails.valid = true;
        tails.r = r;
        tails.L = L;
        tails.U = U;
        tails.lo = complete_log_mass(0, L - 1, r, log_thresh);
        tails.hi = complete_log_mass(U + 1, r, r, log_thresh);
        tails.steps = 0;
    }

    // One tail carried to the next row and moved to its new cut: the log of
    // e^v + sum of sign * e^term, or NaN when the subtracted terms take away
    // more than seven eighths of the positive ones (the rounding error would
    // then grow past eight times that of the tail; the caller sums afresh).
    struct signed_terms {
        double t[2][70];
        int n[2] = {0, 0};
        bool full = false;
        void add(int sign, double lt)
        {
            if (lt == -INFINITY) return;
            int i = sign > 0 ? 0 : 1;
            if (n[i] == 70) {
                full = true;
                return;
            }
            t[i][n[i]++] = lt;
        }
        double combine(double v) const
        {
            if (full) return NAN;
            double M = v;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < n[i]; ++j) M = std::fmax(M, t[i][j]);
            if (M == -INFINITY) return n[1] > 0 ? NAN : -INFINITY;
            double pos = v == -INFINITY ? 0.0 : std::exp(v - M), neg = 0.0;
            for (int j = 0; j < n[0]; ++j) pos += std::exp(t[0][j] - M);
            for (int j = 0; j < n[1]; ++j) neg += std::exp(t[1][j] - M);
            const double d = pos - neg;
            if (!(d > 0.125 * pos)) return NAN;
            return M + std::log(d);
        }
    };

    // The log masses of the two tails of row r (cut points L and U as in
    // counted_log_mass), from those of the row before when that had r - 1
    // or r + 1 counts: one more count splits as a Bernoulli(q) step, so
    //   P_{r+1}(X <= c) = P_r(X <= c) - q P_r(X = c),
    //   P_{r+1}(X >= c) = P_r(X >= c) + q P_r(X = c - 1),
    // and moving a cut adds or takes away the densities between the two
    // cuts.  A few densities per row instead of the whole tails.  Summed
    // afresh every 1024 rows, against the drift of the rounding errors, and
    // whenever a subtraction cancels.
    void running_tails(int64_t r, int64_t L, int64_t U, double log_thresh)
    {
        const int64_t dr = r - tails.r;
        if (!tails.valid || (dr != 1 && dr != -1) || tails.steps >= 1024 ||
            std::llabs(L - tails.L) > 64 || std::llabs(U - tails.U) > 64) {
            fresh_tails(r, L, U, log_thresh);
            return;
        }
        const double lq = std::log(q);
        const int64_t r0 = tails.r;
        // Lower tail: c = L_old - 1 carried from r0 to r, then to L - 1.
        signed_terms lo_t;
        {
            const int64_t c = tails.L - 1;
            if (dr == 1)
                lo_t.add(-1, lq + log_binom_density(c, r0, q, q1));
            else
                lo_t.add(+1, lq + log_binom_density(c, r, q, q1));
            for (int64_t b = tails.L; b <= L - 1; ++b) lo_t.add(+1, log_binom_density(b, r, q, q1));
            for (int64_t b = L; b <= tails.L - 1; ++b) lo_t.add(-1, log_binom_density(b, r, q, q1));
        }
        // Upper tail: c = U_old + 1 carried from r0 to r, then to U + 1.
        signed_terms hi_t;
        {
            const int64_t c = tails.U + 1;
            if (dr == 1)
                hi_t.add(+1, lq + log_binom_density(c - 1, r0, q, q1));
            else
                hi_t.add(-1, lq + log_binom_density(c - 1, r, q, q1));
            for (int64_t b = c; b <= U; ++b) hi_t.add(-1, log_binom_density(b, r, q, q1));
            for (int64_t b = U + 1; b <= c - 1; ++b) hi_t.add(+1, log_binom_density(b, r, q, q1));
        }
        const double lo = lo_t.combine(tails.lo), hi = hi_t.combine(tails.hi);
        if (std::isnan(lo) || std::isnan(hi)) {
            fresh_tails(r, L, U, log_thresh);
            return;
        }
        tails.r = r;
        tails.L = L;
        tails.U = U;
        tails.lo = lo;
        tails.hi = hi;
        ++tails.steps;
    }

    // log of the conditional probability that a table with r counts on B and
    // C, and partial score x from the categories before, is counted:
    // (B(b) + x) + C(r - b) <= 0.  The sum of two concave rows is concave, so
    // the tables not counted form one interval [L, U] around its top.
    double counted_log_mass(int64_t r, double x, double log_thresh)
    {
        const category_scores& sb = *B;
        const category_scores& sc = *C;
        auto g = [&](int64_t b) { return (sb(b) + x) + sc(r - b); };
        if (running) {
            // The tables not counted are the interval where g > 0: any point
            // of it splits the two cut searches, and the middle of the last
            // row's interval usually is one.  The top is searched for only
            // when it is not; the cut hints follow the cuts' last steps.
            if (!(top >= 0 && top <= r && g(top) > 0)) {
                top = first_true(0, r - 1, top,
                                 [&](int64_t b) { return !(sb(b + 1) + sc(r - b - 1) > sb(b) + sc(r - b)); });
                if (!(g(top) > 0)) {  // every table counted
                    tails.valid = false;
                    return 0.0;
                }
            }
            const int64_t L = first_true(0, top, cut_lo + step_lo, [&](int64_t b) { return g(b) > 0; });
            const int64_t U1 = first_true(top, r, cut_hi + step_hi, [&](int64_t b) { return !(g(b) > 0); });
            step_lo = L - cut_lo;
            step_hi = U1 - cut_hi;
            if (step_lo > 2 || step_lo < -2) step_lo = 0;
            if (step_hi > 2 || step_hi < -2) step_hi = 0;
            cut_lo = L;
            cut_hi = U1;
            top = L + (U1 - 1 - L) / 2;
            running_tails(r, L, U1 - 1, log_thresh);
            return log_add(tails.lo, tails.hi);
        }
        top = first_true(0, r - 1, top,
                         [&](int64_t b) { return !(sb(b + 1) + sc(r - b - 1) > sb(b) + sc(r - b)); });
        if (!(g(top) > 0)) return 0.0;  // every table counted
        const int64_t L = first_true(0, top, cut_lo, [&](int64_t b) { return g(b) > 0; });
        const int64_t U = first_true(top, r, cut_hi, [&](int64_t b) { return !(g(b) > 0); }) - 1;
        cut_lo = L;
        cut_hi = U + 1;

        // A short interval, or one away from the mode, holds at most about
        // half the mass: then one minus its mass is accurate and cheap.  Its
        // terms need only be summed to a relative 1e-17 or so.
        const int64_t m = mode(r);
        const double sd = std::sqrt(static_cast<double>(r) * q * q1);
        if (m < L || m > U || static_cast<double>(U - L) <= 3.0 * sd + 2.0) {
            int64_t s = m < L ? L : (m > U ? U : m);
            const double top_log = log_binom_density(s, r, q, q1);
            double th = top_log - 40.0 - std::log(static_cast<double>(r) + 1.0);
            if (log_thresh > th) th = log_thresh;
            const double lm = range_log_mass(L, U, r, th);
            if (lm <= -0.6931471805599453) return std::log(-std::expm1(lm));
        }
        return log_add(range_log_mass(0, L - 1, r, log_thresh),
                       range_log_mass(U + 1, r, r, log_thresh));
    }
};

}  // namespace

double log_binom_density(int64_t x, int64_t r, double q, double q1)
{
    if (x < 0 || x > r) return -INFINITY;
    if (r == 0) return 0.0;
    const double rd = static_cast<double>(r);
    if (x == 0) return rd * std::log(q1);
    if (x == r) return rd * std::log(q);
    const double xd = static_cast<double>(x), yd = rd - xd;
    const double lc = stirling_error(rd) - stirling_error(xd) - stirling_error(yd) -
                      deviance_term(xd, rd * q) - deviance_term(yd, rd * q1);
    const double lf = log_2pi + std::log(xd) + std::log1p(-xd / rd);
    return lc - 0.5 * lf;
}

bool small_k_applies(int64_t k, const double* prob)
{
    if (k != 2 && k != 3) return false;
    for (int64_t i = 0; i < k; ++i)
        if (!(prob[i] > 0) || !std::isfinite(prob[i])) return false;
    return true;
}

// One pass of the closed forms: the log of the summed probability of the
// counted tables (score differences plus x0 at most zero) among the cells of
// probability at least e^tau (the floor rises with the sum, see below).
static double small_k_pass(int64_t n, int64_t k, const double* prob, const int64_t* ord,
                           const category_scores& s0, const category_scores& s1,
                           const category_scores& s2, double x0, double tau,
                           const run_options& opt, int& stopped, bool running)
{
    const double logn2 = 2.0 * std::log(static_cast<double>(n) + 1.0);
    double ptot = 0.0;
    for (int64_t i = 0; i < k; ++i) ptot += prob[i];
    if (k == 2) {
        column col(&s0, &s1, prob[ord[0]], prob[ord[1]]);
        col.top = col.cut_lo = col.cut_hi = s0.xi;
        return col.counted_log_mass(n, x0, tau);
    }

    // Three categories: the first count a is binomial(n, pA); given a, the
    // second is binomial(n - a, pB / (pB + pC)).
    const double pA = prob[ord[0]] / ptot, pA1 = (prob[ord[1]] + prob[ord[2]]) / ptot;
    column col(&s1, &s2, prob[ord[1]], prob[ord[2]]);
    col.running = running;
    // Cells below exp(tau) are left out: at most (n+1)^2 of them, together
    // below e^-36 of the observed table's probability, which is counted.  As
    // the sum grows, tau rises with it.
    log_sum total;
    double a0d = std::floor((static_cast<double>(n) + 1.0) * pA);
    if (a0d > static_cast<double>(n)) a0d = static_cast<double>(n);
    const int64_t a0 = static_cast<int64_t>(a0d);
    int64_t checked = 0;
    // From the mode of a outwards, each way until P(a) falls below tau
    // (P(a) falls monotonically away from its mode).
    for (int dir = 0; dir < 2; ++dir) {
        col.top = col.cut_lo = col.cut_hi = (n - a0) / 2;
        col.step_lo = col.step_hi = 0;
        for (int64_t a = dir == 0 ? a0 : a0 - 1; a >= 0 && a <= n; a += dir == 0 ? 1 : -1) {
            if ((++checked & 255) == 0 && time_limit_reached(opt)) {
                stopped = 1;
                return -INFINITY;
            }
            const double lpa = log_binom_density(a, n, pA, pA1);
            if (!(lpa >= tau)) break;
            const double x1 = s0(a) + x0;
            total.add(lpa + col.counted_log_mass(n - a, x1, tau - lpa));
            const double floor_now = total.value() - 36.0 - logn2;
            if (floor_now > tau) tau = floor_now;
        }
    }
    return total.value();
}

double small_k_log_pvalue(int64_t n, int64_t k, const double* prob, const int64_t* x,
                          double lambda, const double* lgac, const run_options& opt, int& stopped,
                          double threshold, bool running_tails)
{
    stopped = 0;
    // Categories by decreasing probability, equal ones in input order (the
    // order of the bounded enumeration, so that ties fall the same way).
    int64_t ord[3] = {0, 1, 2};
    for (int64_t i = 1; i < k; ++i) {
        int64_t v = ord[i], j = i;
        while (j > 0 && prob[ord[j - 1]] < prob[v]) {
            ord[j] = ord[j - 1];
            --j;
        }
        ord[j] = v;
    }
    double ptot = 0.0;
    for (int64_t i = 0; i < k; ++i) ptot += prob[i];

    category_scores s0(n, prob[ord[0]], lambda, lgac, x[ord[0]]);
    category_scores s1(n, prob[ord[1]], lambda, lgac, x[ord[1]]);
    category_scores s2(n, prob[ord[k == 3 ? 2 : 1]], lambda, lgac, x[ord[k == 3 ? 2 : 1]]);
    // Tie tolerance of the enumeration.
    double tol_sum = s0.tie_bound() + s1.tie_bound();
    if (k == 3) tol_sum += s2.tie_bound();
    double neg_tol = -score_tolerance_of(k, tol_sum);
    const double logn2 = 2.0 * std::log(static_cast<double>(n) + 1.0);

    if (std::isnan(threshold)) {
        // The observed table is counted: its probability bounds the p-value
        // from below and sets the floor of the cells left out.
        double lp0;
        if (k == 2) {
            lp0 = log_binom_density(x[ord[0]], n, prob[ord[0]] / ptot, prob[ord[1]] / ptot);
        } else {
            const double pA = prob[ord[0]] / ptot, pA1 = (prob[ord[1]] + prob[ord[2]]) / ptot;
            column col(&s1, &s2, prob[ord[1]], prob[ord[2]]);
            lp0 = log_binom_density(x[ord[0]], n, pA, pA1) +
                  log_binom_density(x[ord[1]], n - x[ord[0]], col.q, col.q1);
        }
        return small_k_pass(n, k, prob, ord, s0, s1, s2, neg_tol, lp0 - 36.0 - logn2, opt, stopped,
                            running_tails);
    }

    // Another threshold: tables count when their score is at most it, and
    // no counted table is known in advance.  A pass with floor tau leaves
    // out cells below e^tau, at most (n + 1)^2 of them, and its sum L is a
    // lower bound of the p-value; the pass is kept once L >= tau + 36 +
    // log (n + 1)^2 (what is left out is below e^-36 of it).  Otherwise the
    // next floor comes from L, or, when nothing was counted, lies 200 lower,
    // down to the least probable cell, below which nothing is left out.
    double obs_score = s0.c + s1.c + (k == 3 ? s2.c : 0.0);
    neg_tol -= threshold - obs_score;
    double p_least = prob[0];
    for (int64_t i = 1; i < k; ++i) p_least = std::fmin(p_least, prob[i]);
    const double log_least = static_cast<double>(n) * std::log(p_least / ptot);
    double g = 0.0;
    for (;;) {
        const double tau = g - 36.0 - logn2;
        const double L = small_k_pass(n, k, prob, ord, s0, s1, s2, neg_tol, tau, opt, stopped,
                                     running_tails);
        if (stopped || L >= g || tau < log_least - 1.0) return L;
        g = L > -INFINITY ? L : g - 200.0;
    }
}
