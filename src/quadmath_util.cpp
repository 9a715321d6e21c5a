#include "quadmath_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(PELLANDOR_HAVE_FLOAT128) && !defined(PELLANDOR_PORTABLE_QUAD)

std::string quad_format(const char* fmt, quad v)
{
    char buf[64];
    int len = quadmath_snprintf(buf, sizeof buf, fmt, v);
    if (len < 0 || static_cast<size_t>(len) >= sizeof buf) return std::string();
    return std::string(buf);
}

#else

#include <ios>

// Reads "%.<digits>Qe" with 1 to 99 digits (Boost reads 0 digits as "all
// of them"); returns the digits or -1.
static int scientific_digits(const char* fmt)
{
    if (std::strncmp(fmt, "%.", 2) != 0) return -1;
    const char* p = fmt + 2;
    int digits = 0, seen = 0;
    while (*p >= '0' && *p <= '9' && seen < 2) {
        digits = 10 * digits + (*p - '0');
        ++p;
        ++seen;
    }
    if (seen == 0 || digits == 0 || std::strcmp(p, "Qe") != 0) return -1;
    return digits;
}

std::string quad_format(const char* fmt, quad v)
{
    const int digits = scientific_digits(fmt);
    if (digits < 0) return std::string();
    const bool negative = boost::multiprecision::signbit(v) != 0;
    if (quad_isnan(v)) return negative ? "-nan" : "nan";
    if (!quad_isfinite(v)) return negative ? "-inf" : "inf";
    // Boost's exact decimal conversion: mantissa and exponent, which are
    // then written in printf's form (sign, at least two exponent digits).
    std::string s = v.str(digits, std::ios_base::scientific);
    const size_t e = s.find_first_of("eE");
    if (e == std::string::npos) return std::string();
    const std::string mantissa = s.substr(0, e);
    const long exponent = std::strtol(s.c_str() + e + 1, nullptr, 10);
    char tail[32];
    std::snprintf(tail, sizeof tail, "e%c%02ld", exponent < 0 ? '-' : '+', std::labs(exponent));
    std::string out = mantissa + tail;
    if (negative && out[0] != '-') out = "-" + out;
    return out;
}

#endif
