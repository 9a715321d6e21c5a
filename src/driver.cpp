#include "driver.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "damping.h"
#include "enum_bounded.h"
#include "enum_direct.h"
#include "fast_interval.h"
#include "poisson_eval.h"
#include "scaled.h"
#include "schedule.h"
#include "scores.h"
#include "series.h"
#include "trace.h"

double log10_table_count(int64_t n, int64_t k, const double* lgac)
{
    return (lgac[n + k - 1] - lgac[n] - lgac[k - 1]) / 2.302585092994046;
}

// One enumeration pass: the sum of exp(log p + shift) over the counted
// tables, by the bounded or the direct walk.
static double enumeration_pass(problem& pb, const run_options& opt, double shift,
                               bool conditional, int& stopped)
{
    double total = 0.0;
    if (opt.fast_exhaustive != 0) {
        bound_build_options bo;
        bo.allow_conditional = conditional;
        return run_bounded_enumeration(pb, opt, stopped, bo, shift);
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
    const bool bounded = opt.fast_exhaustive != 0;
    int stopped = 0;
    double total = enumeration_pass(pb, opt, 700.0, true, stopped);
    double shift = 700.0;
    if (!stopped && opt.deep_tail && total < deep_tail_floor)
        shift = deep_tail_passes(pb, opt, total, stopped);
    if (stopped) {
        // The partial sum of a stopped run is discarded.
        res.status = 1;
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

// p-value by Fourier inversion of the damped characteristic function.
static void run_fourier(problem& pb, const run_options& opt, run_result& res)
{
    // Score range: W and T.
    if (opt.fast_interval)
        fast_interval(pb, opt);
    else
        exact_range(pb, opt);

    res = run_result();
    res.method = 1;
    damping_search(pb, res, opt);
    fold_damping(pb);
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
    run_series(pb, opt, res, *src);
}

static void run_flow(const run_input& in, const run_options& opt, run_result& res)
{
    problem pb;
    pb.n = in.n;
    pb.k = in.k;
    pb.prob = in.prob;
    pb.x = in.x;
    pb.lgac = in.lgac;
    build_scores(pb, opt.lambda);
    if (!std::isnan(opt.threshold)) set_threshold(pb, opt.threshold);

    bool fourier;
    if (std::strcmp(opt.method, "fourier") == 0) {
        fourier = true;
    } else if (std::strcmp(opt.method, "exhaustive") == 0) {
        fourier = false;
    } else {
        double D = log10_table_count(pb.n, pb.k, pb.lgac);
        fourier = opt.enum_cutoff <= D;  // NaN cutoff: enumeration
    }
    if (fourier)
        run_fourier(pb, opt, res);
    else
        run_enumeration(pb, opt, res);
}

int pellandor_run(const run_input& in, const run_options& opt, run_result& res,
                  char* message, size_t message_len) noexcept
{
    int code = run_ok;
    try {
        run_flow(in, opt, res);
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
