// Series terms through the Poisson plan: each category's weighted, phased
// count law is folded modulo Q and transformed with a radix-2 FFT, the
// transforms are multiplied over the categories, and the weight of total n
// is read off one row of the inverse transform.  The default evaluator.
#ifndef PELLANDOR_POISSON_EVAL_H
#define PELLANDOR_POISSON_EVAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "poisson_plan.h"
#include "terms.h"

// Job function: terms j = first, first + stride, ... < end of the job, with
// the plan as the job's context and scratch_doubles() of scratch.  Visits, and
// advances the phases of, only the cells of each category's support range in
// the plan (outside it the weights are zero or subnormal); the phases of the
// other cells are neither set nor read.  Returns 0.
int eval_terms_poisson(term_job* job);

// Terms eval_terms_poisson works out per pass over the cells: 1 without
// blocks; with blocks 2, or 4 when the cells are many (the plan's
// terms_per_pass, when 1, 2 or 4, instead).
int poisson_terms_per_pass(const poisson_plan& plan);

// Doubles of scratch eval_terms_poisson needs per job with `plan`.
size_t poisson_scratch_doubles(const poisson_plan& plan);

// Work shared by all the workers of one series, term by term: the plan's
// transforms (its category groups) are cut into `chunks` fixed blocks, and a work item is one
// block of one term (item g: term g / chunks, block g % chunks).  Workers take
// the items in order from one counter; block c of term j waits for block c
// of term j - 1 (which advanced the same phases).  Each block multiplies its
// categories' transforms into its own product, and the worker that finishes
// the last block of a term multiplies the blocks' products in block order
// and writes the term, so every term is the same bits whichever worker took
// which block.  The products of terms j and j + 1 use two sets of buffers,
// and a term may only write its set once the term two before it has been
// written: so one worker can start the blocks of the next term while another
// finishes a block or writes a term, and no worker waits for one that is not
// running.  One running phase per window cell in all, advanced by one term's
// step (exp(i q1)), both set by the first item of each block.
struct poisson_shared_terms {
    const poisson_plan* plan = nullptr;
    int64_t chunks = 0;
    std::vector<int64_t> chunk_first;  // groups chunk_first[c] .. chunk_first[c + 1] - 1
    int64_t first_term = 0;            // the series' first term (phases set there)
    // Left unset when allocated (a block sets what it uses, on the worker
    // that takes its first item, so the pages are first touched in parallel).
    mutable std::unique_ptr<double[]> phases;    // (re, im) per table cell; only the plan's
    mutable std::unique_ptr<double[]> steps;     // support cells are used
    mutable std::unique_ptr<double[]> products;  // 2 sets x chunks x (re, im) x Q
    struct alignas(64) counter {
        std::atomic<int64_t> v{0};
    };
    mutable std::unique_ptr<counter[]> block_done;  // per block: terms finished (next term to run)
    mutable counter next_item;
    mutable counter set_free[2];     // first term allowed to write buffer set s
    mutable counter set_finished[2]; // blocks finished of the term in set s
};

// Job function of the shared mode: takes items of the terms [first term of
// the batch, job->end) until none is left (job->first, job->stride and
// job->phases are not used), with the poisson_shared_terms as the job's
// context and 2*Q doubles of scratch.  Returns 0.
int eval_terms_poisson_shared(term_job* job);

// Work of a term below which workers take whole terms: 2^20 butterflies of
// the categories' transforms, a few tenths of a millisecond.  With 100
// counts per category, problems share their terms from k = 200 on (two
// workers 5-20% faster there), not at k = 100 (where sharing was no faster).
const int64_t poisson_share_min_work = int64_t(1) << 20;

// Whether a series with `workers` workers shares each term among them
// (k Q/2 log2(Q) butterflies per term at least `min_work`, and at least
// two categories per worker) rather than giving each worker whole terms.
bool poisson_share_terms(int64_t workers, int64_t k, int64_t Q, int64_t min_work);

class poisson_term_source : public term_source {
public:
    void prepare(const problem& pb, const run_options& opt) override;
    term_evaluator evaluator() const override
    {
        return shared_ ? eval_terms_poisson_shared : eval_terms_poisson;
    }
    const void* context() const override
    {
        return shared_ ? static_cast<const void*>(&shared_terms_) : &plan_;
    }
    // poisson_scratch_doubles of the plan, known once prepare() has built it.
    size_t scratch_doubles(const problem& pb) const override;
    bool shares_terms() const override { return shared_; }
    // The butterflies of the categories' transforms, k Q/2 log2(Q).
    double term_work(const problem& pb) const override;
    int64_t plan_size() const override { return plan_.Q; }
    double plan_aliasing() const override { return plan_.aliasing; }

    const poisson_plan& plan() const { return plan_; }

    // Smallest work of a term that is shared (tests lower it to share small terms).
    int64_t share_min_work = poisson_share_min_work;

private:
    poisson_plan plan_;
    bool shared_ = false;
    poisson_shared_terms shared_terms_;
};

#endif
