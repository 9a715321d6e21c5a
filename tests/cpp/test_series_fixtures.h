// Fixtures for the series tests: a brute-force term source that enumerates
// every count table of a small problem, the exact p-value by the same
// enumeration, a damping chosen by a crude scan, synthetic term sources and a
// printer that collects the trace.
#ifndef PELLANDOR_TEST_SERIES_FIXTURES_H
#define PELLANDOR_TEST_SERIES_FIXTURES_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "scores.h"
#include "terms.h"
#include "test_support.h"
#include "trace.h"

inline run_options series_options(int64_t threads = 1)
{
    run_options o;
    o.n_threads = threads;
    // The fixtures' terms are tiny: let them run on the threads asked for.
    o.parallel_term_work = 0;
    o.start_time = wall_clock_now();
    o.owner = std::this_thread::get_id();
    return o;
}

// The tables of a folded problem as lists of cell indices with their damped
// log-probabilities; the context of brute_source.
struct brute_tables {
    int64_t k = 0;
    std::vector<int64_t> cells;  // k per table
    std::vector<double> log_weight;
};

// Term j = w(z_j) * sum_x Pr(x) exp(-gamma S'(x)) * conj(prod_i phase(i, x_i)),
// with the running phases that the series hands to every job, so that the
// phase set-up and advance of the series are exercised too.
class brute_source : public term_source {
public:
    brute_tables bt;
    void prepare(const problem& pb, const run_options&) override
    {
        bt.k = pb.k;
        bt.cells.clear();
        bt.log_weight.clear();
        for_each_table(pb.n, pb.k, [&](const std::vector<int64_t>& x) {
            double lw = pb.lgac[pb.n];
            for (int64_t i = 0; i < pb.k; ++i) {
                int64_t c = i * (pb.n + 1) + x[static_cast<size_t>(i)];
                bt.cells.push_back(c);
                lw += pb.scores[static_cast<size_t>(c)].log_weight;
            }
            bt.log_weight.push_back(lw);
        });
    }
    static int eval(term_job* job)
    {
        const brute_tables& bt = *static_cast<const brute_tables*>(job->context);
        const problem& pb = *job->pb;
        return run_term_job(job, [&](int64_t j) {
            cplx sum(0.0, 0.0);
            const int64_t* cell = bt.cells.data();
            for (size_t t = 0; t < bt.log_weight.size(); ++t, cell += bt.k) {
                cplx ph(1.0, 0.0);
                for (int64_t i = 0; i < bt.k; ++i) ph *= job->phases[cell[i]];
                sum += std::exp(bt.log_weight[t]) * std::conj(ph);
            }
            return scale_term(sum, window_factor(j, pb.gamma, pb.T), static_cast<quad>(1.0));
        });
    }
    term_evaluator evaluator() const override { return &brute_source::eval; }
    const void* context() const override { return &bt; }
};

// A small problem ready for the series: exact p-value by enumeration, W from
// the exact score range (times `margin`), T = pi/W, gamma minimising
// log E[exp(-gamma S')] + u(pi gamma/T), damping folded in.
struct brute_case {
    test_problem tp;
    double exact = 0.0;   // sum of Pr over tables with S' <= tolerance
    double tied = 0.0;    // mass of the tables with |S'| <= tolerance
    brute_case(std::vector<int64_t> counts, std::vector<double> probs, double lambda, double margin = 1.0)
        : tp(std::move(counts), std::move(probs), lambda)
    {
        problem& pb = tp.pb;
        const double tol = score_tolerance(pb);
        std::vector<double> s, lw;
        double lo = 0, hi = 0;
        for_each_table(pb.n, pb.k, [&](const std::vector<int64_t>& x) {
            double d = 0, w = pb.lgac[pb.n];
            for (int64_t i = 0; i < pb.k; ++i) {
                const score_record& r = pb.row(i)[x[static_cast<size_t>(i)]];
                d += r.score_delta;
                w += r.log_weight;
            }
            s.push_back(d);
            lw.push_back(w);
            lo = std::min(lo, d);
            hi = std::max(hi, d);
            if (d <= tol) exact += std::exp(w);
            if (std::fabs(d) <= tol) tied += std::exp(w);
        });
        const double W = std::max(-lo, hi) * margin;
        pb.W = W;
        pb.T = W > 0 ? 3.141592653589793 / W : 1.0;
        // f is convex in gamma (a log-MGF plus the convex log window), so
        // a ternary search finds its minimiser.
        auto f = [&](double g) {
            double mx = -INFINITY;
            for (size_t t = 0; t < s.size(); ++t) mx = std::max(mx, lw[t] - g * s[t]);
            double sum = 0;
            for (size_t t = 0; t < s.size(); ++t) sum += std::exp(lw[t] - g * s[t] - mx);
            const double a = g * W;  // pi*gamma/T
            const double u = std::fabs(a) < 1e-12 ? 0.0 : std::log(-std::expm1(-a) / a);
            return mx + std::log(sum) + u;
        };
        double lo_g = -20, hi_g = 20;
        for (int it = 0; it < 200 && hi_g - lo_g > 1e-9; ++it) {
            const double m1 = lo_g + (hi_g - lo_g) / 3, m2 = hi_g - (hi_g - lo_g) / 3;
            if (f(m1) < f(m2))
                hi_g = m2;
            else
                lo_g = m1;
        }
        pb.gamma = 0.5 * (lo_g + hi_g);
        pb.count_tilt = 0.0;
        fold_damping(pb);
    }
};

// Terms given by a function of j, written as (f(j), 0); optional hook run
// before each term (sleeps, recording).
class function_source : public term_source {
public:
    std::function<quad(int64_t)> f;
    std::function<void(int64_t)> hook;
    explicit function_source(std::function<quad(int64_t)> fn) : f(std::move(fn)) {}
    void prepare(const problem&, const run_options&) override {}
    static int eval(term_job* job)
    {
        const function_source& s = *static_cast<const function_source*>(job->context);
        for (int64_t j = job->first; j < job->end; j += job->stride) {
            if (s.hook) s.hook(j);
            job->term_values[j].re = s.f(j);
            job->term_values[j].im = 0;
        }
        return 0;
    }
    term_evaluator evaluator() const override { return &function_source::eval; }
    const void* context() const override { return this; }
};

#endif
