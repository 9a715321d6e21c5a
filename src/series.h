// Summation of the damped Fourier series into a p-value: batches of terms
// from the worker pool, a quad-precision compensated sum, the run-length
// stopping rule, the time limit, breakdown detection, the trace, and the
// extrapolated finish with its error estimates.
#ifndef PELLANDOR_SERIES_H
#define PELLANDOR_SERIES_H

#include "options.h"
#include "scores.h"
#include "terms.h"
#include "ties.h"

#include <vector>

// log M, where M is the number of distinct count tables obtained from the
// observed one by permuting counts among categories of exactly equal
// probability (all of them share its probability and its score):
//   sum over groups of (log g! - sum over distinct counts v of log mult_v!).
// Summed in quad precision from the log-factorial table; 0 when no two
// categories have equal probability.
quad log_tie_multiplicity(const problem& pb);
// The same for the table x (k counts) of the problem's categories.
quad log_tie_multiplicity(const problem& pb, const int64_t* x);

// Error figure of a p-value p whose plain partial sums (base excluded) are
// partial[0..L]: |p - (base + partial[L])| plus twice the largest change of
// the partial sums over [L/4, L], relative to p (as a bound relative to the
// true value); +Inf before 16 terms, when p is 0 or when the figure reaches p.
double series_error_figure(const std::vector<quad>& partial, int64_t L, quad base, quad p);

// Runs the series on a problem whose damping is folded into its score table
// and fills pval, converged, terms, status (1 time limit, 4 breakdown), the
// error figures, and Q / D_Q when the source has a Poisson plan.  May throw
// std::bad_alloc on the calling thread, and run_stopped when the time limit
// (or a user interrupt) ends the set-up before any term (the plan, the cell
// phases); every thread is joined on every exit.  Stopped inside a batch,
// the series leaves that batch's terms out (status 1).
// With a tie plan other than the midpoint one (ties.h) the terms carry the
// plan's kernel and the finish adds no half observed probability; with the
// lattice kernel the series is the finite sum over one lattice period.
// With honest_error the designed stop is accepted only once the error
// figure (err_rel_total_est: twice the largest change of the partial sums
// over the last three quarters of the run, relative) is within rel_eps;
// otherwise the series goes on and, should it end first, reports converged
// 0.  The p-value is then the plain partial sum (the extrapolation still
// reports err_rel_ext).
// With `kept`, the summed terms (term 0 halved, the tie kernel applied) are
// copied there at the end, for further thresholds (shared.h).
void run_series(problem& pb, const run_options& opt, run_result& res, term_source& src,
                const tie_plan& ties = tie_plan(), std::vector<quad_cplx>* kept = nullptr);

#endif
