#include "windows.h"

#include <cmath>
#include <limits>

#include "tilted.h"

// Why dropping the counts outside the windows is safe.
//
// Under the hypothesis each count X_i is binomial(n, p_i).  For a >= n p,
// P(X >= a) <= exp(-n KL(a/n || p)) (Chernoff's bound for the binomial, with
// KL the Kullback-Leibler divergence of Bernoulli laws), and for a <= n p the
// same holds for P(X <= a).  A table with some count outside its window lies
// in the union of the events {X_i > hi_i} and {X_i < lo_i}, so its
// probability is at most the sum of the 2k tail bounds, the `bound` of the
// windows.  A Fourier run on the windows sums the p-value over the tables
// inside every window: it differs from the p-value by at most that bound.

double log_binomial_tail_bound(int64_t n, double p, int64_t a, bool upper)
{
    if (a < 0 || a > n) return -INFINITY;
    const double nd = static_cast<double>(n), q = static_cast<double>(a) / nd;
    if (upper ? !(q > p) : !(q < p)) return 0.0;  // on the mean's side (NaN p too)
    double kl = 0.0;
    if (q > 0) kl += q * std::log(q / p);
    if (q < 1) kl += (1.0 - q) * (std::log1p(-q) - std::log1p(-p));
    if (std::isnan(kl)) return 0.0;
    return -nd * kl;
}

count_windows choose_count_windows(int64_t n, int64_t k, const int64_t* x, const double* prob,
                                   double log_budget)
{
    count_windows w;
    w.lo.resize(static_cast<size_t>(k));
    w.hi.resize(static_cast<size_t>(k));
    // Each of the 2k tails gets an equal share of the budget.
    const double log_share = log_budget - std::log(2.0 * static_cast<double>(k > 0 ? k : 1));
    for (int64_t i = 0; i < k; ++i) {
        const double p = prob[i];
        // hi: least h >= x_i with P(X > h) within the share (h = n always is).
        int64_t a = x[i], b = n;
        while (a < b) {
            int64_t h = a + (b - a) / 2;
            if (log_binomial_tail_bound(n, p, h + 1, true) <= log_share)
                b = h;
            else
                a = h + 1;
        }
        const int64_t hi = a;
        // lo: largest l <= x_i with P(X < l) within the share (l = 0 always is).
        a = 0;
        b = x[i];
        while (a < b) {
            int64_t l = b - (b - a) / 2;
            if (log_binomial_tail_bound(n, p, l - 1, false) <= log_share)
                a = l;
            else
                b = l - 1;
        }
        const int64_t lo = a;
        w.lo[static_cast<size_t>(i)] = lo;
        w.hi[static_cast<size_t>(i)] = hi;
        w.total += hi - lo + 1;
        w.bound += std::exp(log_binomial_tail_bound(n, p, hi + 1, true)) +
                   std::exp(log_binomial_tail_bound(n, p, lo - 1, false));
    }
    return w;
}

void table_score_range(const problem& pb, double& lower, double& upper, const run_options* opt)
{
    lower = 0.0;
    upper = 0.0;
    for (int64_t i = 0; i < pb.k; ++i) {
        if (opt) stop_if_time_up(*opt);
        const score_record* r = pb.row(i);
        const int64_t len = pb.hi(i) - pb.lo(i) + 1;
        double a = INFINITY, b = -INFINITY;
        for (int64_t t = 0; t < len; ++t) {
            if (opt && (t & 1048575) == 1048575) stop_if_time_up(*opt);
            const double s = r[t].score_delta;
            if (s < a) a = s;  // NaN never compares
            if (s > b) b = s;
        }
        if (a <= b) {
            lower += a;
            upper += b;
        }
    }
}

// Why W bounds the aliasing.
//
// Term j of the series is E[exp(-(gamma + i j T) Y)] with Y = S' + U, U
// uniform on [0, W] and T = pi/W, so by Poisson's summation formula the series
// (term 0 halved, real parts) sums to
//   sum over integers l of exp(-2 gamma W l) P(S' in [(2l - 1)W, 2lW]),
// whose l = 0 term P(-W <= S' <= 0) is the p-value less P(S' < -W).  Write
// g = max(0, -gamma) and mu(A) = E[exp(-gamma S'); S' in A].
//  - l >= 1: on [(2l-1)W, 2lW], exp(-2 gamma W l) <= exp(-gamma S') e^(gW), so
//    these terms add up to at most e^(gW) mu([W, inf)), and for every t > 0
//    that is at most exp(K(t + g - gamma) - tW)   (Chernoff, K = log-MGF of S').
//  - l <= -1: the same factor bound over (-inf, -2W] gives at most
//    e^(gW) mu((-inf, -2W]) <= exp(K(-gamma - g/2 - t) - 2tW).
//  - P(S' < -W) <= exp(K(-t) - tW).
// The error of the series is at most the sum of the three.  K is replaced by
// the bound of log_mgf_bound(), which holds for every tilt, so every figure
// here is an upper bound whatever the tilt solves reach.  Each piece takes
// the best t of a grid scaled by the spread of S' under the damping, and W
// the least value that puts each piece below a third of the budget.

double alias_bound_at(const alias_width& aw, double W, double shift)
{
    if (aw.unbounded) return shift == 0.0 ? 0.0 : INFINITY;
    double total = 0.0;
    for (int p = 0; p < 3; ++p) {
        double lowest = INFINITY;
        for (const alias_width::point& q : aw.pieces[p])
            lowest = std::fmin(lowest, q.K - q.theta * shift - q.rate * W);
        total += std::exp(lowest);
    }
    return total;
}

alias_width choose_alias_width(const problem& pb, double gamma, double b0, double log_budget,
                               double W_cap, const run_options* opt, const mgf_bound* known)
{
    alias_width out;
    out.W = W_cap;
    const mgf_bound center = known ? *known : log_mgf_bound(pb, -gamma, b0, opt);
    const double sd = std::sqrt(center.variance);
    if (!(sd > 0) || !std::isfinite(sd) || !std::isfinite(center.value) || !(W_cap > 0)) {
        out.bound = 0.0;  // W_cap holds every table: no aliasing
        out.unbounded = true;
        return out;
    }
    const double g = gamma < 0 ? -gamma : 0.0;
    const double L = log_budget - std::log(3.0);
    // Exponent and rate of piece p at t.
    auto exponent = [&](int p, double t) {
        return p == 0 ? t + g - gamma : (p == 1 ? -gamma - 0.5 * g - t : -t);
    };
    auto rate = [&](int p, double t) { return p == 1 ? 2.0 * t : t; };

    std::vector<alias_width::point>* used = out.pieces;
    double W_need = 0.0;
    for (int p = 0; p < 3; ++p) {
        // The count tilt of the last bound and its slope along theta give
        // the next bound's tilt to first order: fewer Newton passes.
        double b = center.count_tilt, b_theta = -gamma, b_slope = center.tilt_slope;
        double best = INFINITY, best_c = 0.0;
        auto width_at = [&](double c) {
            const double t = c / sd;
            const double theta = exponent(p, t);
            double start = b + (theta - b_theta) * b_slope;
            if (!std::isfinite(start) || std::fabs(start) > 100.0) start = b;
            mgf_bound m = log_mgf_bound(pb, theta, start, opt);
            if (std::isfinite(m.count_tilt)) {
                b = m.count_tilt;
                b_theta = theta;
                b_slope = m.tilt_slope;
            }
            if (!std::isfinite(m.value)) return static_cast<double>(INFINITY);
            used[p].push_back(alias_width::point{exponent(p, t), m.value, rate(p, t)});
            return std::fmax(0.0, (m.value - L) / rate(p, t));
        };
        // Factor-2 grid of t*sd from 1/4 to 128, then the two half-steps
        // around the best point.
        for (double c = 0.25; c <= 128.0; c *= 2.0) {
            double w = width_at(c);
            if (w < best) {
                best = w;
                best_c = c;
            }
        }
        if (best_c > 0) {
            for (double c : {best_c / std::sqrt(2.0), best_c * std::sqrt(2.0)}) {
                double w = width_at(c);
                if (w < best) best = w;
            }
        }
        if (best > W_need) W_need = best;
    }
    if (W_need < W_cap) out.W = W_need;
    // The bound at the chosen W: each piece at its best grid point.
    out.bound = alias_bound_at(out, out.W, 0.0);
    return out;
}
