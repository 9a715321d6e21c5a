// Ties of the Fourier path: the score lattice and the tied mass of
// equal-probability problems, against a walk over every count table.
#include <cmath>
#include <vector>

#include "catch.h"
#include "test_support.h"
#include "damping.h"
#include "fast_interval.h"
#include "test_series_fixtures.h"
#include "ties.h"

namespace {

// Total score difference of a table from the score table as built.
double total_delta(const problem& pb, const std::vector<int64_t>& y)
{
    double d = 0.0;
    for (int64_t i = 0; i < pb.k; ++i) d += pb.row(i)[y[static_cast<size_t>(i)]].score_delta;
    return d;
}

double log_prob(const problem& pb, const std::vector<int64_t>& y)
{
    double l = pb.lgac[pb.n];
    for (int64_t i = 0; i < pb.k; ++i) {
        const int64_t m = y[static_cast<size_t>(i)];
        l += static_cast<double>(m) * std::log(pb.prob[i]) - pb.lgac[m];
    }
    return l;
}

}  // namespace

TEST_CASE("the score lattice: equal-p Pearson on k/n, rational p, none for LLR", "[ties]")
{
    const double nan = std::nan("");
    struct lattice_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda;
        double step;  // 0: no lattice
    };
    const lattice_case cases[] = {
        {{35, 30, 35}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1.0, 3.0 / 100},
        {{0, 5, 5, 10}, {0.25, 0.25, 0.25, 0.25}, 1.0, 4.0 / 20},
        {{4, 9, 17}, {0.2, 0.3, 0.5}, 1.0, 1.0 / 180},
        {{4, 9, 17}, {0.2, 0.3, 0.5}, 0.0, 0.0},
        {{2, 2, 2, 6}, {0.25, 0.25, 0.25, 0.25}, nan, 0.0},
        {{3, 8, 9}, {0.2 * std::sqrt(2.0), 0.5, 0.5 - 0.2 * std::sqrt(2.0)}, 1.0, 0.0},
    };
    for (const lattice_case& c : cases) {
        test_problem t(c.x, c.p, c.lambda);
        const double h = score_lattice_step(t.pb);
        if (c.step == 0.0) {
            CHECK(h == 0.0);
            continue;
        }
        CHECK(h == Approx(c.step).epsilon(1e-9));
        // Every table's total lies on the lattice.
        for_each_table(t.pb.n, t.pb.k, [&](const std::vector<int64_t>& y) {
            const double q = total_delta(t.pb, y) / h;
            CHECK(std::fabs(q - std::nearbyint(q)) < 1e-6);
        });
    }
}

TEST_CASE("the tied mass of equal-probability problems equals a walk over every table", "[ties]")
{
    const double nan = std::nan("");
    struct tie_case {
        std::vector<int64_t> x;
        double lambda;
    };
    const tie_case cases[] = {
        {{2, 2, 2, 6}, nan},  {{0, 4, 5, 11}, nan}, {{8, 2, 6, 4}, nan}, {{1, 7, 12}, 1.0},
        {{3, 3, 4, 0, 5}, 0.0}, {{6, 7, 7}, 2.0 / 3}, {{0, 0, 9}, nan},
    };
    for (const tie_case& c : cases) {
        const int64_t k = static_cast<int64_t>(c.x.size());
        test_problem t(c.x, std::vector<double>(static_cast<size_t>(k), 1.0 / k), c.lambda);
        const double tol = score_tolerance(t.pb);
        double brute = 0.0;
        for_each_table(t.pb.n, k, [&](const std::vector<int64_t>& y) {
            if (std::fabs(total_delta(t.pb, y)) <= tol) brute += std::exp(log_prob(t.pb, y));
        });
        const quad mass = equal_p_tied_mass(t.pb, tol, 1000000);
        CHECK(static_cast<double>(mass) == Approx(brute).epsilon(1e-10));
        CHECK(brute >= std::exp(log_prob(t.pb, c.x)));
    }
    // Unequal probabilities, and a budget too small: no answer.
    test_problem u({2, 2, 2, 6}, {0.2, 0.3, 0.25, 0.25}, nan);
    CHECK(static_cast<double>(equal_p_tied_mass(u.pb, score_tolerance(u.pb), 1000000)) < 0);
    test_problem v({20, 25, 30, 25}, {0.25, 0.25, 0.25, 0.25}, nan);
    CHECK(static_cast<double>(equal_p_tied_mass(v.pb, score_tolerance(v.pb), 10)) < 0);
}

TEST_CASE("the tables near the threshold: the same correction on one, two and four threads", "[ties][threads]")
{
    // Unequal probabilities on full rows, each walk of 1e5 counts or more,
    // enough to run on threads: k = 5, n = 40, and k = 3, n = 400 (more
    // counts of the first category than runs that the threads take).  A
    // narrow band (L = 40) keeps fewer tables, a wide one (L = 4) more.
    struct walk_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        bool small_budget_fails;  // the walk visits more than 1e5 counts
    };
    const walk_case cases[] = {
        {{3, 9, 6, 12, 10}, {0.0707, 0.1414, 0.1732, 0.2236, 0.3911}, true},
        {{120, 150, 130}, {0.2718, 0.3183, 0.4099}, false},
    };
    for (const walk_case& c : cases) {
        test_problem t(c.x, c.p, 0.0);
        run_options opt = series_options(1);
        run_result res;
        fast_interval(t.pb, opt);
        damping_search(t.pb, res, opt);
        REQUIRE(res.status == 0);
        fold_damping(t.pb);
        const tie_plan plan;
        for (int64_t L : {40, 4}) {
            INFO("k = " << t.pb.k << ", L = " << L);
            quad net1 = 0, margin1 = 0;
            REQUIRE(near_atom_correction(t.pb, plan, L, 6.0, 4000000, 1, net1, margin1));
            CHECK(static_cast<double>(net1) != 0.0);
            for (int64_t threads : {2, 4}) {
                quad net = 0, margin = 0;
                REQUIRE(near_atom_correction(t.pb, plan, L, 6.0, 4000000, threads, net, margin));
                CHECK(static_cast<double>(net) == Approx(static_cast<double>(net1)).epsilon(1e-13));
                CHECK(static_cast<double>(margin) == Approx(static_cast<double>(margin1)).epsilon(1e-13));
            }
            if (!c.small_budget_fails) continue;
            // A budget below the walk's visits: no answer on any number of
            // threads, also when one thread alone stays within it.
            for (int64_t threads : {1, 2, 4}) {
                quad net = 0, margin = 0;
                CHECK_FALSE(near_atom_correction(t.pb, plan, L, 6.0, 100000, threads, net, margin));
            }
        }
    }
}
