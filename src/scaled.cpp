/*
 * Evaluates series terms by multiplying one polynomial per category, where the coefficient of
 * degree m belongs to count m, and reading off the coefficient of degree n. Coefficients carry a
 * separate log scale L, and the products go through the remainder tree. All arrays live in the
 * job's scratch block and are refilled for each term.
 */
#include "scaled.h"

#include <utility>

#include "quadmath_util.h"

void scaled_cyclic_product(scaled_cplx* A, scaled_cplx* B, scaled_cplx* D, cplx* tw, int64_t F)
{
    scaled_ops ops;
    remainder_tree_product(A, B, D, tw, F, ops);
}

size_t scaled_scratch_doubles(int64_t n)
{
    // accumulator, category and product sequences (3 doubles per element)
    // and the twiddles (2 doubles per element)
    return static_cast<size_t>(product_length(n)) * (3 * 3 + 2);
}

namespace {

// Work arrays of one worker, carved from its scratch block.
struct scaled_work {
    scaled_cplx* acc;
    scaled_cplx* cat;
    scaled_cplx* prod;
    cplx* tw;

    scaled_work(double* scratch, int64_t F)
    {
        // For n = 5, F is 16 and the arrays start at doubles 0, 48, 96 and 144 of the 176.
        acc = reinterpret_cast<scaled_cplx*>(scratch);
        cat = acc + F;
        prod = cat + F;
        tw = reinterpret_cast<cplx*>(prod + F);
    }
};

}  // namespace

int eval_terms_scaled(term_job* job)
{
    const problem& pb = *job->pb;
    const int64_t n = pb.n, k = pb.k;
    const int64_t F = product_length(n);
    const double tau = pb.count_tilt;
    scaled_work w(job->scratch, F);

    return run_term_job(job, [&](int64_t j) {
        scaled_cplx* A = w.acc;
        scaled_cplx* B = w.cat;
        scaled_cplx* D = w.prod;
        for (int64_t m = 0; m < F; ++m) A[m] = scaled_zero();
        A[0].L = 0.0;  // the polynomial 1
        for (int64_t i = k - 1; i >= 0; --i) {
            if (term_job_stopped(job)) break;  // the batch is discarded
            const score_record* row = pb.row(i);
            const cplx* ph = job->phases + i * (n + 1);
            for (int64_t m = 0; m <= n; ++m)  // conjugate phase: exp(-i j q1)
                B[m] = scaled_cplx{tilted_scale(row[m].log_weight, m, tau), ph[m].real(), -ph[m].imag()};
            for (int64_t m = n + 1; m < F; ++m) B[m] = scaled_zero();
            scaled_cyclic_product(A, B, D, w.tw, F);
            // Degrees above n cannot contribute to coefficient n. Clearing them keeps the next
            // product's degree at most 2n, below F, so the cyclic product never wraps.
            for (int64_t m = n + 1; m < F; ++m) D[m] = scaled_zero();
            std::swap(A, D);
        }
        const scaled_cplx& c = A[n];
        // Counts summing to n have gathered a tilt of n*tau, which is removed here.
        double M = c.L - static_cast<double>(n) * tau + pb.lgac[n];
        // Exponentiating in quad keeps values that would underflow to zero in double, as with M =
        // -2000.
        quad E = quad_exp(static_cast<quad>(M));
        return scale_term(cplx(c.re, c.im), window_factor(j, pb.gamma, pb.T), E);
    });
}
