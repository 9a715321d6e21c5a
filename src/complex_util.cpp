/*
 * Multiplies by the textbook formula, then recomputes from simplified operands when infinities or
 * overflow left both parts NaN.
 */
#include "complex_util.h"

cplx cmul_full(cplx x, cplx y)
{
    double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
    double ac = a * c, bd = b * d, ad = a * d, bc = b * c;
    double re = ac - bd, im = ad + bc;
    // One NaN part alone is kept: (inf + 0i)(1 + 0i) returns inf + NaN i.
    if (std::isnan(re) && std::isnan(im)) {
        bool recalc = false;
        if (std::isinf(a) || std::isinf(b)) {
            // Only the direction of the infinity matters now: (inf + NaN i)(1 + i) becomes (1 ±
            // 0i)(1 + i), giving inf + inf i.
            a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
            b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
            if (std::isnan(c)) c = std::copysign(0.0, c);
            if (std::isnan(d)) d = std::copysign(0.0, d);
            recalc = true;
        }
        if (std::isinf(c) || std::isinf(d)) {
            c = std::copysign(std::isinf(c) ? 1.0 : 0.0, c);
            d = std::copysign(std::isinf(d) ? 1.0 : 0.0, d);
            if (std::isnan(a)) a = std::copysign(0.0, a);
            if (std::isnan(b)) b = std::copysign(0.0, b);
            recalc = true;
        }
        // No operand is infinite here, so an infinite product means finite factors overflowed
        // beside a NaN.
        if (!recalc && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
            if (std::isnan(a)) a = std::copysign(0.0, a);
            if (std::isnan(b)) b = std::copysign(0.0, b);
            if (std::isnan(c)) c = std::copysign(0.0, c);
            if (std::isnan(d)) d = std::copysign(0.0, d);
            recalc = true;
        }
        if (recalc) {
            // Infinity times zero stays NaN, so an infinite operand times 0 + 0i still yields NaN.
            re = INFINITY * (a * c - b * d);
            im = INFINITY * (a * d + b * c);
        }
    }
    return cplx(re, im);
}
