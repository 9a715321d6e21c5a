// The closed form of three categories with running tails (each value of the
// first count carries the conditional tails of the one before) against the
// same closed form summing every row's tails afresh.
#include <cmath>
#include <random>
#include <vector>

#include "catch.h"
#include "options.h"
#include "platform.h"
#include "small_k.h"

namespace {

struct k3_case {
    int64_t n;
    std::vector<double> p;
    double lambda;
    double shift;  // the observed table this many standard deviations off its mean
};

// A table of n counts near n p, the counts of the first two categories moved
// by `shift` standard deviations (of opposite sign), drawn with a fixed seed.
std::vector<int64_t> table_of(const k3_case& c, std::mt19937_64& rng)
{
    std::vector<int64_t> x(3);
    std::binomial_distribution<int64_t> first(c.n, c.p[0]);
    x[0] = first(rng);
    std::binomial_distribution<int64_t> second(c.n - x[0], c.p[1] / (c.p[1] + c.p[2]));
    x[1] = second(rng);
    const double sd = std::sqrt(static_cast<double>(c.n) * c.p[0] * (1 - c.p[0]));
    const int64_t d = static_cast<int64_t>(std::llround(c.shift * sd));
    x[0] = std::max<int64_t>(0, std::min<int64_t>(c.n - x[1], x[0] + d));
    x[1] = std::max<int64_t>(0, std::min<int64_t>(c.n - x[0], x[1] - d / 2));
    x[2] = c.n - x[0] - x[1];
    return x;
}

}  // namespace

TEST_CASE("three categories: running tails give the p-values of tails summed afresh", "[enum][small_k]")
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> probs = {
        {0.3, 0.3, 0.4}, {0.6, 0.3, 0.1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.02, 0.9, 0.08}, {0.45, 0.5, 0.05}};
    const std::vector<double> lambdas = {0.0, 1.0, 2.0 / 3, -0.5, nan};
    const std::vector<int64_t> ns = {40, 700, 20000, 400000};
    const std::vector<double> shifts = {0.0, 1.5, -3.0, 8.0, -25.0};
    std::mt19937_64 rng(20261218);
    run_options o;
    o.n_threads = 1;
    o.start_time = wall_clock_now();
    int cases = 0;
    for (int64_t n : ns)
        for (const auto& p : probs)
            for (double lambda : lambdas)
                for (double shift : shifts) {
                    // every fourth combination, the rest at n <= 700
                    if (n > 700 && (++cases % 4) != 0) continue;
                    const k3_case c{n, p, lambda, shift};
                    const std::vector<int64_t> x = table_of(c, rng);
                    int st1 = -1, st2 = -1;
                    const double fresh = small_k_log_pvalue(n, 3, p.data(), x.data(), lambda, nullptr, o,
                                                            st1, nan, false);
                    const double run = small_k_log_pvalue(n, 3, p.data(), x.data(), lambda, nullptr, o,
                                                          st2, nan, true);
                    INFO("n " << n << " x " << x[0] << "," << x[1] << "," << x[2] << " p " << p[0] << ","
                              << p[1] << " lambda " << lambda << " fresh " << fresh << " running " << run);
                    REQUIRE(st1 == 0);
                    REQUIRE(st2 == 0);
                    REQUIRE(std::isfinite(fresh));
                    CHECK(std::fabs(run - fresh) <= 1e-12);
                    // A threshold between the observed score and the top.
                    if (n == 700 && shift == 1.5) {
                        const double th_run = small_k_log_pvalue(n, 3, p.data(), x.data(), lambda, nullptr,
                                                                 o, st2, 0.5, true);
                        const double th_fresh = small_k_log_pvalue(n, 3, p.data(), x.data(), lambda,
                                                                   nullptr, o, st1, 0.5, false);
                        CHECK(std::fabs(th_run - th_fresh) <= 1e-12);
                    }
                }
}
