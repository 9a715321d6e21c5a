// Exact p-value by visiting every count table, depth first over the
// categories in input order; the last two categories are taken together.
#ifndef PELLANDOR_ENUM_DIRECT_H
#define PELLANDOR_ENUM_DIRECT_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "options.h"

// The walk's explicit levels: remaining count, partial score, partial log
// weight and current value.  Up to 64 categories live in the fixed arrays;
// more get heap arrays of k entries (allocated by the constructor, on the
// thread that sets up the run).
struct level_stacks {
    int64_t fixed_rem[64];
    double fixed_score[64];
    double fixed_weight[64];
    int64_t fixed_value[64];
    std::vector<int64_t> heap_rem, heap_value;
    std::vector<double> heap_score, heap_weight;
    int64_t* rem;
    double* score;
    double* weight;
    int64_t* value;

    explicit level_stacks(int64_t k);
    level_stacks(const level_stacks&) = delete;
    level_stacks& operator=(const level_stacks&) = delete;
};

struct direct_job {
    int64_t n = 0;
    int64_t k = 0;
    const double* score_rows = nullptr;   // k x (n+1), input order
    const double* weight_rows = nullptr;  // k x (n+1)
    double log_n_fact = 0.0;
    double neg_tol = 0.0;
    std::atomic<int64_t>* counter = nullptr;
    double partial = 0.0;
    const run_options* options = nullptr;
    std::atomic<int32_t>* stop = nullptr;
    level_stacks* stacks = nullptr;       // the job's own
    bool pair_finite = true;              // last two score rows hold only finite values
    double shift = 700.0;                 // probabilities are summed as exp(log p + shift)
};

// The whole method.  Adds the sum of exp(log p + shift) into `total` on one thread, or
// replaces it by the sum of the jobs' partial sums with threads; sets `stop`
// when the time limit (or an interrupt) ended the run.  R = max(n_threads, 1).
// May throw std::bad_alloc (after joining every thread).
void direct_enumeration(int64_t n, int64_t k, const double* score_rows, const double* weight_rows,
                        double log_n_fact, double neg_tol, double& total, int64_t R,
                        const run_options& opt, int& stop, double shift = 700.0);

// Body of one job; leaves its sum in job->partial.  Never throws.
int direct_job_run(direct_job* job);

// Adds the scaled probabilities of the counted completions of categories
// first..k-1 holding `count` counts, from partial score h and log weight g.
void enumerate_from(const direct_job& job, level_stacks& st, int64_t first, int64_t count, double h,
                    double g, double& acc);

// Scaled probability of the counted splits of c counts over the last two
// categories, from partial score h and log weight g.
double pair_sum(const direct_job& job, int64_t c, double h, double g);

#endif
