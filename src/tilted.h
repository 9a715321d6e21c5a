// Tilted cumulants of the per-category count/score laws and the
// saddlepoint objective of the damping search.
#ifndef PELLANDOR_TILTED_H
#define PELLANDOR_TILTED_H

#include <cstdint>

#include "options.h"
#include "scores.h"

// Summed per-category moments under damping a and total-count tilt b; the
// layout (field order) is what callers read.
struct tilted_sums {
    double log_norm = 0.0;
    double mean_count = 0.0;
    double var_count = 0.0;
    double mean_score = 0.0;
    double var_score = 0.0;
    double cov_count_score = 0.0;
    // mean_count as two parts: whole counts (each row's heaviest cell, an
    // exact sum below 2^53) and the means about them, so that the distance
    // of the mean from n is not lost to the rounding of a sum near n.
    double count_base = 0.0;
    double count_excess = 0.0;
};

// Each category i is an independent exponential family over m = 0..n with
// P_i(m) proportional to exp(w(i,m) - a*s(i,m) + b*m).
// With `opt`, a pass over a large table keeps the run's time limit
// (stop_if_time_up, checked every row and every 2^20 cells) and shares its
// rows among up to opt->n_threads threads; the sums are the same bits on any
// number of threads.
tilted_sums tilted_moments(const score_record* table, int64_t n, int64_t k, double a, double b,
                           const run_options* opt = nullptr);
// The same over the rows of a problem's table (its count windows, if any).
tilted_sums tilted_moments(const problem& pb, double a, double b,
                           const run_options* opt = nullptr);

// u(x) = log((1 - e^-x)/x) with its first and second derivatives; e^u(x)
// is the mean of e^(-x v) for v uniform on [0, 1].
struct window_value {
    double u = 0.0;
    double du = 0.0;
    double d2u = 0.0;
};
window_value window_term(double x);

// Saddlepoint bound on the damping objective at gamma, after solving the
// total-count tilt b (expected total count n), with its total derivatives
// along the solved tilt.
struct saddle_result {
    double value = 0.0;      // log n! + Lambda(gamma, b) - n b + u(pi gamma/T)
    double slope = 0.0;      // (pi/T) u' - E[S']
    double curvature = 0.0;  // Var(s) - Cov^2/Var(count) + (pi/T)^2 u''
    double count_tilt = 0.0;
    // d count_tilt / d gamma along E[total count] = n: Cov(count, s) /
    // Var(count), for a first-order start of the next evaluation's tilt.
    double tilt_slope = 0.0;
    int64_t evaluations = 0; // tilted_moments passes; 31 = iteration limit hit
};

// b0: starting tilt (the previous evaluation's, 0 for the first).
saddle_result saddle_eval(const problem& pb, double gamma, double b0,
                          const run_options* opt = nullptr);

// Upper bound on log E[exp(theta S')] over the tables of the problem's table
// (its windows, if any): the coefficient of z^n of a power series with
// non-negative coefficients is at most its value at e^b over e^(bn), for
// every b, so
//   E[exp(theta S')] = n! [z^n] prod_i P_i(z) <= n! prod_i P_i(e^b) e^(-bn),
// P_i(z) = sum_m exp(w(i,m) + theta s(i,m)) z^m, taken at the solved tilt
// (where the bound is tightest).  Also the tilted mean and the variance of
// S' given the total, at that tilt.
struct mgf_bound {
    double value = 0.0;
    double count_tilt = 0.0;
    // d count_tilt / d theta along E[total count] = n (-Cov(count, s) /
    // Var(count)), for a first-order start of the next bound's tilt.
    double tilt_slope = 0.0;
    double mean = 0.0;
    double variance = 0.0;
};
mgf_bound log_mgf_bound(const problem& pb, double theta, double b0,
                        const run_options* opt = nullptr);

#endif
