// Series terms through the Poisson plan: each category's weighted, phased
// count law is folded modulo Q and transformed with a radix-2 FFT, the
// transforms are multiplied over the categories, and the weight of total n
// is read off one row of the inverse transform.  The default evaluator.
#ifndef PELLANDOR_POISSON_EVAL_H
#define PELLANDOR_POISSON_EVAL_H

#include <cstddef>
#include <cstdint>

#include "poisson_plan.h"
#include "terms.h"

// Job function: terms j = first, first + stride, ... < end of the job, with
// the plan as the job's context and 4*Q doubles of scratch.  Visits, and
// advances the phases of, only the cells of each category's support range in
// the plan (outside it the weights are zero or subnormal); the phases of the
// other cells are neither set nor read.  Returns 0.
int eval_terms_poisson(term_job* job);

class poisson_term_source : public term_source {
public:
    void prepare(const problem& pb, const run_options& opt) override;
    term_evaluator evaluator() const override { return eval_terms_poisson; }
    const void* context() const override { return &plan_; }
    // 4*Q: the category's transform and the running product; known once
    // prepare() has built the plan.
    size_t scratch_doubles(const problem& pb) const override;
    int64_t plan_size() const override { return plan_.Q; }
    double plan_aliasing() const override { return plan_.aliasing; }

    const poisson_plan& plan() const { return plan_; }

private:
    poisson_plan plan_;
};

#endif
