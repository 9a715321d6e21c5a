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
#include "small_k.h"
#include "trace.h"

double log10_table_count(int64_t n, int64_t k, const double* lgac)
{
    return (lgac[n + k - 1] - lgac[n] - lgac[k - 1]) / 2.302585092994046;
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
    double total = 0.0;
    if (bounded) {
        double work = 0.0;
        total = run_bounded_enumeration(pb, opt, stopped, bound_build_options(), &work);
        res.work = work;
    } else {
        const size_t cells = pb.scores.size();
        std::vector<double> score_rows(cells), weight_rows(cells);
        for (size_t c = 0; c < cells; ++c) {
            score_rows[c] = pb.scores[c].score_delta;
            weight_rows[c] = pb.scores[c].log_weight;
        }
        direct_enumeration(pb.n, pb.k, score_rows.data(), weight_rows.data(), pb.lgac[pb.n],
                           -score_tolerance(pb), total, opt.n_threads > 1 ? opt.n_threads : 1, opt,
                           stopped);
    }
    if (stopped) {
        // The partial sum of a stopped run is discarded.
        res.status = stopped == enum_stopped_by_budget ? 5 : 1;
        res.terms = bounded ? 0 : -1;
        return;
    }
    res.pval = total * 9.85967654375977e-305;  // e^-700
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

// Exact p-value of two or three categories by the closed forms (no score or
// bound tables, so any n whose log-factorial table fits).
static void run_closed_form(const run_input& in, const run_options& opt, run_result& res)
{
    res.method = 0;
    res.converged = 0;
    res.terms = 0;
    res.pval = na_real();
    int stopped = 0;
    const double lp = time_limit_reached(opt)
                          ? (stopped = 1, 0.0)
                          : small_k_log_pvalue(in.n, in.k, in.prob, in.x, opt.lambda, in.lgac, opt,
                                               stopped);
    if (stopped) {
        res.status = 1;
        return;
    }
    res.pval = std::exp(lp);
    res.converged = 1;
    res.terms = -1;
    res.status = 0;
    if (opt.verbose) trace_printf(opt.printer, "exhaustive (closed form) = %.8e\n", res.pval);
}

static bool method_is_fourier(const run_input& in, const run_options& opt)
{
    if (std::strcmp(opt.method, "fourier") == 0) return true;
    if (std::strcmp(opt.method, "exhaustive") == 0) return false;
    const double D = log10_table_count(in.n, in.k, in.lgac);
    return opt.enum_cutoff <= D;  // NaN cutoff: enumeration
}

static void run_flow(const run_input& in, const run_options& opt, run_result& res)
{
    const bool fourier = method_is_fourier(in, opt);
    if (!fourier && opt.closed_forms && opt.fast_exhaustive && small_k_applies(in.k, in.prob)) {
        run_closed_form(in, opt, res);
        return;
    }
    problem pb;
    pb.n = in.n;
    pb.k = in.k;
    pb.prob = in.prob;
    pb.x = in.x;
    pb.lgac = in.lgac;
    build_scores(pb, opt.lambda);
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
