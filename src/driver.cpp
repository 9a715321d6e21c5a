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
#include "tilted.h"
#include "trace.h"
#include "windows.h"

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
        total = run_bounded_enumeration(pb, opt, stopped);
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
        res.status = 1;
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
    for (int attempt = 0;; ++attempt) {
        const double log_budget = log_share + log_p;
        count_windows win = choose_count_windows(pb.n, pb.k, pb.x, pb.prob, log_budget);
        build_window_scores(pb, opt.lambda, win.lo, win.hi);
        double lower, upper;
        table_score_range(pb, lower, upper);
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

        res = run_result();
        res.method = 1;
        res.window_bound = win.bound;
        damping_search(pb, res, opt);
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
        const mgf_bound at = log_mgf_bound(pb, -pb.gamma, pb.count_tilt);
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
        alias_width aw = choose_alias_width(pb, pb.gamma, pb.count_tilt, log_budget, W_cap);
        set_half_range(pb, -aw.W, aw.W, opt.undersampling);
        if (!(std::fabs(pb.gamma) * pb.W > 8.0)) {
            damping_search(pb, res, opt);
            search_time += is_na_real(res.eval_time) ? 0.0 : res.eval_time;
            res.eval_time = search_time;
            res.gamma = pb.gamma;
            if (res.status != 0) {
                fourier_stopped(res, res.status);
                return;
            }
            aw = choose_alias_width(pb, pb.gamma, pb.count_tilt, log_budget, W_cap);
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

        fold_damping(pb);
        poisson_term_source src;
        run_series(pb, opt, res, src);

        // The budgets hold if the p-value found is at least the assumed one
        // (less its tolerance); otherwise start again relative to it.
        const double p = res.pval;
        if (attempt < 3 && res.status == 0 && res.converged && p > 0 && std::isfinite(p)) {
            const double log_found = std::log(p) + std::log1p(-std::fmin(opt.rel_eps, 0.5)) - std::log(2.0);
            if (log_found < log_p) {
                log_p = log_found;
                estimated = true;
                if (opt.verbose)
                    trace_printf(opt.printer, "\twindows: p-value below the assumed one, again\n");
                if (time_limit_reached(opt)) return;
                continue;
            }
        }
        return;
    }
}

static void run_flow(const run_input& in, const run_options& opt, run_result& res)
{
    problem pb;
    pb.n = in.n;
    pb.k = in.k;
    pb.prob = in.prob;
    pb.x = in.x;
    pb.lgac = in.lgac;

    bool fourier;
    if (std::strcmp(opt.method, "fourier") == 0) {
        fourier = true;
    } else if (std::strcmp(opt.method, "exhaustive") == 0) {
        fourier = false;
    } else {
        double D = log10_table_count(pb.n, pb.k, pb.lgac);
        fourier = opt.enum_cutoff <= D;  // NaN cutoff: enumeration
    }
    if (fourier && opt.windows && opt.poisson && opt.gamma_newton) {
        run_fourier_windows(pb, opt, res);  // builds its own table on the windows
        return;
    }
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
