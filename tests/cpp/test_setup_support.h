// Independent oracles for the Fourier set-up tests: every count table of a
// small problem is enumerated directly, with its multinomial probability from
// lgamma and its statistic from a separate implementation of the
// power-divergence family.
#ifndef PELLANDOR_TEST_SETUP_SUPPORT_H
#define PELLANDOR_TEST_SETUP_SUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "test_support.h"
#include "trace.h"

// Statistic of one cell (the larger, the less extreme), written from the
// textbook definitions.
inline double oracle_cell(int64_t n, double p, int64_t m, double lambda)
{
    double md = static_cast<double>(m);
    if (std::isnan(lambda)) return md * std::log(p) - std::lgamma(md + 1.0);
    if (m == 0) return 0.0;
    double ratio = md / (static_cast<double>(n) * p);
    if (lambda == 0.0) return -md * std::log(ratio);
    return -md * (std::pow(ratio, lambda) - 1.0) / (lambda * (lambda + 1.0));
}

// Every table with positive probability: log-probability and S' (statistic
// minus the observed one).
struct oracle_tables {
    std::vector<double> log_prob;
    std::vector<double> s_prime;
    double s_min = INFINITY, s_max = -INFINITY;  // over all tables, also impossible ones

    oracle_tables(const std::vector<int64_t>& x, const std::vector<double>& p, double lambda)
    {
        int64_t n = 0, k = static_cast<int64_t>(x.size());
        for (int64_t c : x) n += c;
        // A zero-probability category scores as if its probability were 1.
        auto cell = [&](int64_t i, int64_t m) { return oracle_cell(n, p[i] > 0 ? p[i] : 1.0, m, lambda); };
        double s_obs = 0;
        for (int64_t i = 0; i < k; ++i) s_obs += cell(i, x[i]);
        for_each_table(n, k, [&](const std::vector<int64_t>& y) {
            double lp = std::lgamma(static_cast<double>(n) + 1.0), s = 0;
            for (int64_t i = 0; i < k; ++i) {
                s += cell(i, y[i]);
                if (y[i] > 0) lp += static_cast<double>(y[i]) * std::log(p[i]);
                lp -= std::lgamma(static_cast<double>(y[i]) + 1.0);
            }
            s -= s_obs;
            s_min = std::min(s_min, s);
            s_max = std::max(s_max, s);
            if (std::isfinite(lp)) {
                log_prob.push_back(lp);
                s_prime.push_back(s);
            }
        });
    }

    // log E[exp(-gamma S')]
    double log_mgf(double gamma) const
    {
        double M = -INFINITY;
        for (size_t t = 0; t < log_prob.size(); ++t) M = std::max(M, log_prob[t] - gamma * s_prime[t]);
        double sum = 0;
        for (size_t t = 0; t < log_prob.size(); ++t) sum += std::exp(log_prob[t] - gamma * s_prime[t] - M);
        return M + std::log(sum);
    }

    // The damping objective log E[exp(-gamma S')] + log((1 - e^-x)/x),
    // x = gamma*step with step = pi/T (W, or pi when W = 0).
    double objective(double gamma, double step) const
    {
        double x = gamma * step;
        double u;
        if (std::fabs(x) < 1e-8)
            u = -0.5 * x;
        else if (x > 0)
            u = std::log(-std::expm1(-x) / x);
        else  // (1 - e^-x)/x = e^-x (1 - e^x)/(-x), without overflow
            u = -x + std::log(-std::expm1(x)) - std::log(-x);
        return log_mgf(gamma) + u;
    }

    // Minimiser of the (convex) objective over [lo, hi] by golden section.
    double argmin(double step, double lo = -2.0, double hi = 2.0) const
    {
        const double g = 0.6180339887498949;
        double a = lo, b = hi;
        double c = b - g * (b - a), d = a + g * (b - a);
        double fc = objective(c, step), fd = objective(d, step);
        for (int it = 0; it < 200 && b - a > 1e-12; ++it) {
            if (fc < fd) {
                b = d;
                d = c;
                fd = fc;
                c = b - g * (b - a);
                fc = objective(c, step);
            } else {
                a = c;
                c = d;
                fc = fd;
                d = a + g * (b - a);
                fd = objective(d, step);
            }
        }
        return 0.5 * (a + b);
    }
};

#endif
