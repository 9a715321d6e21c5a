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
    // Ties: "sym" is the mass of the observed table's rearrangements within
    // equal-probability groups (mended), "other" the rest of the mass tied
    // with the observed score (not mended; the series counts it at half).
    struct tie_row {
        const char* name;
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda;
    };
    const double nan = std::nan("");
    const std::vector<tie_row> ties = {
        {"unif4 n20 G2", {2, 4, 6, 8}, {0.25, 0.25, 0.25, 0.25}, 0.0},
        {"unif4 n20 X2", {2, 4, 6, 8}, {0.25, 0.25, 0.25, 0.25}, 1.0},
        {"unif4 n20 prob", {2, 4, 6, 8}, {0.25, 0.25, 0.25, 0.25}, nan},
        {"unif5 n15 CR", {0, 2, 3, 4, 6}, {0.2, 0.2, 0.2, 0.2, 0.2}, 2.0 / 3.0},
        {"unif3 n12 X2", {1, 5, 6}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1.0},  // (2, 3, 7) ties too
        {"latt3 n20 X2", {3, 5, 12}, {0.2, 0.3, 0.5}, 1.0},
        {"latt3 n20 G2", {3, 5, 12}, {0.2, 0.3, 0.5}, 0.0},
    };
    std::printf("%-15s %-12s %-9s %-9s %-9s %-9s %-9s %-7s %s\n", "tie case", "exact", "sym/p", "other/p",
                "rel.err", "est", "ext", "terms", "conv");
    for (const tie_row& row : ties) {
        brute_case bc(row.x, row.p, row.lambda, 1.0001);
        const double M = std::exp(static_cast<double>(log_tie_multiplicity(bc.tp.pb)));
        const double p0 = static_cast<double>(bc.tp.pb.p0);
        brute_source src;
        run_options opt = series_options(1);
        opt.max_terms = 100000;
        run_result res;
        run_series(bc.tp.pb, opt, res, src);
        std::printf("%-15s %-12.5e %-9.2e %-9.2e %-9.2e %-9.2e %-9.2e %-7lld %lld\n", row.name, bc.exact,
                    M * p0 / bc.exact, (bc.tied - M * p0) / bc.exact, (res.pval - bc.exact) / bc.exact,
                    res.err_rel_est, res.err_rel_ext, (long long)res.terms, (long long)res.converged);
    }

    std::printf("W at the exact score range (no margin), rel_eps 1e-3:\n");
    for (const accuracy_row& row : untied_cases()) {
        series_outcome o = run_case(row, 1e-3, 100000, 1.0);
        std::printf("%-12s rel.err %.2e\n", row.name, o.rel);
    }
}

// Medium sizes for the note (slow: the brute force visits every table for
// every term).  Hidden: run with "[.table-medium]".
TEST_CASE("accuracy table on medium sizes", "[.table-medium]")
{
    // Medium sizes (n >= 100), down to p-values near 1e-30.
    const double nan0 = std::nan("");
    const std::vector<accuracy_row> medium = {
        {"k3 n100 G2", {30, 31, 39}, {0.2718, 0.3183, 0.4099}, 0.0},
        {"k3 n100 X2", {12, 40, 48}, {0.2718, 0.3183, 0.4099}, 1.0},
        {"k3 n120 CR", {5, 35, 80}, {0.2718, 0.3183, 0.4099}, 2.0 / 3.0},
        {"k3 n150 prob", {2, 40, 108}, {0.2718, 0.3183, 0.4099}, nan0},
        {"k3 n200 G2", {1, 30, 169}, {0.2718, 0.3183, 0.4099}, 0.0},
    };
    for (const accuracy_row& row : medium) {
        for (double eps : {1e-3, 1e-6}) {
            series_outcome o = run_case(row, eps, 100000);
            std::printf("%-12s %-6.0e %-12.5e %-9.2e %-9.2e %-9.2e %-7lld %lld\n", row.name, eps, o.exact, o.rel,
                        o.res.err_rel_est, o.res.err_rel_ext, (long long)o.res.terms,
                        (long long)o.res.converged);
        }
    }
}
