// The statistic model: per-cell scores of the power-divergence family, the
// per-category score table every method reads, and the observed point.
#ifndef PELLANDOR_SCORES_H
#define PELLANDOR_SCORES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "options.h"
#include "quadmath_util.h"



struct score_record {
    double log_weight;   // m*log(p_i) - log m!
    double score_delta;  // cell_score(m) - cell_score(x_i); exactly 0 at m = x_i
    // Left unset: a table of k(n+1) records is written in full by
    // build_scores, so sizing it must not first zero (and fault in) gigabytes
    // of memory outside the time limit's checks.
    score_record() noexcept {}
    score_record(double w, double s) noexcept : log_weight(w), score_delta(s) {}
};

// Rows that repeat row `rep` up to a constant shift of their log_weight and
// of their score_delta (equal probabilities on equal count windows: the
// observed count moves a row's scores by a constant).  The shifts are
// summed over the group's rows (the representative's are 0).
struct row_group {
    int64_t rep = 0;
    int64_t size = 1;
    double weight_shift = 0.0;
    double score_shift = 0.0;
};

// Per-call record.  Owns its tables (std::vector), so it is released on every
// exit path, including a thrown std::bad_alloc.
struct problem {
    int64_t n = 0;
    int64_t k = 0;
    const double* prob = nullptr;    // k probabilities as passed
    const int64_t* x = nullptr;      // k observed counts (truncated)
    const double* lgac = nullptr;    // lgac[m] = log m!, valid up to n + k + 1099
    std::vector<double> log_prob;    // log p_i, or 0 where p_i <= 0 or NaN
    std::vector<score_record> scores;  // k rows of n + 1 records, or one row per count window
    quad p0 = 0;
    double log_p0 = 0.0;             // log of p0, also below quad's range
    double s_obs = 0.0;
    double T = 0.0;
    double W = 0.0;
    double gamma = 0.0;
    double count_tilt = 0.0;

    // Count windows: row i holds the counts lo(i)..hi(i) only, and the record
    // of count m sits at scores[base(i) + m].  Empty vectors: every row holds
    // all counts 0..n (base(i) = i(n + 1)).
    std::vector<int64_t> win_lo, win_hi, win_base;
    // Observed cell score cell_i(x_i) of every category.
    std::vector<double> obs_cell;
    // When not empty, every row in exactly one group (find_row_groups), so
    // that the moment passes take each group's representative once.
    std::vector<row_group> row_groups;

    bool windowed() const { return !win_lo.empty(); }
    int64_t lo(int64_t i) const { return win_lo.empty() ? 0 : win_lo[static_cast<size_t>(i)]; }
    int64_t hi(int64_t i) const { return win_hi.empty() ? n : win_hi[static_cast<size_t>(i)]; }
    int64_t base(int64_t i) const
    {
        return win_base.empty() ? i * (n + 1) : win_base[static_cast<size_t>(i)];
    }
    // First record of row i (count lo(i)).
    const score_record* row(int64_t i) const { return scores.data() + (base(i) + lo(i)); }
    score_record* row(int64_t i) { return scores.data() + (base(i) + lo(i)); }
    // Record of count m in row i, lo(i) <= m <= hi(i).
    const score_record& cell(int64_t i, int64_t m) const { return scores[static_cast<size_t>(base(i) + m)]; }
};

// Score of one cell holding m of n counts with log-probability lp.
double cell_score(int64_t n, double lp, int64_t m, double lambda, const double* lgac);

// Fills log_prob, p0, scores and s_obs from n, k, prob, x and lgac.
// May throw std::bad_alloc; with `opt`, keeps the run's time limit
// (stop_if_time_up).
void build_scores(problem& pb, double lambda, const run_options* opt = nullptr);

// The same on count windows: row i holds the counts lo[i]..hi[i] (which must
// hold x_i); p0 and s_obs are those of the full problem.  May throw
// std::bad_alloc; with `opt`, keeps the run's time limit.
void build_window_scores(problem& pb, double lambda, const std::vector<int64_t>& lo,
                         const std::vector<int64_t>& hi, const run_options* opt = nullptr);

// Moves the tail threshold from the observed score to `threshold`: row 0 of
// the score table is shifted so that a table's summed score_delta becomes
// S - threshold; s_obs becomes the threshold and p0 zero (no table is tied
// with a threshold that need not be attained).
void set_threshold(problem& pb, double threshold);

// How far a table's summed score difference may lie above 0 and still count
// as tied with the observed table: 8 (k + 8) machine epsilons (the rounding
// of the k cell scores and of their running sum, with room to spare) times
// a bound on the sum of |score_delta| over the cells of any table whose
// total is near 0, namely
// sum_i (2 max(0, max_m cell_i(m) over the row's counts) + 2 |cell_i(x_i)|), with cell_i(x_i) =
// the observed cell score kept in obs_cell (every cell score is 0 at m = 0).  The cell scores are
// bounded above, so a table near the observed total has no large cell, and
// its rounding error is within this bound whatever lambda is; the largest
// |score_delta| of a row, which grows like (n/E)^lambda, is not a measure
// of that rounding, and neither is a fixed 1e-11 of it: at lambda = 50 real
// differences between tables are 1e-12 of the statistic.  NaN entries are
// skipped.
double score_tolerance(const problem& pb);

// The same tolerance from the bound itself: 8 (k + 8) eps times `cell_bound`,
// the sum over the categories above (for callers without a score table).
double score_tolerance_of(int64_t k, double cell_bound);

// Folds the damping into the table: log_weight -= gamma*score_delta, then
// score_delta *= T (and the row groups' shifts alike).  With `opt`, keeps the
// run's time limit (stop_if_time_up, every 2^20 cells): a stopped fold leaves
// the table half folded, for a run that ends there.
void fold_damping(problem& pb, const run_options* opt = nullptr);

// Groups the rows of the table that repeat one another (row_group): rows of
// equal probability and count window whose log_weight and score_delta differ
// from the first such row's by constants, to rounding, over the whole row.
// Leaves row_groups empty unless that at least halves the rows.  With `opt`,
// keeps the run's time limit (stop_if_time_up, every row).
void find_row_groups(problem& pb, const run_options* opt = nullptr);

#endif
