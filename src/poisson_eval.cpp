#include "poisson_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "fft.h"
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

// As fold_and_advance, into interleaved (re, im) bins.
inline void fold_interleaved_and_advance(double* __restrict x, const double* __restrict w,
                                         double* __restrict ph, const double* __restrict st,
                                         int64_t len)
{
    for (int64_t t = 0; t < len; ++t) {
        const double a = ph[2 * t], b = ph[2 * t + 1];
        const double wt = w[t];
        x[2 * t] += wt * a;
        x[2 * t + 1] -= wt * b;
        const double c = st[2 * t], d = st[2 * t + 1];
        ph[2 * t] = a * c - b * d;
        ph[2 * t + 1] = a * d + b * c;
    }
}

// As fold_interleaved_and_advance for NT consecutive terms at once: the
// cell phases of the first into x[0], advanced by their steps, into x[1],
// and so on, and advanced once more; one pass over the cells for NT terms,
// the same arithmetic as NT passes.
template <int NT>
inline void fold_interleaved_and_advance_n(double* const* x, const double* __restrict w,
                                           double* __restrict ph, const double* __restrict st,
                                           int64_t off, int64_t len)
{
    double* __restrict x0 = x[0] + off;
    double* __restrict x1 = NT > 1 ? x[1] + off : nullptr;
    double* __restrict x2 = NT > 2 ? x[2] + off : nullptr;
    double* __restrict x3 = NT > 3 ? x[3] + off : nullptr;
    for (int64_t t = 0; t < len; ++t) {
        double a = ph[2 * t], b = ph[2 * t + 1];
        const double wt = w[t];
        const double c = st[2 * t], d = st[2 * t + 1];
        double* const xs[4] = {x0, x1, x2, x3};
        for (int k = 0; k < NT; ++k) {
            xs[k][2 * t] += wt * a;
            xs[k][2 * t + 1] -= wt * b;
            const double a1 = a * c - b * d, b1 = a * d + b * c;
            a = a1;
            b = b1;
        }
        ph[2 * t] = a;
        ph[2 * t + 1] = b;
    }
}

// The aligned interleaved buffer of the FFT seam at the end of a job's
// scratch (seam_scratch_doubles() more than the evaluator's own arrays).
inline double* seam_buffer(double* scratch_end)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(scratch_end);
    const uintptr_t al = static_cast<uintptr_t>(fft_alignment);
    return reinterpret_cast<double*>((a + al - 1) / al * al);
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

// Category i's count law, weighted and phased, folded modulo Q and
// transformed, into (cr, ci); advances the phases of the category's support
// cells by their steps.
void category_transform(const problem& pb, const poisson_plan& plan, int64_t i, double* phases,
                        const double* steps, double* cr, double* ci, double* buf)
{
    const int64_t Q = plan.Q, mask = Q - 1;
    if (plan.fft) {
        // Natural-order interleaved bins, transformed through the seam.
        std::fill(buf, buf + 2 * Q, 0.0);
        const int64_t base = pb.base(i), hi = plan.support_hi[i];
        for (int64_t m = plan.support_lo[i]; m <= hi;) {
            const int64_t r0 = m & mask;
            const int64_t len = std::min(Q - r0, hi - m + 1);
            fold_interleaved_and_advance(buf + 2 * r0, plan.pmf.data() + (base + m),
                                         phases + 2 * (base + m), steps + 2 * (base + m), len);
            m += len;
        }
        fft_execute(plan.fft, buf, cr, ci);
        return;
    }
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
            fold_scattered_and_advance(cr, ci, plan.pmf.data() + (base + m), phases + 2 * (base + m),
                                       steps + 2 * (base + m), plan.rev.data() + r0, len);
        else
            fold_and_advance(cr + r0, ci + r0, plan.pmf.data() + (base + m), phases + 2 * (base + m),
                             steps + 2 * (base + m), len);
        m += len;
    }
    if (!scatter)
        bit_reverse_permute(cr, ci, plan.swap_pairs.data(),
                            static_cast<int64_t>(plan.swap_pairs.size() / 2));
    fft_bitrev_input(cr, ci, Q, plan.stage_re.data(), plan.stage_im.data());
}

// Entry by entry p <- p * x, both interleaved (the same products as
// multiply_into).
inline void multiply_interleaved(double* __restrict p, const double* __restrict x, int64_t L)
{
    for (int64_t s = 0; s < 2 * L; s += 2) {
        const double a = p[s], b = p[s + 1], c = x[s], d = x[s + 1];
        p[s] = a * c - b * d;
        p[s + 1] = a * d + b * c;
    }
}

// The blocks transform, multiply and take back in interleaved buffers of
// the FFT seam, so that no transform's output is copied out: a block's
// `prod` (aligned, 2L doubles) receives the product of the transforms, and
// then holds L times the conjugate of the sequence it stands for (the
// inverse transform as the forward transform of the conjugate, its
// conjugation and the 1/L left to the fold that reads it, fold_conjugate).

// The product's conjugation before its transform back.
inline void conjugate(double* x, int64_t L)
{
    for (int64_t u = 0; u < L; ++u) x[2 * u + 1] = -x[2 * u + 1];
}

// The sequence over totals lo..lo+L-1 held by y as above (entry t at
// t mod L) folded modulo M and added into the interleaved bins `out`.
inline void fold_conjugate(const double* y, int64_t L, int64_t lo, int64_t M, double* out)
{
    const double inv = 1.0 / static_cast<double>(L);
    for (int64_t t = lo; t < lo + L; ++t) {
        const int64_t u = t & (L - 1), q = t & (M - 1);
        out[2 * q] += y[2 * u] * inv;
        out[2 * q + 1] -= y[2 * u + 1] * inv;
    }
}

// A block's totals lo..lo+L-1 into `prod` as above, for nt = 1 to 4
// consecutive terms (prod[t], buf[t] for term t): its members folded modulo
// L and transformed (the first in `prod` itself, the others in `buf`),
// multiplied, and transformed back.  Advances the members' phases by nt
// steps, as category_transform does by one.
void block_sequence(const problem& pb, const poisson_plan& plan, const transform_block& blk,
                    double* phases, const double* steps, int nt, double* const* prod,
                    double* const* buf, double* work)
{
    const int64_t L = blk.L, maskL = L - 1;
    for (int64_t gi = blk.g0; gi < blk.g1; ++gi) {
        const int64_t i = plan.groups[static_cast<size_t>(gi)].rep;
        double* x[4];
        for (int t = 0; t < nt; ++t) {
            x[t] = gi == blk.g0 ? prod[t] : buf[t];
            std::fill(x[t], x[t] + 2 * L, 0.0);
        }
        const int64_t base = pb.base(i), hi = plan.support_hi[static_cast<size_t>(i)];
        for (int64_t m = plan.support_lo[static_cast<size_t>(i)]; m <= hi;) {
            const int64_t r0 = m & maskL;
            const int64_t len = std::min(L - r0, hi - m + 1);
            const double* w = plan.pmf.data() + (base + m);
            double* ph = phases + 2 * (base + m);
            const double* st = steps + 2 * (base + m);
            if (nt == 4)
                fold_interleaved_and_advance_n<4>(x, w, ph, st, 2 * r0, len);
            else if (nt == 2)
                fold_interleaved_and_advance_n<2>(x, w, ph, st, 2 * r0, len);
            else
                fold_interleaved_and_advance(x[0] + 2 * r0, w, ph, st, len);
            m += len;
        }
        for (int t = 0; t < nt; ++t) {
            fft_execute_interleaved(blk.fft, x[t], work);
            if (gi != blk.g0) multiply_interleaved(prod[t], x[t], L);
        }
    }
    for (int t = 0; t < nt; ++t) {
        conjugate(prod[t], L);
        fft_execute_interleaved(blk.fft, prod[t], work);
    }
}

// A block's transform at the full length into (xr[t], xi[t]) for each of
// the nt terms.
void block_transform(const problem& pb, const poisson_plan& plan, const transform_block& blk,
                     double* phases, const double* steps, int nt, double* const* xr,
                     double* const* xi, double* const* prod, double* const* buf, double* work)
{
    block_sequence(pb, plan, blk, phases, steps, nt, prod, buf, work);
    for (int t = 0; t < nt; ++t) {
        std::fill(buf[t], buf[t] + 2 * plan.Q, 0.0);
        fold_conjugate(prod[t], blk.L, blk.lo, plan.Q, buf[t]);
        fft_execute(plan.fft, buf[t], xr[t], xi[t]);
    }
}

// A run of blocks' transform at the full length into (xr[t], xi[t]): each
// block's sequence folded modulo the run's length and transformed (the
// first in `run_prod`, the others in `buf`), multiplied, transformed back
// and folded modulo Q.
void run_transform(const problem& pb, const poisson_plan& plan, const block_run& run,
                   double* phases, const double* steps, int nt, double* const* xr,
                   double* const* xi, double* const* prod, double* const* run_prod,
                   double* const* buf, double* work)
{
    for (int64_t b = run.b0; b < run.b1; ++b) {
        const transform_block& blk = plan.blocks[static_cast<size_t>(b)];
        block_sequence(pb, plan, blk, phases, steps, nt, prod, buf, work);
        for (int t = 0; t < nt; ++t) {
            double* x = b == run.b0 ? run_prod[t] : buf[t];
            std::fill(x, x + 2 * run.L, 0.0);
            fold_conjugate(prod[t], blk.L, blk.lo, run.L, x);
            fft_execute_interleaved(run.fft, x, work);
            if (b != run.b0) multiply_interleaved(run_prod[t], buf[t], run.L);
        }
    }
    for (int t = 0; t < nt; ++t) {
        conjugate(run_prod[t], run.L);
        fft_execute_interleaved(run.fft, run_prod[t], work);
        std::fill(buf[t], buf[t] + 2 * plan.Q, 0.0);
        fold_conjugate(run_prod[t], run.L, run.lo, plan.Q, buf[t]);
        fft_execute(plan.fft, buf[t], xr[t], xi[t]);
    }
}

// A group's transform (the representative's, in (xr, xi)) raised to its
// size and turned by the members' constant phase at term j (the cells enter
// the transform conjugated: exp(-i j offset)).
void group_power(const category_group& g, int64_t j, double* xr, double* xi, int64_t Q)
{
    if (g.size > 1) raise_entries(xr, xi, Q, g.size);
    if (g.offset == 0.0) return;
    const double a = -static_cast<double>(j) * g.offset;
    const double c = std::cos(a), s = std::sin(a);
    for (int64_t t = 0; t < Q; ++t) {
        const double u = xr[t], v = xi[t];
        xr[t] = u * c - v * s;
        xi[t] = u * s + v * c;
    }
}

inline bool plain_group(const category_group& g) { return g.size == 1 && g.offset == 0.0; }

// Term j from the product (pr, pi) of all the categories' transforms: the
// plan's row of the inverse transform, the window factor and the scale.
quad_cplx read_term(const problem& pb, const poisson_plan& plan, int64_t j, const double* pr,
                    const double* pi)
{
    double cre = 0.0, cim = 0.0;
    const double* ore = plan.out_re.data();
    const double* oim = plan.out_im.data();
    for (int64_t s = 0; s < plan.Q; ++s) {
        cre += pr[s] * ore[s] - pi[s] * oim[s];
        cim += pr[s] * oim[s] + pi[s] * ore[s];
    }
    return scale_term(cplx(cre, cim), window_factor(j, pb.gamma, pb.T), plan.scale);
}

// Waits until the counter reaches `value`.  The worker that will raise it
// is running (it took its item earlier), so the wait is short: spin, then
// give the core away between looks.
void wait_for(const std::atomic<int64_t>& counter, int64_t value)
{
    for (int spins = 0; counter.load(std::memory_order_acquire) < value; ++spins)
        if (spins >= 64) std::this_thread::yield();
}

}  // namespace

int poisson_terms_per_pass(const poisson_plan& plan)
{
    if (plan.blocks.empty()) return 1;
    if (plan.terms_per_pass == 1 || plan.terms_per_pass == 2 || plan.terms_per_pass == 4)
        return static_cast<int>(plan.terms_per_pass);
    // Four once the cells' arrays (40 bytes a cell) are far beyond the
    // caches, where the folds wait on memory; two below.
    int64_t cells = 0;
    for (const category_group& g : plan.groups)
        cells += plan.support_hi[static_cast<size_t>(g.rep)] - plan.support_lo[static_cast<size_t>(g.rep)] + 1;
    return cells >= (int64_t(1) << 22) ? 4 : 2;
}

int eval_terms_poisson(term_job* job)
{
    const problem& pb = *job->pb;
    const poisson_plan& plan = *static_cast<const poisson_plan*>(job->context);
    const int64_t Q = plan.Q;
    // With blocks, consecutive terms of the job (j, j + stride, ...) at
    // once: one pass over the cells folds them all, which divides the memory
    // traffic of the folds (most of a block's work besides its transforms);
    // the later terms are kept in the job for the batches that ask for them.
    const int NT = poisson_terms_per_pass(plan);
    // Per term: four arrays of Q doubles (xr, xi, pr, pi); then the seam's
    // buffers, and with blocks the interleaved products of a block and of a
    // run per term and the own kernel's work space.
    double *xr[4], *xi[4], *pr[4], *pi[4], *buf[4], *prod[4], *run_prod[4];
    double* at = job->scratch;
    for (int t = 0; t < NT; ++t) {
        xr[t] = at;
        xi[t] = at + Q;
        pr[t] = at + 2 * Q;
        pi[t] = at + 3 * Q;
        at += 4 * Q;
    }
    for (int t = 0; t < NT; ++t) {
        buf[t] = seam_buffer(at);
        at = buf[t] + 2 * Q;
    }
    for (int t = 0; t < NT; ++t) {
        prod[t] = seam_buffer(at);
        at = prod[t] + 2 * Q;
    }
    for (int t = 0; t < NT; ++t) {
        run_prod[t] = seam_buffer(at);
        at = run_prod[t] + 2 * Q;
    }
    double* work = at;

    const int64_t n_groups = static_cast<int64_t>(plan.groups.size());
    auto set_phases = [&](int64_t j) {
        const double jd = static_cast<double>(j);
        for (const category_group& g : plan.groups) {
            if (term_job_stopped(job)) return false;
            const int64_t i = g.rep;
            const int64_t base = pb.base(i);  // cell of count m: base + m
            for (int64_t m = plan.support_lo[i]; m <= plan.support_hi[i]; ++m) {
                // At term 0 every finite angle is a zero (of either sign),
                // whose cosine and sine are 1 and the zero itself.
                const double a = jd * pb.scores[base + m].score_delta;
                job->phases[base + m] = a == 0.0 ? cplx(1.0, a) : cplx(std::cos(a), std::sin(a));
            }
        }
        return true;
    };
    if (!job->phases_ready) {
        job->ahead_count = 0;
        if (!set_phases(job->first)) return 1;
    }

    double* phases = reinterpret_cast<double*>(job->phases);
    const double* steps = reinterpret_cast<const double*>(job->phase_step);
    for (int64_t j = job->first; j < job->end; j += job->stride) {
        if (job->ahead_count > 0) {
            // The phases stand at term ahead + ahead_count * stride.
            if (j == job->ahead) {
                job->term_values[j] = job->ahead_values[0];
                for (int64_t u = 1; u < job->ahead_count; ++u)
                    job->ahead_values[u - 1] = job->ahead_values[u];
                --job->ahead_count;
                job->ahead += job->stride;
                continue;
            }
            const int64_t at_phases = job->ahead + job->ahead_count * job->stride;
            job->ahead_count = 0;
            if (j != at_phases && !set_phases(j)) return 1;
        }
        const int nt = NT;
        for (int t = 0; t < nt && n_groups == 0; ++t) {  // the empty product
            std::fill(pr[t], pr[t] + Q, 1.0);
            std::fill(pi[t], pi[t] + Q, 0.0);
        }
        size_t next_block = 0, next_run = 0;
        for (int64_t gi = 0; gi < n_groups; ++gi) {
            // A stopped batch is discarded: leave between transforms.
            if (term_job_stopped(job)) return 1;
            if (next_block < plan.blocks.size() && plan.blocks[next_block].g0 == gi) {
                const bool first = gi == 0;
                if (next_run < plan.runs.size() &&
                    plan.runs[next_run].b0 == static_cast<int64_t>(next_block)) {
                    const block_run& run = plan.runs[next_run++];
                    run_transform(pb, plan, run, phases, steps, nt, xr, xi, prod, run_prod, buf, work);
                    next_block = static_cast<size_t>(run.b1);
                    gi = plan.blocks[next_block - 1].g1 - 1;
                } else {
                    const transform_block& blk = plan.blocks[next_block++];
                    block_transform(pb, plan, blk, phases, steps, nt, xr, xi, prod, buf, work);
                    gi = blk.g1 - 1;
                }
                for (int t = 0; t < nt; ++t) {
                    if (first) {
                        std::copy(xr[t], xr[t] + Q, pr[t]);
                        std::copy(xi[t], xi[t] + Q, pi[t]);
                    } else {
                        multiply_into(pr[t], pi[t], xr[t], xi[t], Q);
                    }
                }
                continue;
            }
            const category_group& g = plan.groups[static_cast<size_t>(gi)];
            // The first transform goes straight into the product unless it
            // is a group's, raised and turned first.  Two terms: the
            // category's transform twice, each advancing its phases a step.
            const bool direct = gi == 0 && plain_group(g);
            for (int t = 0; t < nt; ++t) {
                double* cr = direct ? pr[t] : xr[t];
                double* ci = direct ? pi[t] : xi[t];
                category_transform(pb, plan, g.rep, phases, steps, cr, ci, buf[0]);
                if (direct) continue;
                group_power(g, j + t * job->stride, xr[t], xi[t], Q);
                if (gi == 0) {
                    std::copy(xr[t], xr[t] + Q, pr[t]);
                    std::copy(xi[t], xi[t] + Q, pi[t]);
                } else {
                    multiply_into(pr[t], pi[t], xr[t], xi[t], Q);
                }
            }
        }
        job->term_values[j] = read_term(pb, plan, j, pr[0], pi[0]);
        job->ahead = j + job->stride;
        job->ahead_count = nt - 1;
        for (int t = 1; t < nt; ++t)
            job->ahead_values[t - 1] = read_term(pb, plan, j + t * job->stride, pr[t], pi[t]);
    }
    return 0;
}

int eval_terms_poisson_shared(term_job* job)
{
    const problem& pb = *job->pb;
    const poisson_shared_terms& sh = *static_cast<const poisson_shared_terms*>(job->context);
    const poisson_plan& plan = *sh.plan;
    const int64_t Q = plan.Q, C = sh.chunks;
    double* xr = job->scratch;
    double* xi = xr + Q;
    double* buf = seam_buffer(xi + Q);
    double* phases = sh.phases.get();
    double* steps = sh.steps.get();
    std::atomic<int64_t>& next = sh.next_item.v;

    for (;;) {
        // Take the next item, unless it belongs to a term beyond the batch
        // or the batch is stopped.  An item once taken is always finished
        // (its counters raised), if stopped without its transforms: the
        // items taken after it wait for those counters.
        if (term_job_stopped(job)) return 1;
        int64_t g = next.load(std::memory_order_relaxed);
        do {
            if (g / C >= job->end) return 0;
        } while (!next.compare_exchange_weak(g, g + 1, std::memory_order_relaxed));
        const int64_t j = g / C, c = g % C, set = j & 1;
        wait_for(sh.block_done[c].v, j);
        wait_for(sh.set_free[set].v, j);

        const int64_t i0 = sh.chunk_first[static_cast<size_t>(c)];
        const int64_t i1 = sh.chunk_first[static_cast<size_t>(c + 1)];
        if (j == sh.first_term) {
            // The block's phases at term j and their steps, on its first item.
            const double jd = static_cast<double>(j);
            for (int64_t gi = i0; gi < i1; ++gi) {
                if (term_job_stopped(job)) break;
                const int64_t i = plan.groups[static_cast<size_t>(gi)].rep;
                const int64_t base = pb.base(i);
                for (int64_t m = plan.support_lo[i]; m <= plan.support_hi[i]; ++m) {
                    const double q1 = pb.scores[base + m].score_delta, a = jd * q1;
                    phases[2 * (base + m)] = std::cos(a);
                    phases[2 * (base + m) + 1] = std::sin(a);
                    steps[2 * (base + m)] = std::cos(q1);
                    steps[2 * (base + m) + 1] = std::sin(q1);
                }
            }
        }
        double* pr = sh.products.get() + static_cast<size_t>((set * C + c) * 2 * Q);
        double* pi = pr + Q;
        for (int64_t gi = i0; gi < i1; ++gi) {
            if (term_job_stopped(job)) break;
            const category_group& g = plan.groups[static_cast<size_t>(gi)];
            const bool direct = gi == i0 && plain_group(g);
            double* cr = direct ? pr : xr;
            double* ci = direct ? pi : xi;
            category_transform(pb, plan, g.rep, phases, steps, cr, ci, buf);
            if (direct) continue;
            group_power(g, j, xr, xi, Q);
            if (gi == i0) {
                std::copy(xr, xr + Q, pr);
                std::copy(xi, xi + Q, pi);
            } else {
                multiply_into(pr, pi, xr, xi, Q);
            }
        }
        sh.block_done[c].v.store(j + 1, std::memory_order_release);

        // The last block of term j to finish writes the term: the blocks'
        // products multiplied in block order into block 0's, a slice of
        // the transform at a time.  Then the set is free for term j + 2.
        if (sh.set_finished[set].v.fetch_add(1, std::memory_order_acq_rel) + 1 < C) continue;
        sh.set_finished[set].v.store(0, std::memory_order_relaxed);
        double* p0r = sh.products.get() + static_cast<size_t>(set * C * 2 * Q);
        double* p0i = p0r + Q;
        const int64_t slice = std::min<int64_t>(Q, 512);
        for (int64_t s0 = 0; s0 < Q; s0 += slice)
            for (int64_t b = 1; b < C; ++b) {
                const double* br = sh.products.get() + static_cast<size_t>((set * C + b) * 2 * Q);
                multiply_into(p0r + s0, p0i + s0, br + s0, br + Q + s0, slice);
            }
        job->term_values[j] = read_term(pb, plan, j, p0r, p0i);
        sh.set_free[set].v.store(j + 2, std::memory_order_release);
    }
}

bool poisson_share_terms(int64_t workers, int64_t k, int64_t Q, int64_t min_work)
{
    if (workers < 2 || k < 2 * workers || Q < 16) return false;
    int64_t log2Q = 0;
    while ((int64_t(1) << log2Q) < Q) ++log2Q;
    return static_cast<double>(k) * static_cast<double>(Q / 2) * static_cast<double>(log2Q) >=
           static_cast<double>(min_work);
}

void poisson_term_source::prepare(const problem& pb, const run_options& opt)
{
    plan_ = poisson_plan_build(pb, opt.verbose, opt.printer, &opt);
    // Fixed once here: the evaluator reads it every batch.
    if (plan_.terms_per_pass == 0) plan_.terms_per_pass = poisson_terms_per_pass(plan_);
    // The series runs min(n_threads, max_terms) workers.
    const int64_t P = std::max<int64_t>(1, std::min<int64_t>(opt.n_threads, opt.max_terms));
    // Work and blocks count the transforms of a term: one per group.
    const int64_t T = static_cast<int64_t>(plan_.groups.size());
    // Blocks are evaluated by whole-term workers only.
    shared_ = plan_.blocks.empty() && poisson_share_terms(P, T, plan_.Q, share_min_work);
    if (!shared_) return;

    // Blocks: up to 32 (several per worker, so that a worker on a slower
    // core takes fewer), fewer when the product buffers (two sets of 2*Q
    // doubles per block) would pass 8 MB, but at least two per worker.
    const int64_t Q = plan_.Q;
    int64_t C = std::min<int64_t>(32, (int64_t(1) << 23) / (32 * Q));
    C = std::min<int64_t>(T, std::max<int64_t>(C, 2 * P));
    poisson_shared_terms& sh = shared_terms_;
    sh.plan = &plan_;
    sh.chunks = C;
    sh.chunk_first.resize(static_cast<size_t>(C + 1));
    for (int64_t c = 0; c <= C; ++c) sh.chunk_first[static_cast<size_t>(c)] = c * T / C;
    sh.first_term = 0;
    sh.phases.reset(new double[2 * pb.scores.size()]);
    sh.steps.reset(new double[2 * pb.scores.size()]);
    sh.products.reset(new double[static_cast<size_t>(2 * C * 2 * Q)]);
    sh.block_done.reset(new poisson_shared_terms::counter[static_cast<size_t>(C)]);
    sh.next_item.v.store(0);
    sh.set_free[0].v.store(0);
    sh.set_free[1].v.store(1);
    sh.set_finished[0].v.store(0);
    sh.set_finished[1].v.store(0);
}

double poisson_term_source::term_work(const problem& pb) const
{
    (void)pb;
    // Transforms of length Q per term, each counting Q/2 log2 Q; a block's
    // members count at its length.
    const double full = static_cast<double>(plan_.Q / 2) *
                        std::log2(static_cast<double>(std::max<int64_t>(plan_.Q, 2)));
    double work = static_cast<double>(plan_.groups.size()) * full;
    for (const transform_block& b : plan_.blocks) {
        const double len = static_cast<double>(b.L / 2) * std::log2(static_cast<double>(b.L));
        work -= static_cast<double>(b.g1 - b.g0) * full;
        work += static_cast<double>(b.g1 - b.g0 + 1) * len + full;
    }
    for (const block_run& r : plan_.runs) {
        const double len = static_cast<double>(r.L / 2) * std::log2(static_cast<double>(r.L));
        work -= static_cast<double>(r.b1 - r.b0) * full;
        work += static_cast<double>(r.b1 - r.b0 + 1) * len + full;
    }
    return work;
}

size_t poisson_scratch_doubles(const poisson_plan& plan)
{
    // The FFT seam's aligned buffer after the evaluator's four arrays; with
    // blocks, all of it for each term of a pass, two more aligned buffers
    // per term (the products of a block and of a run) and the own kernel's
    // work space.
    const size_t Q = static_cast<size_t>(plan.Q);
    const size_t one = static_cast<size_t>(fft_buffer_doubles(plan.Q) + fft_alignment / 8);
    if (!plan.fft) return 4 * Q;
    if (plan.blocks.empty()) return 4 * Q + one;
    const size_t nt = static_cast<size_t>(poisson_terms_per_pass(plan));
    return nt * (4 * Q + 3 * one) + one;
}

size_t poisson_term_source::scratch_doubles(const problem& pb) const
{
    (void)pb;
    return poisson_scratch_doubles(plan_);
}
