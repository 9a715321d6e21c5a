// Per-call settings and result values shared by every method, and the
// one wall-clock time-limit test they all use.
#ifndef PELLANDOR_OPTIONS_H
#define PELLANDOR_OPTIONS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

struct trace_printer;
class thread_team;

struct wall_time {
    int64_t sec = 0;
    int32_t nsec = 0;
};

// Calendar time (UTC) with nanoseconds.
wall_time wall_clock_now();
// Seconds elapsed from `start` to now: (now.nsec - start.nsec)*1e-9 + (now.sec - start.sec).
double seconds_since(const wall_time& start);

// Hook through which the calling thread can learn that the user asked to
// stop (the binding answers it from R's interrupt state).  It is only ever
// consulted on the thread that owns the run.
struct interrupt_hook {
    bool (*poll)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// Further tables and score thresholds answered from the terms of one Fourier
// run ("shared_tables", "shared_thresholds"): they share n and the
// probabilities with the observed table, so only their tail threshold
// differs.  The caller owns every array; outputs are written in request
// order, tables first, then thresholds.
struct shared_request {
    const int64_t* tables = nullptr;     // k counts per table, one table after another
    int64_t n_tables = 0;
    const double* thresholds = nullptr;  // in score units, as "threshold"
    int64_t n_thresholds = 0;
    double* pval = nullptr;              // NA unless computed
    double* log_pval = nullptr;
    double* err = nullptr;               // error figure (relative), +Inf unless computed
    int* converged = nullptr;            // 1 when the figure is within rel_eps
    int64_t size() const { return n_tables + n_thresholds; }
};

// Every option after defaults, read once per call and read-only afterwards.
struct run_options {
    double lambda = 0.0;          // NaN: order tables by probability
    double rel_eps = 0.001;
    int64_t max_terms = 10000;
    int64_t B = 50;
    double undersampling = 1.0;
    double gamma_tol = 0.01;      // fixed
    int64_t precompute = 1;
    int64_t error_bound = 1;
    int64_t gamma_newton = 1;
    int64_t poisson = 1;
    int64_t fast_interval = 1;
    int64_t fast_exhaustive = 1;
    // Fourier runs on count windows with a width W chosen from the damped
    // measure (off: every count 0..n of every category, W from the score range).
    int64_t windows = 0;
    int64_t extrapolate = 2;
    int64_t n_threads = 1;
    int64_t batch_per_thread = 1; // fixed
    // Terms whose work (term_source::term_work) is below this are evaluated
    // by one worker: waking a second for every batch of two terms costs more
    // than it saves (at k = 20, n = 1000, about 5e4 butterflies a term, two
    // workers took 1.6 times as long as one; at k = 50, 2.6e5, they gained
    // a few per cent).  Fixed (tests lower it to run small series on threads).
    double parallel_term_work = 131072.0;
    double max_time = -1.0;
    wall_time start_time;
    int64_t verbose = 0;
    int64_t trace_every = 100;    // fixed
    // Fourier series extensions, off by default:
    int64_t lattice_ties = 0;     // count ties on a score lattice whole (ties.h)
    int64_t honest_error = 0;     // run on until the error figure meets rel_eps; report it

    // Method string as given ("fourier", "exhaustive", anything else = automatic);
    // points into memory that outlives the call.
    const char* method = "fourier";
    double enum_cutoff = 10.0;
    // Work budget of the bounded enumeration, in work units (one unit: one
    // value visited by the walk; the bound-table build is charged up front).
    // Not positive or NaN: no budget.  When the budget is spent the run stops
    // with status 5 and no p-value.
    double work_budget = -1.0;
    // With a work budget: before the bounded walk starts, its work is
    // estimated from random paths through its tree (Knuth's estimator), and
    // a walk whose estimate exceeds this many budgets is not started (status
    // 5, as when the budget runs out).  Not positive: no estimate.
    double estimate_work = 0.0;
    // Two and three categories by the closed forms of small_k.h instead of the
    // bound tables, and equal probabilities by the multiset walk of
    // enum_multiset.h first (exhaustive method only).
    int64_t closed_forms = 0;
    // Exhaustive method: the p-value by meeting in the middle (enum_split.h)
    // instead of a walk over the whole tree, when the scaled sums hold it.
    int64_t split_walk = 0;
    // Fourier runs: the tables within a few W/L of the
    // threshold, whose weight the partial sums smear without their
    // oscillation showing it, are found and their weight error added to the
    // error figure ("near_atoms"; ties.h).
    int64_t near_atoms = 0;
    // Poisson terms: categories with the same probability, count window and
    // weights (up to a constant shift of their scores) share one transform
    // per term, raised to the group's size ("shared_transforms").
    int64_t shared_transforms = 0;
    // Poisson terms: transforms through the FFT seam of fft.h (FFTW when the
    // package was built with it) instead of the radix-2 kernel ("fast_fft").
    int64_t fast_fft = 0;
    // Poisson terms through the FFT seam: runs of categories are multiplied
    // at a length that fits their own total, then enter the product at the
    // full length as one transform ("block_transforms"; poisson_plan.h).
    int64_t block_transforms = 0;

    // Enumerations: when the p-value is far below the double range, sum again
    // with a larger scale so that its logarithm is still exact ("deep_tail").
    int64_t deep_tail = 0;
    // Tail threshold in score units replacing the observed score ("threshold";
    // NaN: the observed table's score).
    double threshold = std::numeric_limits<double>::quiet_NaN();
    // Windowed Fourier runs only; null or empty: none.
    const shared_request* shared = nullptr;

    // Where trace lines go (only used when verbose is set, on the calling thread).
    const trace_printer* printer = nullptr;

    // User-interrupt support: polled by time_limit_reached() on `owner`
    // (at most every few tens of milliseconds); once it reports an interrupt,
    // `interrupted` is raised and every later time-limit test answers true.
    interrupt_hook interrupt;
    std::thread::id owner;
    // Helper threads kept for the run (pool.h), lent to its parallel passes;
    // null: every pass starts its own threads.
    thread_team* team = nullptr;
    mutable std::atomic<int>* interrupted = nullptr;
    mutable std::atomic<int64_t>* last_poll_ns = nullptr;
};

// Stages of a call whose times the result reports ("stage_times").
enum run_stage {
    stage_log_factorials = 0,  // the log-factorial table (binding)
    stage_scores,              // the score table
    stage_windows,             // count windows and the series' half-width
    stage_damping,             // damping search
    stage_plan,                // the term evaluator's set-up (Poisson plan)
    stage_terms,               // the series: terms and their summation
    stage_near_atoms,          // error of the weight near the threshold (equal p)
    stage_enumeration,         // enumeration walks, closed forms, bound tables
    stage_count
};

// Names of the stages, in enum order, as the result list reports them.
extern const char* const run_stage_names[stage_count];

// Result values from which the R list is built.
struct run_result {
    double pval;          // na_real() = NA
    int64_t converged = 0;
    int64_t terms = 0;
    double eval_time;
    double total_time = 0.0;
    double err_rel_ext;
    double err_rel_est;
    double n_eff;
    double nu_max_ratio;
    int64_t status = 0;
    int64_t method = 1;
    int64_t Q = -1;
    double D_Q;
    // copied from the problem record before it is released
    double gamma;
    double W;
    // Extensions after the designed values
    double err_rel_total_est;  // estimated relative error of pval (honest_error / lattice kernel)
    double lattice_step;       // lattice step of the score with lattice_ties, else NA
    int64_t tie_kernel = 0;    // 0 midpoint, 1 threshold between lattice points, 2 lattice period
    // Bound on the probability of the tables outside the count windows (NA
    // without windows).
    double window_bound;
    // Work units the bounded enumeration spent (or would have needed to start,
    // when the bound-table build alone exceeds the budget); NA for other paths.
    double work;
    // Natural log of the p-value, from the unrounded sum (NA when the
    // p-value is NA; -inf for a zero or negative sum).
    double log_pval;
    // Relative error of the weight the series gave the tables near the
    // threshold (near_atoms); NA when not computed.
    double near_atom_err;
    // Estimated work units of the whole bounded enumeration (estimate_work);
    // NA when not estimated.
    double work_estimate;
    // 1 when the exhaustive method by halves answered (split_walk), else 0.
    int64_t by_halves = 0;
    // Seconds spent in each stage (0 for a stage the call did not enter).
    double stage_seconds[stage_count] = {};

    run_result();
};

// Adds the wall time from its construction to its destruction to one
// stage's total (also when a stage ends by an exception).
class stage_clock {
public:
    stage_clock(run_result& res, run_stage s) : acc_(res.stage_seconds[s]), t0_(wall_clock_now()) {}
    ~stage_clock() { acc_ += seconds_since(t0_); }
    stage_clock(const stage_clock&) = delete;
    stage_clock& operator=(const stage_clock&) = delete;

private:
    double& acc_;
    wall_time t0_;
};

// Starts a fresh result record for another attempt of a method, keeping
// the stage times gathered so far.
void reset_result_keeping_times(run_result& res);

// One option as found in the caller's list.  The binding looks the name up
// and coerces the value (R's coercion rules); the rules below decide what the
// value means.
struct raw_option {
    enum state_t { null_lookup = 0, empty = 1, value = 2 };
    int state = null_lookup;
    double real = 0.0;       // for options read as real
    int64_t integer = 0;     // for options read as integer or logical (NA = INT32_MIN)
    const char* text = nullptr;  // for the method string (null: not a character vector)
    // R type of the value: a number (or logical), a character vector, or
    // anything else; `number` holds it as a double for numeric and logical
    // values (NaN for NA).
    enum kind_t { numeric = 0, character = 1, other = 2 };
    int kind = numeric;
    double number = 0.0;
    bool absent() const { return state != value; }
};

struct raw_options {
    raw_option method, lambda, undersampling, rel_eps, max_terms, B, n_threads, threads, max_time,
        verbose, precompute, error_bound, exact_terms, poisson, gamma_newton, fast_interval,
        fast_exhaustive, extrapolate, enum_cutoff, lattice_ties, honest_error, windows, work_budget,
        closed_forms, deep_tail, threshold, near_atoms, estimate_work, shared_transforms,
        fast_fft, block_transforms, split_walk;
};

// True when a lambda option is present, not NaN and <= -1.
bool lambda_out_of_range(const raw_option& lambda);

// Checks the option values that would make a run meaningless: a statistic
// that is not a number, an accuracy target, run length or frequency step
// under which the series reports convergence it does not have, a threshold
// that is not a finite number.  Values the reading rules map to a default
// (B < 1, undersampling <= 0, n_threads < 1, max_time <= 0, logical NA)
// stay accepted.  Returns false with a sentence in `message` (prefixed
// "Pellandor: ") for the first value refused.
bool check_option_values(const raw_options& raw, char* message, size_t message_len);

// True when the method string asks for the automatic choice (so enum_cutoff
// is read).
bool method_is_automatic(const char* method);

// Fills `o` from the raw values: defaults, clamps and the n_threads/threads rule.
void apply_options(const raw_options& raw, run_options& o);

// True when a positive, finite max_time has elapsed since start_time, or when
// the user has interrupted the run.  Safe to call from any thread.
bool time_limit_reached(const run_options& opt);

// Polls only the user-interrupt hook (not max_time): for loops that must not
// stop on the time limit but should still answer Ctrl-C.
bool user_interrupted(const run_options& opt);

// True once an interrupt has been seen.
bool run_interrupted(const run_options& opt);

// Thrown by a stage running on the thread that owns the run when the time
// limit (or a user interrupt) ends it in the middle of its work.  The driver
// catches it and reports status 1; everything allocated on the way is
// released by the unwinding (threads are joined by their guards).
struct run_stopped {};

// Throws run_stopped when time_limit_reached(opt) and the caller is the
// owning thread; on any other thread it only answers (true: stop).  For long
// loops outside the enumeration walks and the worker jobs.
bool stop_if_time_up(const run_options& opt);

// Largest number of worker threads a run starts: a few per core, so that a
// mistyped count cannot exhaust the process ids or the memory.
int64_t max_worker_threads();

#endif

// R's missing double value (a NaN carrying R's payload), so the core can tell
// "not available" apart from a NaN produced by arithmetic.
double na_real();
bool is_na_real(double v);
