#include "poisson_eval.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "simd2.h"

namespace {

// Adds the weighted conjugate phases of `len` consecutive cells into
// consecutive bins and advances each cell phase by its step.  Phases and
// steps lie on the unit circle (or are NaN), where the plain complex product
// gives the same result as the fully checked one.
inline void fold_and_advance(double* __restrict xr, double* __restrict xi,
                             const double* __restrict w, double* __restrict ph,
                             const double* __restrict st, int64_t len)
{
    for (int64_t t = 0; t < len; ++t) {
        const double a = ph[2 * t], b = ph[2 * t + 1];
        const double wt = w[t];
        xr[t] += wt * a;
        xi[t] -= wt * b;
        const double c = st[2 * t], d = st[2 * t + 1];
        ph[2 * t] = a * c - b * d;
        ph[2 * t + 1] = a * d + b * c;
    }
}

// As fold_and_advance, but cell t goes straight to its bit-reversed bin
// rv[t]: for a support much shorter than Q this replaces the permutation of
// all Q bins.  Each bin receives the same terms in the same order as by
// folding and permuting, so the result is the same to the bit.
inline void fold_scattered_and_advance(double* __restrict xr, double* __restrict xi,
                                       const double* __restrict w, double* __restrict ph,
                                       const double* __restrict st, const int64_t* __restrict rv,
                                       int64_t len)
{
    for (int64_t t = 0; t < len; ++t) {
        const double a = ph[2 * t], b = ph[2 * t + 1];
        const double wt = w[t];
        const int64_t r = rv[t];
        xr[r] += wt * a;
        xi[r] -= wt * b;
        const double c = st[2 * t], d = st[2 * t + 1];
        ph[2 * t] = a * c - b * d;
        ph[2 * t + 1] = a * d + b * c;
    }
}

// Puts the bins into bit-reversed order: swaps the plan's pairs (r, rev[r]),
// r < rev[r].
inline void bit_reverse_permute(double* re, double* im, const int32_t* pairs, int64_t n_pairs)
{
    for (int64_t q = 0; q < n_pairs; ++q) {
        const int32_t r = pairs[2 * q], s = pairs[2 * q + 1];
        std::swap(re[r], re[s]);
        std::swap(im[r], im[s]);
    }
}

// Running product times the category's transform, two entries at a time
// (Q is even).
inline void multiply_into(double* __restrict pr, double* __restrict pi,
                          const double* __restrict xr, const double* __restrict xi, int64_t Q)
{
    for (int64_t s = 0; s < Q; s += 2) {
        const v2d a = load2(pr + s), b = load2(pi + s), c = load2(xr + s), d = load2(xi + s);
        store2(pr + s, a * c - b * d);
        store2(pi + s, a * d + b * c);
    }
}

}  // namespace

int eval_terms_poisson(term_job* job)
{
    const problem& pb = *job->pb;
    const poisson_plan& plan = *static_cast<const poisson_plan*>(job->context);
    const int64_t k = pb.k, Q = plan.Q, mask = Q - 1;
    double* xr = job->scratch;
    double* xi = xr + Q;
    double* pr = xi + Q;
    double* pi = pr + Q;

    if (!job->phases_ready) {
        const double jd = static_cast<double>(job->first);
        for (int64_t i = 0; i < k; ++i) {
            const int64_t base = pb.base(i);  // cell of count m: base + m
            for (int64_t m = plan.support_lo[i]; m <= plan.support_hi[i]; ++m) {
                const double a = jd * pb.scores[base + m].score_delta;
                job->phases[base + m] = cplx(std::cos(a), std::sin(a));
            }
        }
    }

    double* phases = reinterpret_cast<double*>(job->phases);
    const double* steps = reinterpret_cast<const double*>(job->phase_step);
    for (int64_t j = job->first; j < job->end; j += job->stride) {
        if (k == 0) {  // the empty product
            std::fill(pr, pr + Q, 1.0);
            std::fill(pi, pi + Q, 0.0);
        }
        for (int64_t i = 0; i < k; ++i) {
            double* cr = i == 0 ? pr : xr;
            double* ci = i == 0 ? pi : xi;
            std::fill(cr, cr + Q, 0.0);
            std::fill(ci, ci + Q, 0.0);
            const int64_t base = pb.base(i);  // cell of count m: base + m
            const int64_t hi = plan.support_hi[i];
            // A short support (a count window) is scattered into the
            // bit-reversed bins; a long one is folded and then permuted.
            const bool scatter = 4 * (hi - plan.support_lo[i] + 1) <= Q;
            for (int64_t m = plan.support_lo[i]; m <= hi;) {
                const int64_t r0 = m & mask;
                const int64_t len = std::min(Q - r0, hi - m + 1);
                if (scatter)
                    fold_scattered_and_advance(cr, ci, plan.pmf.data() + (base + m),
                                               phases + 2 * (base + m), steps + 2 * (base + m),
                                               plan.rev.data() + r0, len);
                else
                    fold_and_advance(cr + r0, ci + r0, plan.pmf.data() + (base + m),
                                     phases + 2 * (base + m), steps + 2 * (base + m), len);
                m += len;
            }
            if (!scatter)
                bit_reverse_permute(cr, ci, plan.swap_pairs.data(),
                                    static_cast<int64_t>(plan.swap_pairs.size() / 2));
            fft_bitrev_input(cr, ci, Q, plan.stage_re.data(), plan.stage_im.data());
            if (i > 0) multiply_into(pr, pi, xr, xi, Q);
        }
        double cre = 0.0, cim = 0.0;
        const double* ore = plan.out_re.data();
        const double* oim = plan.out_im.data();
        for (int64_t s = 0; s < Q; ++s) {
            cre += pr[s] * ore[s] - pi[s] * oim[s];
            cim += pr[s] * oim[s] + pi[s] * ore[s];
        }
        job->term_values[j] =
            scale_term(cplx(cre, cim), window_factor(j, pb.gamma, pb.T), plan.scale);
    }
    return 0;
}

void poisson_term_source::prepare(const problem& pb, const run_options& opt)
{
    plan_ = poisson_plan_build(pb, opt.verbose, opt.printer, &opt);
}

size_t poisson_term_source::scratch_doubles(const problem& pb) const
{
    (void)pb;
    return 4 * static_cast<size_t>(plan_.Q);
}
