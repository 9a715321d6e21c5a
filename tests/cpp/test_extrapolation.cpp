// Wynn's epsilon tables, the median window, the finishing rule and the
// nuhat-based estimates.
#include <cfloat>
#include <cmath>

#include "catch.h"
#include "extrapolation.h"
#include "quadmath_util.h"
#include "test_series_fixtures.h"

TEST_CASE("Wynn table on sequences with known limits", "[extrapolation][wynn]")
{
    SECTION("first calls: raw value, overflow error, then initial zeros in the error")
    {
        // An epsilon step needs three values, so the first two calls hand back the value just
        // appended with DBL_MAX as the error. The third call already extrapolates, yet still
        // reports DBL_MAX.
        wynn_table w(50);
        w.append(1.0);
        CHECK(w.result == 1.0);
        CHECK(w.abserr == DBL_MAX);
        w.append(0.5);
        CHECK(w.result == 0.5);
        CHECK(w.abserr == DBL_MAX);
        w.append(0.75);
        CHECK(w.abserr == DBL_MAX);
        // 1, 0.5, 0.75 are partial sums of a geometric series with ratio
        // -1/2: one epsilon step gives its limit 2/3 exactly.
        CHECK(w.result == Approx(2.0 / 3.0).epsilon(1e-15));
        // The next partial sum is 0.75 - 1/8. The limit stays 2/3, but only from this fourth call
        // on is the error computed from earlier results rather than set to DBL_MAX.
        w.append(0.625);
        CHECK(w.nres == 4);
        // res3la still holds two zeros: the error is about 2*result
        CHECK(w.abserr >= 2 * w.result);
        CHECK(w.result == Approx(2.0 / 3.0).epsilon(1e-14));
    }

    SECTION("alternating series for log 2")
    {
        wynn_table w(50);
        double s = 0;
        for (int j = 1; j <= 20; ++j) {
            s += (j % 2 ? 1.0 : -1.0) / j;
            w.append(s);
        }
        // After 20 terms the plain sum is still off by about 1/40 = 0.025, so the 1e-12 agreement
        // checked next can only come from the extrapolation.
        CHECK(std::fabs(s - std::log(2.0)) > 1e-2);
        CHECK(w.result == Approx(std::log(2.0)).epsilon(1e-12));
        CHECK(w.abserr < 1e-9);
        // The reported error may be pessimistic, but it must not understate the true error by more
        // than a factor of ten.
        CHECK(w.abserr >= std::fabs(w.result - std::log(2.0)) / 10);
    }

    SECTION("sum of 1/j^2 (logarithmic convergence) is not made worse")
    {
        // The epsilon algorithm does not accelerate this sequence much, but
        // its result must stay a sensible approximation of pi^2/6.
        wynn_table w(50);
        double s = 0;
        for (int j = 1; j <= 200; ++j) {
            s += 1.0 / ((double)j * j);
            w.append(s);
        }
        const double limit = 3.141592653589793 * 3.141592653589793 / 6;
        // The plain sum misses the limit by about 1/200 = 0.005 here, and that is the most the
        // table's result may miss it by.
        CHECK(std::fabs(w.result - limit) <= std::fabs(s - limit));
    }

    SECTION("a short table keeps its size bounded over long runs")
    {
        wynn_table w(8);
        double s = 0;
        for (int j = 1; j <= 500; ++j) {
            s += (j % 2 ? 1.0 : -1.0) / j;
            w.append(s);
            // REQUIRE rather than CHECK: the test ends at the first excess, so no further append
            // runs on a table whose count has passed its capacity.
            REQUIRE(w.n <= 8);
        }
        CHECK(w.result == Approx(std::log(2.0)).epsilon(1e-8));
    }

    // Equal neighbours have zero differences, which an epsilon step would divide by. The table has
    // to notice this and return the value itself, exactly, at every call.
    SECTION("a constant sequence converges at once and stays in bounds")
    {
        wynn_table w(8);
        for (int j = 0; j < 100; ++j) {
            w.append(0.75);
            REQUIRE(w.n <= 8);
            REQUIRE(w.result == 0.75);
        }
    }
}

namespace {
// Only the scalar fields are set. The tests below feed sums and terms directly, so they need no
// counts or probabilities.
problem kernel_problem(double gamma)
{
    problem pb;
    pb.gamma = gamma;
    pb.T = 1.0;
    pb.p0 = 0.125;
    return pb;
}
}  // namespace

TEST_CASE("median window stops no earlier than 50 terms after its first median", "[extrapolation][median]")
{
    problem pb = kernel_problem(0.3);
    run_options opt = series_options(1);
    series_extrapolation ext(pb, opt, 200);
    int64_t stop_at = -1;
    // With the same value fed each time, the stopping point depends on how many calls were made
    // and not on how fast a series settles. stop_at stays -1 if feed never asks to stop.
    for (int64_t j = 0; j < 200 && stop_at < 0; ++j)
        if (ext.feed(static_cast<quad>(0.3), j)) stop_at = j;
    // outputs of the second table are good from its 4th call (j = 3); the
    // fifth good one (j = 7) is the first median; the window reaches it at 57.
    CHECK(ext.first_median() == 7);
    // 57 is the first median's index 7 plus the 50 further terms.
    CHECK(stop_at == 57);
    double err;
    quad p = ext.finish(static_cast<quad>(0.3), static_cast<quad>(0.0625), err);
    // finish adds its second argument to the extrapolated sum: 0.3 + 0.0625 = 0.3625. The constant
    // input leaves no spread, hence the zero error.
    CHECK(static_cast<double>(p) == Approx(0.3625).epsilon(1e-15));
    CHECK(err == 0.0);
}

TEST_CASE("extrapolated finish on values far below the double range", "[extrapolation][scale]")
{
    // Partial sums of 1e-3000 * (1 - 1/2 + 1/3 - ...): only quad holds them.
    const quad tiny = quad_exp(static_cast<quad>(-3000.0) * quad_log(static_cast<quad>(10.0)));
    problem pb = kernel_problem(0.0);
    for (int64_t level : {1, 2}) {
        run_options opt = series_options(1);
        opt.extrapolate = level;
        opt.rel_eps = 1e-9;
        series_extrapolation ext(pb, opt, 400);
        quad S = 0;
        // The first table alone is read before its elements sink to rounding
        // level (past that point qelg's result wanders, as its error says).
        const int64_t count = level == 1 ? 25 : 400;
        for (int64_t j = 0; j < count; ++j) {
            // The factor 1/(j + 1) is formed in double and only then scaled in quad. Its rounding,
            // near 1e-16 relative, is far below the 1e-9 asked for, while S itself never passes
            // through a double.
            S += tiny * static_cast<quad>((j % 2 ? -1.0 : 1.0) / (double)(j + 1));
            if (ext.feed(S, j)) break;
        }
        double err;
        quad p = ext.finish(S, 0, err);
        // The division must be done in quad before the conversion, because p and tiny each become
        // zero as doubles.
        const double ratio = static_cast<double>(p / tiny);
        CHECK(ratio == Approx(std::log(2.0)).epsilon(1e-9));
        CHECK(err < 1e-8);
        CHECK(static_cast<double>(p) == 0.0);  // only the final conversion loses it
    }

    SECTION("fewer than four fed values fall back to the plain sum")
    {
        run_options opt = series_options(1);
        series_extrapolation ext(pb, opt, 10);
        ext.feed(tiny, 0);
        ext.feed(tiny / 2, 1);
        double err;
        // The sum tiny/2 plus the second argument tiny gives 1.5 * tiny, which is exact in binary
        // and so can be compared with ==. The error is NA since nothing was extrapolated.
        quad p = ext.finish(tiny / 2, tiny, err);
        CHECK(static_cast<double>(p / tiny) == 1.5);
        CHECK(is_na_real(err));
    }
}

TEST_CASE("nuhat estimates: n_eff, late maximum and the L = 3 edge", "[extrapolation][estimates]")
{
    // Terms phi_j = R_j * 3 * r_j, so nuhat_j = r_j exactly up to rounding.
    const double gamma = 0.4;
    problem pb = kernel_problem(gamma);
    const double c = gamma * 3.141592653589793;
    auto fill = [&](std::vector<quad_cplx>& t, const std::vector<double>& r) {
        for (size_t j = 0; j < r.size(); ++j) {
            cplx R = series_kernel(static_cast<int64_t>(j), c);
            // The factor 3 is a common scale that the estimates have to divide out, so the
            // expected values below are written in r alone. Each r starts with 1, and t must be at
            // least as long as r.
            t[j].re = static_cast<quad>(3 * r[j] * R.real());
            t[j].im = static_cast<quad>(3 * r[j] * R.imag());
        }
    };

    SECTION("twelve terms in three batches")
    {
        std::vector<double> r = {1, 0.5, 0.25, 0.2, 0.1, 0.3, 0.05, 0.05, 0.1, 0.2, 0.1, 0.1};
        std::vector<quad_cplx> t(r.size());
        fill(t, r);
        string_printer out;
        run_options opt = series_options(4);
        opt.verbose = 1;
        opt.printer = &out.printer;
        series_extrapolation ext(pb, opt, 12);
        // The batches cover terms 0-3, 4-7 and 8-11 in order. The array's start is passed each
        // time, with the offset given separately.
        for (int64_t b = 0; b < 3; ++b) ext.nuhat(t.data(), 4 * b, 4);
        CHECK(ext.last_nuhat() == 11);
        // rho over j = 5..11
        double ss = 0;
        // The seven squares sum to 0.165, so rho is sqrt(0.165 / 7), about 0.1535, and n_eff is 7
        // / 0.165, about 42.4.
        for (int j = 5; j <= 11; ++j) ss += r[j] * r[j];
        const double rho = std::sqrt(ss / 7);
        CHECK(ext.noise_level() == Approx(rho).epsilon(1e-12));
        run_result res;
        ext.estimates(static_cast<quad>(0.5), res, 0.01);
        CHECK(res.n_eff == Approx(1 / (rho * rho)).epsilon(1e-12));
        // The larger values 1 and 0.5 at j = 0 and 1 are left out; counting them would hide the
        // late peak of 0.3.
        CHECK(res.nu_max_ratio == Approx(0.3).epsilon(1e-12));  // at j = 5, over j = 2..11
        CHECK(res.err_rel_est > 0);
        CHECK(std::isfinite(res.err_rel_est));
        char line[200];
        std::snprintf(line, sizeof line, "N_eff = %.4e, late max |nuhat(n)|/nuhat(0) = %.4e at n=5\n", res.n_eff,
                      res.nu_max_ratio);
        // Position 0 means that this line must be the first thing printed; nuhat itself may not
        // print before it.
        CHECK(out.text.find(line) == 0);
        CHECK(out.text.find("estimated relative truncation error = ") != std::string::npos);
        CHECK(out.text.find("estimated relative extrapolation error = 1.0000e-02\n") != std::string::npos);
    }

    SECTION("one batch of four: n_eff computed, late maximum NA")
    {
        std::vector<double> r = {1, 0.5, 0.25, 0.2};
        std::vector<quad_cplx> t(4);
        fill(t, r);
        run_options opt = series_options(4);
        series_extrapolation ext(pb, opt, 4);
        ext.nuhat(t.data(), 0, 4);
        run_result res;
        // The NA passed as extrapolation error must not spread: n_eff and the truncation estimate
        // stay finite.
        ext.estimates(static_cast<quad>(0.5), res, na_real());
        CHECK(std::isfinite(res.n_eff));
        CHECK(is_na_real(res.nu_max_ratio));
        CHECK(std::isfinite(res.err_rel_est));
    }

    SECTION("a zero p-value leaves only the truncation estimate out")
    {
        std::vector<double> r = {1, 0.5, 0.25, 0.2, 0.1, 0.3, 0.05, 0.05};
        std::vector<quad_cplx> t(8);
        fill(t, r);
        run_options opt = series_options(1);
        series_extrapolation ext(pb, opt, 8);
        ext.nuhat(t.data(), 0, 8);
        run_result res;
        ext.estimates(static_cast<quad>(0.0), res, na_real());
        // The truncation error is relative to the p-value, so a zero p-value has to give NA
        // instead of an infinite ratio. The other two estimates come from the terms alone and
        // remain finite.
        CHECK(is_na_real(res.err_rel_est));
        CHECK(std::isfinite(res.n_eff));
        CHECK(std::isfinite(res.nu_max_ratio));
    }
}
