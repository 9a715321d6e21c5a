// The quad-precision type of the core and the few functions it needs on it.
// This header is the only place that knows which type that is:
//
//  - `__float128` with libquadmath where the build found both (the build
//    defines PELLANDOR_HAVE_FLOAT128 and links -lquadmath): GCC on x86_64
//    Linux and Windows;
//  - elsewhere, or whenever PELLANDOR_PORTABLE_QUAD is defined, Boost's
//    binary128 emulation (cpp_bin_float_quad, from the BH package): the same
//    113-bit significand and 15-bit exponent, so p-values far below the
//    double range come out the same.
//
// Everything else uses `quad` with the ordinary operators (+ - * /, the
// comparisons, conversions to and from double and integers) and the quad_*
// functions below, and never asks which side it is on.
#ifndef PELLANDOR_QUADMATH_UTIL_H
#define PELLANDOR_QUADMATH_UTIL_H

#include <cstddef>
#include <string>

#if defined(PELLANDOR_HAVE_FLOAT128) && !defined(PELLANDOR_PORTABLE_QUAD)

extern "C" {
#include <quadmath.h>
}

#define PELLANDOR_QUAD_NAME "__float128 (libquadmath)"

// __extension__: the type is a GNU extension, which -pedantic would flag.
__extension__ typedef __float128 quad;

inline quad quad_exp(quad x) { return expq(x); }
inline quad quad_log(quad x) { return logq(x); }
inline quad quad_abs(quad x) { return fabsq(x); }
inline quad quad_hypot(quad x, quad y) { return hypotq(x, y); }
inline bool quad_isfinite(quad x) { return finiteq(x) != 0; }
inline bool quad_isnan(quad x) { return isnanq(x) != 0; }
inline quad quad_nan() { return nanq(""); }
// x = m * 2^e with 0.5 <= |m| < 1 (m = x, e = 0 for zero, inf and NaN).
inline quad quad_frexp(quad x, int* e) { return frexpq(x, e); }
inline quad quad_ldexp(quad x, int e) { return ldexpq(x, e); }

#else

#include <limits>
#include <utility>

#include <boost/multiprecision/cpp_bin_float.hpp>

#define PELLANDOR_QUAD_NAME "cpp_bin_float_quad (Boost.Multiprecision)"

// Expression templates off: plain values, like a built-in type.
typedef boost::multiprecision::cpp_bin_float_quad quad;

inline quad quad_exp(quad x) { return boost::multiprecision::exp(x); }
inline quad quad_log(quad x) { return boost::multiprecision::log(x); }
inline quad quad_abs(quad x) { return boost::multiprecision::abs(x); }
inline bool quad_isfinite(quad x) { return (boost::multiprecision::isfinite)(x); }
inline bool quad_isnan(quad x) { return (boost::multiprecision::isnan)(x); }
inline quad quad_nan() { return std::numeric_limits<quad>::quiet_NaN(); }
inline quad quad_frexp(quad x, int* e)
{
    if (!quad_isfinite(x) || x == 0) {
        *e = 0;
        return x;
    }
    return boost::multiprecision::frexp(x, e);
}
inline quad quad_ldexp(quad x, int e) { return boost::multiprecision::ldexp(x, e); }
// sqrt(x^2 + y^2) without overflow or underflow of the squares.
inline quad quad_hypot(quad x, quad y)
{
    quad a = quad_abs(x), b = quad_abs(y);
    if (quad_isnan(a) || quad_isnan(b)) {
        if (!quad_isfinite(a) && !quad_isnan(a)) return a;
        if (!quad_isfinite(b) && !quad_isnan(b)) return b;
        return quad_nan();
    }
    if (a < b) std::swap(a, b);
    if (!quad_isfinite(a) || b == 0) return a;
    const quad r = b / a;
    return a * boost::multiprecision::sqrt(1 + r * r);
}

#endif

// printf-style formatting of one quad value for the trace lines.  Formats of
// the form "%.<digits>Qe" (1 to 99 digits) print alike on both sides (libquadmath's form:
// "-1.2345678901e-05", "nan", "inf"); on the libquadmath side any format
// quadmath_snprintf takes works.  An unsupported format gives "".
std::string quad_format(const char* fmt, quad v);

#endif
