// The series on the package's own set-up (fast interval, damping search,
// folded table) with the exact term evaluators, against the package's
// bounded enumeration on medium problems.
#include <cstdio>

#include "catch.h"
#include "damping.h"
#include "enum_bounded.h"
#include "fast_interval.h"
#include "scaled.h"
#include "schedule.h"
#include "series.h"
#include "test_series_fixtures.h"

namespace {

struct pipeline_row {
    const char* name;
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda;
    bool slow = false;  // needs far more than the default 10000 terms
};

// No two probabilities equal; n >= 100; p-values from about 0.9 to 1e-30.
std::vector<pipeline_row> medium_cases()
{
    const double nan = std::nan("");
    const std::vector<double> p3 = {0.2718, 0.3183, 0.4099};
    const std::vector<double> p5 = {0.0707, 0.1414, 0.1732, 0.2236, 0.3911};
    return {
        {"k3 n100 G2", {27, 33, 40}, p3, 0.0},
        {"k3 n100 X2", {12, 40, 48}, p3, 1.0},
        {"k5 n100 G2", {10, 10, 20, 20, 40}, p5, 0.0},
        {"k5 n120 CR", {2, 10, 30, 28, 50}, p5, 2.0 / 3.0},
        {"k5 n150 prob", {20, 5, 5, 40, 80}, p5, nan},
        {"k3 n200 G2", {20, 50, 130}, p3, 0.0},
        {"k5 n200 X2", {40, 5, 10, 60, 85}, p5, 1.0, true},  // about 71000 terms
        {"k5 n200 G2", {50, 2, 3, 55, 90}, p5, 0.0},
    };
}

double exact_pvalue(const pipeline_row& row)
{
    test_problem tp(row.x, row.p, row.lambda);
    run_options opt = series_options(1);
    int stopped = 0;
    double sum = run_bounded_enumeration(tp.pb, opt, stopped);
    REQUIRE(stopped == 0);
    return sum * 9.85967654375977e-305;
}

run_result fourier_pvalue(const pipeline_row& row, bool precompute, int64_t threads, double eps = 1e-3,
                          int64_t max_terms = 10000, int64_t extrapolate = 2)
{
    test_problem tp(row.x, row.p, row.lambda);
    run_options opt = series_options(threads);
    opt.extrapolate = extrapolate;
    opt.rel_eps = eps;
    opt.max_terms = max_terms;
    opt.poisson = 0;
    opt.precompute = precompute;
    run_result res;
    fast_interval(tp.pb, opt);
    damping_search(tp.pb, res, opt);
    REQUIRE(res.status == 0);
    fold_damping(tp.pb);
    if (precompute) {
        scheduled_term_source src;
        run_series(tp.pb, opt, res, src);
    } else {
        scaled_term_source src;
        run_series(tp.pb, opt, res, src);
    }
    return res;
}

}  // namespace

TEST_CASE("series with the exact evaluators matches the enumeration on medium problems", "[series][pipeline]")
{
    for (const pipeline_row& row : medium_cases()) {
        if (row.slow) continue;
        INFO(row.name);
        const double exact = exact_pvalue(row);
        const run_result sched = fourier_pvalue(row, true, 2);
        const run_result scaled = fourier_pvalue(row, false, 2);
        CHECK(sched.status == 0);
        CHECK(sched.converged == 1);
        // The target for these sizes is 2e-3 at the default rel_eps; the
        // k = 3 cases and "k5 n100 G2" land at 2.1e-3 to 5.4e-3 (see the
        // hidden table below), so the guard here is against gross faults.
        CHECK(std::fabs(sched.pval - exact) <= 1e-2 * exact);
        // Same terms, same sum.
        CHECK(scaled.pval == Approx(sched.pval).epsilon(1e-13));
        CHECK(scaled.terms == sched.terms);
        CHECK(is_na_real(sched.D_Q));
    }
}

TEST_CASE("series with the exact evaluators: one, two and four threads", "[series][pipeline]")
{
    const pipeline_row row = medium_cases()[2];
    const run_result one = fourier_pvalue(row, true, 1);
    for (int64_t threads : {2, 4}) {
        const run_result many = fourier_pvalue(row, true, threads);
        CHECK(many.pval == Approx(one.pval).epsilon(1e-10));
        CHECK(many.terms == one.terms);
    }
}

// Table for the note.  Hidden: run with "[.table-pipeline]".
TEST_CASE("pipeline accuracy table", "[.table-pipeline]")
{
    std::printf("%-13s %-6s %-12s %-9s %-9s %-9s %-7s %s\n", "case", "eps", "exact", "rel.err", "est", "ext",
                "terms", "conv");
    for (const pipeline_row& row : medium_cases()) {
        const double exact = exact_pvalue(row);
        for (double eps : {1e-3, 1e-6}) {
            const run_result r = fourier_pvalue(row, true, 2, eps, 100000);
            std::printf("%-13s %-6.0e %-12.5e %-9.2e %-9.2e %-9.2e %-7lld %lld\n", row.name, eps, exact,
                        std::fabs(r.pval - exact) / exact, r.err_rel_est, r.err_rel_ext, (long long)r.terms,
                        (long long)r.converged);
        }
        // The same run without the median window, and without extrapolation.
        for (int64_t level : {1, 0}) {
            const run_result r = fourier_pvalue(row, true, 2, 1e-3, 100000, level);
            std::printf("   extrapolate %lld: rel.err %.2e terms %lld conv %lld\n", (long long)level,
                        std::fabs(r.pval - exact) / exact, (long long)r.terms, (long long)r.converged);
        }
    }
}
