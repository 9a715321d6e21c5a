// The Poisson embedding of the multinomial used by the default term
// evaluator: every category's count law is tilted by exp(nu*m) and
// normalised, so the categories become independent with a total count whose
// mean is n; the weight of the tables with total n is then read off a
// length-Q discrete Fourier transform at the residue n mod Q.  The plan holds
// the tilt, the normalised weights, the constant that converts back to the
// multinomial measure, the certified length Q and the transform tables.
#ifndef PELLANDOR_POISSON_PLAN_H
#define PELLANDOR_POISSON_PLAN_H

#include <cstdint>
#include <functional>
#include <vector>

#include "complex_util.h"
#include "options.h"
#include "scores.h"

struct trace_printer;
struct fft_plan;

// Categories whose transforms differ only by a constant phase: the same
// probability and count window, so the same normalised weights, and score
// differences that differ by a constant (the observed count moves a row's
// scores by a constant; the threshold moves row 0's).  Their product is the
// representative's transform raised to the group's size, times
// exp(i j offset) at term j.
struct category_group {
    int64_t rep = 0;      // the category whose weights and phases stand for the group
    int64_t size = 1;     // categories in the group
    double offset = 0.0;  // sum over the members of (their score_delta less the representative's)
};

// A run of categories multiplied at a length L of its own before it enters
// the product at the full length Q: each member's cells are folded modulo L
// and transformed, the transforms multiplied, and the product transformed
// back; its totals lo..lo+L-1 (where all but a bounded sliver of the run's
// total lies, see plan_blocks) are then folded modulo Q and transformed
// once at the full length.  k transforms of length L and one of length Q
// per block instead of k of length Q.
struct transform_block {
    int64_t g0 = 0, g1 = 0;         // the plan's groups g0..g1-1, one category each
    int64_t L = 0;                  // power of two, below Q
    int64_t lo = 0;                 // first total kept
    const fft_plan* fft = nullptr;  // the seam's plan of length L
};

// A run of consecutive blocks taken one level further: each block's totals
// folded modulo a length L of the run's own and transformed, the transforms
// multiplied and transformed back, and the run's totals lo..lo+L-1 enter the
// product at length Q as one transform.  With very many categories a block
// is then one transform of length L here instead of one of length Q.
struct block_run {
    int64_t b0 = 0, b1 = 0;         // the plan's blocks b0..b1-1
    int64_t L = 0;                  // power of two, below Q, above the blocks' lengths
    int64_t lo = 0;                 // first total kept
    const fft_plan* fft = nullptr;  // the seam's plan of length L
};

// Longest transform the plan will use.
const int64_t poisson_max_length = int64_t(1) << 20;

struct poisson_plan {
    int64_t n = 0;
    int64_t k = 0;
    int64_t Q = 0;             // power of two, 16 <= Q <= 2^20
    double nu = 0.0;           // total-count tilt
    double var_total = 0.0;    // variance of the tilted total (0 when not positive)
    double aliasing = 0.0;     // relative change of the folded m=0 value between Q and 2Q
    std::vector<double> pmf;   // k x (n+1), row i sums to 1
    std::vector<double> twiddle_re, twiddle_im;  // Q/2: cos(2 pi t/Q), -sin(2 pi t/Q)
    std::vector<double> out_re, out_im;          // Q: row n mod Q of the inverse transform, /Q
    quad scale = 0;            // exp(log n! + sum_i T_i - n nu)
    int64_t certified = 1;     // 0 when the length cap stopped the doubling first
    // Terms the evaluator works out per pass over the cells with blocks
    // (poisson_terms_per_pass); 0: its own choice.
    int64_t terms_per_pass = 0;

    // Derived tables for the evaluator's inner loops.
    std::vector<int64_t> rev;            // bit reversal of 0..Q-1
    std::vector<int32_t> swap_pairs;     // (r, rev[r]) for every r < rev[r], flattened
    std::vector<double> stage_re, stage_im;  // twiddles of stage len = 4, 8, .., Q
                                             // laid out contiguously from offset len/2 - 2
    std::vector<int64_t> support_lo, support_hi;  // per category: first and last m whose
                                                  // pmf is not below the smallest normal
                                                  // double (lo > hi when there is none)
    // The transforms of a term, in multiplication order: one per category
    // (size 1, offset 0, in category order) unless the run shares them.
    std::vector<category_group> groups;
    // Transforms through the FFT seam (fft.h) instead of the radix-2 kernel
    // below; null unless the run asks for it ("fast_fft").
    const fft_plan* fft = nullptr;
    // Blocks of consecutive groups, in group order; empty unless the run asks
    // for them ("block_transforms", with the seam) and they pay.
    std::vector<transform_block> blocks;
    // Runs of blocks (block_run), in block order; empty unless they pay.
    std::vector<block_run> runs;
};

// Groups of categories sharing one transform (see category_group), in the
// order of their first members; a category fits a group when its weights
// and score differences match the representative's to rounding over the
// whole support.  With `share` false, one group per category.
std::vector<category_group> group_categories(const problem& pb, const poisson_plan& plan,
                                             bool share);

// Entry by entry, (re, im) <- (re + i im)^e for e >= 1, by repeated
// squaring.  The entries are transform values of modulus at most 1 (up to
// rounding); a power whose modulus falls below 1e-290 on the way is set to
// 0 (it is below any product the terms can resolve, and the subnormal
// range would only slow every later operation on it).
void raise_entries(double* re, double* im, int64_t Q, int64_t e);

// Entry j (0 <= j < Q) is j with its low b bits reversed, 2^b the least
// power of two >= Q (b >= 1).  Q < 2 gives an empty table.
std::vector<int64_t> bit_reverse_table(int64_t Q);

// Smallest power of two that is at least 32 and at least D.
int64_t alias_free_length(int64_t D);

// Probability, under the product of the k pmf rows (n+1 entries each), that
// the total count is congruent to n modulo Q; computed with transforms of
// length Q.  The imaginary part is rounding noise.  With `opt`, the rows are
// shared among up to opt->n_threads threads (the same bits on any number)
// and the time limit is kept.
cplx fold_probability(const double* pmf, int64_t n, int64_t k, int64_t Q,
                      const run_options* opt = nullptr);

// Choice of the transform length: from the spread sd of the tilted total,
// then doubled until one more doubling changes the folded probability by
// less than 1e-6 (fold(Q) gives it for length Q), until no folding can occur
// (length >= alias_free_length(D)) or until the cap.
struct length_choice {
    int64_t Q = 16;
    double aliasing = 0.0;
    int64_t certified = 1;
};
length_choice choose_transform_length(int64_t D, double sd,
                                      const std::function<cplx(int64_t)>& fold);

// The blocks of `plan` (its groups, pmf rows, supports, Q and seam plan
// set): runs of groups of one category each, of a common size chosen for
// the least transform work, each with the shortest length at which the
// mass of the run's total outside the kept totals is at most 2^-56 by a
// Chernoff bound on the rows' weights.  None when they would not save a
// fifth of the transform work.  size > 0 fixes the block size instead (the
// lengths are still chosen by the bound).  `runs`: the work counts the runs
// of blocks (plan_block_runs) that will follow; without, every block enters
// the product by a transform of length Q.
std::vector<transform_block> plan_blocks(const problem& pb, const poisson_plan& plan,
                                         int64_t size = 0, bool runs = true);

// The runs of `plan`'s blocks (blocks, groups, rows and Q set): consecutive
// blocks gathered while their summed variances fit a common length, chosen
// for the least transform work, each run's length doubled until the same
// Chernoff bound as the blocks' holds for its categories.  None unless they
// save a fifth of the work of the blocks' full-length transforms.  size > 0
// gathers runs of that many blocks instead, whatever the work.
std::vector<block_run> plan_block_runs(const problem& pb, const poisson_plan& plan,
                                       int64_t size = 0);

// Builds the plan from the folded score table and count_tilt of `pb`.
// Prints the two plan lines when `verbose`.  May throw std::bad_alloc.
// With `opt`, the passes over the table keep the run's time limit
// (stop_if_time_up).
poisson_plan poisson_plan_build(const problem& pb, int64_t verbose, const trace_printer* printer,
                                const run_options* opt = nullptr);

// Radix-2 decimation-in-time transform of length Q (a power of two >= 2) in
// place: bit-reversed input, natural-order output, kernel exp(-2 pi i s t/Q).
// stage_re/stage_im are the plan's per-stage twiddles.
void fft_bitrev_input(double* re, double* im, int64_t Q, const double* stage_re,
                      const double* stage_im);

// Per-stage twiddle layout used by fft_bitrev_input, from the Q/2-entry tables.
void make_stage_twiddles(const std::vector<double>& tw_re, const std::vector<double>& tw_im,
                         int64_t Q, std::vector<double>& stage_re, std::vector<double>& stage_im);

#endif
