// Two doubles as one vector: the compiler emits SIMD instructions where the
// target has them and pairs of scalar operations otherwise.
#ifndef PELLANDOR_SIMD2_H
#define PELLANDOR_SIMD2_H

#include <cstring>

typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p)
{
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

#endif
