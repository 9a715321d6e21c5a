#include "series.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "extrapolation.h"
#include "platform.h"
#include "pool.h"
#include "quadmath_util.h"
#include "trace.h"

quad log_tie_multiplicity(const problem& pb) { return log_tie_multiplicity(pb, pb.x); }

quad log_tie_multiplicity(const problem& pb, const int64_t* x)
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
        return x[a] < x[b];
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
                while (r_end < g_end && x[order[r_end]] == x[order[r]]) ++r_end;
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
    return 0.5 * quad_exp(quad_log(pb.p0) + logM);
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

// Largest |S_J - S_L| over J in [L/4, L]: when the partial sums oscillate
// about their limit, or approach it no faster than like 1/J, this is at
// least the distance of S_L from the limit.
static quad late_oscillation(const std::vector<quad>& partial, int64_t L)
{
    const quad S = partial[static_cast<size_t>(L)];
    quad osc = 0;
    for (int64_t J = L / 4; J <= L; ++J) {
        const quad d = quad_abs(partial[static_cast<size_t>(J)] - S);
        if (d > osc) osc = d;
    }
    return osc;
}

// Error figure of the p-value p after term L (relative): the distance of p
// from the plain sum (0 when p is the plain sum), plus twice the late
// oscillation of the plain partial sums (these discrete series can hover a
// whole swing away from their limit for thousands of terms; measured on 144
// medium problems, the figure with factor 1 was below the actual error on
// 11%, with factor 2 on 3%), as a bound relative to the true value.  +Inf
// before 16 terms, when p is 0, or when the figure reaches p itself.
double series_error_figure(const std::vector<quad>& partial, int64_t L, quad base, quad p)
{
    if (L < 16 || !(quad_abs(p) > 0)) return std::numeric_limits<double>::infinity();
    const quad plain = base + partial[static_cast<size_t>(L)];
    const quad err = quad_abs(p - plain) + 2 * late_oscillation(partial, L);
    // Relative to p; relative to the true value q that is at most
    // e / (1 - e) (|p - q| <= e|p| gives |q| >= (1 - e)|p|), and unbounded
    // once e reaches 1.
    const double e = static_cast<double>(err / quad_abs(p));
    return e < 1 ? e / (1 - e) : std::numeric_limits<double>::infinity();
}

// step[c] = exp(i P q1) of every cell c, in slices of 2^16 cells shared out
// among the run's threads; the time limit is tested between slices (the
// series itself tests it before its first batch).
static void fill_phase_steps(const problem& pb, double P, cplx* step, const run_options& opt)
{
    const int64_t cells = static_cast<int64_t>(pb.scores.size());
    const int64_t slice = 65536;
    const int64_t slices = (cells + slice - 1) / slice;
    const int64_t J = std::min<int64_t>(std::max<int64_t>(opt.n_threads, 1), slices);
    run_items_on_threads(slices, J, &opt, [&](int64_t g) {
        for (int64_t c = g * slice; c < std::min(cells, (g + 1) * slice); ++c) {
            const double a = P * pb.scores[static_cast<size_t>(c)].score_delta;
            step[c] = cplx(std::cos(a), std::sin(a));
        }
    });
}

void run_series(problem& pb, const run_options& opt, run_result& res, term_source& src,
                const tie_plan& ties, std::vector<quad_cplx>* kept)
{
    if (opt.verbose) trace_printf(opt.printer, "p0 =\t%s\n", quad_format("%.10Qe", pb.p0).c_str());
    {
        stage_clock clock(res, stage_plan);
        src.prepare(pb, opt);
    }
    stage_clock clock(res, stage_terms);

    // Workers beyond the number of terms would have nothing to evaluate, and
    // terms too small to share out are evaluated by one.
    int64_t P = std::max<int64_t>(1, std::min<int64_t>(opt.n_threads, opt.max_terms));
    if (P > 1 && !src.shares_terms() && src.term_work(pb) < opt.parallel_term_work) P = 1;
    const int64_t n_batches = (opt.max_terms + P - 1) / P;
    const int64_t n_terms = n_batches > 0 ? n_batches * P : 0;
    const int64_t cells = static_cast<int64_t>(pb.scores.size());

    // Everything the workers touch is allocated here, before any thread runs.
    // The term array grows as batches are summed (most series stop long
    // before max_terms), so a large max_terms costs no memory up front.
    std::vector<quad_cplx> terms(static_cast<size_t>(std::min<int64_t>(n_terms, 4096 + P)));
    // Each worker keeps its own running phase of every cell, advanced by P
    // terms at a time, unless the source shares every term among the workers
    // and keeps the phases itself.
    // Both arrays are large blocks (platform.h), not filled here (at 10^8
    // cells that takes seconds): the steps are filled below under the time
    // limit, and each job sets its phases on its first batch.
    const bool own_phases = !src.shares_terms();
    const large_block step_store(own_phases ? sizeof(cplx) * static_cast<size_t>(cells) : 0);
    const large_block phase_store(own_phases ? sizeof(cplx) * static_cast<size_t>(P * cells) : 0);
    cplx* phase_step = static_cast<cplx*>(step_store.get());
    cplx* phases = static_cast<cplx*>(phase_store.get());
    if (own_phases) fill_phase_steps(pb, static_cast<double>(P), phase_step, opt);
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
        job.phases = own_phases ? phases + t * cells : nullptr;
        job.phase_step = own_phases ? phase_step : nullptr;
        job.stride = P;
        job.scratch = per_worker ? scratch.data() + static_cast<size_t>(t) * per_worker : nullptr;
    }

    const int64_t B_eff = opt.B >= 1 ? opt.B : 50;
    const quad thr = static_cast<quad>(opt.rel_eps) / static_cast<quad>(B_eff);
    const quad half_p0 = ties.tied_mass > 0 ? 0.5 * ties.tied_mass : half_tied_mass(pb);
    series_extrapolation ext(pb, opt, n_terms);

    // Ties: a kernel that counts ties whole needs no half observed mass; the
    // lattice kernel sums exactly one period (no extrapolation, no stop rule).
    const bool tie_kernel = ties.kind != tie_plan::midpoint;
    const bool lattice = ties.kind == tie_plan::lattice;
    const quad base = tie_kernel ? 0 : half_p0;
    const int64_t last_lattice = lattice ? ties.lattice_terms - 1 : -1;
    const bool extrapolating = opt.extrapolate != 0 && !lattice;
    // Honest error: the partial sums are kept for the error figure, and the
    // designed stop is only accepted once that figure is within rel_eps
    // (checked again each time the run has grown by a quarter).
    const bool honest = opt.honest_error != 0 && !lattice;
    std::vector<quad> partial(honest ? static_cast<size_t>(n_terms) : 0);
    bool armed = false;
    int64_t next_check = 0;
    int64_t last_j = -1;
    quad abs_sum = 0;

    // The jobs' stop flag (term_job::stop): raised when the time limit or a
    // user interrupt is noticed in the middle of a batch.
    std::atomic<int32_t> stop_batch{0};
    for (term_job& job : jobs) {
        job.stop = &stop_batch;
        job.options = &opt;
    }

    // Declared last: destroyed (threads joined) before the arrays above go.
    worker_pool pool;
    pool_create(pool, P, jobs.data(), src.evaluator(), -1, opt.team);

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
        if (!quad_isfinite(S) || quad_isnan(S) || quad_abs(S) > static_cast<quad>(1e100)) {
            res.status = 4;
            S = quad_nan();
            n_out = first + 1;
            ended = true;
            break;
        }
        if (first + P > static_cast<int64_t>(terms.size())) {
            // Between batches the workers are idle: they read the new
            // address when the next batch is published.
            const int64_t grown = std::max<int64_t>(first + P, 2 * static_cast<int64_t>(terms.size()));
            terms.resize(static_cast<size_t>(std::min<int64_t>(grown, n_terms)));
            for (term_job& job : jobs) job.term_values = terms.data();
        }
        pool_run_batch(pool, first, first + P, b, &opt, &stop_batch);
        if (stop_batch.load() != 0) {  // stopped inside the batch: its terms are incomplete
            res.status = 1;
            n_out = b == 0 ? 1 : first;
            ended = true;
            break;
        }
        if (opt.error_bound) ext.nuhat(terms.data(), first, P);
        if (tie_kernel) {
            for (int64_t j = first; j < first + P; ++j) {
                const cplx r = tie_kernel_ratio(ties, j, pb.gamma, pb.T);
                quad_cplx& t = terms[static_cast<size_t>(j)];
                const quad re = t.re * r.real() - t.im * r.imag();
                const quad im = t.re * r.imag() + t.im * r.real();
                t.re = re;
                t.im = im;
            }
        }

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
            last_j = j;
            abs_sum += quad_abs(t);
            if (honest) partial[static_cast<size_t>(j)] = S;

            const bool stop = extrapolating && ext.feed(S, j);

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

            if (lattice) {
                if (j == last_lattice) {
                    if (opt.verbose) print_row(opt, "*", j, S, acc, acc_n);
                    converged = true;
                    n_out = j + 1;
                    ended = true;
                    break;
                }
                continue;
            }

            const quad q = quad_abs(t / S_prev);
            if (S > 0 && thr > q)
                ++run;
            else
                run = 0;
            bool end_now = run >= B_eff || stop;
            if (honest) {
                if (end_now && !armed) {
                    armed = true;
                    next_check = j;
                }
                end_now = false;
                if (armed && j >= next_check) {
                    if (series_error_figure(partial, j, base, base + S) <= opt.rel_eps)
                        end_now = true;
                    else
                        next_check = j + std::max<int64_t>(1, j / 4);
                }
            }
            if (end_now) {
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
    else if (extrapolating) {
        p = ext.finish(S, base, err_ext);
        // With honest_error the extrapolation only reports err_rel_ext: the
        // plain sum has the smaller error figure (what the extrapolation
        // moves adds to it), and on the long runs that figure asks for it
        // was also the more accurate value (median error 6.9e-4 against
        // 9.5e-4 over 54 medium problems at 10000 terms).
        if (honest) p = base + S;
    } else
        p = base + S;

    if (!phi0_zero && lattice) {
        // One whole period summed: what remains is the rounding of the
        // terms and the Poisson plan's aliasing, relative to their sizes.
        const double dq = std::isfinite(src.plan_aliasing()) ? src.plan_aliasing() : 0.0;
        res.err_rel_total_est = converged && quad_abs(p) > 0
                                    ? static_cast<double>((1e-12 + dq) * abs_sum / quad_abs(p))
                                    : std::numeric_limits<double>::infinity();
    } else if (!phi0_zero && honest) {
        res.err_rel_total_est = last_j >= 0 ? series_error_figure(partial, last_j, base, p)
                                            : std::numeric_limits<double>::infinity();
        // Converged means the figure is within rel_eps, also when the term
        // cap came first; never after a time-out or a breakdown.
        converged = res.status == 0 && res.err_rel_total_est <= opt.rel_eps;
    }

    if (opt.verbose) {
        trace_printf(opt.printer, "p = %s\n", quad_format("%.10Qe", p).c_str());
        trace_printf(opt.printer, "converged: %s\n", converged ? "true" : "false");
        if (!is_na_real(res.err_rel_total_est))
            trace_printf(opt.printer, "estimated relative error of p = %.4e\n", res.err_rel_total_est);
    }
    res.err_rel_ext = err_ext;
    if (opt.error_bound) ext.estimates(p, res, err_ext);
    if (kept) {
        if (phi0_zero || last_j < 0)
            kept->clear();
        else
            kept->assign(terms.begin(), terms.begin() + (last_j + 1));
    }
    pool_destroy(pool);

    res.pval = static_cast<double>(p);
    // The quad sum keeps p-values far below the double range.  A negative
    // sum (noise of a series that did not settle) has no logarithm: NA.
    res.log_pval = p > 0 ? static_cast<double>(quad_log(p)) : (p == 0 ? -INFINITY : na_real());
    res.converged = converged ? 1 : 0;
    res.terms = n_out;
}
