// Monte Carlo draws: the binomial sampler against its probabilities, the
// estimate against brute-force enumeration, and the same result for any
// number of threads at a given seed.
#include <cmath>
#include <limits>
#include <vector>

#include "catch.h"
#include "montecarlo.h"
#include "test_support.h"

namespace {

// One observed table with its cell probabilities. The value of lambda picks the statistic in
// brute_force_pvalue: NaN scores by probability, 0 by likelihood ratio, and other values by power
// divergence.
struct mc_case {
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda;
};

// The input borrows the vectors of c through raw pointers, so c has to stay alive and unchanged
// during the run. No time limit is set here, which lets a caller expect the full number of draws.
mc_outcome run_mc(const mc_case& c, int64_t draws, uint64_t seed, int64_t threads)
{
    run_input in;
    int64_t n = 0;
    for (int64_t v : c.x) n += v;
    in.x = c.x.data();
    in.prob = c.p.data();
    in.k = static_cast<int64_t>(c.x.size());
    in.n = n;
    in.lgac = test_lgac(n + in.k + 1100);
    run_options o;
    o.n_threads = threads;
    o.start_time = wall_clock_now();
    mc_settings s;
    s.draws = draws;
    s.seed = seed;
    s.lambda = c.lambda;
    mc_outcome out;
    char msg[256] = {0};
    // REQUIRE ends the test case on failure, so a caller never sees the outcome of a failed run.
    REQUIRE(montecarlo_run(in, s, o, out, msg, sizeof msg) == run_ok);
    return out;
}

// P(S >= s_obs) by visiting every table, with a relative tie margin.
double brute_force_pvalue(const mc_case& c)
{
    const int64_t k = static_cast<int64_t>(c.x.size());
    int64_t n = 0;
    for (int64_t v : c.x) n += v;
    const double* lg = test_lgac(n + k + 1100);
    // Lower scores are more extreme, because the divergence enters with a minus sign. For x = {3,
    // 5, 2}, p = {0.2, 0.5, 0.3} and lambda = 0 the expected counts are 2, 5 and 3, giving -(3 log
    // 1.5 + 0 + 2 log(2/3)) = -0.405.
    auto score = [&](const std::vector<int64_t>& y) {
        double s = 0;
        for (int64_t i = 0; i < k; ++i) {
            const double m = static_cast<double>(y[static_cast<size_t>(i)]);
            const double lp = std::log(c.p[static_cast<size_t>(i)]);
            // NaN has to be tested first, since it compares unequal to 0 and would end up in the
            // power formula. The m > 0 guards make an empty cell add nothing; without them 0 *
            // log(0), or 0 * pow(0, -0.5), would turn the sum into NaN.
            if (std::isnan(c.lambda)) s += m * lp - lg[static_cast<int64_t>(m)];
            else if (m > 0 && c.lambda == 0) s -= m * std::log(m / (n * c.p[static_cast<size_t>(i)]));
            else if (m > 0)
                s -= m * (std::pow(m / (n * c.p[static_cast<size_t>(i)]), c.lambda) - 1) /
                     (c.lambda * (c.lambda + 1));
        }
        return s;
    };
    const double s_obs = score(c.x);
    double p = 0;
    for_each_table(n, k, [&](const std::vector<int64_t>& y) {
        // Tables with equal scores on paper can differ by rounding, as the permutations of {6, 1,
        // 1, 0} under equal probabilities may. The 1 + |s_obs| factor keeps the margin above zero
        // when s_obs is 0.
        if (score(y) <= s_obs + 1e-9 * (1 + std::fabs(s_obs))) {
            // Builds the log of the multinomial probability, log n! + sum(y log p - log y!), and
            // exponentiates once, so no large factorial is formed.
            double lw = lg[n];
            for (int64_t i = 0; i < k; ++i)
                lw += y[static_cast<size_t>(i)] * std::log(c.p[static_cast<size_t>(i)]) -
                      lg[y[static_cast<size_t>(i)]];
            p += std::exp(lw);
        }
    });
    return p;
}

}  // namespace

TEST_CASE("binomial draws follow the binomial probabilities", "[montecarlo]")
{
    struct bin_case { int64_t N; double q; };
    const bin_case cases[] = {{20, 0.3}, {1000, 0.5}, {200, 0.01}, {50, 0.97}, {100000, 1e-4}};
    const int64_t draws = 200000;
    for (const bin_case& c : cases) {
        const double* lg = test_lgac(c.N + 10);
        mc_rng rng(12345, 7);
        std::vector<double> freq(static_cast<size_t>(c.N + 1), 0.0);
        double mean = 0;
        for (int64_t d = 0; d < draws; ++d) {
            const int64_t m = mc_binomial(c.N, c.q, std::log(c.q), std::log1p(-c.q), lg, rng);
            // Both bounds must hold before m is used as an index, because freq has only N + 1
            // entries.
            REQUIRE(m >= 0);
            REQUIRE(m <= c.N);
            freq[static_cast<size_t>(m)] += 1;
            mean += static_cast<double>(m);
        }
        mean /= draws;
        const double mu = c.N * c.q, sd = std::sqrt(c.N * c.q * (1 - c.q));
        INFO("N = " << c.N << ", q = " << c.q);
        // Five standard errors of the mean: for N = 20 and q = 0.3 that allows about 0.023 around
        // 6.
        CHECK(std::fabs(mean - mu) < 5 * sd / std::sqrt(static_cast<double>(draws)));
        // Chi-squared over the cells of expected count at least 20, against
        // the binomial probabilities from log-factorials.
        double chi = 0;
        int cells = 0;
        for (int64_t m = 0; m <= c.N; ++m) {
            const double e = draws * std::exp(lg[c.N] - lg[m] - lg[c.N - m] + m * std::log(c.q) +
                                              (c.N - m) * std::log1p(-c.q));
            // Sparse cells would make the chi-squared approximation poor. With N = 100000 and q =
            // 1e-4, m = 0 expects about 9 draws and is skipped, while m = 1 expects about 91 and
            // counts.
            if (e < 20) continue;
            const double o = freq[static_cast<size_t>(m)];
            chi += (o - e) * (o - e) / e;
            ++cells;
        }
        // With no cells left chi would stay 0 and the check below would pass without testing
        // anything.
        REQUIRE(cells >= 2);
        // Far beyond the 1e-6 quantile of a chi-squared with `cells` df.
        CHECK(chi < cells + 10 * std::sqrt(2.0 * cells) + 20);
    }
}

TEST_CASE("Monte Carlo estimates agree with brute-force enumeration", "[montecarlo]")
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const mc_case cases[] = {
        {{3, 5, 2}, {0.2, 0.5, 0.3}, 0.0},
        {{6, 1, 1, 0}, {0.25, 0.25, 0.25, 0.25}, 1.0},   // Pearson, lattice ties
        {{1, 6, 1, 0, 2}, {0.2, 0.3, 0.4, 0.05, 0.05}, -0.5},
        {{4, 4, 0, 3}, {0.1, 0.2, 0.3, 0.4}, nan},
        {{10, 0, 0}, {0.5, 0.3, 0.2}, 2.0 / 3.0}};
    for (const mc_case& c : cases) {
        const double exact = brute_force_pvalue(c);
        const mc_outcome r = run_mc(c, 200000, 99, 2);
        INFO("exact " << exact << ", Monte Carlo " << r.pval << " +- " << r.se);
        CHECK(r.status == 0);
        CHECK(r.draws == 200000);
        // The tolerance comes from the exact p-value, not from the reported r.se, so a wrong
        // standard error cannot widen it. At exact = 0.5 it is about 0.0045.
        CHECK(std::fabs(r.pval - exact) <= 4 * std::sqrt(exact * (1 - exact) / 200000) + 1e-12);
    }
}

TEST_CASE("Monte Carlo results do not depend on the number of threads", "[montecarlo][threads]")
{
    const mc_case c{{30, 22, 18, 15, 9, 6}, {0.3, 0.2, 0.2, 0.15, 0.1, 0.05}, 0.0};
    const mc_outcome one = run_mc(c, 10000, 2024, 1);
    for (int64_t threads : {2, 3, 5}) {
        const mc_outcome more = run_mc(c, 10000, 2024, threads);
        // Hits are compared exactly, not within a tolerance: sharing the draws among threads must
        // leave the draws themselves unchanged.
        CHECK(more.hits == one.hits);
        CHECK(more.draws == one.draws);
    }
    // Another seed gives other draws.
    CHECK(run_mc(c, 10000, 2025, 2).hits != one.hits);
}

TEST_CASE("a Monte Carlo run stops at its time limit with the draws it made", "[montecarlo][time]")
{
    const mc_case c{std::vector<int64_t>(200, 50), std::vector<double>(200, 1.0 / 200), 1.0};
    run_input in;
    in.x = c.x.data();
    in.prob = c.p.data();
    in.k = 200;
    // Has to equal the sum of the counts, 200 * 50.
    in.n = 10000;
    in.lgac = test_lgac(in.n + 1400);
    run_options o;
    o.n_threads = 2;
    o.max_time = 0.05;
    // The limit of 0.05 seconds is measured from this moment.
    o.start_time = wall_clock_now();
    mc_settings s;
    s.draws = int64_t(1) << 40;  // days of work on any machine
    mc_outcome out;
    char msg[256] = {0};
    // Running out of time is not an error: the call still returns run_ok, and status 1 reports the
    // early stop.
    REQUIRE(montecarlo_run(in, s, o, out, msg, sizeof msg) == run_ok);
    CHECK(out.status == 1);
    // A stopped run reports whole blocks only.
    CHECK(out.draws % mc_block_draws == 0);
    CHECK(out.draws < s.draws);
}
