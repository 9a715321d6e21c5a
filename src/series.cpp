#include "series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "extrapolation.h"
#include "pool.h"
#include "quadmath_util.h"
#include "trace.h"

extern "C" {
#include <quadmath.h>
}

quad log_tie_multiplicity(const problem& pb)
{
    const int64_t k = pb.k;
    // Categories ordered by probability, then by count, so that every group
    // of equal probability is a run and equal counts are adjacent inside it.
    // NaN probabilities never compare equal and stay alone.
    std::vector<int64_t> order;
    order.reserve(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i)
        if (!std::isnan(pb.prob[i])) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        if (pb.prob[a] != pb.prob[b]) return pb.prob[a] < pb.prob[b];
        return pb.x[a] < pb.x[b];
    });

    quad sum = 0;
    size_t i = 0;
    while (i < order.size()) {
        size_t g_end = i + 1;
        while (g_end < order.size() && pb.prob[order[g_end]] == pb.prob[order[i]]) ++g_end;
        const int64_t g = static_cast<int64_t>(g_end - i);
        if (g > 1) {
            sum += static_cast<quad>(pb.lgac[g]);
            size_t r = i;
            while (r < g_end) {
                size_t r_end = r + 1;
                while (r_end < g_end && pb.x[order[r_end]] == pb.x[order[r]]) ++r_end;
                sum -= static_cast<quad>(pb.lgac[r_end - r]);
                r = r_end;
            }
        }
        i = g_end;
    }
    return sum;
}

// Half the probability of the observed table and of its rearrangements
// within groups of equal probability: the share of the tables tied with the
// observed one that the Fourier series (which converges to the midpoint of
// its step) leaves out.
static quad half_tied_mass(const problem& pb)
{
    const quad logM = log_tie_multiplicity(pb);
    if (logM == 0 || !(pb.p0 > 0)) return 0.5 * pb.p0;
    return 0.5 * expq(logq(pb.p0) + logM);
}

static void print_row(const run_options& opt, const char* lead, int64_t j, quad S, quad a, int64_t m)
{
    const std::string s = quad_format("%.10Qe", S);
    const quad mean = a / static_cast<quad>(m);
    const std::string mu = quad_format("%.3Qe", mean);
    const char* pad = (a >= 0) ? " " : "";
    trace_printf(opt.printer, "%s%04lld\t%s\t%s%s\n", lead, static_cast<long long>(j), s.c_str(), pad,
                 mu.c_str());
}

void run_series(problem& pb, const run_options& opt, run_result& res, term_source& src)
{
    const int64_t P = opt.n_threads < 1 ? 1 : opt.n_threads;
    const int64_t n_batches = (opt.max_terms + P - 1) / P;
    const int64_t n_terms = n_batches > 0 ? n_batches * P : 0;
    const int64_t cells = pb.k * (pb.n + 1);

    if (opt.verbose) trace_printf(opt.printer, "p0 =\t%s\n", quad_format("%.10Qe", pb.p0).c_str());

    // Everything the workers touch is allocated here, before any thread runs.
    std::vector<quad_cplx> terms(static_cast<size_t>(n_terms));
    std::vector<cplx> phase_step(static_cast<size_t>(cells));
    std::vector<cplx> phases(static_cast<size_t>(P * cells));
    const double Pd = static_cast<double>(P);
    for (int64_t c = 0; c < cells; ++c) {
        const double a = Pd * pb.scores[static_cast<size_t>(c)].score_delta;
        phase_step[static_cast<size_t>(c)] = cplx(std::cos(a), std::sin(a));
    }

    src.prepare(pb, opt);
    if (src.plan_size() > 0) {
        res.Q = src.plan_size();
        res.D_Q = src.plan_aliasing();
    }
    const size_t per_worker = src.scratch_doubles(pb);
    std::vector<double> scratch(per_worker * static_cast<size_t>(P));
    std::vector<term_job> jobs(static_cast<size_t>(P));
    for (int64_t t = 0; t < P; ++t) {
        term_job& job = jobs[static_cast<size_t>(t)];
        job.pb = &pb;
        job.term_values = terms.data();
        job.context = src.context();
        job.phases = phases.data() + t * cells;
        job.phase_step = phase_step.data();
        job.stride = P;
        job.scratch = per_worker ? scratch.data() + static_cast<size_t>(t) * per_worker : nullptr;
    }

    const int64_t B_eff = opt.B >= 1 ? opt.B : 50;
    const quad thr = static_cast<quad>(opt.rel_eps) / static_cast<quad>(B_eff);
    const quad half_p0 = half_tied_mass(pb);
    series_extrapolation ext(pb, opt, n_terms);

    // Declared last: destroyed (threads joined) before the arrays above go.
    worker_pool pool;
    pool_create(pool, P, jobs.data(), src.evaluator());

    if (opt.verbose) trace_printf(opt.printer, "terms\tcumulative sum\t\tmean change\n");

    quad S = 0, comp = 0;
    quad S_prev = std::numeric_limits<double>::infinity();
    int64_t run = 0;
    quad acc = 0;  // trace: terms since the last printed line
    int64_t acc_n = 0;
    bool ended = false, converged = false, phi0_zero = false;
    int64_t n_out = 0;

    if (n_batches < 1) ended = true;  // no term at all: 0 terms, not converged
    for (int64_t b = 0; b < n_batches && !ended; ++b) {
        const int64_t first = b * P;
        if (time_limit_reached(opt)) {
            res.status = 1;
            n_out = b == 0 ? 1 : first;
            ended = true;
            break;
        }
        if (!finiteq(S) || isnanq(S) || fabsq(S) > static_cast<quad>(1e100)) {
            res.status = 4;
            S = nanq("");
            n_out = first + 1;
            ended = true;
            break;
        }
        pool_run_batch(pool, first, first + P, b);
        if (opt.error_bound) ext.nuhat(terms.data(), first, P);

        if (b == 0) {
            if (terms[0].re == 0 && terms[0].im == 0) {
                if (opt.verbose)
                    trace_printf(opt.printer, "%04lld\t%s\n", 0LL, quad_format("%.10Qe", S).c_str());
                converged = true;
                phi0_zero = true;
                n_out = 1;
                ended = true;
                break;
            }
            terms[0].re *= 0.5;
            terms[0].im *= 0.5;
        }

        for (int64_t j = first; j < first + P; ++j) {
            if (j >= opt.max_terms) break;  // only in the last batch
            const quad t = terms[static_cast<size_t>(j)].re;
            const quad y = t - comp;
            const quad S_new = S + y;
            comp = (S_new - S) - y;
            S = S_new;

            const bool stop = opt.extrapolate != 0 && ext.feed(S, j);

            if (opt.verbose) {
                acc += t;
                ++acc_n;
                if (opt.trace_every > 0 && j % opt.trace_every == 0) {
                    if (j == 0)
                        trace_printf(opt.printer, "%04lld\t%s\n", 0LL, quad_format("%.10Qe", S).c_str());
                    else
                        print_row(opt, "", j, S, acc, acc_n);
                    acc = 0;
                    acc_n = 0;
                }
            }

            const quad q = fabsq(t / S_prev);
            if (S > 0 && thr > q)
                ++run;
            else
                run = 0;
            if (run >= B_eff || stop) {
                if (opt.verbose) print_row(opt, "*", j, S, acc, acc_n);
                converged = true;
                n_out = j + 1;
                ended = true;
                break;
            }
            S_prev = S;
        }
    }
    if (!ended) n_out = opt.max_terms;  // every batch summed without a stop

    quad p;
    double err_ext = na_real();
    if (phi0_zero)
        p = half_p0;
    else if (opt.extrapolate != 0)
        p = ext.finish(S, half_p0, err_ext);
    else
        p = half_p0 + S;

    if (opt.verbose) {
        trace_printf(opt.printer, "p = %s\n", quad_format("%.10Qe", p).c_str());
        trace_printf(opt.printer, "converged: %s\n", converged ? "true" : "false");
    }
    res.err_rel_ext = err_ext;
    if (opt.error_bound) ext.estimates(p, res, err_ext);
    pool_destroy(pool);

    res.pval = static_cast<double>(p);
    // The quad sum keeps p-values far below the double range.  A negative
    // sum (noise of a series that did not settle) has no logarithm: NA.
    res.log_pval = p > 0 ? static_cast<double>(logq(p)) : (p == 0 ? -INFINITY : na_real());
    res.converged = converged ? 1 : 0;
    res.terms = n_out;
}
