// Fourier series terms: the per-worker job record, the running cell phases,
// the window factor and the final scaling into quad precision, shared by all
// term evaluators.
//
// Term j = w(z_j) * n! * [z^n] prod_i f_i(z),
//   f_i(z) = sum_m exp(q0(i,m)) * exp(-i j q1(i,m)) z^m,
// with q0/q1 the log_weight/score_delta of the folded score table and
// z_j = gamma*pi/T + i*j*pi, w(z) = (1 - exp(-z))/z.
#ifndef PELLANDOR_TERMS_H
#define PELLANDOR_TERMS_H

#include <atomic>
#include <cstdint>
#include <limits>

#include "complex_util.h"
#include "options.h"
#include "scores.h"

struct quad_cplx {
    quad re;
    quad im;
};

struct term_job {
    const problem* pb = nullptr;       // folded score table, gamma, T, count_tilt
    quad_cplx* term_values = nullptr;  // shared term array; term j written by one worker
    const void* context = nullptr;     // evaluator's precomputed data (plan, schedule) or null
    cplx* phases = nullptr;            // this worker's running cell phases (one per table cell)
    const cplx* phase_step = nullptr;  // shared exp(i*P*q1) per cell
    int64_t first = 0;
    int64_t end = 0;
    int64_t stride = 1;
    int64_t phases_ready = 0;
    // An evaluator that works out terms j + stride, j + 2 stride, ... along
    // with term j keeps them here for the batches that ask for them
    // (ahead_count of them from term ahead on); its running phases then
    // stand at term ahead + ahead_count * stride.
    int64_t ahead = 0;
    int64_t ahead_count = 0;
    quad_cplx ahead_values[3] = {};
    double* scratch = nullptr;         // this worker's work arrays (term_source::scratch_doubles())
    // Raised once the run's time limit or a user interrupt ends the series
    // (by a job, or by the thread that owns the run while it waits for the
    // batch): every job then leaves its batch at its next check, and the
    // series discards the batch's terms.  Null: the jobs run to the end.
    std::atomic<int32_t>* stop = nullptr;
    const run_options* options = nullptr;  // the run's time limit (with `stop`)
};

// True once the batch is to be abandoned: the stop flag is raised, or this
// job finds the run's time limit reached (on the thread that owns the run,
// which also asks about user interrupts), and then raises the flag for all.
// Evaluators ask between transforms and between categories, so that a stop
// is seen within a few milliseconds of work.
inline bool term_job_stopped(const term_job* job)
{
    if (!job->stop) return false;
    if (job->stop->load(std::memory_order_relaxed) != 0) return true;
    if (job->options && time_limit_reached(*job->options)) {
        job->stop->store(1);
        return true;
    }
    return false;
}

// Evaluates every term j = first, first + stride, ... < end of the job.
// Runs on worker threads: must not throw and must not call R.
typedef int (*term_evaluator)(term_job* job);

// One way of evaluating the terms of a series, with what it precomputes.
// The series calls prepare() once on the calling thread (after printing its
// first trace line), then hands evaluator() and context() to every job.
class term_source {
public:
    virtual ~term_source() = default;
    // Builds the context from the folded problem; may print trace lines and
    // may throw std::bad_alloc.
    virtual void prepare(const problem& pb, const run_options& opt) = 0;
    virtual term_evaluator evaluator() const = 0;
    virtual const void* context() const { return nullptr; }
    // Doubles of private work space each worker needs (allocated once per
    // series by the caller, so no term allocates).
    virtual size_t scratch_doubles(const problem& pb) const { (void)pb; return 0; }
    // True when the workers share every term (the source keeps the running
    // phases itself): the series then gives the jobs no phases and no
    // phase steps, and every job of a batch works on all of its terms.
    virtual bool shares_terms() const { return false; }
    // Work of one term (known after prepare()), in the units of
    // run_options::parallel_term_work; infinite when unknown.
    virtual double term_work(const problem& pb) const
    {
        (void)pb;
        return std::numeric_limits<double>::infinity();
    }
    // Transform length and aliasing figure of a Poisson plan, when one is used.
    virtual int64_t plan_size() const { return -1; }
    virtual double plan_aliasing() const { return na_real(); }
};

// phases[c] = cos(j*q1) + i sin(j*q1) for the first `count` cells, table order.
void init_phases(const problem& pb, cplx* phases, int64_t j, int64_t count);

// w(z_j) in double, with the series 1 - z(1/2 - z/6) at j = 0, |a| <= 1e-10.
cplx window_factor(int64_t j, double gamma, double T);

// Turns the coefficient e^M * c (c complex double) into the quad term
// (v.re*E, v.im*E), v = c*w(z_j), E = exp(M) in quad precision.
quad_cplx scale_term(cplx c, cplx window, quad E);

// The job loop shared by every evaluator: sets the phases on the first batch,
// then for j = first, first + stride, ... < end stores term(j) and advances
// every phase by its step; leaves (returning 1) once the job is stopped.
template <class TermFn>
int run_term_job(term_job* job, TermFn&& term)
{
    const problem& pb = *job->pb;
    const int64_t cells = static_cast<int64_t>(pb.scores.size());
    if (!job->phases_ready) init_phases(pb, job->phases, job->first, cells);
    cplx* ph = job->phases;
    const cplx* step = job->phase_step;
    for (int64_t j = job->first; j < job->end; j += job->stride) {
        if (term_job_stopped(job)) return 1;
        job->term_values[j] = term(j);
        for (int64_t c = 0; c < cells; ++c) ph[c] = cmul_full(ph[c], step[c]);
    }
    return 0;
}

#endif
