// Choice of the damping gamma of the Fourier series: minimises the damping
// objective f(gamma) = log E[exp(-gamma S')] + u(pi gamma/T), by safeguarded
// Newton on its saddlepoint bound (default) or by a zooming grid on the
// exact objective evaluated on threads.
#ifndef PELLANDOR_DAMPING_H
#define PELLANDOR_DAMPING_H

#include <cstdint>

#include "options.h"
#include "scores.h"

// Writes pb.gamma and pb.count_tilt (the latter not after a time-out),
// res.eval_time and, on failure, res.status (1: time limit, 3: no finite
// gamma).  Prints two trace lines when verbose.  May throw std::bad_alloc
// (only before any worker thread starts).
void damping_search(problem& pb, run_result& res, const run_options& opt);

// Grid points per job and per stage of the grid strategy for n_threads.
void grid_layout(int64_t n_threads, int64_t batch_per_thread, int64_t& per_job, int64_t& total);

#endif
