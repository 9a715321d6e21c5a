/*
 * Runs the scaled Fourier product once on logarithmic scales to record a factor pair for each
 * butterfly, accumulation and merge, then evaluates terms by replaying those pairs on plain
 * complex doubles. Recorder and replayer are operation sets handed to the same
 * remainder_tree_product, and pairs carry no tag, so both must meet the operations in the same
 * order and agree on which ones take a pair. Both passes run the categories from k - 1 down to 0,
 * since a block's scales depend on the categories multiplied in before it. Jobs only read the
 * schedule, which must be built first.
 */
#include "schedule.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "quadmath_util.h"
#include "remainder_tree.h"
#include "scaled.h"

int64_t schedule_pairs_per_category(int64_t F)
{
    if (F <= 4) return F * F;
    // With F = 16 the loop sees 16 and 8, so levels = 2 and the count is 32 + 64 + 16 = 112 pairs.
    int64_t levels = 0;
    for (int64_t f = F; f > 4; f /= 2) ++levels;
    return levels * F + 4 * F + levels * F / 2;
}

namespace {

// Runs the scaled product on scales alone and appends the factors of every
// operation, in the order the traversal performs them.
struct recording_ops {
    factor_pair* out;
    const factor_pair* end;  // end of this category's block
    int64_t count = 0;       // pairs produced (never written past `end`)

    void emit(factor_pair f)
    {
        // A full block drops the pair but still counts it, so a surplus fails the caller's check
        // of count instead of overwriting the next category's pairs.
        if (out < end) *out++ = f;
        ++count;
    }
    // a and b are copies, so callers may pass the same variables as lo and hi. Two zero operands
    // get the pair (0, 0), which replays as 0; pair_factors would take exp(-inf + inf), a NaN.
    void record(double a, double b, double& lo, double& hi)
    {
        if (a == -INFINITY && b == -INFINITY) {
            emit(factor_pair{0.0, 0.0});
            lo = hi = -INFINITY;
            return;
        }
        scale_pair f = pair_factors(a, b);
        emit(factor_pair{f.first, f.second});
        lo = hi = f.scale;
    }
    void butterfly(double& x, double& y, cplx rho)
    {
        (void)rho;  // twiddles have modulus 1 and do not move scales
        record(x, y, x, y);
    }
    double acc_zero() const { return -INFINITY; }
    void accumulate(double& G, double a, double b)
    {
        // A tie lets the new product set the scale, as in scaled_ops. With G = -inf and Lp = 0 the
        // pair is (0, 1), which discards the accumulator's placeholder 1; with G = 2 and Lp = 1 it
        // is (1, exp(-1)) and G stays 2.
        double Lp = a + b;
        if (G == -INFINITY && Lp == -INFINITY) {
            emit(factor_pair{1.0, 0.0});
        } else if (G <= Lp) {
            emit(factor_pair{std::exp(G - Lp), 1.0});
            G = Lp;
        } else {
            emit(factor_pair{1.0, std::exp(Lp - G)});
        }
    }
    // Emits nothing, just as replay_ops::twist takes nothing; changing one alone would misalign
    // the pairs that follow.
    void twist(double& G, cplx c) const
    {
        (void)G;
        (void)c;
    }
    void merge(double& x, double& y, cplx q)
    {
        (void)q;
        record(x, y, x, y);
    }
};

// Replays a schedule on complex parts: each operation takes the next pair.
struct replay_ops {
    const factor_pair* in;

    void butterfly(cplx& x, cplx& y, cplx rho)
    {
        cplx t = cmul_plain(rho, y);
        factor_pair f = *in++;
        cplx u = combine_plus(f.first, x, f.second, t);
        y = combine_minus(f.first, x, f.second, t);
        x = u;
    }
    cplx acc_zero() const { return cplx(1.0, 0.0); }
    void accumulate(cplx& X, const cplx& a, const cplx& b)
    {
        factor_pair f = *in++;
        X = combine_plus(f.first, X, f.second, cmul_plain(a, b));
    }
    void twist(cplx& X, cplx c) const { X = cmul_plain(X, c); }
    void merge(cplx& x, cplx& y, cplx q)
    {
        factor_pair f = *in++;
        cplx u = combine_plus(f.first, x, f.second, y);
        y = cmul_plain(combine_minus(f.first, x, f.second, y), q);
        x = cplx(u.real() * 0.5, u.imag() * 0.5);
    }
};

}  // namespace

rescale_schedule build_rescale_schedule(const problem& pb, const run_options* opt)
{
    const int64_t n = pb.n, k = pb.k;
    const int64_t F = product_length(n);
    const int64_t S = schedule_pairs_per_category(F);
    const double tau = pb.count_tilt;

    rescale_schedule s;
    s.fft_len = F;
    s.n_categories = k;
    s.n_total = n;
    s.per_category = S;
    s.pairs.resize(static_cast<size_t>(k) * static_cast<size_t>(S));

    std::vector<double> work(static_cast<size_t>(3 * F));
    std::vector<cplx> tw(static_cast<size_t>(F));
    double* A = work.data();
    double* B = A + F;
    double* D = B + F;
    for (int64_t m = 0; m < F; ++m) A[m] = -INFINITY;
    A[0] = 0.0;
    for (int64_t i = k - 1; i >= 0; --i) {
        if (opt) stop_if_time_up(*opt);
        const score_record* row = pb.row(i);
        for (int64_t m = 0; m <= n; ++m) B[m] = tilted_scale(row[m].log_weight, m, tau);
        for (int64_t m = n + 1; m < F; ++m) B[m] = -INFINITY;
        factor_pair* block = s.pairs.data() + i * S;
        recording_ops rec{block, block + S};
        remainder_tree_product(A, B, D, tw.data(), F, rec);
        if (rec.count != S)  // the replay reads exactly S pairs per category
            throw std::logic_error("rescaling schedule: unexpected number of transform operations");
        // Powers above n cannot contribute to coefficient n, and left in place they could wrap
        // round in the next cyclic product. The evaluator has to reset the same cells, because the
        // next block's factors assume it.
        for (int64_t m = n + 1; m < F; ++m) D[m] = -INFINITY;
        std::swap(A, D);
    }
    // The counts multiplied into coefficient n add up to n, so their tilts add up to n*tau, which
    // is taken off here.
    double M = A[n] - static_cast<double>(n) * tau + pb.lgac[n];
    s.magnitude = quad_exp(static_cast<quad>(M));
    return s;
}

size_t scheduled_scratch_doubles(int64_t n)
{
    // accumulator, category and product sequences and the twiddles, F
    // complex doubles each
    return static_cast<size_t>(product_length(n)) * 4 * 2;
}

int eval_terms_scheduled(term_job* job)
{
    const problem& pb = *job->pb;
    const rescale_schedule& sch = *static_cast<const rescale_schedule*>(job->context);
    const int64_t n = pb.n, k = pb.k;
    const int64_t F = sch.fft_len;
    const int64_t S = sch.per_category;
    if (sch.n_total != n || sch.n_categories != k || F != product_length(n) || job->scratch == nullptr) {
        // A schedule of another problem would be read out of bounds: give
        // NaN terms instead, which the series reports as a breakdown.
        const quad nan_q = static_cast<quad>(NAN);
        for (int64_t j = job->first; j < job->end; j += job->stride) job->term_values[j] = quad_cplx{nan_q, nan_q};
        return 1;
    }
    cplx* acc = reinterpret_cast<cplx*>(job->scratch);
    cplx* cat = acc + F;
    cplx* prod = cat + F;
    cplx* tw = prod + F;

    return run_term_job(job, [&](int64_t j) {
        cplx* A = acc;
        cplx* B = cat;
        cplx* D = prod;
        // Slots recorded as zero also hold 1, because the recorded factors carry the zeros. The
        // reset is needed for each term, as the swaps leave old products in these buffers.
        for (int64_t m = 0; m < F; ++m) A[m] = cplx(1.0, 0.0);
        for (int64_t i = k - 1; i >= 0; --i) {
            if (term_job_stopped(job)) break;  // the batch is discarded
            const cplx* ph = job->phases + i * (n + 1);
            for (int64_t m = 0; m <= n; ++m) B[m] = cplx(ph[m].real(), -ph[m].imag());
            for (int64_t m = n + 1; m < F; ++m) B[m] = cplx(1.0, 0.0);
            replay_ops rep{sch.pairs.data() + i * S};
            remainder_tree_product(A, B, D, tw, F, rep);
            for (int64_t m = n + 1; m < F; ++m) D[m] = cplx(1.0, 0.0);
            std::swap(A, D);
        }
        return scale_term(A[n], window_factor(j, pb.gamma, pb.T), sch.magnitude);
    });
}
