// The quad type and its functions, whichever type the build chose: binary128
// precision and range, exp/log far outside the double range, frexp/ldexp,
// and the trace formats against printf and exact decimal values.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "catch.h"
#include "quadmath_util.h"

TEST_CASE("quad has binary128's precision and exponent range", "[quad]")
{
    const quad one = 1;
    // The second pair of parentheses hands Catch a plain bool, so it never has to print a quad.
    // The significand has 113 bits, which makes 2^-112 the spacing just above 1.
    CHECK((one + quad_ldexp(one, -112) != one));
    CHECK((one + quad_ldexp(one, -113) == one));  // a tie, rounded to even
    CHECK((quad_isfinite(quad_ldexp(one, 16383))));
    CHECK((!quad_isfinite(quad_ldexp(one, 16384))));
    CHECK((quad_ldexp(one, -16382) > 0));
    CHECK((quad_isnan(quad_nan())));
    CHECK((!quad_isfinite(quad_nan())));
    CHECK((quad_abs(quad(-2.5)) == quad(2.5)));
    // The squares, near 2^1200, would overflow a double although the result would fit.
    CHECK((quad_hypot(quad_ldexp(one, 600) * 3, quad_ldexp(one, 600) * 4) == quad_ldexp(one, 600) * 5));
    // Here the squares, near 2^-32000, underflow even in quad, so the exact 5 requires scaling
    // inside quad_hypot.
    CHECK((quad_hypot(quad_ldexp(one, -16000) * 3, quad_ldexp(one, -16000) * 4) ==
          quad_ldexp(one, -16000) * 5));
}

TEST_CASE("quad exp and log reach far below the double range", "[quad]")
{
    // exp(-5000) = 10^-2171.47...; log brings it back to 36 digits.
    const quad tiny = quad_exp(quad(-5000));
    CHECK((tiny > 0));
    // Zero as a double but positive as a quad: the value cannot have passed through double on the
    // way.
    CHECK(static_cast<double>(tiny) == 0);
    // The sum is formed in quad and only the small remainder is converted, so the cast hides no
    // error.
    CHECK(std::fabs(static_cast<double>(quad_log(tiny) + 5000)) < 1e-28);
    // e = 2.71828182845904523536028747135266249...: 31 digits survive.
    CHECK(quad_format("%.30Qe", quad_exp(quad(1))) == "2.718281828459045235360287471353e+00");
    CHECK(quad_format("%.30Qe", quad_log(quad(10))) == "2.302585092994045684017991454684e+00");
    CHECK((quad_log(quad(1)) == 0));
}

TEST_CASE("quad frexp and ldexp split and rebuild values", "[quad]")
{
    // The mantissa has magnitude in [0.5, 1) and carries the sign: -0.375 is -0.75 * 2^-1. Zero
    // gives mantissa 0 and exponent 0.
    struct { double v; double m; int e; } cases[] = {
        {12.0, 0.75, 4}, {-0.375, -0.75, -1}, {1.0, 0.5, 1}, {0.0, 0.0, 0}};
    for (const auto& c : cases) {
        // Starts at a value no case expects, so an exponent left unwritten, for zero as well, is
        // noticed.
        int e = 99;
        const quad m = quad_frexp(quad(c.v), &e);
        CHECK(static_cast<double>(m) == c.m);
        CHECK(e == c.e);
        CHECK((quad_ldexp(m, e) == quad(c.v)));
    }
    int e = 0;
    const quad m = quad_frexp(quad_ldexp(quad(0.625), -15000), &e);
    CHECK(static_cast<double>(m) == 0.625);
    CHECK(e == -15000);
}

TEST_CASE("quad trace formats print as printf prints the same double", "[quad]")
{
    // Includes signed zero, subnormals and 0.99999999999995, which rounds up to 1.0000000000e+00
    // and so carries into the exponent.
    const double values[] = {0.0, -0.0, 1.0, -1.0, 1.0 / 3, 2.5e-5, 0.125, 0.375, 9.5, 99.5,
                             123456789.125, 1e-5, 1e100, 1.5e300, 4.9e-324, 2.2250738585072014e-308,
                             -7.77e-77, 0.99999999999995};
    for (double v : values) {
        for (const char* fmt : {"%.10Qe", "%.3Qe"}) {
            std::string cfmt(fmt);
            // Dropping the Q turns "%.10Qe" into printf's "%.10e". Widening a double to quad is
            // exact, so both sides format the same value.
            cfmt.erase(cfmt.find('Q'), 1);
            char buf[64];
            std::snprintf(buf, sizeof buf, cfmt.c_str(), v);
            INFO(fmt << " of " << buf);
            CHECK(quad_format(fmt, quad(v)) == buf);
        }
    }
    CHECK(quad_format("%.10Qe", quad_nan()) == "nan");
    CHECK(quad_format("%.3Qe", quad(1) / quad(0)) == "inf");
    CHECK(quad_format("%.3Qe", quad(-1) / quad(0)) == "-inf");
}

TEST_CASE("quad trace formats print values beyond the double range exactly", "[quad]")
{
    // References: exact decimal expansions of the binary values.
    const quad one = 1;
    CHECK(quad_format("%.10Qe", quad_ldexp(quad(0.75), -5000)) == "5.3098584458e-1506");
    // Rounding 5.30985 to three decimals gives 5.310; the trailing zero must be kept.
    CHECK(quad_format("%.3Qe", quad_ldexp(quad(0.75), -5000)) == "5.310e-1506");
    CHECK(quad_format("%.10Qe", quad_ldexp(quad(5) / quad(3), 16000)) == "5.0324488954e+4816");
    CHECK(quad_format("%.3Qe", -quad_ldexp(one, -16000)) == "-3.312e-4817");
}
