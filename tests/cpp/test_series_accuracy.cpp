// The series p-value against an independent brute force on small problems.
#include <cstdio>

#include "catch.h"
#include "series.h"
#include "test_series_fixtures.h"

namespace {

struct accuracy_row {
    const char* name;
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda;
};

// Skewed, irrational-looking probabilities, no two equal; p-values from
// about 0.75 down to 4e-11.
std::vector<accuracy_row> untied_cases()
{
    const double nan = std::nan("");
    return {
        {"k3 n12 G2", {2, 3, 7}, {0.21, 0.33, 0.46}, 0.0},
        {"k3 n12 X2", {7, 3, 2}, {0.21, 0.33, 0.46}, 1.0},
        {"k4 n15 CR", {1, 2, 3, 9}, {0.117, 0.213, 0.281, 0.389}, 2.0 / 3.0},
        {"k4 n15 prob", {1, 2, 3, 9}, {0.117, 0.213, 0.281, 0.389}, nan},
        {"k3 n20 tail", {12, 6, 2}, {0.1234, 0.3456, 0.531}, 0.0},
        {"k5 n10 G2", {0, 1, 2, 3, 4}, {0.11, 0.17, 0.19, 0.23, 0.3}, 0.0},
        {"k2 n30 far", {27, 3}, {0.3141, 0.6859}, 0.0},
    };
}

struct series_outcome {
    run_result res;
    double exact;
    double rel;
};

series_outcome run_case(const accuracy_row& row, double eps, int64_t max_terms, double margin = 1.0001)
{
    brute_case bc(row.x, row.p, row.lambda, margin);
    brute_source src;
    run_options opt = series_options(1);
    opt.rel_eps = eps;
    opt.max_terms = max_terms;
    series_outcome out;
    run_series(bc.tp.pb, opt, out.res, src);
    out.exact = bc.exact;
    out.rel = std::fabs(out.res.pval - bc.exact) / bc.exact;
    return out;
}

}  // namespace

TEST_CASE("series p-value matches the brute-force enumeration on small untied problems", "[series][accuracy]")
{
    // These discrete problems have terms that decay only like 1/j, so the
    // value comes from the extrapolation; 1e-2 is ten times rel_eps and far
    // below the faults it guards against (a lost half term, a wrong sign, a
    // mis-wired phase step all move the result by whole percent or more).
    for (const accuracy_row& row : untied_cases()) {
        INFO(row.name);
        series_outcome o = run_case(row, 1e-3, 100000);
        CHECK(o.res.converged == 1);
        CHECK(o.res.status == 0);
        CHECK(o.rel < 1e-2);
        CHECK(o.res.err_rel_ext > 0);
        CHECK(o.res.err_rel_est > 0);
    }
}

// The table for the issue note: both tolerances, relative error against the
// enumeration and the estimates.  Hidden: run with "[.table]".
TEST_CASE("accuracy table at rel_eps 1e-3 and 1e-6", "[.table]")
{
    std::printf("%-12s %-6s %-12s %-9s %-9s %-9s %-7s %s\n", "case", "eps", "exact", "rel.err", "est", "ext",
                "terms", "conv");
    for (const accuracy_row& row : untied_cases()) {
        for (double eps : {1e-3, 1e-6}) {
            series_outcome o = run_case(row, eps, 100000);
            std::printf("%-12s %-6.0e %-12.5e %-9.2e %-9.2e %-9.2e %-7lld %lld\n", row.name, eps, o.exact, o.rel,
                        o.res.err_rel_est, o.res.err_rel_ext, (long long)o.res.terms,
                        (long long)o.res.converged);
        }
    }
    std::printf("W at the exact score range (no margin), rel_eps 1e-3:\n");
    for (const accuracy_row& row : untied_cases()) {
        series_outcome o = run_case(row, 1e-3, 100000, 1.0);
        std::printf("%-12s rel.err %.2e\n", row.name, o.rel);
    }
}
