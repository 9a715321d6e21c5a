// Exact term evaluators: the scaled remainder-tree product, the rescaling
// schedule and its replay, checked against direct convolution and a brute
// force over all count tables.
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "catch.h"
#include "remainder_tree.h"
#include "scaled.h"
#include "schedule.h"
#include "test_terms_support.h"

namespace {

const double PI = 3.141592653589793;

bool same_value(const quad_cplx& a, const quad_cplx& b) { return a.re == b.re && a.im == b.im; }

long double rel_err(lcplx got, lcplx want) { return std::abs(got - want) / std::abs(want); }

}  // namespace

TEST_CASE("product_length is 4u with u the largest power of two not above n", "[terms]")
{
    const int64_t cases[][2] = {{0, 2}, {1, 4}, {2, 8}, {3, 8}, {4, 16}, {5, 16}, {7, 16}, {8, 32},
                                {15, 32}, {16, 64}, {1000, 2048}, {1024, 4096}, {2000, 4096}};
    for (const auto& c : cases) {
        INFO("n = " << c[0]);
        CHECK(product_length(c[0]) == c[1]);
    }
}

TEST_CASE("scaled_cyclic_product equals a direct log-space convolution", "[terms]")
{
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> angle(-PI, PI), modulus(0.5, 2.0), unit(0.0, 1.0);
    auto draw = [&](scaled_cplx& v, double lo, double hi) {
        if (unit(rng) < 0.2) {
            v = scaled_zero();
            return;
        }
        double r = modulus(rng), a = angle(rng);
        v = scaled_cplx{lo + (hi - lo) * unit(rng), r * std::cos(a), r * std::sin(a)};
    };
    // Any transform-based product is accurate relative to the size of the
    // whole product (|A|_1 |B|_1), not to each output, so the check is
    // normwise; outputs near the top of the range must also be accurate
    // relative to themselves.  Wide: scales anywhere in 1e-300..1e300.
    // Narrow: scales within a factor e^5 (all outputs of similar size).
    struct range {
        double lo, hi;
    };
    const range ranges[] = {{std::log(1e-300), std::log(1e300)}, {650.0, 655.0}, {-700.0, -695.0}};

    for (int64_t n : {1, 2, 3, 4, 7, 8}) {
        const int64_t F = product_length(n);
        for (int rep = 0; rep < 6; ++rep) {
            const range rg = ranges[rep % 3];
            // reps 0..2: sequences of degree <= n as in the evaluator; reps
            // 3..5 fill all F entries so that the product wraps around.
            std::vector<scaled_cplx> A(F), B(F), D(F);
            std::vector<cplx> tw(F);
            for (int64_t m = 0; m < F; ++m) {
                if (rep < 3 && m > n) {
                    A[m] = B[m] = scaled_zero();
                } else {
                    draw(A[m], rg.lo, rg.hi);
                    draw(B[m], rg.lo, rg.hi);
                }
            }
            A[0].L = rg.hi;  // at least one non-zero entry each
            B[0].L = rg.hi;
            const std::vector<scaled_cplx> A0 = A, B0 = B;
            scaled_cyclic_product(A.data(), B.data(), D.data(), tw.data(), F);

            // Everything in long double relative to the common scale `top`.
            double top = -INFINITY;
            for (int64_t a = 0; a < F; ++a)
                for (int64_t b = 0; b < F; ++b) top = std::max(top, A0[a].L + B0[b].L);
            auto scaled_value = [&](double L, double re, double im) {
                if (L == -INFINITY) return lcplx(0, 0);
                return lcplx(re, im) * std::exp(static_cast<long double>(L) - top);
            };
            auto product = [&](int64_t a, int64_t b) {
                return scaled_value(A0[a].L + B0[b].L, 1, 0) * lcplx(A0[a].re, A0[a].im) *
                       lcplx(B0[b].re, B0[b].im);
            };
            long double norm = 0;
            for (int64_t a = 0; a < F; ++a)
                for (int64_t b = 0; b < F; ++b) norm += std::abs(product(a, b));

            for (int64_t r = 0; r < F; ++r) {
                INFO("n = " << n << ", rep = " << rep << ", r = " << r);
                lcplx want(0, 0);
                for (int64_t a = 0; a < F; ++a) want += product(a, (r - a + F) % F);
                REQUIRE(!std::isnan(D[r].L));
                lcplx got = scaled_value(D[r].L, D[r].re, D[r].im);
                CHECK(static_cast<double>(std::abs(got - want) / norm) < 1e-14 * F);
                if (std::abs(want) > 1e-3L * norm) CHECK(static_cast<double>(rel_err(got, want)) < 1e-11);
            }
        }
    }
}

TEST_CASE("scaled butterfly and merge of two zeros give an exact zero", "[terms]")
{
    scaled_ops ops;
    scaled_cplx x = scaled_zero(), y{-INFINITY, 3.0, -2.0};
    ops.butterfly(x, y, cplx(0.0, -1.0));
    CHECK((x.L == -INFINITY && x.re == 0.0 && x.im == 0.0));
    CHECK((y.L == -INFINITY && y.re == 0.0 && y.im == 0.0));
    x = scaled_zero();
    y = scaled_zero();
    ops.merge(x, y, cplx(0.5, 0.0));
    CHECK((x.L == -INFINITY && x.re == 0.0 && y.re == 0.0 && y.im == 0.0));
    // a zero meeting a finite value leaves the finite one untouched
    x = scaled_zero();
    y = scaled_cplx{-700.0, 1.5, 0.25};
    ops.butterfly(x, y, cplx(1.0, 0.0));
    CHECK((x.L == -700.0 && x.re == 1.5 && x.im == 0.25));
    CHECK((y.L == -700.0 && y.re == -1.5 && y.im == -0.25));
}

TEST_CASE("rescaling schedule records S pairs per category", "[terms]")
{
    // (n, F, S): S = F^2 up to F = 4, then s*F + 4F + s*F/2 with s = log2(F) - 2
    const int64_t cases[][3] = {{0, 2, 4},    {1, 4, 16},   {2, 8, 44},   {3, 8, 44},  {4, 16, 112},
                                {5, 16, 112}, {7, 16, 112}, {8, 32, 272}, {20, 64, 640}};
    for (const auto& c : cases) {
        for (int64_t k : {1, 3, 5}) {
            INFO("n = " << c[0] << ", k = " << k);
            std::vector<int64_t> x(k, 0);
            x[0] = c[0];
            std::vector<double> p(k, 1.0 / k);
            folded_problem fp(x, p, 0.0, 0.3, 0.7, -0.1);
            rescale_schedule s = build_rescale_schedule(fp.pb());
            CHECK(s.fft_len == c[1]);
            CHECK(schedule_pairs_per_category(c[1]) == c[2]);
            CHECK(s.per_category == c[2]);
            CHECK(static_cast<int64_t>(s.pairs.size()) == k * c[2]);
            CHECK((s.n_categories == k && s.n_total == c[0]));
        }
    }

    SECTION("outputs made only of zero products record (1, 0) and stay zero")
    {
        // One category, n = 1: accumulator 1, sequence b0 + b1 z, F = 4.
        // Outputs 0 and 1 meet one finite product each (pair (0, 1)); outputs
        // 2 and 3 meet none.
        folded_problem fp({1}, {1.0}, 0.0, 0.0, 1.0, 0.0);
        rescale_schedule s = build_rescale_schedule(fp.pb());
        REQUIRE(s.pairs.size() == 16);
        for (int i = 0; i < 16; ++i) {
            INFO("pair " << i);
            bool finite_product = (i == 3 || i == 7);
            CHECK(s.pairs[i].first == (finite_product ? 0.0 : 1.0));
            CHECK(s.pairs[i].second == (finite_product ? 1.0 : 0.0));
        }
        CHECK(static_cast<double>(s.magnitude) == 1.0);
    }
}

namespace {

struct term_case {
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda, gamma, T, tilt;
};

// Folded problems without special structure (tilt: offset from the balanced
// tilt); from n = 100 on, table probabilities lie far below the double range.
std::vector<term_case> term_cases()
{
    const double NaN = std::nan("");
    return {
        {{2, 1, 3}, {0.137, 0.291, 0.572}, 0.0, 0.7, 0.9, 0.3},
        {{1, 0, 3, 1}, {0.113, 0.208, 0.317, 0.362}, NaN, -0.4, 0.5, -0.2},
        {{7, 2}, {0.61, 0.39}, 2.0 / 3.0, 1.3, 0.45, 0.0},
        {{3, 0, 1}, {0.45, 0.0, 0.55}, 1.0, 0.2, 1.1, 0.05},
        {{0, 2, 1, 3, 1}, {0.07, 0.19, 0.23, 0.24, 0.27}, 0.0, 0.35, 0.6, 0.1},
        {{1}, {1.0}, 0.0, 0.5, 1.0, 0.0},
        {{0, 0, 0}, {0.2, 0.3, 0.5}, 0.0, 0.3, 1.0, 0.0},  // n = 0: F = 2, one table
        // n = 200: table probabilities down to ~1e-600
        {{30, 20, 150}, {0.0013, 0.0107, 0.988}, 0.0, 0.8, 0.05, 0.1},
        {{9, 31, 60}, {0.0721, 0.3119, 0.616}, NaN, 1.9, 0.12, -0.05},
        // terms near 1e-570, far below the smallest double
        {{590, 10}, {0.1, 0.9}, 0.0, 1.0, 0.01, 0.0},
    };
}

}  // namespace

TEST_CASE("exact terms agree with a brute force over all count tables", "[terms]")
{
    const int64_t J = 11;
    int idx = 0;
    for (const term_case& c : term_cases()) {
        ++idx;
        folded_problem fp(c.x, c.p, c.lambda, c.gamma, c.T, c.tilt);
        std::vector<lcplx> want = brute_terms(c.x, c.p, c.lambda, c.gamma, c.T, J);
        scaled_term_source scaled;
        scheduled_term_source scheduled;
        scaled.prepare(fp.pb(), run_options());
        scheduled.prepare(fp.pb(), run_options());
        std::vector<quad_cplx> a = run_series(fp.pb(), scaled, 1, J);
        std::vector<quad_cplx> b = run_series(fp.pb(), scheduled, 1, J);
        for (int64_t j = 0; j < J; ++j) {
            INFO("case " << idx << ", j = " << j << ", want " << static_cast<double>(want[j].real()) << " "
                         << static_cast<double>(want[j].imag()));
            CHECK(static_cast<double>(rel_err(to_lcplx(a[j]), want[j])) < 1e-10);
            CHECK(static_cast<double>(rel_err(to_lcplx(b[j]), want[j])) < 1e-10);
        }
    }
}

TEST_CASE("term 0 without damping is the total probability 1", "[terms]")
{
    for (double tilt : {0.0, 0.4, -0.4}) {
        folded_problem fp({4, 9, 2, 0, 5}, {0.11, 0.33, 0.05, 0.2, 0.31}, 0.0, 0.0, 0.37, tilt);
        scaled_term_source scaled;
        scheduled_term_source scheduled;
        scheduled.prepare(fp.pb(), run_options());
        for (term_source* src : {static_cast<term_source*>(&scaled), static_cast<term_source*>(&scheduled)}) {
            quad_cplx t0 = run_series(fp.pb(), *src, 1, 1)[0];
            INFO("tilt " << tilt);
            CHECK(std::fabs(static_cast<double>(t0.re) - 1.0) < 1e-13);
            CHECK(std::fabs(static_cast<double>(t0.im)) < 1e-13);
        }
    }
}

TEST_CASE("scheduled terms equal scaled terms", "[terms]")
{
    int idx = 0;
    for (const term_case& c : term_cases()) {
        ++idx;
        folded_problem fp(c.x, c.p, c.lambda, c.gamma, c.T, c.tilt);
        scaled_term_source scaled;
        scheduled_term_source scheduled;
        scheduled.prepare(fp.pb(), run_options());
        for (int64_t P : {1, 3}) {
            std::vector<quad_cplx> a = run_series(fp.pb(), scaled, P, 25);
            std::vector<quad_cplx> b = run_series(fp.pb(), scheduled, P, 25);
            for (size_t j = 0; j < a.size(); ++j) {
                INFO("case " << idx << ", P = " << P << ", j = " << j);
                // == ignores the sign of zero parts
                CHECK(same_value(a[j], b[j]));
            }
        }
    }
}

TEST_CASE("terms with P workers match P = 1 and do not depend on threading", "[terms]")
{
    folded_problem fp({6, 11, 3, 0, 9, 4}, {0.137, 0.251, 0.093, 0.031, 0.288, 0.2}, 0.0, 0.45, 0.21, 0.2);
    scaled_term_source scaled;
    scheduled_term_source scheduled;
    scheduled.prepare(fp.pb(), run_options());
    const int64_t J = 41;
    for (term_source* src : {static_cast<term_source*>(&scaled), static_cast<term_source*>(&scheduled)}) {
        std::vector<quad_cplx> one = run_series(fp.pb(), *src, 1, J);
        std::vector<quad_cplx> four = run_series(fp.pb(), *src, 4, J);
        std::vector<quad_cplx> four_threads = run_series(fp.pb(), *src, 4, J, true);
        for (int64_t j = 0; j < J; ++j) {
            INFO("j = " << j);
            // the incremental phases round differently with step P
            CHECK(static_cast<double>(rel_err(to_lcplx(four[j]), to_lcplx(one[j]))) < 1e-11);
            CHECK(same_value(four_threads[j], four[j]));
        }
    }
}

TEST_CASE("a schedule of another problem gives NaN terms, not a wild read", "[terms]")
{
    folded_problem small({2, 1, 3}, {0.137, 0.291, 0.572}, 0.0, 0.7, 0.9, 0.0);
    folded_problem big({20, 10, 30}, {0.137, 0.291, 0.572}, 0.0, 0.7, 0.9, 0.0);
    scheduled_term_source src;
    src.prepare(small.pb(), run_options());
    std::vector<quad_cplx> t = run_series(big.pb(), src, 2, 4);
    for (const quad_cplx& v : t) CHECK((std::isnan(static_cast<double>(v.re)) && std::isnan(static_cast<double>(v.im))));
}

