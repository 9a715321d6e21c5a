// The essential support of a Fourier run: per-category count windows outside
// which the multinomial puts negligible probability, and the half-width W of
// the Fourier series chosen from the damped measure on those windows.
#ifndef PELLANDOR_WINDOWS_H
#define PELLANDOR_WINDOWS_H

#include <cstdint>
#include <vector>

#include "scores.h"

struct mgf_bound;

// Log of a bound on P(X >= a) (upper = true) or P(X <= a) (upper = false)
// for X binomial(n, p): -n KL(a/n || p) beyond the mean, 0 on the mean's
// side, -inf outside 0..n.
double log_binomial_tail_bound(int64_t n, double p, int64_t a, bool upper);

struct count_windows {
    std::vector<int64_t> lo, hi;  // window of category i: lo[i] <= x_i <= hi[i]
    double bound = 0.0;           // P(some count outside its window) <= bound
    int64_t total = 0;            // sum of the window lengths
};

// Narrowest windows holding the observed counts whose tail bounds, summed
// over both tails of every category, stay below exp(log_budget).
count_windows choose_count_windows(int64_t n, int64_t k, const int64_t* x, const double* prob,
                                   double log_budget);

// lower = sum over rows of the least score difference, upper = sum of the
// largest (NaN skipped): every table of the rows has lower <= S' <= upper.
// With `opt`, keeps the run's time limit (stop_if_time_up, every row and
// every 2^20 cells).
void table_score_range(const problem& pb, double& lower, double& upper,
                       const run_options* opt = nullptr);

struct alias_width {
    double W = 0.0;      // half-width of the series
    double bound = 0.0;  // bound on the aliasing error of the series at W (absolute)
    // The Chernoff points behind the bound: each of the three pieces is at
    // most exp(K - theta*shift - rate*W) at every point of its list, K the
    // log-MGF bound of S' at theta, for the threshold moved by `shift`.
    struct point {
        double theta, K, rate;
    };
    std::vector<point> pieces[3];
    bool unbounded = false;  // no bound was computed (the width holds every table)
};

// Bound on the aliasing error at half-width W of the series whose threshold
// is moved by `shift` in score units (S' - shift in place of S'), from the
// points of `aw`; when aw has none (the width holds every table), 0 for the
// unmoved threshold and +Inf for any other.
double alias_bound_at(const alias_width& aw, double W, double shift);

// Smallest W (up to a grid of Chernoff exponents) at which the series with
// damping gamma has an aliasing error below exp(log_budget), from bounds on
// the log-MGF of S' over the problem's table (before the damping is folded
// in).  b0 starts the tilt solves.  Never above W_cap, which must hold the
// whole score range of the table.  With `opt`, the tilt solves keep the
// run's time limit and share their passes among opt->n_threads threads.
// `center`: log_mgf_bound(pb, -gamma, b0, opt) when the caller has it
// already (the same bound, so the same W), else null.
alias_width choose_alias_width(const problem& pb, double gamma, double b0, double log_budget,
                               double W_cap, const run_options* opt = nullptr,
                               const mgf_bound* center = nullptr);

#endif
