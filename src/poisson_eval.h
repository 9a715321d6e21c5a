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
// the plan as the job's context and 4*Q doubles of scratch.  Advances the
// phases of the cells where the plan's weights are non-zero (the only ones
// it reads); the phases of the other cells are left as they are.  Returns 0.
int eval_terms_poisson(term_job* job);

class poisson_term_source : public term_source {
public:
    void prepare(const problem& pb, const run_options& opt) override;
    term_evaluator evaluator() const override { return eval_terms_poisson; }
    const void* context() const override { return &plan_; }
    size_t scratch_doubles(const problem& pb) const override;
    int64_t plan_size() const override { return plan_.Q; }
    double plan_aliasing() const override { return plan_.aliasing; }

    const poisson_plan& plan() const { return plan_; }

private:
    poisson_plan plan_;
};

#endif
