#include "quadmath_util.h"

extern "C" {
#include <quadmath.h>
}

quad expq_wrapper(quad x) { return expq(x); }
quad logq_wrapper(quad x) { return logq(x); }

std::string quad_format(const char* fmt, quad v)
{
    char buf[64];
    int len = quadmath_snprintf(buf, sizeof buf, fmt, v);
    if (len < 0) return std::string();
    return std::string(buf);
}
