// Exact damping objective: the scaled remainder-tree product against direct
// convolution, and the objective against enumeration of every table.
#include <cmath>
#include <random>
#include <vector>

#include "catch.h"
#include "exact_mgf.h"
#include "fast_interval.h"
#include "remainder_tree.h"
#include "test_setup_support.h"
#include "test_support.h"
#include "tilted.h"

// Compares the fast evaluation of the damping objective with slow but direct computations. The
// first test covers the building block, a cyclic product of coefficients stored as a log magnitude
// and a unit phase, against a double loop. The next one covers the objective built on it, against
// enumeration of all tables, along with the tilt it returns. The last one runs a single grid job
// and checks that it fills its own slice of the shared arrays and nothing else. W and T must be
// set by fast_interval before the objective is evaluated.
TEST_CASE("scaled product equals a direct log-space convolution", "[setup][mgf]")
{
    // A fixed seed gives the same coefficients on every run, so a failure can be reproduced.
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Coefficient magnitudes from about 1e-300 to 1e300 (|L| <= 690), and the
    // same shifted far outside the double range.
    struct spread {
        double width, shift;
    };
    for (spread sp : {spread{690.0, 0.0}, spread{5.0, 0.0}, spread{5.0, 2000.0}, spread{5.0, -2000.0}}) {
        for (int64_t n : {1, 2, 3, 4, 7, 8}) {
            // The product of two polynomials of degree n has 2n + 1 coefficients, and a shorter
            // cyclic length would wrap the top ones onto the bottom. For n = 4 there are 9, so the
            // length is 16. For n = 3 there are 7 and 8 is enough.
            const int64_t F = product_length(n);
            std::vector<mgf_scaled> A(F), B(F), D(F), A0, B0;
            std::vector<cplx> tw(F);
            for (int64_t m = 0; m < F; ++m) {
                if (m <= n) {
                    double pa = 6.283185307179586 * unit(rng), pb = 6.283185307179586 * unit(rng);
                    // The coefficient represented is c * exp(L). Keeping the size in L is what
                    // allows shifts of 2000, where exp(L) itself would overflow.
                    A[m] = mgf_scaled{sp.shift + sp.width * (2 * unit(rng) - 1), cplx(std::cos(pa), std::sin(pa))};
                    B[m] = mgf_scaled{sp.shift + sp.width * (2 * unit(rng) - 1), cplx(std::cos(pb), std::sin(pb))};
                } else {
                    // Padding above degree n. The huge negative log makes the coefficient vanish,
                    // yet stays finite so that sums and differences of logs do not turn into NaN.
                    A[m] = B[m] = mgf_scaled{-1e30, cplx(1, 0)};
                }
            }
            // The product gets writable pointers to A and B, so the direct sum below works from
            // copies.
            A0 = A;
            B0 = B;
            mgf_cyclic_product(A.data(), B.data(), D.data(), tw.data(), F);

            // Direct product, every coefficient on the common scale Lmax of
            // the largest term.
            double Lmax = -INFINITY;
            for (int64_t a = 0; a <= n; ++a)
                for (int64_t b = 0; b <= n; ++b) Lmax = std::max(Lmax, A0[a].L + B0[b].L);
            std::vector<cplx> direct(F, cplx(0, 0));
            // Subtracting Lmax before exp keeps every term at magnitude 1 or less. At shift 2000
            // the logs add up to about 4000, far beyond what exp can represent.
            for (int64_t a = 0; a <= n; ++a)
                for (int64_t b = 0; b <= n; ++b)
                    direct[a + b] += A0[a].c * B0[b].c * std::exp(A0[a].L + B0[b].L - Lmax);
            INFO("n = " << n << ", width = " << sp.width << ", shift = " << sp.shift);
            for (int64_t r = 0; r < F; ++r) {
                cplx got = D[r].c * std::exp(D[r].L - Lmax);
                REQUIRE(std::isfinite(D[r].L));
                // A coefficient is a sum of at most n + 1 terms of magnitude 1 or less, so the
                // absolute tolerance grows with n + 1. Slots above 2n are compared with zero.
                CHECK(std::abs(got - direct[r]) <= 1e-12 * (n + 1));
                // Modest spreads: each coefficient to its own relative accuracy.
                if (sp.width <= 5.0 && r <= 2 * n) CHECK(std::abs(got - direct[r]) <= 1e-9 * std::abs(direct[r]));
            }
        }
    }
}

namespace {

struct mgf_case {
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda;
};

}  // namespace

TEST_CASE("exact objective matches enumeration of all tables", "[setup][mgf]")
{
    // n = 1, 2, 3, 4, 7, 8 cover the transform lengths 4, 8, 16 and 32.
    const std::vector<mgf_case> cases = {
        {{1, 0, 0}, {0.2, 0.5, 0.3}, 0.0},
        {{1, 1}, {0.7, 0.3}, 1.0},
        {{0, 2, 1}, {0.3, 0.3, 0.4}, NAN},
        {{3, 1, 0, 0}, {0.1, 0.2, 0.3, 0.4}, 0.0},
        {{5, 0, 1, 1}, {0.2, 0.5, 0.2, 0.1}, 2.0 / 3.0},
        {{2, 0, 3, 3}, {0.5, 0.0, 0.3, 0.2}, 0.0},  // zero-probability category
        {{6}, {1.0}, 0.0},                         // one category: W = 0, T = 1
        {{12, 3, 0, 1, 4}, {0.3, 0.1, 0.2, 0.25, 0.15}, 0.0},
        {{40, 2, 9, 25}, {0.3, 0.1, 0.2, 0.4}, 0.0},
        {{150, 3, 60}, {0.5, 0.2, 0.3}, 1.0},
    };
    for (const mgf_case& c : cases) {
        test_problem tp(c.x, c.p, c.lambda);
        run_options opt;
        opt.lambda = c.lambda;
        fast_interval(tp.pb, opt);
        oracle_tables o(c.x, c.p, c.lambda);
        // One workspace serves all gammas of a case, so leftovers from one evaluation must not
        // affect the next.
        mgf_work work(tp.pb.n);
        for (double g : {-2.0, -0.7, 0.0, 0.3, 1.5, 2.0}) {
            INFO("n = " << tp.pb.n << ", lambda = " << c.lambda << ", gamma = " << g);
            double tau = NAN;
            double v = exact_log_mgf_value(tp.pb, g, work, &tau);
            // The absolute margin is needed at gamma = 0, where the true value is 0 and a relative
            // tolerance alone would allow no error.
            CHECK(v == Approx(o.objective(g, 3.141592653589793 / tp.pb.T)).epsilon(1e-9).margin(1e-11));
            // The tilt centres the total count on n.
            tilted_sums s = tilted_moments(tp.pb.scores.data(), tp.pb.n, tp.pb.k, g, tau);
            CHECK(s.mean_count == Approx(static_cast<double>(tp.pb.n)).epsilon(1e-9));
        }
        // gamma = 0: the probabilities of all tables sum to 1, window factor 1.
        double tau;
        CHECK(std::fabs(exact_log_mgf_value(tp.pb, 0.0, work, &tau)) < 1e-12);
    }

    // n = 0: a single table, tilt 0, objective u only.
    test_problem empty({0, 0}, {0.5, 0.5}, 0.0);
    run_options opt;
    fast_interval(empty.pb, opt);
    mgf_work work(0);
    double tau = NAN;
    // With one table W is 0 and T is 1, so the step is pi and u = 0.5 * pi = 1.571. The value is
    // log((1 - exp(-u)) / u) = log(0.792 / 1.571), about -0.685. expm1 avoids cancellation in 1 -
    // exp(-u).
    CHECK(std::fabs(exact_log_mgf_value(empty.pb, 0.5, work, &tau) - std::log(-std::expm1(-0.5 * 3.141592653589793) / (0.5 * 3.141592653589793))) < 1e-14);
    CHECK(tau == 0.0);
}

TEST_CASE("a grid job writes only its own slots", "[setup][mgf]")
{
    test_problem tp({3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, 0.0);
    run_options opt;
    fast_interval(tp.pb, opt);
    std::vector<double> grid = {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5};
    // The value -7 marks slots that nobody has written.
    std::vector<double> values(grid.size(), -7.0), tilts(grid.size(), -7.0);
    mgf_work work(tp.pb.n);
    grid_job job;
    job.grid = grid.data();
    job.pb = &tp.pb;
    job.values = values.data();
    job.tilts = tilts.data();
    // A job owns the slots from index * points up to, but not including, (index + 1) * points.
    // Index 1 with 3 points means slots 3, 4 and 5.
    job.index = 1;
    job.points = 3;
    job.work = &work;
    exact_log_mgf(&job);
    mgf_work ref(tp.pb.n);
    for (size_t j = 0; j < grid.size(); ++j) {
        if (j >= 3 && j < 6) {
            double tau;
            CHECK(values[j] == exact_log_mgf_value(tp.pb, grid[j], ref, &tau));
            CHECK(tilts[j] == tau);
        } else {
            CHECK(values[j] == -7.0);
            CHECK(tilts[j] == -7.0);
        }
    }
}
