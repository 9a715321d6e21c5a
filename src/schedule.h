// The rescaling schedule: every scale decision of the scaled product depends
// only on the scales of the inputs, which are the same for every term of a
// series (the phases have modulus 1).  It is recorded once, as the pair of
// factors each transform operation applies to its two operands, and replayed
// by the scheduled evaluator on complex doubles without any exponential.
#ifndef PELLANDOR_SCHEDULE_H
#define PELLANDOR_SCHEDULE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scores.h"
#include "terms.h"

// Factors applied to the first operand (low element, or running accumulator)
// and to the second one (high element, or new product).
struct factor_pair {
    double first;
    double second;
};

struct rescale_schedule {
    int64_t fft_len = 0;        // F
    int64_t n_categories = 0;   // k
    int64_t n_total = 0;        // n
    int64_t per_category = 0;   // S: pairs recorded per category
    std::vector<factor_pair> pairs;  // k*S, category i at [i*S, (i+1)*S)
    quad magnitude = 0;         // exp(M), M = final scale - n*tau + log n!
};

// Pairs recorded per category for transform length F: F^2 for F <= 4, else
// (with s = log2(F) - 2 split levels) s*F + 4F + s*F/2.
int64_t schedule_pairs_per_category(int64_t F);

// Records the schedule of the folded problem (gamma, count_tilt and the
// rewritten score table).  May throw std::bad_alloc (the pair array takes
// 16*k*S bytes).
// With `opt`, keeps the run's time limit (stop_if_time_up, per category).
rescale_schedule build_rescale_schedule(const problem& pb, const run_options* opt = nullptr);

// Job function: the terms of the job by replaying job->context (a
// rescale_schedule built from the same problem).  job->scratch must hold
// scheduled_scratch_doubles(n) doubles.  A schedule whose n, k or length do
// not fit the problem (or a missing scratch block) gives NaN terms.
int eval_terms_scheduled(term_job* job);

size_t scheduled_scratch_doubles(int64_t n);

// The scheduled evaluator as a term source: prepare() records the schedule.
class scheduled_term_source : public term_source {
public:
    void prepare(const problem& pb, const run_options& opt) override
    {
        schedule_ = build_rescale_schedule(pb, &opt);
    }
    term_evaluator evaluator() const override { return eval_terms_scheduled; }
    const void* context() const override { return &schedule_; }
    size_t scratch_doubles(const problem& pb) const override { return scheduled_scratch_doubles(pb.n); }
    const rescale_schedule& schedule() const { return schedule_; }

private:
    rescale_schedule schedule_;
};

#endif
