// Window term and the saddlepoint objective of the damping search.
#include <cmath>
#include <vector>

#include "catch.h"
#include "fast_interval.h"
#include "test_setup_support.h"
#include "test_support.h"
#include "tilted.h"

namespace {

// log((1 - e^-x)/x) written to stay accurate for every x.
double window_ref(double x)
{
    if (x == 0) return 0.0;
    if (x > 0) return std::log(-std::expm1(-x) / x);
    return -x + std::log(-std::expm1(x)) - std::log(-x);
}

}  // namespace

TEST_CASE("window term: value and derivatives on every branch", "[setup][tilted]")
{
    window_value z = window_term(0.0);
    CHECK(z.u == 0.0);
    CHECK(z.du == -0.5);
    CHECK(z.d2u == 0.08333333333333333);

    // 9.9e-5 uses the series, 1e-4 the general form; +/-700 the general form,
    // beyond it the asymptotic ones.
    for (double x : {-1000.0, -700.5, -700.0, -650.0, -3.0, -1e-4, -9.9e-5, 1e-6, 9.9e-5, 1e-4, 0.5, 40.0, 700.0,
                     700.5, 2000.0}) {
        window_value w = window_term(x);
        INFO("x = " << x);
        CHECK(w.u == Approx(window_ref(x)).epsilon(1e-12).margin(1e-15));
        double h = 1e-3 * std::max(1.0, std::fabs(x));
        double d1 = (window_ref(x + h) - window_ref(x - h)) / (2 * h);
        double d2 = (window_ref(x + h) - 2 * window_ref(x) + window_ref(x - h)) / (h * h);
        CHECK(w.du == Approx(d1).epsilon(1e-6).margin(1e-9));
        CHECK(w.d2u == Approx(d2).epsilon(1e-4).margin(1e-7));
    }
    CHECK(window_term(700.0).u == std::log((1.0 - std::exp(-700.0)) / 700.0));
    CHECK(window_term(-700.0).u == std::log((1.0 - std::exp(700.0)) / -700.0));
    CHECK(window_term(1e-4).u == std::log((1.0 - std::exp(-1e-4)) / 1e-4));
}

TEST_CASE("saddlepoint objective bounds the exact objective and has consistent derivatives", "[setup][tilted]")
{
    struct sp_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda;
    };
    const std::vector<sp_case> cases = {
        {{3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, 0.0},
        {{5, 0, 1}, {0.2, 0.5, 0.3}, 1.0},
        {{2, 2, 3}, {0.5, 0.25, 0.25}, NAN},
        {{2, 0, 3, 1}, {0.5, 0.0, 0.3, 0.2}, 0.0},  // a zero-probability category
    };
    for (const sp_case& c : cases) {
        test_problem tp(c.x, c.p, c.lambda);
        run_options opt;
        opt.lambda = c.lambda;
        fast_interval(tp.pb, opt);
        oracle_tables o(c.x, c.p, c.lambda);
        const double n = static_cast<double>(tp.pb.n);
        for (double g : {-2.0, -0.8, 0.0, 0.35, 1.2, 2.0}) {
            INFO("lambda = " << c.lambda << ", gamma = " << g);
            saddle_result r = saddle_eval(tp.pb, g, 0.0);
            REQUIRE(r.evaluations < 31);
            // The tilt makes the expected total count n.
            tilted_sums s = tilted_moments(tp.pb.scores.data(), tp.pb.n, tp.pb.k, g, r.count_tilt);
            CHECK(std::fabs(s.mean_count - n) <= (n + 1) * 1e-11);
            // Upper bound on the exact objective.
            CHECK(r.value >= o.objective(g, 3.141592653589793 / tp.pb.T) - 1e-12);

            // Total derivatives along the solved tilt.
            const double h = 1e-4;
            saddle_result up = saddle_eval(tp.pb, g + h, r.count_tilt), dn = saddle_eval(tp.pb, g - h, r.count_tilt);
            CHECK(r.slope == Approx((up.value - dn.value) / (2 * h)).epsilon(1e-5).margin(1e-7));
            CHECK(r.curvature == Approx((up.slope - dn.slope) / (2 * h)).epsilon(1e-5).margin(1e-7));

            // Started at its own solution the solve makes one pass.
            saddle_result again = saddle_eval(tp.pb, g, r.count_tilt);
            CHECK(again.evaluations == 1);
            CHECK(again.count_tilt == r.count_tilt);
            CHECK(again.value == r.value);
        }
    }
}

TEST_CASE("moments over row groups: the moments over every row", "[setup][tilted][groups]")
{
    struct group_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda;
        size_t groups;  // 0: rows left ungrouped (fewer than half of them repeat)
    };
    const std::vector<group_case> cases = {
        {{7, 2, 5, 9, 3, 4}, std::vector<double>(6, 1.0 / 6), 0.0, 1},
        {{7, 2, 5, 9, 3, 4}, std::vector<double>(6, 1.0 / 6), std::nan(""), 1},
        {{4, 9, 1, 7, 3, 6, 5, 2}, {0.1, 0.2, 0.1, 0.2, 0.1, 0.1, 0.1, 0.1}, 1.0, 2},
        {{4, 9, 1, 7}, {0.1, 0.2, 0.3, 0.4}, 0.0, 0},
    };
    for (const group_case& c : cases) {
        INFO("k = " << c.x.size() << ", lambda = " << c.lambda);
        test_problem each(c.x, c.p, c.lambda);
        test_problem grouped(c.x, c.p, c.lambda);
        find_row_groups(grouped.pb);
        REQUIRE(grouped.pb.row_groups.size() == c.groups);
        // Before and after the damping is folded in.
        for (int fold = 0; fold < 2; ++fold) {
            if (fold == 1) {
                for (problem* pb : {&each.pb, &grouped.pb}) {
                    pb->gamma = 0.3;
                    pb->T = 0.45;
                    fold_damping(*pb);
                }
            }
            for (double a : {-0.4, 0.0, 0.7})
                for (double b : {-0.5, 0.0, 1.2}) {
                    INFO("fold = " << fold << ", a = " << a << ", b = " << b);
                    const tilted_sums u = tilted_moments(each.pb, a, b);
                    const tilted_sums v = tilted_moments(grouped.pb, a, b);
                    const double got[] = {v.log_norm, v.mean_count, v.var_count, v.mean_score,
                                          v.var_score, v.cov_count_score};
                    const double want[] = {u.log_norm, u.mean_count, u.var_count, u.mean_score,
                                           u.var_score, u.cov_count_score};
                    for (int f = 0; f < 6; ++f)
                        CHECK(got[f] == Approx(want[f]).epsilon(1e-12).margin(1e-12));
                }
        }
    }
}

TEST_CASE("tilted moments do not depend on where the counts lie", "[setup][tilted]")
{
    // The same rows twice: once on counts from 0, once moved to counts near
    // 10^8 with their log-weights lowered by 2^31 (as the log-weights of
    // counts near n = 10^8 are near -n log n).  The count law of a row is
    // the same, so every moment but the mean count and the log normaliser
    // is the same; the score's variance given the total, Var(s) -
    // Cov(count, s)^2 / Var(count), is 10^5 times smaller than Var(s) here
    // (scores nearly linear in the count, as those of a large table are).
    const int64_t k = 3, len = 4001, mid = 2000;
    const int64_t far[] = {100000000, 130000017, 70000003};
    auto build = [&](problem& pb, bool moved) {
        pb.k = k;
        pb.win_lo.resize(k);
        pb.win_hi.resize(k);
        pb.win_base.resize(k);
        pb.scores.resize(static_cast<size_t>(k * len));
        int64_t n = 0;
        for (int64_t i = 0; i < k; ++i) {
            const int64_t lo = moved ? far[i] : 0;
            pb.win_lo[i] = lo;
            pb.win_hi[i] = lo + len - 1;
            pb.win_base[i] = i * len - lo;
            n += lo + mid;
            const double sd = 250.0 + 40.0 * static_cast<double>(i);
            for (int64_t t = 0; t < len; ++t) {
                const double u = static_cast<double>(t - mid);
                // Multiples of 2^-20, so that adding -2^31 is exact.
                const double w = std::ldexp(std::round(std::ldexp(-u * u / (2 * sd * sd), 20)), -20);
                score_record& r = pb.scores[static_cast<size_t>(i * len + t)];
                r.log_weight = moved ? w - 2147483648.0 : w;
                r.score_delta = -u - u * u / (2 * sd * sd) + 3.0 * static_cast<double>(i);
            }
        }
        pb.n = n;
    };
    problem near, moved;
    build(near, false);
    build(moved, true);
    double shift = 0.0;
    for (int64_t i = 0; i < k; ++i) shift += static_cast<double>(far[i]);
    auto given_total = [](const tilted_sums& s) {
        return s.var_score - s.cov_count_score * s.cov_count_score / s.var_count;
    };
    // Damping and tilt that move each row's mode by up to a few hundred counts.
    for (double a : {-0.003, 0.0, 0.004})
        for (double b : {-0.004, 0.0, 0.005}) {
            INFO("a = " << a << ", b = " << b);
            const tilted_sums u = tilted_moments(near, a, b), v = tilted_moments(moved, a, b);
            CHECK(v.mean_count - shift == Approx(u.mean_count).margin(1e-6));
            CHECK(v.var_count == Approx(u.var_count).epsilon(1e-13));
            CHECK(v.mean_score == Approx(u.mean_score).epsilon(1e-13).margin(1e-10));
            CHECK(v.var_score == Approx(u.var_score).epsilon(1e-13));
            CHECK(v.cov_count_score == Approx(u.cov_count_score).epsilon(1e-13));
            CHECK(given_total(u) > 0);
            CHECK(given_total(v) == Approx(given_total(u)).epsilon(1e-9));
            CHECK(v.log_norm == Approx(u.log_norm + 3 * -2147483648.0 + b * shift).epsilon(1e-15));
        }
}
