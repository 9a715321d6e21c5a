// Helpers for the term evaluator tests: folded problems, a batch runner that
// mimics the worker pool (worker t gets indices t, t+P, ...), and an
// independent brute force over all count tables.
#ifndef PELLANDOR_TEST_TERMS_SUPPORT_H
#define PELLANDOR_TEST_TERMS_SUPPORT_H

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "terms.h"
#include "tilted.h"
#include "test_support.h"

// Total-count tilt of a folded table at which the tilted laws of the
// categories expect n counts in all (the coefficients of degree n of the
// product then sit near the top of its range), by bisection.
inline double balanced_tilt(const problem& pb)
{
    double lo = -60.0, hi = 60.0;
    for (int it = 0; it < 200; ++it) {
        double mid = 0.5 * (lo + hi);
        double mean = tilted_moments(pb.scores.data(), pb.n, pb.k, 0.0, mid).mean_count;
        if (mean < static_cast<double>(pb.n))
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

// A problem after the damping search: gamma and T set, the score table
// folded, and the count tilt at the balanced value plus `tilt_offset`.
struct folded_problem {
    std::unique_ptr<test_problem> tp;
    folded_problem(std::vector<int64_t> x, std::vector<double> p, double lambda, double gamma, double T,
                   double tilt_offset)
        : tp(new test_problem(std::move(x), std::move(p), lambda))
    {
        tp->pb.gamma = gamma;
        tp->pb.T = T;
        fold_damping(tp->pb);
        tp->pb.count_tilt = balanced_tilt(tp->pb) + tilt_offset;
    }
    const problem& pb() const { return tp->pb; }
};

// Terms 0..n_terms-1 (rounded up to whole batches) of one series with P
// workers.  With `threaded`, each batch runs its P jobs on P std::threads.
inline std::vector<quad_cplx> run_series(const problem& pb, term_source& src, int64_t P, int64_t n_terms,
                                         bool threaded = false)
{
    const int64_t cells = pb.k * (pb.n + 1);
    const int64_t batches = (n_terms + P - 1) / P;
    std::vector<quad_cplx> terms(static_cast<size_t>(batches * P));
    std::vector<cplx> step(static_cast<size_t>(cells));
    for (int64_t c = 0; c < cells; ++c) {
        double a = static_cast<double>(P) * pb.scores[c].score_delta;
        step[c] = cplx(std::cos(a), std::sin(a));
    }
    std::vector<std::vector<cplx>> phases(P, std::vector<cplx>(static_cast<size_t>(cells)));
    std::vector<std::vector<double>> scratch(P, std::vector<double>(src.scratch_doubles(pb) + 1));
    std::vector<term_job> jobs(static_cast<size_t>(P));
    for (int64_t t = 0; t < P; ++t) {
        term_job& jb = jobs[t];
        jb.pb = &pb;
        jb.term_values = terms.data();
        jb.context = src.context();
        jb.phases = phases[t].data();
        jb.phase_step = step.data();
        jb.stride = P;
        jb.scratch = scratch[t].data();
    }
    term_evaluator fn = src.evaluator();
    for (int64_t b = 0; b < batches; ++b) {
        for (int64_t t = 0; t < P; ++t) {
            jobs[t].first = b * P + t;
            jobs[t].end = b * P + P;
            jobs[t].phases_ready = (b != 0);
        }
        if (threaded) {
            std::vector<std::thread> th;
            for (int64_t t = 0; t < P; ++t) th.emplace_back(fn, &jobs[t]);
            for (std::thread& x : th) x.join();
        } else {
            for (int64_t t = 0; t < P; ++t) fn(&jobs[t]);
        }
    }
    return terms;
}

typedef std::complex<long double> lcplx;

// Statistic of a table straight from its definition: minus half the
// Cressie-Read divergence (likelihood ratio at lambda = 0), or the table's
// log-probability less log n! when lambda is NaN.
inline long double brute_statistic(const std::vector<int64_t>& x, const std::vector<double>& p, double lambda)
{
    long double n = 0;
    for (int64_t v : x) n += v;
    long double s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        long double xi = static_cast<long double>(x[i]);
        if (std::isnan(lambda)) {
            if (p[i] > 0) s += xi * std::log(static_cast<long double>(p[i]));
            s -= std::lgamma(xi + 1.0L);
        } else if (x[i] > 0) {
            long double ratio = xi / (n * p[i]);
            if (lambda == 0)
                s -= xi * std::log(ratio);
            else
                s -= xi * (std::pow(ratio, static_cast<long double>(lambda)) - 1) / (lambda * (lambda + 1.0L));
        }
    }
    return s;
}

// Term j = w(z_j) * sum_x Pr(x) exp(-(gamma + i j T)(S(x) - S_obs)),
// z_j = gamma pi / T + i j pi, w(z) = (1 - e^-z)/z (1 at z = 0).
inline std::vector<lcplx> brute_terms(const std::vector<int64_t>& obs, const std::vector<double>& p, double lambda,
                                      double gamma, double T, int64_t n_terms)
{
    int64_t n = 0;
    for (int64_t v : obs) n += v;
    const long double s_obs = brute_statistic(obs, p, lambda);
    std::vector<lcplx> sum(static_cast<size_t>(n_terms), lcplx(0, 0));
    for_each_table(n, static_cast<int64_t>(obs.size()), [&](const std::vector<int64_t>& x) {
        long double lpr = std::lgamma(n + 1.0L);
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i] == 0) continue;
            if (!(p[i] > 0)) return;  // impossible table
            lpr += x[i] * std::log(static_cast<long double>(p[i])) - std::lgamma(x[i] + 1.0L);
        }
        long double d = brute_statistic(x, p, lambda) - s_obs;
        long double mag = std::exp(lpr - gamma * d);
        for (int64_t j = 0; j < n_terms; ++j) {
            long double ph = -static_cast<long double>(j) * T * d;
            sum[j] += lcplx(mag * std::cos(ph), mag * std::sin(ph));
        }
    });
    const long double pi = 3.141592653589793238462643383279503L;
    for (int64_t j = 0; j < n_terms; ++j) {
        lcplx z(gamma * pi / T, j * pi);
        lcplx w = (j == 0 && gamma == 0) ? lcplx(1, 0) : (lcplx(1, 0) - std::exp(-z)) / z;
        sum[j] *= w;
    }
    return sum;
}

inline lcplx to_lcplx(const quad_cplx& t)
{
    return lcplx(static_cast<long double>(t.re), static_cast<long double>(t.im));
}

#endif
