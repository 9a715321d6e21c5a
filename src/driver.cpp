#include "driver.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "damping.h"
#include "enum_bounded.h"
#include "enum_direct.h"
#include "enum_multi.h"
#include "enum_split.h"
#include "enum_multiset.h"
#include "platform.h"
#include "fast_interval.h"
#include "poisson_eval.h"
#include "pool.h"
#include "remainder_tree.h"
#include "scaled.h"
#include "schedule.h"
#include "scores.h"
#include "series.h"
#include "shared.h"
#include "ties.h"
#include "tilted.h"
#include "small_k.h"
#include "trace.h"
#include "windows.h"

double log10_table_count(int64_t n, int64_t k, const double* lgac)
{
    return (lgac[n + k - 1] - lgac[n] - lgac[k - 1]) / 2.302585092994046;
}

// The method of a run: the exact strings choose it, anything else is the
// automatic choice by the decimal logarithm D of the number of tables
// (Fourier from enum_cutoff on; a NaN cutoff means enumeration).
static bool fourier_chosen(const run_options& opt, double D)
{
    if (std::strcmp(opt.method, "fourier") == 0) return true;
    if (std::strcmp(opt.method, "exhaustive") == 0) return false;
    return opt.enum_cutoff <= D;
}

static double log10_table_count_lgamma(int64_t n, int64_t k)
{
    const double nd = static_cast<double>(n), kd = static_cast<double>(k);
    return (std::lgamma(nd + kd) - std::lgamma(nd + 1.0) - std::lgamma(kd)) / 2.302585092994046;
}

void time_limit_before_run(int64_t n, int64_t k, const run_options& opt, run_result& res)
{
    res = run_result();
    res.status = 1;
    res.method = fourier_chosen(opt, log10_table_count_lgamma(n, k)) ? 1 : 0;
    res.total_time = seconds_since(opt.start_time);
}

// An enumeration with a work budget that building the bound tables alone
// would exceed: it is spent before anything is built.
static bool budget_spent_before_tables(int64_t n, int64_t k, const run_options& opt)
{
    return opt.fast_exhaustive && opt.work_budget > 0 && bound_build_work(n, k) > opt.work_budget;
}

// Equal probabilities: the multiset walk comes first (not tried when the
// multisets outnumber the budget 10^4-fold: a walk with cuts visits far
// fewer than all, but not that few).
static bool multiset_tried(int64_t n, int64_t k, const double* prob, const run_options& opt)
{
    return opt.closed_forms && opt.fast_exhaustive && std::isnan(opt.threshold) &&
           multiset_applies(k, prob) &&
           multiset_count(n, k) <= 1e4 * (opt.work_budget > 0 ? opt.work_budget : 2e7);
}

// The p-value the count windows are sized for: 1e-30, or a guess of the
// p-value when that is smaller.  Whatever the statistic, the tail holds the
// observed table, whose type has the rate G^2/2 (Sanov), so the p-value is
// about that of G^2 against chi-squared with k - 1 degrees of freedom; the
// upper tail's leading term x^(a-1) e^(-x) / Gamma(a), a = (k-1)/2,
// x = G^2/2, where x > a.
static double window_log_p(int64_t n, int64_t k, const int64_t* x, const double* prob)
{
    const double floor = std::log(1e-30);
    double g2 = 0.0;
    int64_t kept = 0;
    for (int64_t i = 0; i < k; ++i) {
        if (!(prob[i] > 0)) continue;
        ++kept;
        if (x[i] > 0) {
            const double xi = static_cast<double>(x[i]);
            g2 += 2.0 * xi * std::log(xi / (static_cast<double>(n) * prob[i]));
        }
    }
    const double a = 0.5 * static_cast<double>(kept > 1 ? kept - 1 : 1), xh = 0.5 * g2;
    if (!(xh > a) || !std::isfinite(xh)) return floor;
    const double lp = -xh + (a - 1.0) * std::log(xh) - std::lgamma(a);
    return lp < floor ? lp : floor;
}

double run_memory_bytes(int64_t n, int64_t k, const run_options& opt, const int64_t* x,
                        const double* prob)
{
    const double w = static_cast<double>(n) + 1.0, kd = static_cast<double>(k);
    const double threads = static_cast<double>(opt.n_threads < 1 ? 1 : opt.n_threads);
    const double D = (std::lgamma(static_cast<double>(n) + kd) - std::lgamma(w) - std::lgamma(kd)) /
                     2.302585092994046;
    const bool fourier = fourier_chosen(opt, D);
    const double log_factorials = 8.0 * (static_cast<double>(n) + kd + 1100.0);
    // Two and three categories by the closed forms: no table grows with n;
    // with method "exhaustive" not even the log-factorials
    // (run_needs_log_factorials).
    if (!fourier && opt.closed_forms && opt.fast_exhaustive && n > 0 &&
        (prob ? small_k_applies(k, prob) : (k == 2 || k == 3)))
        return (std::strcmp(opt.method, "exhaustive") == 0 ? 0.0 : log_factorials) + 65536.0;
    double cells = kd * w;
    const bool windowed = fourier && opt.windows && opt.poisson && opt.gamma_newton;
    if (windowed && x && prob) {
        // The windows the run starts with have budgets relative to a p-value
        // of 1e-30; a much smaller p-value widens them in a later round (a
        // table far in the tail of p: k = 10, n = 3e6, 648 MB used where
        // windows for 1e-30 gave 121 MiB), so they are taken for a guess of
        // the p-value when that is smaller.
        cells = static_cast<double>(
            choose_count_windows(n, k, x, prob,
                                 std::log(opt.rel_eps / 100.0) + window_log_p(n, k, x, prob)).total);
    } else if (windowed) {
        // Count windows: category i keeps about sqrt(2 L n p_i) counts on
        // either side of its observed one plus O(L) for skewed tails, where
        // L = log(1/budget); L = 1000 covers budgets far below the double
        // range, and sum_i sqrt(n p_i) <= sqrt(k n).
        const double L = 1000.0;
        cells = std::fmin(cells, 2.0 * std::sqrt(2.0 * L * kd * static_cast<double>(n)) + (L + 1.0) * kd);
    }
    // Score table (16-byte records) and log-factorials.
    double bytes = 16.0 * cells + log_factorials;
    if (fourier) {
        // Series: the terms array starts at 4096 terms and grows with the
        // terms summed; with the error figure (honest_error) the partial sums
        // of all max_terms terms are allocated up front.
        const double terms = static_cast<double>(opt.max_terms < 1 ? 1 : opt.max_terms) + threads;
        bytes += 32.0 * std::fmin(terms, 4096.0 + threads) + 24.0 * std::fmin(terms, 4096.0);
        if (opt.honest_error) bytes += 16.0 * terms;
        // Phase steps, one set of running phases per worker.
        bytes += 16.0 * cells + 16.0 * threads * cells;
        if (opt.poisson) {
            // Plan: normalised weights; transforms of length Q,
            // and the block products of the folded transforms (at most
            // 2^21 complex values).
            // The transform length starts at the power of two above 4 sd
            // of the total count (sd about sqrt(n nu) with nu a little
            // above 1) and doubles until the aliasing is certified, mostly
            // once: a bound of four times the start.
            double Q = 16.0;
            while (Q < 4.0 * std::sqrt(1.5 * static_cast<double>(n) + 1.0)) Q *= 2.0;
            Q = std::fmin(1048576.0, 4.0 * Q);
            bytes += 8.0 * cells + 56.0 * Q + 32.0 * threads * Q +
                     16.0 * std::fmin(8.0 * Q, 2097152.0);
            // Workers sharing each term: two sets of block products (8 MB,
            // or two blocks per worker when that is more).
            if (threads > 1) bytes += std::fmin(32.0 * kd * Q, std::fmax(8388608.0, 64.0 * threads * Q));
        } else {
            // Exact terms: product sequences and twiddles of the transform
            // length F > 2n per worker (11 doubles an element), and with
            // precompute the rescaling schedule, S factor pairs per category
            // (and its build's 5 doubles an element).
            const int64_t F = product_length(n);
            const double Fd = static_cast<double>(F);
            bytes += 88.0 * Fd * threads;
            if (opt.precompute)
                bytes += 16.0 * kd * static_cast<double>(schedule_pairs_per_category(F)) + 40.0 * Fd;
        }
    } else if (budget_spent_before_tables(n, k, opt)) {
        // The run stops on its budget before any table is built, and without
        // the multiset walk it needs no log-factorials either.
        bytes = prob && !multiset_tried(n, k, prob, opt) ? 65536.0 : log_factorials;
    } else if (opt.fast_exhaustive) {
        // Ordered scores and weights, min/max suffix tables, split points,
        // tail masses and the conditional tables (built for k >= 3 only
        // when they fit in 1 GiB).
        const double tri = (kd - 1.0) * w * (w + 1.0) / 2.0 * 16.0;
        bytes += 56.0 * cells + (k >= 3 && tri <= 1073741824.0 ? tri : 0.0);
    } else {
        bytes += 16.0 * cells;  // score and weight rows
    }
    return bytes;
}

// One enumeration pass: the sum of exp(log p + shift) over the counted
// tables, by the bounded or the direct walk.
static double enumeration_pass(problem& pb, const run_options& opt, double shift,
                               bool conditional, int& stopped, double* work = nullptr,
                               double* estimate = nullptr)
{
    double total = 0.0;
    if (opt.fast_exhaustive != 0) {
        bound_build_options bo;
        bo.allow_conditional = conditional;
        return run_bounded_enumeration(pb, opt, stopped, bo, work, shift, estimate);
    }
    const size_t cells = pb.scores.size();
    std::vector<double> score_rows(cells), weight_rows(cells);
    for (size_t c = 0; c < cells; ++c) {
        score_rows[c] = pb.scores[c].score_delta;
        weight_rows[c] = pb.scores[c].log_weight;
    }
    direct_enumeration(pb.n, pb.k, score_rows.data(), weight_rows.data(), pb.lgac[pb.n],
                       -score_tolerance(pb), total, opt.n_threads > 1 ? opt.n_threads : 1, opt,
                       stopped, shift);
    return total;
}

// A scaled sum this small may have lost tables below the double range; the
// sum is then taken again with a larger scale.
static const double deep_tail_floor = 1e-200;

// Further passes for a p-value below about 1e-504 (deep_tail): the scale
// moves in steps of 1000 (a step never jumps over the usable range of
// exponents, about 1150 wide) until the sum lands in [1e-200, inf).  The
// observed table is counted, so its log-probability bounds log p from
// below and gives the first scale; no table is less probable than
// p_min^n, which bounds the search.  The conditional tables hold
// probabilities in plain doubles, which underflow this deep, so these passes
// sum every counted value with its own exponential.
static double deep_tail_passes(problem& pb, const run_options& opt, double& total, int& stopped)
{
    double log_floor = 0.0;  // log of the least probable table, at most
    for (int64_t i = 0; i < pb.k; ++i)
        if (pb.prob[i] > 0) log_floor = std::fmin(log_floor, static_cast<double>(pb.n) * std::log(pb.prob[i]));
    const double shift_cap = 1500.0 - log_floor;
    double shift = std::isfinite(pb.log_p0) ? std::fmax(1700.0, 300.0 - pb.log_p0) : 1700.0;
    for (;;) {
        total = enumeration_pass(pb, opt, shift, false, stopped);
        if (stopped) return shift;
        if (std::isinf(total) && shift > 700.0) {
            shift = std::fmax(700.0, shift - 1000.0);
        } else if (total < deep_tail_floor && shift + 1000.0 <= shift_cap) {
            shift += 1000.0;
        } else {
            return shift;
        }
    }
}

// An exact answer for shared threshold j (outputs after the shared tables).
static void set_shared_exact(const shared_request& req, int64_t j, double log_p, double p)
{
    const size_t i = static_cast<size_t>(req.n_tables + j);
    req.log_pval[i] = log_p;
    req.pval[i] = p;
    req.err[i] = 0.0;
    req.converged[i] = 1;
}

// Further thresholds ("shared_thresholds") after a bounded enumeration: one
// more walk counts them all.  A tail that may have lost mass below the range
// of the scaled sums (or every tail of a walk stopped by the time limit or
// the budget) is left uncomputed; the caller runs such a threshold alone.
static void enumerate_shared_thresholds(problem& pb, const run_options& opt)
{
    if (!opt.shared || opt.shared->n_thresholds == 0) return;
    const shared_request& req = *opt.shared;
    std::vector<double> sums;
    bool faint = false;
    if (multi_threshold_enumeration(pb, opt, req.thresholds, req.n_thresholds, 700.0,
                                    deep_tail_floor, sums, faint) != enum_finished)
        return;
    for (int64_t j = 0; j < req.n_thresholds; ++j) {
        const double s = sums[static_cast<size_t>(j)];
        if (faint && !(s >= deep_tail_floor)) continue;
        set_shared_exact(req, j, s > 0 ? std::log(s) - 700.0 : -INFINITY,
                         s * 9.85967654375977e-305);  // e^-700
    }
}

// The exhaustive method by meeting in the middle (split_walk), when the
// tables its halves list are within the work budget, if any, and their
// lists within 1 GiB (as the walks' conditional tables; beyond, the walks
// take the problem under their own limits).
static bool split_walk_applies(int64_t n, int64_t k, const run_options& opt)
{
    if (!opt.split_walk || k < 2) return false;
    const double entries = split_walk_entries(n, k);
    return split_walk_bytes(n, k, opt.n_threads) <= 1073741824.0 &&
           (!(opt.work_budget > 0) || entries <= opt.work_budget);
}

// The exhaustive method by meeting in the middle.  False when it does not
// apply or declined (the walks answer then); true with the result or the
// stop.  Its work is the number of tables the halves listed.
static bool run_split_walk(const problem& pb, const run_options& opt, run_result& res)
{
    if (!split_walk_applies(pb.n, pb.k, opt) || pb.windowed()) return false;
    if (opt.fast_exhaustive) res.work = split_walk_entries(pb.n, pb.k);
    double log_p = 0.0;
    const int status = split_walk(pb, score_tolerance(pb), opt.n_threads, opt, log_p);
    if (status == split_declined) return false;
    res.by_halves = 1;
    if (status == split_stopped) {
        res.status = 1;
        res.terms = -1;
        return true;
    }
    res.log_pval = log_p;
    res.pval = std::exp(log_p);
    res.converged = 1;
    res.terms = -1;
    res.status = 0;
    if (opt.verbose) trace_printf(opt.printer, "exhaustive (halves) = %.8e\n", res.pval);
    return true;
}

static void budget_spent(run_result& res, double work);

// Exact p-value by visiting count tables.
static void run_enumeration(problem& pb, const run_options& opt, run_result& res)
{
    res.method = 0;
    res.converged = 0;
    res.terms = 0;
    res.pval = na_real();
    if (time_limit_reached(opt)) {
        res.status = 1;
        return;
    }
    if (run_split_walk(pb, opt, res)) return;
    // Halves that applied but declined: the walks keep the rule the halves
    // let the run pass (a budget their tables alone would exceed is spent).
    if (split_walk_applies(pb.n, pb.k, opt) && budget_spent_before_tables(pb.n, pb.k, opt)) {
        budget_spent(res, bound_build_work(pb.n, pb.k));
        return;
    }
    const bool bounded = opt.fast_exhaustive != 0;
    int stopped = 0;
    double work = 0.0;
    double estimate = na_real();
    double total = enumeration_pass(pb, opt, 700.0, true, stopped, bounded ? &work : nullptr,
                                    &estimate);
    if (bounded) res.work = work;
    res.work_estimate = estimate;
    double shift = 700.0;
    if (!stopped && opt.deep_tail && total < deep_tail_floor)
        shift = deep_tail_passes(pb, opt, total, stopped);
    if (stopped) {
        // The partial sum of a stopped run is discarded.
        res.status = stopped == enum_stopped_by_budget ? 5 : 1;
        res.terms = bounded ? 0 : -1;
        return;
    }
    res.log_pval = total > 0 ? std::log(total) - shift : -INFINITY;
    res.pval = shift == 700.0 ? total * 9.85967654375977e-305  // e^-700
                              : std::exp(res.log_pval);
    res.converged = 1;
    res.terms = -1;
    res.status = 0;
    if (opt.verbose)
        trace_printf(opt.printer, bounded ? "exhaustive (bounds) = %.8e\n" : "exhaustive = %.8e\n",
                     res.pval);
    if (bounded) enumerate_shared_thresholds(pb, opt);
}

// Row of a Fourier run that ends before its series: no p-value, no terms;
// the search time, gamma and W stay as they are.
static void fourier_stopped(run_result& res, int64_t status)
{
    res.pval = na_real();
    res.converged = 0;
    res.terms = 0;
    res.status = status;
    res.method = 1;
}

// The term evaluator of a series: the Poisson embedding by default, else the
// exact product, with its precomputed rescaling schedule unless that is off.
static std::unique_ptr<term_source> make_term_source(const run_options& opt)
{
    if (opt.poisson) return std::unique_ptr<term_source>(new poisson_term_source());
    if (opt.precompute) return std::unique_ptr<term_source>(new scheduled_term_source());
    return std::unique_ptr<term_source>(new scaled_term_source());
}

// Unequal probabilities (near_atoms): the tables near the threshold get the
// weight they are owed instead of the one the series' kernel gave them; the
// error figure keeps the series' own error (its figure times the p-value it
// had) and the rounding of the correction, relative to the new p-value.
// False when the tables near the threshold were not found (equal
// probabilities, the lattice period, too many of them).
static bool correct_near_atoms(const problem& pb, const run_options& opt, const tie_plan& ties,
                               quad p, run_result& res)
{
    // The walk may cost as much as the series (terms times cells) did,
    // within [1e5, 4e6] counts visited: on large problems it gives up at
    // once (the tables near the threshold are many and light there).
    const double cells = static_cast<double>(pb.scores.size());
    const double nodes = std::fmin(4e6, std::fmax(1e5, static_cast<double>(res.terms) * cells));
    quad net = 0, margin = 0;
    if (!near_atom_correction(pb, ties, res.terms, 6.0, static_cast<int64_t>(nodes), opt.n_threads, net,
                              margin, opt.team))
        return false;
    const quad q = p + net;
    res.near_atom_err = quad_abs(p) > 0 ? static_cast<double>(quad_abs(net) / quad_abs(p)) : INFINITY;
    const quad other = static_cast<quad>(res.err_rel_total_est) * quad_abs(p) + margin;
    const double e = q > 0 ? static_cast<double>(other / q) : INFINITY;
    res.err_rel_total_est = e < 1 ? e / (1 - e) : INFINITY;
    res.pval = static_cast<double>(q);
    res.log_pval = q > 0 ? static_cast<double>(quad_log(q)) : (q == 0 ? -INFINITY : na_real());
    res.converged = res.err_rel_total_est <= opt.rel_eps ? 1 : 0;
    return true;
}

// Atoms near the threshold (near_atoms): what the series' weight of the
// tables near the threshold may be off joins the error figure, and a run
// whose figure is then beyond rel_eps is not converged.
static void add_near_atom_error(const problem& pb, const run_options& opt, const tie_plan& ties,
                                run_result& res)
{
    if (!opt.near_atoms || res.status != 0 || !(res.terms > 0)) return;
    stage_clock clock(res, stage_near_atoms);
    const quad p = std::isfinite(res.log_pval) ? quad_exp(static_cast<quad>(res.log_pval))
                                               : static_cast<quad>(res.pval);
    if (!is_na_real(res.err_rel_total_est) && correct_near_atoms(pb, opt, ties, p, res)) return;
    const double e = near_atom_error(pb, opt, ties, res.terms, p, 6.0, 400000);
    if (is_na_real(e)) return;
    res.near_atom_err = e;
    // e is relative to the p-value found; relative to the true one it is at
    // most e / (1 - e), unbounded once e reaches 1.
    const double e_true = e < 1 ? e / (1 - e) : INFINITY;
    if (!is_na_real(res.err_rel_total_est)) res.err_rel_total_est += e_true;
    const double figure = is_na_real(res.err_rel_total_est) ? e_true : res.err_rel_total_est;
    if (!(figure <= opt.rel_eps)) res.converged = 0;
}

// p-value by Fourier inversion of the damped characteristic function.
static void run_fourier(problem& pb, const run_options& opt, run_result& res)
{
    // Score range: W and T.
    {
        stage_clock clock(res, stage_windows);
        if (opt.fast_interval)
            fast_interval(pb, opt);
        else
            exact_range(pb, opt);
        // The series' period is 2W: a table whose score sits at -W or W sits
        // on the jump of the periodic tail indicator and gets half weight,
        // a bias its error figure cannot see (the most extreme table of a
        // small problem: 3% of the p-value at k = 2, n = 4).  With the
        // figure on, the period keeps every table away from its ends.
        if (opt.honest_error && std::isfinite(pb.W) && pb.W > 0) {
            pb.W *= 1.1;
            pb.T = 3.141592653589793 / pb.W;
        }
    }

    reset_result_keeping_times(res);
    res.method = 1;
    {
        stage_clock clock(res, stage_damping);
        damping_search(pb, res, opt);
    }
    // Ties on a score lattice: may widen W to a whole number of lattice
    // periods and nudge a vanishing damping (before the damping is folded in).
    tie_plan ties;
    if (opt.lattice_ties && res.status == 0) {
        ties = plan_ties(pb, opt);
        res.tie_kernel = ties.kind;
        if (ties.kind != tie_plan::midpoint) res.lattice_step = ties.h;
    }
    fold_damping(pb, res.status == 0 ? &opt : nullptr);  // (a status found stays)
    res.gamma = pb.gamma;
    res.W = pb.W;

    if (res.status != 0) {  // no finite damping, or the time limit inside the search
        fourier_stopped(res, res.status);
        return;
    }
    if (time_limit_reached(opt)) {
        fourier_stopped(res, 1);
        return;
    }

    std::unique_ptr<term_source> src = make_term_source(opt);
    run_series(pb, opt, res, *src, ties);
    add_near_atom_error(pb, opt, ties, res);
}

namespace {

// A problem the routine refuses (after its input checks): the message is a
// sentence for the user; pellandor_run prefixes it with "Pellandor: ".
struct run_refused : std::runtime_error {
    explicit run_refused(const char* what) : std::runtime_error(what) {}
};

// Result of a run that the time limit (or a user interrupt) ended inside a
// stage: no p-value, nothing converged.  A Fourier run keeps the gamma and W
// it found so far.
void stopped_result(run_result& res)
{
    res.pval = na_real();
    res.converged = 0;
    res.terms = 0;
    res.status = 1;
}

// A run that claims success (converged, status 0) must carry a p-value in
// [0, 1] up to rounding: 1e-10 absolute for either method (the sums hold
// probabilities, each rounded to double precision), and above 1 also the
// relative error the series was asked for (at most 0.01), since a p-value
// near 1 is only known to within rel_eps.  Anything else (NaN, infinity, a
// value far outside) is a numerical breakdown, reported as status 4.
void check_outcome(run_result& res, const run_options& opt)
{
    if (res.converged != 1 || res.status != 0) return;
    double slack = 1e-10;
    if (res.method == 1) slack += std::fmin(std::fmax(opt.rel_eps, 0.0), 0.01);
    const double p = res.pval;
    if (std::isfinite(p) && p >= -1e-10 && p <= 1.0 + slack) return;
    res.converged = 0;
    res.status = 4;
}

// A positive count in a category of probability zero cannot occur: no table
// is as extreme as the observed one, whatever the statistic, so the p-value
// is 0 (returns true with `res` filled).  Otherwise copies the categories of
// positive probability into x_kept / p_kept: one of probability zero and
// count zero holds nothing in any possible table and is left out.
bool impossible_table(const run_input& in, const run_options& opt, std::vector<int64_t>& x_kept,
                      std::vector<double>& p_kept, run_result& res)
{
    x_kept.reserve(static_cast<size_t>(in.k));
    p_kept.reserve(static_cast<size_t>(in.k));
    for (int64_t i = 0; i < in.k; ++i) {
        if (in.prob[i] > 0) {
            x_kept.push_back(in.x[i]);
            p_kept.push_back(in.prob[i]);
        } else if (in.x[i] > 0) {
            res = run_result();
            res.pval = 0.0;
            res.converged = 1;
            res.terms = 0;
            res.status = 0;
            res.method = std::strcmp(opt.method, "exhaustive") == 0 ? 0 : 1;
            if (opt.verbose) trace_printf(opt.printer, "observed table impossible: p-value 0\n");
            return true;
        }
    }
    if (x_kept.empty()) throw run_refused("every probability in 'prob' is zero");
    return false;
}

// Scores that overflow (a huge lambda) can be neither ordered nor summed.
void refuse_overflow(const problem& pb)
{
    for (const score_record& r : pb.scores)
        if (!std::isfinite(r.score_delta) || std::isnan(r.log_weight))
            throw run_refused("the statistic overflows a double for these counts at this "
                              "'lambda'; use a smaller lambda");
}

// The same for the paths that build no score table (closed forms, the
// multiset walk): a cell score is monotone in the count on either side of
// its expectation, so it is largest in magnitude at a count of 0, 1 or n,
// and the observed counts are checked as well.
void refuse_overflow(const run_input& in, double lambda)
{
    // The probability ordering's cell score m log p - log m! is finite for
    // every count (and without the log-factorial table, as on the closed
    // forms' path, there is none to read).
    if (std::isnan(lambda) && !in.lgac) return;
    const int64_t probe[] = {0, 1, in.n};
    for (int64_t i = 0; i < in.k; ++i) {
        const double lp = std::log(in.prob[i]);
        bool finite = std::isfinite(cell_score(in.n, lp, in.x[i], lambda, in.lgac));
        for (int64_t m : probe)
            finite = finite && (m > in.n || std::isfinite(cell_score(in.n, lp, m, lambda, in.lgac)));
        if (!finite)
            throw run_refused("the statistic overflows a double for these counts at this "
                              "'lambda'; use a smaller lambda");
    }
}

// No counts at all: the empty table is the only one, and it is as extreme
// as itself, so the p-value is 1 whatever the statistic.
void empty_table(const run_options& opt, bool fourier, run_result& res)
{
    res = run_result();
    res.pval = 1.0;
    res.log_pval = 0.0;
    res.converged = 1;
    res.terms = fourier ? 0 : -1;
    res.status = 0;
    res.method = fourier ? 1 : 0;
    if (opt.verbose) trace_printf(opt.printer, "no counts: p-value 1\n");
}

}  // namespace

// p-value by Fourier inversion on count windows.  Two budgets, each
// rel_eps/100 of the p-value, bound the two errors this adds: the probability
// of the tables outside the windows, and the aliasing of a series whose
// half-width W is set by the damped measure instead of the whole score
// range.  Both budgets are taken relative to a p-value assumed small enough
// (1e-30 at first); when the damping search or the series itself shows a
// smaller p-value, the run starts again with budgets relative to that one.
static void run_fourier_windows(problem& pb, const run_options& opt, run_result& res)
{
    const double pi_value = 3.141592653589793;
    const double log_share = std::log(opt.rel_eps / 100.0);
    double log_p = std::log(1e-30);
    bool estimated = false;
    double search_time = 0.0;
    // Further thresholds from this run's terms (shared.h).
    const bool sharing = opt.shared && opt.shared->size() > 0;
    std::vector<quad_cplx> kept;
    for (int attempt = 0;; ++attempt) {
        const double log_budget = log_share + log_p;
        count_windows win;
        {
            stage_clock clock(res, stage_windows);
            win = choose_count_windows(pb.n, pb.k, pb.x, pb.prob, log_budget);
            if (sharing) {
                widen_windows(*opt.shared, pb.k, win.lo, win.hi);
                win.total = 0;
                for (int64_t i = 0; i < pb.k; ++i)
                    win.total += win.hi[static_cast<size_t>(i)] - win.lo[static_cast<size_t>(i)] + 1;
            }
        }
        // A p-value far in the tail widens the windows of a later round
        // beyond what the memory check before the run saw: the score table,
        // phase steps, running phases and plan weights of every cell must
        // fit in the machine's memory.
        {
            const double threads = static_cast<double>(opt.n_threads < 1 ? 1 : opt.n_threads);
            const double need = (40.0 + 16.0 * threads) * static_cast<double>(win.total);
            const double have = physical_memory_bytes();
            if (have > 0 && need > have) {
                char msg[320];
                std::snprintf(msg, sizeof msg,
                              "the observed table lies so far in the tail (p-value below about "
                              "1e%.0f) that the count windows of Fourier inversion need about "
                              "%.3g GiB, more than this machine's %.3g GiB; the p-value is below "
                              "any level a test needs",
                              std::floor(log_p / 2.302585092994046), need / 1073741824.0,
                              have / 1073741824.0);
                throw run_refused(msg);
            }
        }
        {
            stage_clock clock(res, stage_scores);
            build_window_scores(pb, opt.lambda, win.lo, win.hi, &opt);
            refuse_overflow(pb);
            if (!std::isnan(opt.threshold)) set_threshold(pb, opt.threshold);
            // Rows that repeat one another: the moment passes of the damping
            // search and the half-width take each group once.
            if (opt.shared_transforms) find_row_groups(pb, &opt);
        }
        double lower, upper;
        {
            stage_clock clock(res, stage_windows);
            table_score_range(pb, lower, upper, &opt);
        }
        set_half_range(pb, lower, upper, 1.0);
        const double W_cap = pb.W;
        if (opt.verbose) {
            trace_printf(opt.printer,
                         "	windows: %lld cells (%.3g%% of k(n+1)), dropped probability <= %.3e\n",
                         static_cast<long long>(win.total),
                         100.0 * static_cast<double>(win.total) /
                             (static_cast<double>(pb.k) * static_cast<double>(pb.n + 1)),
                         win.bound);
            trace_printf(opt.printer, "\tS in %.3f + [%.3f, %.3f]  (windows)\n", pb.s_obs, lower, upper);
        }

        reset_result_keeping_times(res);
        res.method = 1;
        res.window_bound = win.bound;
        {
            stage_clock clock(res, stage_damping);
            damping_search(pb, res, opt);
        }
        search_time += is_na_real(res.eval_time) ? 0.0 : res.eval_time;
        res.eval_time = search_time;
        res.gamma = pb.gamma;
        res.W = pb.W;
        if (res.status != 0) {
            fourier_stopped(res, res.status);
            return;
        }

        // A p-value far below the assumed one needs tighter budgets: its
        // estimate from the log-MGF bound at the damping (Chernoff's bound
        // less a generous normal-tail prefactor).
        mgf_bound at;
        {
            stage_clock clock(res, stage_damping);
            at = log_mgf_bound(pb, -pb.gamma, pb.count_tilt, &opt);
        }
        const double spread = std::fabs(pb.gamma) * std::sqrt(std::fmax(at.variance, 0.0));
        const double log_p_est = std::fmin(0.0, at.value) - std::log(10.0 * (1.0 + 2.5066 * spread));
        if (!estimated && log_p_est < log_p) {
            estimated = true;
            log_p = log_p_est;
            if (opt.verbose)
                trace_printf(opt.printer, "\twindows: p-value estimate %.3e, narrower budgets\n",
                             std::exp(log_p_est));
            continue;
        }
        if (time_limit_reached(opt)) {
            fourier_stopped(res, 1);
            return;
        }

        // W from the damped measure.  The search above used the whole score
        // range as W; W enters its objective only through the window term
        // u(gamma W), whose slope along gamma is W u'(gamma W) = -1/gamma +
        // O(W e^(-gamma W)).  So when gamma W is large for the new W (and so
        // for the old, larger one) the damping found stays optimal; otherwise
        // the damping is searched again for the new W, and W chosen once
        // more for the damping found.
        alias_width aw;
        {
            stage_clock clock(res, stage_windows);
            // The bound at the damping is the one just taken: the same
            // problem, damping and start.
            aw = choose_alias_width(pb, pb.gamma, pb.count_tilt, log_budget, W_cap, &opt, &at);
        }
        set_half_range(pb, -aw.W, aw.W, opt.undersampling);
        if (!(std::fabs(pb.gamma) * pb.W > 8.0)) {
            {
                stage_clock clock(res, stage_damping);
                damping_search(pb, res, opt);
            }
            search_time += is_na_real(res.eval_time) ? 0.0 : res.eval_time;
            res.eval_time = search_time;
            res.gamma = pb.gamma;
            if (res.status != 0) {
                fourier_stopped(res, res.status);
                return;
            }
            {
                stage_clock clock(res, stage_windows);
                aw = choose_alias_width(pb, pb.gamma, pb.count_tilt, log_budget, W_cap, &opt);
            }
            set_half_range(pb, -aw.W, aw.W, opt.undersampling);
        }
        res.W = pb.W;
        if (opt.verbose)
            trace_printf(opt.printer, "\tW = %.3f, T = %f, aliasing <= %.3e (PI*gamma/T = %.6e)\n", pb.W,
                         pb.T, aw.bound, pi_value * pb.gamma / pb.T);
        if (time_limit_reached(opt)) {
            fourier_stopped(res, 1);
            return;
        }

        // Ties on a score lattice (W may grow to a whole number of periods).
        tie_plan ties;
        if (opt.lattice_ties) {
            ties = plan_ties(pb, opt);
            res.tie_kernel = ties.kind;
            if (ties.kind != tie_plan::midpoint) res.lattice_step = ties.h;
            res.W = pb.W;
        }
        // The lattice kernels and an equal-probability tie search belong to
        // the observed threshold alone.
        const bool share_now = sharing && ties.kind == tie_plan::midpoint && !(ties.tied_mass >= 0);
        std::vector<shared_point> points;
        if (share_now) points = shared_points(pb, *opt.shared);
        fold_damping(pb, &opt);
        poisson_term_source src;
        run_series(pb, opt, res, src, ties, share_now ? &kept : nullptr);
        add_near_atom_error(pb, opt, ties, res);
        auto finish_shared = [&]() {
            stage_clock clock(res, stage_terms);
            if (share_now && res.status == 0)
                shared_pvalues(pb, opt, *opt.shared, points, kept, aw, win.bound, src.plan_aliasing());
        };

        // The budgets hold if the p-value found is at least the assumed one
        // (less its tolerance); otherwise start again relative to it.
        const double p = res.pval;
        if (res.status == 0 && res.converged && p > 0 && std::isfinite(p)) {
            const double log_found = std::log(p) + std::log1p(-std::fmin(opt.rel_eps, 0.5)) - std::log(2.0);
            if (log_found < log_p) {
                // The windows and the width were sized for a larger p-value,
                // so this one is not certified unless another round can run.
                if (attempt >= 3 || time_limit_reached(opt)) {
                    res.converged = 0;
                    if (attempt < 3) res.status = 1;
                    finish_shared();
                    return;
                }
                log_p = log_found;
                estimated = true;
                if (opt.verbose)
                    trace_printf(opt.printer, "\twindows: p-value below the assumed one, again\n");
                continue;
            }
        }
        finish_shared();
        return;
    }
}

// Exact p-value of two or three categories by the closed forms (no score or
// bound tables, so any n whose log-factorial table fits).
static void run_closed_form(const run_input& in, const run_options& opt, run_result& res)
{
    res.method = 0;
    res.converged = 0;
    res.terms = 0;
    res.pval = na_real();
    stage_clock clock(res, stage_enumeration);
    int stopped = 0;
    const double lp = time_limit_reached(opt)
                          ? (stopped = 1, 0.0)
                          : small_k_log_pvalue(in.n, in.k, in.prob, in.x, opt.lambda, in.lgac, opt,
                                               stopped, opt.threshold);
    if (stopped) {
        res.status = 1;
        return;
    }
    res.pval = std::exp(lp);
    res.log_pval = lp;
    res.converged = 1;
    res.terms = -1;
    res.status = 0;
    if (opt.verbose) trace_printf(opt.printer, "exhaustive (closed form) = %.8e\n", res.pval);
    // Further thresholds ("shared_thresholds"): each is a closed form of its own.
    if (!opt.shared) return;
    const shared_request& req = *opt.shared;
    for (int64_t j = 0; j < req.n_thresholds; ++j) {
        const double lj = small_k_log_pvalue(in.n, in.k, in.prob, in.x, opt.lambda, in.lgac, opt,
                                             stopped, req.thresholds[j]);
        if (stopped) return;
        set_shared_exact(req, j, lj, std::exp(lj));
    }
}

// An enumeration that stopped on its work budget: no p-value, status 5.
static void budget_spent(run_result& res, double work)
{
    res.pval = na_real();
    res.converged = 0;
    res.terms = 0;
    res.status = 5;
    res.work = work;
}

// Exact p-value of an equal-probability problem by the multiset walk, with
// the whole work budget when the multisets are no more than it, else with
// half of it (no budget: a cap of 2e7 units).  False when the walk gave up on
// its share; the bounded walk then has the rest.
static bool run_multiset(const run_input& in, const run_options& opt, run_result& res,
                         double& spent)
{
    stage_clock clock(res, stage_enumeration);
    const double budget = opt.work_budget > 0 ? opt.work_budget : 2e7;
    const bool covers = multiset_count(in.n, in.k) <= budget;
    const multiset_outcome mo = multiset_log_pvalue(in.n, in.k, in.x, opt.lambda, in.lgac, opt,
                                                    covers ? budget : 0.5 * budget);
    spent = mo.work;
    if (mo.status == 5) return false;
    res.method = 0;
    res.terms = -1;
    res.work = mo.work;
    if (mo.status != 0) {
        res.pval = na_real();
        res.converged = 0;
        res.status = 1;
        return true;
    }
    res.pval = std::exp(mo.log_pval);
    res.log_pval = mo.log_pval;
    res.converged = 1;
    res.status = 0;
    if (opt.verbose) trace_printf(opt.printer, "exhaustive (multisets) = %.8e\n", res.pval);
    // Further thresholds ("shared_thresholds"): one more walk, with the same
    // budget, counts them all; what it cannot settle stays uncomputed.
    if (opt.shared && opt.shared->n_thresholds > 0) {
        const shared_request& req = *opt.shared;
        std::vector<double> log_tail;
        std::vector<int> exact;
        if (multiset_multi_threshold(in.n, in.k, in.x, opt.lambda, in.lgac, opt, budget,
                                     req.thresholds, req.n_thresholds, log_tail, exact) == 0) {
            for (int64_t j = 0; j < req.n_thresholds; ++j) {
                if (!exact[static_cast<size_t>(j)]) continue;
                const double lt = log_tail[static_cast<size_t>(j)];
                set_shared_exact(req, j, lt, std::exp(lt));
            }
        }
    }
    return true;
}

static bool method_is_fourier(const run_input& in, const run_options& opt)
{
    // The named methods need no table count (nor the table).
    if (std::strcmp(opt.method, "fourier") == 0) return true;
    if (std::strcmp(opt.method, "exhaustive") == 0) return false;
    return fourier_chosen(opt, log10_table_count(in.n, in.k, in.lgac));
}

bool run_needs_log_factorials(const run_input& in, const run_options& opt)
{
    if (std::strcmp(opt.method, "exhaustive") != 0 || !opt.closed_forms || !opt.fast_exhaustive)
        return true;
    // The categories the run keeps: positive probabilities; a positive count
    // on a zero probability ends the run without any table.
    std::vector<double> kept;
    for (int64_t i = 0; i < in.k; ++i) {
        if (in.prob[i] > 0)
            kept.push_back(in.prob[i]);
        else if (in.x[i] > 0)
            return false;
    }
    const int64_t k = static_cast<int64_t>(kept.size());
    if (small_k_applies(k, kept.data())) return false;
    // An enumeration whose work budget the bound tables alone would exceed
    // stops before any table is built (run_rest), unless the multiset walk
    // of equal probabilities runs first (run_flow).
    return !(budget_spent_before_tables(in.n, k, opt) && !multiset_tried(in.n, k, kept.data(), opt));
}

static void run_rest(const run_input& in, const run_input& kept, std::vector<int64_t>& x_kept,
                     std::vector<double>& p_kept, bool fourier, const run_options& opt,
                     run_result& res);

static void run_flow(const run_input& in, const run_options& opt, run_result& res)
{
    std::vector<int64_t> x_kept;
    std::vector<double> p_kept;
    if (impossible_table(in, opt, x_kept, p_kept, res)) return;
    run_input kept = in;
    kept.k = static_cast<int64_t>(x_kept.size());
    kept.prob = p_kept.data();
    kept.x = x_kept.data();
    const bool fourier = method_is_fourier(kept, opt);
    res.method = fourier ? 1 : 0;
    if (kept.n == 0) {
        empty_table(opt, fourier, res);
        return;
    }
    if (!fourier && opt.closed_forms && opt.fast_exhaustive && small_k_applies(kept.k, kept.prob)) {
        refuse_overflow(kept, opt.lambda);
        run_closed_form(kept, opt, res);
        check_outcome(res, opt);
        return;
    }
    // Equal probabilities: the multiset walk first; what it leaves of the
    // budget goes to the bounded walk.
    double multiset_work = 0.0;
    run_options rest_opt = opt;
    if (!fourier && multiset_tried(kept.n, kept.k, kept.prob, opt)) {
        refuse_overflow(kept, opt.lambda);
        if (run_multiset(kept, opt, res, multiset_work)) {
            check_outcome(res, opt);
            return;
        }
        if (opt.work_budget > 0) {
            rest_opt.work_budget = opt.work_budget - multiset_work;
            if (!(rest_opt.work_budget >= 1.0)) {  // nothing left: stop as the walk would
                budget_spent(res, multiset_work);
                return;
            }
        }
    }
    run_rest(in, kept, x_kept, p_kept, fourier, rest_opt, res);
    if (multiset_work > 0 && !std::isnan(res.work)) res.work += multiset_work;
}

static void run_rest(const run_input& in, const run_input& kept, std::vector<int64_t>& x_kept,
                     std::vector<double>& p_kept, bool fourier, const run_options& opt,
                     run_result& res)
{
    // A work budget that building the bound tables alone would exceed is
    // spent before anything is built (the score table of a large problem
    // takes seconds to fill); the bounded walk would stop at the same point.
    if (!fourier && !split_walk_applies(kept.n, kept.k, opt) &&
        budget_spent_before_tables(kept.n, kept.k, opt)) {
        budget_spent(res, bound_build_work(kept.n, kept.k));
        return;
    }
    problem pb;
    pb.n = in.n;
    pb.k = static_cast<int64_t>(x_kept.size());
    pb.prob = p_kept.data();
    pb.x = x_kept.data();
    pb.lgac = in.lgac;
    if (fourier && opt.windows && opt.poisson && opt.gamma_newton) {
        run_fourier_windows(pb, opt, res);  // builds its own table on the windows
    } else {
        {
            stage_clock clock(res, stage_scores);
            build_scores(pb, opt.lambda, &opt);
            refuse_overflow(pb);
            if (!std::isnan(opt.threshold)) set_threshold(pb, opt.threshold);
        }
        if (fourier) {
            run_fourier(pb, opt, res);
        } else {
            stage_clock clock(res, stage_enumeration);
            run_enumeration(pb, opt, res);
        }
    }
    check_outcome(res, opt);
}

int pellandor_run(const run_input& in, const run_options& opt, run_result& res,
                  char* message, size_t message_len) noexcept
{
    int code = run_ok;
    // Helper threads for the run's parallel passes, started on first use and
    // joined before the result goes back.
    thread_team team(opt.n_threads - 1);
    run_options with_team = opt;
    with_team.team = &team;
    try {
        run_flow(in, with_team, res);
    } catch (const run_stopped&) {
        stopped_result(res);
    } catch (const run_refused& e) {
        code = run_failed;
        std::snprintf(message, message_len, "Pellandor: %s", e.what());
    } catch (const std::bad_alloc&) {
        code = run_out_of_memory;
        std::snprintf(message, message_len,
                      "Pellandor: out of memory (n = %lld, k = %lld, max_terms = %lld); try a "
                      "smaller problem, a smaller max_terms or another method",
                      static_cast<long long>(in.n), static_cast<long long>(in.k),
                      static_cast<long long>(opt.max_terms));
    } catch (const std::exception& e) {
        code = run_failed;
        std::snprintf(message, message_len, "Pellandor: internal error: %s", e.what());
    } catch (...) {
        code = run_failed;
        std::snprintf(message, message_len, "Pellandor: internal error");
    }
    res.total_time = seconds_since(opt.start_time);
    return code;
}
