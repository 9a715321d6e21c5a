// Score range of a Fourier run: fast interval, exact range pass and the
// most probable table, against enumeration of every table.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "catch.h"
#include "fast_interval.h"
#include "test_setup_support.h"
#include "test_support.h"

namespace {

// Checks how the set-up bounds S', the score of a table minus the observed score, and turns the
// bound into W and the period T = pi / W. The exact pass is first compared with enumeration, and
// then serves as the reference for the fast interval, whose ends are read back from its printed
// trace. The last test covers the search for the most probable table, which supplies the upper end
// when lambda is NAN.
struct range_case {
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda;
};

const std::vector<range_case>& concave_cases()
{
    static const std::vector<range_case> cases = {
        {{3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, 0.0},
        {{5, 0, 1}, {0.2, 0.5, 0.3}, 1.0},
        {{0, 0, 7}, {0.6, 0.3, 0.1}, 0.0},
        {{2, 2, 3}, {0.5, 0.25, 0.25}, NAN},
        {{1, 4, 0, 0, 2}, {0.1, 0.2, 0.3, 0.25, 0.15}, 2.0 / 3.0},
        {{4, 4}, {0.5, 0.5}, -0.5},
        {{9, 1, 2}, {0.05, 0.9, 0.05}, NAN},
    };
    return cases;
}

}  // namespace

TEST_CASE("exact range pass gives the least and largest S' over all tables", "[setup][range]")
{
    for (const range_case& c : concave_cases()) {
        test_problem tp(c.x, c.p, c.lambda);
        oracle_tables o(c.x, c.p, c.lambda);
        double lo, hi;
        exact_score_range(tp.pb, lo, hi);
        INFO("n = " << tp.pb.n << ", lambda = " << c.lambda);
        CHECK(lo == Approx(o.s_min).epsilon(1e-12).margin(1e-12));
        CHECK(hi == Approx(o.s_max).epsilon(1e-12).margin(1e-12));

        run_options opt;
        // With undersampling 1, W is the plain half-width. It is then the very maximum computed
        // from lo and hi, which is why the next check can use ==.
        opt.undersampling = 1.0;
        exact_range(tp.pb, opt);
        CHECK(tp.pb.W == std::max(hi, -lo));
        CHECK(tp.pb.T == Approx(3.141592653589793 / tp.pb.W).epsilon(1e-15));
    }
}

TEST_CASE("fast interval agrees with the exact range on concave scores", "[setup][range]")
{
    for (const range_case& c : concave_cases()) {
        test_problem tp(c.x, c.p, c.lambda);
        double lo, hi;
        exact_score_range(tp.pb, lo, hi);

        string_printer out;
        run_options opt;
        opt.lambda = c.lambda;
        opt.verbose = 1;
        opt.printer = &out.printer;
        fast_interval(tp.pb, opt);

        // Recover the ends from the trace and check them and the W/T line.
        double s_obs, flo, fhi, W, T;
        // All five conversions must succeed, or the numbers below would be read uninitialised. The
        // ends are printed with three decimals and so are off by up to 5e-4, hence the margin of
        // 6e-4 in the checks that follow.
        REQUIRE(std::sscanf(out.text.c_str(), "\tS in %lf + [%lf, %lf]  (fast interval)\n\tW = %lf, T = %lf\n",
                            &s_obs, &flo, &fhi, &W, &T) == 5);
        INFO(out.text);
        CHECK(flo == Approx(lo).margin(6e-4));
        if (std::isnan(c.lambda)) {
            CHECK(fhi == Approx(hi).margin(6e-4));  // the most probable table was found
        } else {
            // Unless lambda is NAN, the upper end is where the score itself is 0, that is S' =
            // -s_obs. No table has to reach it, so it may lie above the true maximum but not below
            // it.
            CHECK(fhi >= hi - 6e-4);
            CHECK(fhi == Approx(-tp.pb.s_obs).margin(6e-4));
        }
        // The whole trace, with the exact pass's lower end in place of the fast one.
        double upper = std::isnan(c.lambda) ? hi : -tp.pb.s_obs;
        // W is compared at full precision, which the rounded ends in the trace cannot offer.
        CHECK(tp.pb.W == Approx(std::max(-lo, upper)).epsilon(1e-12));
        char expect[300];
        std::snprintf(expect, sizeof expect, "\tS in %.3f + [%.3f, %.3f]  (fast interval)\n\tW = %.3f, T = %f\n",
                      tp.pb.s_obs, lo, upper, tp.pb.W, tp.pb.T);
        CHECK(out.text == expect);
        CHECK(tp.pb.T == Approx(3.141592653589793 / tp.pb.W).epsilon(1e-15));
    }
}

TEST_CASE("fast interval edge cases: single category, undersampling, silence", "[setup][range]")
{
    for (double lambda : std::vector<double>{0.0, 1.0, NAN}) {
        // One category allows one table only, so S' is 0 and W is 0. T is then set to 1, since pi
        // / W would divide by zero. Both range routines must agree on this.
        test_problem one({5}, {1.0}, lambda);
        run_options opt;
        opt.lambda = lambda;
        fast_interval(one.pb, opt);
        CHECK(one.pb.W == 0.0);
        CHECK(one.pb.T == 1.0);
        exact_range(one.pb, opt);
        CHECK(one.pb.W == 0.0);
        CHECK(one.pb.T == 1.0);
    }

    test_problem tp({3, 1, 2}, {0.3, 0.3, 0.4}, 0.0);
    run_options opt;
    fast_interval(tp.pb, opt);
    double W1 = tp.pb.W, T1 = tp.pb.T;
    opt.undersampling = 2.0;
    string_printer out;
    opt.printer = &out.printer;  // verbose off: nothing printed
    fast_interval(tp.pb, opt);
    // Exact equality is sound because halving a double only changes its exponent.
    CHECK(tp.pb.W == W1 / 2);
    CHECK(tp.pb.T == Approx(2 * T1).epsilon(1e-15));
    CHECK(out.text.empty());
}

TEST_CASE("most probable table is a mode of the multinomial", "[setup][range]")
{
    struct mode_case {
        std::vector<int64_t> x;
        std::vector<double> p;
    };
    // Rounded starts above n (removal), below n (adding) and exact.
    const std::vector<mode_case> cases = {
        {{1, 0}, {0.5, 0.5}},
        {{0, 1, 0}, {0.0, 0.5, 0.5}},  // zero-probability category while removing
        {{3, 0, 0, 0, 0, 0}, {0.3, 0.1, 0.2, 0.15, 0.15, 0.1}},
        {{10, 0, 0}, {0.7, 0.2, 0.1}},
        {{2, 5, 1, 4}, {0.12, 0.33, 0.05, 0.5}},
        {{0, 0, 0, 0, 13}, {0.2, 0.2, 0.2, 0.2, 0.2}},
    };
    for (const mode_case& c : cases) {
        test_problem tp(c.x, c.p, NAN);
        std::vector<int64_t> m = most_probable_table(tp.pb);
        int64_t total = 0;
        double lp = 0;
        for (size_t i = 0; i < m.size(); ++i) {
            REQUIRE(m[i] >= 0);
            total += m[i];
            // The guard is for zero probabilities: 0 * log(0) is NaN and would spoil the sum. A
            // positive count there gives minus infinity, so such a table cannot be the best. The
            // constant log n! is left out on both sides, as it is the same for every table.
            if (m[i] > 0) lp += m[i] * std::log(c.p[i]);
            lp -= std::lgamma(m[i] + 1.0);
        }
        CHECK(total == tp.pb.n);
        double best = -INFINITY;
        for_each_table(tp.pb.n, tp.pb.k, [&](const std::vector<int64_t>& y) {
            double l = 0;
            for (size_t i = 0; i < y.size(); ++i) {
                if (y[i] > 0) l += y[i] * std::log(c.p[i]);
                l -= std::lgamma(y[i] + 1.0);
            }
            best = std::max(best, l);
        });
        // Compares log probabilities and not the tables, because modes can tie. For n = 1 with two
        // equal categories, (1, 0) and (0, 1) are both correct.
        CHECK(lp == Approx(best).epsilon(1e-12));
    }
}
