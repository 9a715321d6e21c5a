// Exact Fourier terms from the product of the per-category generating
// polynomials, carried out on scaled complex numbers so that coefficients far
// outside the double range survive until the final conversion to quad.
#ifndef PELLANDOR_SCALED_H
#define PELLANDOR_SCALED_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "complex_util.h"
#include "remainder_tree.h"
#include "terms.h"

// e^L * (re + i im).  L = -inf stands for zero; the complex part is a free
// mantissa, not necessarily of modulus 1.
struct scaled_cplx {
    double L;
    double re;
    double im;
};

// The scaled zero as it is initialised: (-inf, 1, 0).
inline scaled_cplx scaled_zero() { return scaled_cplx{-INFINITY, 1.0, 0.0}; }

// s1*x + s2*y and s1*x - s2*y componentwise.  Both the scaled arithmetic and
// the schedule replay combine their operands through these two helpers, so
// that a factor of exactly 1 gives bit-identical results on both paths.
inline cplx combine_plus(double s1, cplx x, double s2, cplx y)
{
    return cplx(s1 * x.real() + s2 * y.real(), s1 * x.imag() + s2 * y.imag());
}
inline cplx combine_minus(double s1, cplx x, double s2, cplx y)
{
    return cplx(s1 * x.real() - s2 * y.real(), s1 * x.imag() - s2 * y.imag());
}

// Factors for combining operands of scales a (first) and b (second): the
// larger scale keeps factor 1, the other gets exp(difference <= 0); a tie
// takes the second operand's scale.  Callers treat a = b = -inf themselves.
struct scale_pair {
    double first;
    double second;
    double scale;
};
inline scale_pair pair_factors(double a, double b)
{
    if (b < a) return scale_pair{1.0, std::exp(b - a), a};
    return scale_pair{std::exp(a - b), 1.0, b};
}

// The element arithmetic of the remainder-tree product on scaled values.
struct scaled_ops {
    void butterfly(scaled_cplx& x, scaled_cplx& y, cplx rho) const
    {
        cplx t = cmul_plain(rho, cplx(y.re, y.im));
        if (x.L == -INFINITY && y.L == -INFINITY) {
            x = scaled_cplx{-INFINITY, 0.0, 0.0};
            y = scaled_cplx{-INFINITY, 0.0, 0.0};
            return;
        }
        scale_pair f = pair_factors(x.L, y.L);
        cplx xc(x.re, x.im);
        cplx u = combine_plus(f.first, xc, f.second, t);
        cplx v = combine_minus(f.first, xc, f.second, t);
        x = scaled_cplx{f.scale, u.real(), u.imag()};
        y = scaled_cplx{f.scale, v.real(), v.imag()};
    }

    scaled_cplx acc_zero() const { return scaled_zero(); }

    void accumulate(scaled_cplx& acc, const scaled_cplx& a, const scaled_cplx& b) const
    {
        double L = a.L + b.L;
        if (acc.L == -INFINITY && L == -INFINITY) return;
        cplx p = cmul_plain(cplx(a.re, a.im), cplx(b.re, b.im));
        cplx X(acc.re, acc.im);
        cplx r;
        if (acc.L <= L) {
            r = combine_plus(std::exp(acc.L - L), X, 1.0, p);
            acc.L = L;
        } else {
            r = combine_plus(1.0, X, std::exp(L - acc.L), p);
        }
        acc.re = r.real();
        acc.im = r.imag();
    }

    void twist(scaled_cplx& acc, cplx c) const
    {
        cplx r = cmul_plain(cplx(acc.re, acc.im), c);
        acc.re = r.real();
        acc.im = r.imag();
    }

    void merge(scaled_cplx& x, scaled_cplx& y, cplx q) const
    {
        if (x.L == -INFINITY && y.L == -INFINITY) {
            x = scaled_cplx{-INFINITY, 0.0, 0.0};
            y = scaled_cplx{-INFINITY, 0.0, 0.0};
            return;
        }
        scale_pair f = pair_factors(x.L, y.L);
        cplx xc(x.re, x.im), yc(y.re, y.im);
        cplx u = combine_plus(f.first, xc, f.second, yc);
        cplx v = cmul_plain(combine_minus(f.first, xc, f.second, yc), q);
        x = scaled_cplx{f.scale, u.real() * 0.5, u.imag() * 0.5};
        y = scaled_cplx{f.scale, v.real(), v.imag()};
    }
};

// D = A*B modulo z^F - 1 (F a power of two).  A and B are overwritten with
// their transforms; tw is scratch for F complex doubles.
void scaled_cyclic_product(scaled_cplx* A, scaled_cplx* B, scaled_cplx* D, cplx* tw, int64_t F);

// Scale of cell (i, m) in the product: its folded log weight tilted by m*tau,
// which keeps the coefficients near degree n near scale 0.
inline double tilted_scale(double log_weight, int64_t m, double tau)
{
    return log_weight + static_cast<double>(m) * tau;
}

// Job function: every term of the job by the scaled product (one double
// exponential per transform operation).  job->scratch must hold
// scaled_scratch_doubles(n) doubles.
int eval_terms_scaled(term_job* job);

size_t scaled_scratch_doubles(int64_t n);

// The scaled evaluator as a term source: nothing to precompute.
class scaled_term_source : public term_source {
public:
    void prepare(const problem& pb, const run_options& opt) override
    {
        (void)pb;
        (void)opt;
    }
    term_evaluator evaluator() const override { return eval_terms_scaled; }
    size_t scratch_doubles(const problem& pb) const override { return scaled_scratch_doubles(pb.n); }
};

#endif
