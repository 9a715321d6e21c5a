// Cyclic product of two length-F sequences (F a power of two) modulo
// z^F - 1 by a remainder tree: the sequences are split into residues modulo
// z^h -/+ rho with twiddles made by principal square roots and kept at block
// starts (bit-reversed block order), multiplied directly in blocks of 4, and
// merged back.  The arithmetic on the elements is a policy, so the same
// traversal serves the scaled-complex product, the exact log-MGF product, the
// recording of a rescaling schedule and its replay; every policy sees the
// operations in exactly the same order.
//
// Ops must provide, for element type V:
//   void butterfly(V& lo, V& hi, cplx rho);   // lo + rho*hi, lo - rho*hi
//   V    acc_zero();                          // empty accumulator
//   void accumulate(V& acc, const V& a, const V& b);  // acc += a*b
//   void twist(V& acc, cplx c);               // acc *= c (complex part only)
//   void merge(V& lo, V& hi, cplx q);         // (lo + hi)/2, (lo - hi)*q
#ifndef PELLANDOR_REMAINDER_TREE_H
#define PELLANDOR_REMAINDER_TREE_H

#include <cstdint>

#include "complex_util.h"

// Transform length for products of polynomials of degree <= n: 2 when n < 1,
// else 4u with u the largest power of two not above n (so F > 2n).
inline int64_t product_length(int64_t n)
{
    if (n < 1) return 2;
    int64_t u = 1;
    while (u <= n / 2) u *= 2;
    return 4 * u;
}

// D = A*B mod z^F - 1.  A and B are overwritten with their transforms; tw
// holds F complex doubles of scratch.
template <class V, class Ops>
void remainder_tree_product(V* A, V* B, V* D, cplx* tw, int64_t F, Ops& ops)
{
    tw[0] = cplx(1.0, 0.0);
    int64_t sb = F;  // size of the base blocks
    if (F >= 5) {
        int64_t len = F;
        int64_t h;
        do {
            h = len / 2;
            for (int64_t start = 0; start < F; start += len) {
                cplx rho = csqrt_principal(tw[start]);
                for (int64_t t = 0; t < h; ++t) {
                    ops.butterfly(A[start + t], A[start + h + t], rho);
                    ops.butterfly(B[start + t], B[start + h + t], rho);
                }
                tw[start] = rho;
                tw[start + h] = cplx(-rho.real(), -rho.imag());
            }
            len = h;
        } while (h > 4);
        sb = 4;
    }

    for (int64_t start = 0; start < F; start += sb) {
        cplx c = tw[start];
        for (int64_t r = 0; r < sb; ++r) {
            V acc = ops.acc_zero();
            for (int64_t u = 0; u <= sb - r - 2; ++u)
                ops.accumulate(acc, A[start + sb - 1 - u], B[start + r + 1 + u]);
            ops.twist(acc, c);
            for (int64_t u = 0; u <= r; ++u)
                ops.accumulate(acc, A[start + r - u], B[start + u]);
            D[start + r] = acc;
        }
    }

    for (int64_t h = sb; h <= F / 2; h *= 2) {
        for (int64_t start = 0; start < F; start += 2 * h) {
            cplx rho = tw[start];
            cplx q = cplx(1.0, 0.0) / (2.0 * rho);
            for (int64_t t = 0; t < h; ++t)
                ops.merge(D[start + t], D[start + h + t], q);
            tw[start] = cmul_full(rho, rho);
        }
    }
}

#endif
