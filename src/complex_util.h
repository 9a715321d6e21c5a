// Complex helpers shared by the transforms and term evaluators.
#ifndef PELLANDOR_COMPLEX_UTIL_H
#define PELLANDOR_COMPLEX_UTIL_H

#include <cmath>
#include <complex>

typedef std::complex<double> cplx;

// Textbook product (ac - bd) + i(ad + bc), no special cases: inner loops.
inline cplx cmul_plain(cplx a, cplx b)
{
    return cplx(a.real() * b.real() - a.imag() * b.imag(),
                a.real() * b.imag() + a.imag() * b.real());
}

// Full product: the textbook formula, recovered by the usual rules for
// infinite operands when both parts come out NaN (C99 Annex G).
cplx cmul_full(cplx a, cplx b);

// Principal square root; follows the sign of a zero imaginary part, so that
// sqrt(-1 - 0i) = -i.
inline cplx csqrt_principal(cplx z) { return std::sqrt(z); }

#endif
