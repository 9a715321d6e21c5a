// Small wrappers around libquadmath used across the core.
#ifndef PELLANDOR_QUADMATH_UTIL_H
#define PELLANDOR_QUADMATH_UTIL_H

#include <cstddef>
#include <string>

typedef __float128 quad;

quad expq_wrapper(quad x);
quad logq_wrapper(quad x);
// quadmath_snprintf into a 64-byte buffer, as the trace formats want.
std::string quad_format(const char* fmt, quad v);

#endif
