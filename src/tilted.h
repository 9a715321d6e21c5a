// Tilted cumulants of the per-category count/score laws and the
// saddlepoint objective of the damping search.
#ifndef PELLANDOR_TILTED_H
#define PELLANDOR_TILTED_H

#include <cstdint>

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
};

// Each category i is an independent exponential family over m = 0..n with
// P_i(m) proportional to exp(w(i,m) - a*s(i,m) + b*m).
tilted_sums tilted_moments(const score_record* table, int64_t n, int64_t k, double a, double b);

#endif
