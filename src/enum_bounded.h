// Exact p-value by walking the tree of partial count tables with bound
// tables: subtrees with no extreme table are skipped, subtrees of extreme
// tables only are added in closed form, and only mixed ones are descended.
#ifndef PELLANDOR_ENUM_BOUNDED_H
#define PELLANDOR_ENUM_BOUNDED_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "enum_bounds.h"
#include "options.h"
#include "scores.h"

// Where, at one depth, the max bound (and the min bound) was last found
// positive; only speeds up the next search at that depth.
struct range_hint {
    int64_t max_lo;
    int64_t max_hi;
    int64_t min_lo;
    int64_t min_hi;
};

// One node on the path of the walk: the node, its sum so far, and the value
// ranges (closed-form or to be settled/descended) it still has to visit.
struct walk_frame {
    int64_t d = 0;
    int64_t c = 0;
    double x = 0.0;
    double a = 0.0;
    double sum = 0.0;
    int64_t t = 0;
    int seg = 0;
    int nseg = 0;
    bool closed[4] = {false, false, false, false};
    int64_t lo[4] = {0, 0, 0, 0};
    int64_t hi[4] = {0, 0, 0, 0};
};

struct enum_job {
    int64_t n = 0;
    int64_t k = 0;
    const bound_tables* tables = nullptr;
    const double* lgac = nullptr;
    range_hint* hints = nullptr;   // k entries, the job's own
    walk_frame* frames = nullptr;  // k entries, the job's own
    double log_n_fact = 0.0;
    double neg_tol = 0.0;
    std::atomic<int64_t>* counter = nullptr;
    double partial = 0.0;
    const run_options* options = nullptr;
    std::atomic<int32_t>* stop = nullptr;
    int64_t check_countdown = 4096;  // nodes until the next stop/interrupt check
    // Work budget: values visited by this job, the part of them already added
    // to the shared count, and the count at which the job next adds and checks.
    int64_t work = 0;
    int64_t work_flushed = 0;
    int64_t work_check_at = INT64_MAX;
    double work_limit = 0.0;                     // walk units the run may spend
    std::atomic<int64_t>* work_shared = nullptr;
    std::atomic<int32_t>* budget_hit = nullptr;
    double shift = 700.0;            // probabilities are summed as exp(log p + shift)
};

// Why a bounded enumeration stopped early (the `stopped` value).
enum enum_stop { enum_finished = 0, enum_stopped_by_time = 1, enum_stopped_by_budget = 2 };

// Work units charged for building the bound tables of an (n, k) problem
// before the walk starts: the min-plus/max-plus passes and, where they fit,
// the conditional tables (k - 2 triangular passes each).
double bound_build_work(int64_t n, int64_t k, const bound_build_options& bo = bound_build_options());

// The whole method: builds the bound tables, shares the values of the first
// category among min(n_threads, n + 1) jobs and returns the sum of
// exp(log-probability + shift) over the counted tables.  `stopped` is set to 1
// when the time limit (or an interrupt) ended the run, to 2 when the work
// budget (opt.work_budget) ran out; the sum is then meaningless.  The work
// spent (build charge plus values visited) goes to *work when given.  With a
// budget the outcome does not depend on timing or threads: the run counts as
// out of budget exactly when its total work exceeds the budget.  May throw
// std::bad_alloc (after joining every thread).
double run_bounded_enumeration(const problem& pb, const run_options& opt, int& stopped,
                               const bound_build_options& bo = bound_build_options(),
                               double* work = nullptr, double shift = 700.0,
                               double* estimate = nullptr);

// Knuth's estimate of the values the walk of `proto`'s tables visits:
// `probes` random paths from the root, each entering one of the values a node
// descends into, chosen uniformly; a path's estimate sums, over its nodes,
// the node's values times the product of the numbers of choices above it.
// The mean over paths is unbiased, but when a few paths lead into most of
// the work its typical value is below the true one (so it rarely
// overestimates).  Deterministic: the paths come from a fixed seed.  Returns
// the estimate; `spent` gets the values the probes looked at.
double estimate_walk_work(const enum_job& proto, int64_t probes, double& spent);

// Body of one job; leaves its sum in job->partial.  Never throws.
int enum_job_run(enum_job* job);

// Scaled probability of the counted completions of a node at depth d
// (1 <= d <= k-2) with c counts left, partial score x and log weight a.
double enum_subtree(enum_job* job, int64_t d, int64_t c, double x, double a);

// The maximal interval [lo, hi] around t_star on which
// f(t) = (A[t] + x) + B[c-t] > 0 (empty: lo = 1, hi = 0), for f rising up to
// t_star and falling after it.  lo and hi carry a hint in.
void gallop_interval(const double* A, const double* B, double x, int64_t c, int64_t t_star,
                     int64_t& lo, int64_t& hi);

#endif
