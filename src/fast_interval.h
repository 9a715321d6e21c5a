// Score range of a Fourier run: an interval [lower, upper] holding S', the
// total score difference of any table, its half-width W and the frequency
// step T = pi/W.
#ifndef PELLANDOR_FAST_INTERVAL_H
#define PELLANDOR_FAST_INTERVAL_H

#include <cstdint>
#include <vector>

#include "options.h"
#include "scores.h"

// Cheap interval: the lower end from the k one-category tables, the upper end
// from the most probable table (lambda NaN) or from a statistic of 0.  Sets
// W and T; prints two trace lines when verbose.
void fast_interval(problem& pb, const run_options& opt);

// Exact interval by min-plus and max-plus convolution of the score
// differences over all categories (quadratic in n per category).  Sets W and
// T; prints nothing.  May throw std::bad_alloc.
void exact_range(problem& pb, const run_options& opt);

// Smallest and largest total score difference over all tables of total n
// (the two ends the exact pass uses).  With `opt`, the quadratic pass keeps
// the run's time limit (stop_if_time_up).
void exact_score_range(const problem& pb, double& lower, double& upper,
                       const run_options* opt = nullptr);

// A most probable count table (greedy from a rounded start); counts sum to n.
std::vector<int64_t> most_probable_table(const problem& pb);

// W = max(-lower, upper)/undersampling, T = pi/W (1 when W is 0).
void set_half_range(problem& pb, double lower, double upper, double undersampling);

#endif
