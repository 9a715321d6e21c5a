#include "poisson_plan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

#include "fft.h"
#include "pool.h"
#include "quadmath_util.h"
#include "simd2.h"
#include "tilted.h"
#include "trace.h"

namespace {

const double two_pi = 6.283185307179586;

// Sine and cosine of 2*pi*a/Q for the exact integer a, 0 <= a < Q.
inline void unit_angle(int64_t a, int64_t Q, double& c, double& s)
{
    double theta = (static_cast<double>(a) * two_pi) / static_cast<double>(Q);
    c = std::cos(theta);
    s = std::sin(theta);
}

// exp(x), without the slow underflow path of the library function for
// arguments whose exponential is +0 anyway (x < -746; NaN goes to exp).
inline double exp_or_zero(double x) { return x < -746.0 ? 0.0 : std::exp(x); }

// Fewest cells a thread takes in the plan's passes over the table: below it
// the wake-up of a thread costs more than its share.
const int64_t plan_cells_per_thread_min = 16384;

}  // namespace

std::vector<int64_t> bit_reverse_table(int64_t Q)
{
    std::vector<int64_t> rev;
    if (Q < 2) return rev;
    int b = 1;
    while ((int64_t(1) << b) < Q) ++b;
    rev.resize(static_cast<size_t>(Q));
    for (int64_t j = 0; j < Q; ++j) {
        int64_t r = 0;
        for (int e = 0; e < b; ++e)
            if (j & (int64_t(1) << e)) r |= int64_t(1) << (b - 1 - e);
        rev[static_cast<size_t>(j)] = r;
    }
    return rev;
}

int64_t alias_free_length(int64_t D)
{
    int64_t F = 16;
    do {
        F *= 2;
    } while (F < D);
    return F;
}

void make_stage_twiddles(const std::vector<double>& tw_re, const std::vector<double>& tw_im,
                         int64_t Q, std::vector<double>& stage_re, std::vector<double>& stage_im)
{
    const size_t total = Q >= 4 ? static_cast<size_t>(Q - 2) : 0;
    stage_re.assign(total, 0.0);
    stage_im.assign(total, 0.0);
    for (int64_t len = 4; len <= Q; len *= 2) {
        const int64_t half = len / 2, step = Q / len;
        double* cr = stage_re.data() + (half - 2);
        double* ci = stage_im.data() + (half - 2);
        for (int64_t t = 0; t < half; ++t) {
            cr[t] = tw_re[static_cast<size_t>(t * step)];
            ci[t] = tw_im[static_cast<size_t>(t * step)];
        }
    }
}

void fft_bitrev_input(double* __restrict re, double* __restrict im, int64_t Q,
                      const double* __restrict stage_re, const double* __restrict stage_im)
{
    // Lengths 2 and 4 together, one block of four at a time; the twiddle of
    // length 2 is 1.
    const double c1 = Q >= 4 ? stage_re[1] : 0.0, s1 = Q >= 4 ? stage_im[1] : 0.0;
    const double c0 = Q >= 4 ? stage_re[0] : 0.0, s0 = Q >= 4 ? stage_im[0] : 0.0;
    for (int64_t b = 0; b < Q; b += (Q >= 4 ? 4 : 2)) {
        double a = re[b], e = re[b + 1];
        double x0r = a + e, x1r = a - e;
        a = im[b];
        e = im[b + 1];
        double x0i = a + e, x1i = a - e;
        if (Q < 4) {
            re[b] = x0r;
            re[b + 1] = x1r;
            im[b] = x0i;
            im[b + 1] = x1i;
            break;
        }
        a = re[b + 2];
        e = re[b + 3];
        double x2r = a + e, x3r = a - e;
        a = im[b + 2];
        e = im[b + 3];
        double x2i = a + e, x3i = a - e;
        double tr = c0 * x2r - s0 * x2i, ti = c0 * x2i + s0 * x2r;
        re[b] = tr + x0r;
        im[b] = ti + x0i;
        re[b + 2] = x0r - tr;
        im[b + 2] = x0i - ti;
        tr = c1 * x3r - s1 * x3i;
        ti = c1 * x3i + s1 * x3r;
        re[b + 1] = tr + x1r;
        im[b + 1] = ti + x1i;
        re[b + 3] = x1r - tr;
        im[b + 3] = x1i - ti;
    }
    int64_t len = 8;
    // Stages len and 2*len together: in each block of 2*len, the entries
    // p+t, p+h+t, p+len+t, p+len+h+t (h = len/2) meet only each other in
    // these two stages, so both run on them in registers with the same
    // arithmetic as stage by stage, at half the loads and stores.
    for (; 2 * len <= Q; len *= 4) {
        const int64_t h = len / 2;
        const double* __restrict ar = stage_re + (h - 2);   // stage len
        const double* __restrict ai = stage_im + (h - 2);
        const double* __restrict br = stage_re + (len - 2); // stage 2*len
        const double* __restrict bi = stage_im + (len - 2);
        for (int64_t p = 0; p < Q; p += 2 * len) {
            double* __restrict r0 = re + p;
            double* __restrict i0 = im + p;
            for (int64_t t = 0; t < h; t += 2) {
                const v2d c = load2(ar + t), s = load2(ai + t);
                // stage len on (p+t, p+h+t) and (p+len+t, p+len+h+t)
                v2d xr = load2(r0 + h + t), xi = load2(i0 + h + t);
                v2d tr = c * xr - s * xi, ti = c * xi + s * xr;
                v2d ur = load2(r0 + t), ui = load2(i0 + t);
                v2d e0r = tr + ur, e0i = ti + ui, e1r = ur - tr, e1i = ui - ti;
                xr = load2(r0 + len + h + t);
                xi = load2(i0 + len + h + t);
                tr = c * xr - s * xi;
                ti = c * xi + s * xr;
                ur = load2(r0 + len + t);
                ui = load2(i0 + len + t);
                v2d e2r = tr + ur, e2i = ti + ui, e3r = ur - tr, e3i = ui - ti;
                // stage 2*len on (p+t, p+len+t) and (p+h+t, p+len+h+t)
                v2d c2 = load2(br + t), s2 = load2(bi + t);
                tr = c2 * e2r - s2 * e2i;
                ti = c2 * e2i + s2 * e2r;
                store2(r0 + t, tr + e0r);
                store2(i0 + t, ti + e0i);
                store2(r0 + len + t, e0r - tr);
                store2(i0 + len + t, e0i - ti);
                c2 = load2(br + h + t);
                s2 = load2(bi + h + t);
                tr = c2 * e3r - s2 * e3i;
                ti = c2 * e3i + s2 * e3r;
                store2(r0 + h + t, tr + e1r);
                store2(i0 + h + t, ti + e1i);
                store2(r0 + len + h + t, e1r - tr);
                store2(i0 + len + h + t, e1i - ti);
            }
        }
    }
    for (; len <= Q; len *= 2) {
        const int64_t half = len / 2;
        const double* __restrict cr = stage_re + (half - 2);
        const double* __restrict ci = stage_im + (half - 2);
        for (int64_t p = 0; p < Q; p += len) {
            double* __restrict ur = re + p;
            double* __restrict ui = im + p;
            double* __restrict vr = re + p + half;
            double* __restrict vi = im + p + half;
            // half is even: two butterflies per step, element-wise the
            // same arithmetic as one at a time.
            for (int64_t t = 0; t < half; t += 2) {
                const v2d c = load2(cr + t), s = load2(ci + t);
                const v2d xr = load2(vr + t), xi = load2(vi + t);
                const v2d tr = c * xr - s * xi;
                const v2d ti = c * xi + s * xr;
                const v2d u_r = load2(ur + t), u_i = load2(ui + t);
                store2(ur + t, tr + u_r);
                store2(ui + t, ti + u_i);
                store2(vr + t, u_r - tr);
                store2(vi + t, u_i - ti);
            }
        }
    }
}

// Categories per block of fold_rows is about k / blocks; the block layout
// depends on k and Q only, never on the number of threads, so the folded
// value is the same bits on any number of threads.
static int64_t fold_blocks(int64_t k, int64_t Q)
{
    // Up to 8 partial products, each of Q complex values, within 32 MiB.
    int64_t G = (int64_t(1) << 21) / (Q > 0 ? Q : 1);
    if (G > 8) G = 8;
    if (G > k) G = k;
    return G < 1 ? 1 : G;
}

// Row r (n mod Q) of the inverse transform of length Q (a power of two).
// The numerator j*r is kept reduced modulo Q: the same angle, exactly,
// without the rounding of a product that grows like Q^2.
static cplx inverse_row(const std::vector<cplx>& total, int64_t Q, int64_t r)
{
    const int64_t mask = Q - 1;
    int64_t N = 0;
    double re = 0.0, im = 0.0;
    for (int64_t s = 0; s < Q; ++s) {
        double c, sn;
        unit_angle(N, Q, c, sn);
        cplx z = cmul_full(cplx(c, sn), total[static_cast<size_t>(s)]);
        re += z.real();
        im += z.imag();
        N = (N + r) & mask;
    }
    return cplx(re / static_cast<double>(Q), im / static_cast<double>(Q));
}

// The end of a fold: runs job(j) for j < J (on the run's threads when
// J > 1), multiplies the partial products in order and returns row r of the
// inverse transform; NaN when the jobs were stopped (run_stopped thrown on
// the thread that owns the run).
template <class Job>
static cplx finish_fold(int64_t J, Job& job, std::vector<std::vector<cplx>>& acc, int64_t Q,
                        int64_t r, const run_options* opt, std::atomic<int32_t>& stop)
{
    if (J == 1)
        job(0);
    else
        run_on_threads(J, job, opt, &stop, true);
    if (stop.load() != 0) {
        if (opt) stop_if_time_up(*opt);
        return cplx(std::numeric_limits<double>::quiet_NaN(), 0.0);
    }
    std::vector<cplx>& total = acc[0];
    for (size_t g = 1; g < acc.size(); ++g)
        for (int64_t s = 0; s < Q; ++s)
            total[static_cast<size_t>(s)] = cmul_full(acc[g][static_cast<size_t>(s)], total[static_cast<size_t>(s)]);
    return inverse_row(total, Q, r);
}

// Rows of pmf: row i starts at pmf + start[i] and holds the counts
// lo[i]..hi[i] (every row 0..n when the arrays are null).  The categories
// are cut into fold_blocks() contiguous blocks; each block's product of
// transforms is taken on one of up to opt->n_threads threads, and the
// block products are then multiplied in block order.  With `opt`, every
// category's transform keeps the run's time limit (run_stopped thrown on the owning
// thread once the threads are joined).
static cplx fold_rows(const double* pmf, const int64_t* start, const int64_t* lo,
                      const int64_t* hi, int64_t n, int64_t k, int64_t Q, const run_options* opt,
                      const std::vector<category_group>* groups = nullptr)
{
    // Items: the categories, or the groups (each its representative's row
    // raised to the group's size).
    const int64_t items = groups ? static_cast<int64_t>(groups->size()) : k;
    const std::vector<int64_t> rev = bit_reverse_table(Q);
    std::vector<double> tw_re(static_cast<size_t>(Q / 2)), tw_im(static_cast<size_t>(Q / 2));
    for (int64_t j = 0; j < Q / 2; ++j) {
        double c, s;
        unit_angle(j, Q, c, s);
        tw_re[static_cast<size_t>(j)] = c;
        tw_im[static_cast<size_t>(j)] = -s;
    }
    std::vector<double> st_re, st_im;
    make_stage_twiddles(tw_re, tw_im, Q, st_re, st_im);
    const int64_t mask = Q - 1;
    const int64_t G = fold_blocks(items, Q);
    int64_t J = opt && opt->n_threads > 1 ? opt->n_threads : 1;
    if (J > G) J = G;
    std::vector<std::vector<cplx>> acc(static_cast<size_t>(G));
    for (std::vector<cplx>& a : acc) a.assign(static_cast<size_t>(Q), cplx(1.0, 0.0));
    std::vector<std::vector<double>> xr(static_cast<size_t>(J)), xi(static_cast<size_t>(J));
    for (int64_t j = 0; j < J; ++j) {
        xr[static_cast<size_t>(j)].resize(static_cast<size_t>(Q));
        xi[static_cast<size_t>(j)].resize(static_cast<size_t>(Q));
    }

    std::atomic<int32_t> stop{0};
    std::atomic<int64_t> next{0};
    // Job j folds blocks taken from the common counter into their own
    // products, with its own transform arrays.
    auto job = [&](int64_t j) {
        double* re = xr[static_cast<size_t>(j)].data();
        double* im = xi[static_cast<size_t>(j)].data();
        for (;;) {
            const int64_t g = next.fetch_add(1);
            if (g >= G) return;
            cplx* a = acc[static_cast<size_t>(g)].data();
            for (int64_t item = items * g / G; item < items * (g + 1) / G; ++item) {
                const int64_t i = groups ? (*groups)[static_cast<size_t>(item)].rep : item;
                if (stop.load() != 0) return;
                if (opt && time_limit_reached(*opt)) {
                    stop.store(1);
                    return;
                }
                const int64_t first = start ? lo[i] : 0, last = start ? hi[i] : n;
                const double* w = start ? pmf + start[i] : pmf + i * (n + 1);  // w[t]: count first + t
                std::fill(re, re + Q, 0.0);
                std::fill(im, im + Q, 0.0);
                for (int64_t m = first; m <= last; ++m)
                    re[rev[static_cast<size_t>(m & mask)]] += w[m - first];
                // The weights are finite or NaN and the twiddles lie on the
                // unit circle, so the plain products inside the transform
                // never meet an infinity and need no recovery.
                fft_bitrev_input(re, im, Q, st_re.data(), st_im.data());
                if (groups && (*groups)[static_cast<size_t>(item)].size > 1)
                    raise_entries(re, im, Q, (*groups)[static_cast<size_t>(item)].size);
                for (int64_t s = 0; s < Q; ++s) a[s] = cmul_full(cplx(re[s], im[s]), a[s]);
            }
        }
    };
    return finish_fold(J, job, acc, Q, n & mask, opt, stop);
}

// fold_rows by blocks of categories (transform_block, fold_by) through the
// FFT seam: each block's rows convolved at its own length, folded modulo Q
// and transformed once; the groups outside the blocks one transform each
// (raised to the group's size).  The rows' cells outside their supports
// (zeros and subnormals) are left out.  The blocks and single groups are cut
// into fold_blocks() runs as fold_rows cuts its categories, each run's
// product taken on one of up to opt->n_threads threads, and the runs'
// products multiplied in order: the same bits on any number of threads.
// `seq`: each block's sequence (the transform back of its members'
// product, before its conjugation and 1/L) by block, kept from the first
// length tried for the next ones, which need the same.
static cplx fold_in_blocks(const problem& pb, const poisson_plan& plan,
                           const std::vector<transform_block>& fold_by, int64_t Q,
                           const run_options* opt, std::vector<std::vector<double>>& seq)
{
    const fft_plan* fq = fft_plan_of(Q);
    if (!fq) return cplx(std::numeric_limits<double>::quiet_NaN(), 0.0);
    int64_t Lmax = Q;
    for (const transform_block& b : fold_by) Lmax = std::max(Lmax, b.L);
    // Units in group order: a block (its index in fold_by) or a group outside
    // the blocks (-1 - its index).
    std::vector<int64_t> units;
    const int64_t n_groups = static_cast<int64_t>(plan.groups.size());
    for (int64_t g = 0, next = 0; g < n_groups; ++g) {
        if (next < static_cast<int64_t>(fold_by.size()) && fold_by[static_cast<size_t>(next)].g0 == g) {
            units.push_back(next);
            g = fold_by[static_cast<size_t>(next++)].g1 - 1;
        } else {
            units.push_back(-1 - g);
        }
    }
    const int64_t U = static_cast<int64_t>(units.size());
    const int64_t G = fold_blocks(U, Q);
    int64_t J = opt && opt->n_threads > 1 ? opt->n_threads : 1;
    if (J > G) J = G;
    std::vector<std::vector<cplx>> acc(static_cast<size_t>(G));
    for (std::vector<cplx>& a : acc) a.assign(static_cast<size_t>(Q), cplx(1.0, 0.0));
    const size_t per_job = static_cast<size_t>(2 * Lmax + fft_alignment / 8 + 6 * Lmax + 2 * Q);
    std::vector<std::vector<double>> raws(static_cast<size_t>(J));
    for (std::vector<double>& r : raws) r.resize(per_job);
    const int64_t maskQ = Q - 1;
    // Sized before the threads start: each block's entry is written by the
    // one job that takes it.
    if (seq.size() < fold_by.size()) seq.resize(fold_by.size());

    std::atomic<int32_t> stop{0};
    std::atomic<int64_t> next_run{0};
    auto job = [&](int64_t j) {
        double* buf = raws[static_cast<size_t>(j)].data();
        while (reinterpret_cast<uintptr_t>(buf) % fft_alignment != 0) ++buf;
        double* xr = buf + 2 * Lmax;
        double* xi = xr + Lmax;
        double* br = xi + Lmax;
        double* bi = br + Lmax;
        double* y = bi + Lmax;  // 2 Q doubles
        // One row folded modulo `len` into the interleaved buffer.
        auto fold_row = [&](int64_t i, int64_t len) {
            std::fill(buf, buf + 2 * len, 0.0);
            const int64_t a = plan.support_lo[static_cast<size_t>(i)], b = plan.support_hi[static_cast<size_t>(i)];
            const double* w = plan.pmf.data() + pb.base(i);
            for (int64_t m = a; m <= b; ++m) buf[2 * (m & (len - 1))] += w[m];
        };
        for (;;) {
            const int64_t r = next_run.fetch_add(1);
            if (r >= G) return;
            cplx* total = acc[static_cast<size_t>(r)].data();
            auto multiply_total = [&](const double* re, const double* im) {
                for (int64_t s = 0; s < Q; ++s) total[s] = cmul_full(cplx(re[s], im[s]), total[s]);
            };
            for (int64_t u = U * r / G; u < U * (r + 1) / G; ++u) {
                if (stop.load() != 0) return;
                if (opt && time_limit_reached(*opt)) {
                    stop.store(1);
                    return;
                }
                if (units[static_cast<size_t>(u)] < 0) {
                    const category_group& cg = plan.groups[static_cast<size_t>(-1 - units[static_cast<size_t>(u)])];
                    fold_row(cg.rep, Q);
                    fft_execute(fq, buf, xr, xi);
                    if (cg.size > 1) raise_entries(xr, xi, Q, cg.size);
                    multiply_total(xr, xi);
                    continue;
                }
                const transform_block& blk = fold_by[static_cast<size_t>(units[static_cast<size_t>(u)])];
                const int64_t L = blk.L;
                std::vector<double>& kept = seq[static_cast<size_t>(units[static_cast<size_t>(u)])];
                for (int64_t h = blk.g0; h < blk.g1 && kept.empty(); ++h) {
                    fold_row(plan.groups[static_cast<size_t>(h)].rep, L);
                    if (h == blk.g0) {
                        fft_execute(blk.fft, buf, br, bi);
                    } else {
                        fft_execute(blk.fft, buf, xr, xi);
                        for (int64_t s = 0; s < L; ++s) {
                            const double v = br[s] * xr[s] - bi[s] * xi[s];
                            bi[s] = br[s] * xi[s] + bi[s] * xr[s];
                            br[s] = v;
                        }
                    }
                }
                if (kept.empty()) {
                    for (int64_t t = 0; t < L; ++t) {
                        buf[2 * t] = br[t];
                        buf[2 * t + 1] = -bi[t];
                    }
                    fft_execute(blk.fft, buf, xr, xi);
                    kept.resize(static_cast<size_t>(2 * L));
                    std::copy(xr, xr + L, kept.begin());
                    std::copy(xi, xi + L, kept.begin() + L);
                }
                const double* kr = kept.data();
                const double* ki = kr + L;
                std::fill(y, y + 2 * Q, 0.0);
                const double inv = 1.0 / static_cast<double>(L);
                for (int64_t t = blk.lo; t < blk.lo + L; ++t) {
                    const int64_t v = t & (L - 1), q = t & maskQ;
                    y[2 * q] += kr[v] * inv;
                    y[2 * q + 1] -= ki[v] * inv;
                }
                std::copy(y, y + 2 * Q, buf);
                fft_execute(fq, buf, xr, xi);
                multiply_total(xr, xi);
            }
        }
    };
    return finish_fold(J, job, acc, Q, pb.n & maskQ, opt, stop);
}

void raise_entries(double* re, double* im, int64_t Q, int64_t e)
{
    const double tiny = 1e-290;
    for (int64_t s = 0; s < Q; ++s) {
        double br = re[s], bi = im[s];  // x^(2^b)
        double rr = 1.0, ri = 0.0;      // the product of the powers taken so far
        for (int64_t left = e;;) {
            if (left & 1) {
                const double t = rr * br - ri * bi;
                ri = rr * bi + ri * br;
                rr = t;
                if (std::fabs(rr) < tiny && std::fabs(ri) < tiny) {
                    rr = ri = 0.0;
                    break;
                }
            }
            left >>= 1;
            if (left == 0) break;
            const double t = br * br - bi * bi;
            bi = 2.0 * br * bi;
            br = t;
            if (std::fabs(br) < tiny && std::fabs(bi) < tiny) {
                rr = ri = 0.0;
                break;
            }
        }
        re[s] = rr;
        im[s] = ri;
    }
}

std::vector<category_group> group_categories(const problem& pb, const poisson_plan& plan,
                                             bool share)
{
    const int64_t k = pb.k;
    std::vector<category_group> groups;
    groups.reserve(static_cast<size_t>(share ? 16 : k));
    if (!share) {
        for (int64_t i = 0; i < k; ++i) {
            category_group g;
            g.rep = i;
            groups.push_back(g);
        }
        return groups;
    }
    // Candidates by probability and support; within them, the row test.
    std::map<std::tuple<double, int64_t, int64_t>, std::vector<size_t>> by_key;
    const double eps = std::numeric_limits<double>::epsilon();
    auto fits = [&](int64_t r, int64_t i, double& offset) {
        const int64_t lo = plan.support_lo[static_cast<size_t>(i)];
        const int64_t hi = plan.support_hi[static_cast<size_t>(i)];
        if (lo > hi) return false;
        const int64_t br = pb.base(r), bi = pb.base(i);
        const double d = pb.scores[static_cast<size_t>(bi + lo)].score_delta -
                         pb.scores[static_cast<size_t>(br + lo)].score_delta;
        if (!std::isfinite(d)) return false;
        for (int64_t m = lo; m <= hi; ++m) {
            const double a = pb.scores[static_cast<size_t>(bi + m)].score_delta;
            const double b = pb.scores[static_cast<size_t>(br + m)].score_delta;
            // Score differences: the same up to a few roundings of each.
            if (!(std::fabs((a - b) - d) <= 64.0 * eps * (std::fabs(a) + std::fabs(b) + std::fabs(d))))
                return false;
            const double wa = plan.pmf[static_cast<size_t>(bi + m)];
            const double wb = plan.pmf[static_cast<size_t>(br + m)];
            if (!(std::fabs(wa - wb) <= 1e-12 * wb)) return false;
        }
        offset = d;
        return true;
    };
    for (int64_t i = 0; i < k; ++i) {
        const size_t ii = static_cast<size_t>(i);
        std::vector<size_t>& cands =
            by_key[std::make_tuple(pb.prob[i], plan.support_lo[ii], plan.support_hi[ii])];
        bool placed = false;
        for (size_t gi : cands) {
            double d = 0.0;
            if (fits(groups[gi].rep, i, d)) {
                groups[gi].size += 1;
                groups[gi].offset += d;
                placed = true;
                break;
            }
        }
        if (placed) continue;
        category_group g;
        g.rep = i;
        cands.push_back(groups.size());
        groups.push_back(g);
    }
    return groups;
}

cplx fold_probability(const double* pmf, int64_t n, int64_t k, int64_t Q, const run_options* opt)
{
    return fold_rows(pmf, nullptr, nullptr, nullptr, n, k, Q, opt);
}

length_choice choose_transform_length(int64_t D, double sd,
                                      const std::function<cplx(int64_t)>& fold)
{
    length_choice out;
    if (D <= 16) return out;  // Q = 16 holds every total apart
    const int64_t F = alias_free_length(D);
    const int64_t cap = F < poisson_max_length ? F : poisson_max_length;
    int64_t Q = 16;
    while (4.0 * sd > static_cast<double>(Q) && Q < cap) Q *= 2;
    out.Q = Q;
    if (Q >= F) return out;

    // The folded value at the current length is only needed for a comparison,
    // so none is computed when the cap allows no further doubling.
    cplx a(0.0, 0.0);
    if (2 * Q <= poisson_max_length) a = fold(Q);
    double prev = INFINITY;
    for (;;) {
        if (2 * Q > poisson_max_length) {
            out.Q = Q;
            out.aliasing = prev;
            out.certified = 0;
            return out;
        }
        cplx b = fold(2 * Q);
        double rel = std::hypot(a.real() - b.real(), a.imag() - b.imag()) /
                     std::hypot(b.real(), b.imag());
        if (rel < 1e-6 && (rel >= 0.1 * prev || rel <= 1e-10)) {
            out.Q = Q;
            out.aliasing = rel;
            return out;
        }
        Q *= 2;
        if (Q >= F) {
            out.Q = Q;
            out.aliasing = 0.0;
            return out;
        }
        prev = rel;
        a = b;
    }
}

poisson_plan poisson_plan_build(const problem& pb, int64_t verbose, const trace_printer* printer,
                                const run_options* opt)
{
    poisson_plan plan;
    const int64_t n = pb.n, k = pb.k;
    plan.n = n;
    plan.k = k;
    const double nd = static_cast<double>(n);

    // 1. Total-count tilt: Newton steps on mean_count(nu) = n, kept inside a
    // shrinking bracket.
    double nu = pb.count_tilt;
    tilted_sums R = tilted_moments(pb, 0.0, nu, opt);
    double lo = -100.0, hi = 100.0;
    int updates_left = 30;
    const double tol = (1.0 + nd) * 1e-11;
    for (;;) {
        double diff = R.mean_count - nd;
        if (std::fabs(diff) <= tol) break;
        if (diff > 0) hi = nu;
        else lo = nu;
        double v = std::isnan(R.var_count) ? 1e-300 : std::fmax(R.var_count, 1e-300);
        double next = nu - diff / v;
        if (!(next > lo && next < hi)) next = (lo + hi) * 0.5;
        if (next == nu) break;
        nu = next;
        R = tilted_moments(pb, 0.0, nu, opt);
        if (--updates_left == 0) break;
    }
    plan.nu = nu;
    plan.var_total = R.var_count > 0 ? R.var_count : 0.0;

    // 2. Normalised tilted weights, and where each row is non-zero.
    // Same layout as the score table: row i at base(i) + lo(i), counts lo(i)..hi(i).
    plan.pmf.resize(pb.scores.size());
    plan.support_lo.assign(static_cast<size_t>(k), 0);
    plan.support_hi.assign(static_cast<size_t>(k), -1);
    const double smallest_normal = std::numeric_limits<double>::min();
    // K = sum_i log sum_m exp(m nu + log_weight(i, m)), in quad precision:
    // at n = 10^8 its terms are near n log n, and a double sum of them would
    // move the scale, and so every term, by a relative 1e-8.  Each row's
    // exponents are taken relative to its middle cell (log_weight w0 at
    // count c0), so that their rounding is that of their own size.
    // The rows are independent: shared out among the run's threads, each
    // row's term of K kept and K summed in row order afterwards, so that K
    // has the same bits on any number of threads.
    std::vector<quad> K_terms(static_cast<size_t>(k));
    const int64_t rows_per_item = 16;
    int64_t J = opt && opt->n_threads > 1 ? opt->n_threads : 1;
    J = std::min<int64_t>(J, static_cast<int64_t>(pb.scores.size()) / plan_cells_per_thread_min);
    run_items_on_threads((k + rows_per_item - 1) / rows_per_item, J, opt, [&](int64_t g) {
        const int64_t i_end = std::min(k, (g + 1) * rows_per_item);
        for (int64_t i = g * rows_per_item; i < i_end; ++i) {
            const int64_t m0 = pb.lo(i), m1 = pb.hi(i);
            const score_record* r = pb.row(i);  // r[m - m0]: count m
            const int64_t mid = (m1 - m0) / 2;
            const double w0 = std::isfinite(r[mid].log_weight) ? r[mid].log_weight : 0.0;
            const int64_t c0 = m0 + mid;
            auto exponent = [&](int64_t m) {
                return static_cast<double>(m - c0) * nu + (r[m - m0].log_weight - w0);
            };
            double M = -INFINITY;
            for (int64_t m = m0; m <= m1; ++m) {
                double y = exponent(m);
                if (y > M) M = y;
            }
            double Z = 0.0;
            for (int64_t m = m0; m <= m1; ++m) Z += exp_or_zero(exponent(m) - M);
            const double Ti = M + std::log(Z);
            K_terms[static_cast<size_t>(i)] =
                static_cast<quad>(Ti) + static_cast<quad>(w0) +
                static_cast<quad>(static_cast<double>(c0)) * static_cast<quad>(nu);
            double* w = plan.pmf.data() + (pb.base(i) + m0);  // w[m - m0]: count m
            // The evaluator visits only the cells from the first to the
            // last weight that is a normal double (or NaN): the tails
            // beyond hold zeros and subnormals, which cannot move a
            // transform value of a row summing to 1 but would make every
            // operation on them slow.
            int64_t first = -1, last = -1;
            for (int64_t m = m0; m <= m1; ++m) {
                w[m - m0] = exp_or_zero(exponent(m) - Ti);
                if (!(w[m - m0] < smallest_normal)) {
                    if (first < 0) first = m;
                    last = m;
                }
            }
            if (first >= 0) {
                plan.support_lo[static_cast<size_t>(i)] = first;
                plan.support_hi[static_cast<size_t>(i)] = last;
            }
        }
    });
    quad K = 0;
    for (int64_t i = 0; i < k; ++i) K += K_terms[static_cast<size_t>(i)];

    // 3. Back to the multinomial measure, in quad precision.
    plan.scale = quad_exp((static_cast<quad>(pb.lgac[n]) + K) -
                          static_cast<quad>(nd) * static_cast<quad>(nu));

    // 4. Transform length and its aliasing figure.
    // The totals of the tables the rows allow run from sum lo to sum hi; a
    // length above their largest distance from n folds none onto n.  (All
    // rows 0..n: max((k - 1)n, n) + 1.)
    int64_t sum_lo = 0, sum_hi = 0;
    for (int64_t i = 0; i < k; ++i) {
        sum_lo += pb.lo(i);
        sum_hi += pb.hi(i);
    }
    const int64_t D = (sum_hi - n > n - sum_lo ? sum_hi - n : n - sum_lo) + 1;
    const double sd = std::sqrt(plan.var_total);
    const double* pmf = plan.pmf.data();
    std::vector<int64_t> starts, los, his;
    if (pb.windowed()) {
        for (int64_t i = 0; i < k; ++i) starts.push_back(pb.base(i) + pb.lo(i));
        los = pb.win_lo;
        his = pb.win_hi;
    }
    const int64_t* st = starts.empty() ? nullptr : starts.data();
    const int64_t* lp = los.empty() ? nullptr : los.data();
    const int64_t* hp = his.empty() ? nullptr : his.data();
    plan.groups = group_categories(pb, plan, opt && opt->shared_transforms);
    const std::vector<category_group>* gp =
        static_cast<int64_t>(plan.groups.size()) < k ? &plan.groups : nullptr;
    // With blocks, the folds take the categories by blocks as well (blocks
    // chosen for four times the first length the doubling tries); their
    // values agree with the per-category folds to rounding.
    std::vector<transform_block> fold_by;
    if (opt && opt->fast_fft && opt->block_transforms && fft_plan_of(16)) {
        int64_t Q0 = 16;
        while (4.0 * sd > static_cast<double>(Q0) && Q0 < poisson_max_length) Q0 *= 2;
        plan.Q = std::min<int64_t>(4 * Q0, poisson_max_length);
        plan.fft = fft_plan_of(16);  // plan_blocks asks only whether the seam is there
        fold_by = plan_blocks(pb, plan, 0, false);  // the folds run no runs
        plan.fft = nullptr;
        plan.Q = 0;
    }
    const poisson_plan& cplan = plan;
    std::vector<std::vector<double>> block_seq;
    length_choice lc = choose_transform_length(D, sd, [&, pmf, st, lp, hp, n, k, opt, gp](int64_t q) {
        if (opt) stop_if_time_up(*opt);
        if (!fold_by.empty()) return fold_in_blocks(pb, cplan, fold_by, q, opt, block_seq);
        return fold_rows(pmf, st, lp, hp, n, k, q, opt, gp);
    });
    const int64_t Q = lc.Q;
    plan.Q = Q;
    plan.aliasing = lc.aliasing;
    plan.certified = lc.certified;

    // Each new transform length is planned once per process (FFTW measures
    // for up to 0.3 s): the limit is tested between the steps that plan.
    if (opt && opt->fast_fft) plan.fft = fft_plan_of(Q);
    if (plan.fft && opt->block_transforms) {
        stop_if_time_up(*opt);
        plan.blocks = plan_blocks(pb, plan);
        stop_if_time_up(*opt);
        plan.runs = plan_block_runs(pb, plan);
    }

    // 5. Bins.
    plan.rev = bit_reverse_table(Q);
    for (int64_t r = 0; r < Q; ++r) {
        const int64_t s = plan.rev[static_cast<size_t>(r)];
        if (r < s) {
            plan.swap_pairs.push_back(static_cast<int32_t>(r));
            plan.swap_pairs.push_back(static_cast<int32_t>(s));
        }
    }

    // 6. Twiddles and the output row (numerator kept reduced modulo Q).
    plan.twiddle_re.resize(static_cast<size_t>(Q / 2));
    plan.twiddle_im.resize(static_cast<size_t>(Q / 2));
    for (int64_t j = 0; j < Q / 2; ++j) {
        double c, s;
        unit_angle(j, Q, c, s);
        plan.twiddle_re[static_cast<size_t>(j)] = c;
        plan.twiddle_im[static_cast<size_t>(j)] = -s;
    }
    make_stage_twiddles(plan.twiddle_re, plan.twiddle_im, Q, plan.stage_re, plan.stage_im);
    plan.out_re.resize(static_cast<size_t>(Q));
    plan.out_im.resize(static_cast<size_t>(Q));
    const int64_t rn = n & (Q - 1);
    const double Qd = static_cast<double>(Q);
    int64_t N = 0;
    for (int64_t j = 0; j < Q; ++j) {
        double c, s;
        unit_angle(N, Q, c, s);
        plan.out_re[static_cast<size_t>(j)] = c / Qd;
        plan.out_im[static_cast<size_t>(j)] = s / Qd;
        N = (N + rn) & (Q - 1);
    }

    // 7. Trace.
    if (verbose) {
        trace_printf(printer,
                     "\tpoisson plan: nu = %.6f, sd(total) = %.1f, Q = %lld, m=0 aliasing = %.1e\n",
                     nu, sd, static_cast<long long>(Q), plan.aliasing);
        if (!plan.blocks.empty()) {
            int64_t most = 0, Lmin = Q, Lmax = 0;
            for (const transform_block& b : plan.blocks) {
                most = std::max(most, b.g1 - b.g0);
                Lmin = std::min(Lmin, b.L);
                Lmax = std::max(Lmax, b.L);
            }
            trace_printf(printer,
                         "\tpoisson plan: %lld blocks of up to %lld categories, lengths %lld to %lld\n",
                         static_cast<long long>(plan.blocks.size()), static_cast<long long>(most),
                         static_cast<long long>(Lmin), static_cast<long long>(Lmax));
        }
        if (!plan.runs.empty())
            trace_printf(printer, "\tpoisson plan: %lld runs of blocks, length %lld\n",
                         static_cast<long long>(plan.runs.size()),
                         static_cast<long long>(plan.runs.front().L));
        if (!plan.certified)
            trace_printf(printer,
                         "\tpoisson plan: WARNING, Q capped at %lld before aliasing was certified\n",
                         static_cast<long long>(Q));
    }
    return plan;
}

namespace {

// Mean and variance of one row's weights over its support.
struct row_moments {
    double mean = 0.0, var = 0.0;
};

row_moments moments_of(const double* w, int64_t lo, int64_t hi)
{
    double s0 = 0.0, s1 = 0.0;
    for (int64_t m = lo; m <= hi; ++m) {
        s0 += w[m - lo];
        s1 += w[m - lo] * static_cast<double>(m);
    }
    row_moments r;
    if (!(s0 > 0)) return r;
    r.mean = s1 / s0;
    double s2 = 0.0;
    for (int64_t m = lo; m <= hi; ++m) {
        const double d = static_cast<double>(m) - r.mean;
        s2 += w[m - lo] * d * d;
    }
    r.var = s2 / s0;
    return r;
}

// log sum_m w[m] exp(theta (m - mean)) over one row's support, the
// exponentials by a running product (a relative drift of a few hundred
// roundings, nothing against the margin a bound needs).
double log_centred_mgf(const double* w, int64_t lo, int64_t hi, double mean, double theta)
{
    // Scaled by the largest exponent so that nothing overflows.
    const double a = theta * (static_cast<double>(lo) - mean), b = theta * (static_cast<double>(hi) - mean);
    const double top = std::fmax(a, b);
    double e = std::exp(a - top);
    const double step = std::exp(theta);
    double s = 0.0;
    for (int64_t m = lo; m <= hi; ++m) {
        s += w[m - lo] * e;
        e *= step;
    }
    return top + std::log(s);
}

int64_t ceil_pow2(double x)
{
    int64_t L = 2;
    while (static_cast<double>(L) < x && L < poisson_max_length) L *= 2;
    return L;
}

double transform_cost(int64_t N)
{
    return static_cast<double>(N) * std::log2(static_cast<double>(N));
}

// Relative part of a run's total (its weights summing to about 1 per row)
// that wraps outside lo..lo+L-1: a Chernoff bound on each side, the best of
// a few tilts around the normal approximation's.
double block_outside_bound(const problem& pb, const poisson_plan& plan,
                           const std::vector<int64_t>& members, const std::vector<row_moments>& mom,
                           double mean, double var, int64_t lo, int64_t L)
{
    double total = 0.0;
    for (int side = 0; side < 2; ++side) {
        // Upper side: totals >= lo + L; lower side: totals <= lo - 1.
        const double edge = side == 0 ? static_cast<double>(lo + L) : static_cast<double>(lo - 1);
        const double dist = edge - mean;
        if (side == 0 ? !(dist > 0) : !(dist < 0)) return 1.0;
        double best = INFINITY;
        for (double f : {0.5, 0.75, 1.0, 1.5, 2.0}) {
            const double theta = f * dist / var;
            double lg = -theta * dist;
            for (int64_t i : members) {
                const int64_t a = plan.support_lo[static_cast<size_t>(i)];
                const int64_t b = plan.support_hi[static_cast<size_t>(i)];
                lg += log_centred_mgf(plan.pmf.data() + pb.base(i) + a, a, b,
                                      mom[static_cast<size_t>(i)].mean, theta);
            }
            best = std::fmin(best, lg);
        }
        total += std::exp(best);
    }
    return total;
}

// The shortest power-of-two length, from 18 standard deviations up to half
// of Q, at which at most 2^-56 of a run's total wraps outside its range
// (centred on the mean; its first total in *lo), or 0 when none fits.
static int64_t fitting_length(const problem& pb, const poisson_plan& plan,
                              const std::vector<int64_t>& members,
                              const std::vector<row_moments>& mom, double mean, double var,
                              int64_t Q, int64_t* lo)
{
    for (int64_t L = ceil_pow2(18.0 * std::sqrt(var)); 2 * L <= Q; L *= 2) {
        *lo = static_cast<int64_t>(std::llround(mean)) - L / 2;
        if (block_outside_bound(pb, plan, members, mom, mean, var, *lo, L) <= 0x1p-56) return L;
    }
    return 0;
}

// Estimated work of `blocks` blocks of total variance `var` each (their
// sequences of length L) entering the product at length Q: one transform of
// length Q each, or, when plan_block_runs would gather them into runs (the
// same estimate as there), one fold and transform at the run's length each
// and two transforms per run.  Blocks are chosen with this in view: with
// runs, a block's own entry is cheap, and shorter blocks (shorter member
// transforms) pay.
double entry_cost(double blocks, double var, int64_t L, int64_t Q)
{
    const double flat = blocks * (transform_cost(Q) + static_cast<double>(Q));
    if (blocks < 4) return flat;
    double best = flat;
    for (int64_t R = 2 * L; 2 * R <= Q; R *= 2) {
        const double fit = std::floor(static_cast<double>(R) * static_cast<double>(R) / (400.0 * var));
        if (fit < 2) continue;
        const double n_runs = std::ceil(blocks / std::min(fit, blocks));
        const double cost = blocks * (transform_cost(R) + static_cast<double>(R)) +
                            n_runs * (transform_cost(R) + transform_cost(Q) + static_cast<double>(Q));
        if (cost < 0.8 * flat && cost < best) best = cost;
    }
    return best;
}

}  // namespace

std::vector<transform_block> plan_blocks(const problem& pb, const poisson_plan& plan,
                                         int64_t size, bool runs)
{
    std::vector<transform_block> out;
    const int64_t Q = plan.Q;
    const int64_t G = static_cast<int64_t>(plan.groups.size());
    if (!plan.fft || Q < 64 || G < 4) return out;

    // Groups that may join a block: one category, no phase offset, cells.
    std::vector<row_moments> mom(static_cast<size_t>(pb.k));
    std::vector<char> plain(static_cast<size_t>(G), 0);
    double var_sum = 0.0;
    int64_t n_plain = 0;
    for (int64_t g = 0; g < G; ++g) {
        const category_group& cg = plan.groups[static_cast<size_t>(g)];
        const int64_t i = cg.rep;
        const int64_t a = plan.support_lo[static_cast<size_t>(i)], b = plan.support_hi[static_cast<size_t>(i)];
        if (cg.size != 1 || cg.offset != 0.0 || a > b) continue;
        mom[static_cast<size_t>(i)] = moments_of(plan.pmf.data() + pb.base(i) + a, a, b);
        if (!(mom[static_cast<size_t>(i)].var > 0)) continue;
        plain[static_cast<size_t>(g)] = 1;
        var_sum += mom[static_cast<size_t>(i)].var;
        ++n_plain;
    }
    if (n_plain < 4) return out;

    // Block size: the least estimated work per term (the members' transforms
    // at length L, one transform back at L and the block's entry into the
    // product, entry_cost) against k at length Q.  For each length L, the most categories of
    // average variance whose total spans L within 2 x 10 sd (the bound
    // below needs about 2 x 9 with weights like a normal law's).
    const double var_avg = var_sum / static_cast<double>(n_plain);
    const double flat = static_cast<double>(n_plain) * transform_cost(Q);
    double best = 0.8 * flat;
    const bool fixed = size > 0;
    int64_t target = 0;  // the chosen length (0: blocks of `size` categories)
    for (int64_t L = 64; !fixed && 2 * L <= Q; L *= 2) {
        const double fit = std::floor(static_cast<double>(L) * static_cast<double>(L) / (400.0 * var_avg));
        const int64_t g = static_cast<int64_t>(std::min(fit, static_cast<double>(n_plain)));
        if (g < 2) continue;
        const double blocks = std::ceil(static_cast<double>(n_plain) / static_cast<double>(g));
        const double cost = static_cast<double>(n_plain) * (transform_cost(L) + static_cast<double>(L)) +
                            blocks * transform_cost(L) +
                            (runs ? entry_cost(blocks, static_cast<double>(g) * var_avg, L, Q)
                                  : blocks * (transform_cost(Q) + static_cast<double>(Q)));
        if (cost < best) {
            best = cost;
            size = g;
            target = L;
        }
    }
    if (size == 0) return out;
    // With this many categories the block lengths run a few hundred thousand
    // times a call or more: worth FFTW's measured plans (0.2 s or so each,
    // once per process; at 512 they ran 1.3 to 1.6 times faster than the
    // estimated ones).  Fewer would pay more for the measurement than it
    // saves on a first call.
    const int64_t measure_members = 3000;

    // Runs of consecutive plain groups cut into blocks: as many as fit the
    // chosen length by their own variances (2 x 10 sd), or of `size` when
    // that was given; a block needing half of Q or more, or of one group,
    // stays out.
    for (int64_t g = 0; g < G;) {
        if (!plain[static_cast<size_t>(g)]) {
            ++g;
            continue;
        }
        int64_t e = g;
        double v = 0.0;
        const double span = static_cast<double>(target) * static_cast<double>(target) / 400.0;
        while (e < G && plain[static_cast<size_t>(e)]) {
            const double ve = mom[static_cast<size_t>(plan.groups[static_cast<size_t>(e)].rep)].var;
            if (target == 0 ? e - g >= size : (e - g >= 2 && v + ve > span)) break;
            v += ve;
            ++e;
        }
        if (e - g >= 2) {
            std::vector<int64_t> members;
            double mean = 0.0, var = 0.0;
            for (int64_t h = g; h < e; ++h) {
                const int64_t i = plan.groups[static_cast<size_t>(h)].rep;
                members.push_back(i);
                mean += mom[static_cast<size_t>(i)].mean;
                var += mom[static_cast<size_t>(i)].var;
            }
            int64_t lo = 0;
            if (const int64_t L = fitting_length(pb, plan, members, mom, mean, var, Q, &lo)) {
                transform_block blk;
                blk.g0 = g;
                blk.g1 = e;
                blk.L = L;
                blk.lo = lo;
                blk.fft = fft_plan_of(L, n_plain >= measure_members);
                if (blk.fft) out.push_back(blk);
            }
        }
        g = e;
    }
    return out;
}

std::vector<block_run> plan_block_runs(const problem& pb, const poisson_plan& plan,
                                       int64_t size)
{
    std::vector<block_run> out;
    const int64_t Q = plan.Q;
    const int64_t B = static_cast<int64_t>(plan.blocks.size());
    if (B < 4) return out;
    // Each block's categories, mean and variance.
    std::vector<std::vector<int64_t>> members(static_cast<size_t>(B));
    std::vector<double> mean(static_cast<size_t>(B), 0.0), var(static_cast<size_t>(B), 0.0);
    std::vector<row_moments> mom(static_cast<size_t>(pb.k));
    double var_sum = 0.0;
    int64_t Lb = 0;
    for (int64_t b = 0; b < B; ++b) {
        const transform_block& blk = plan.blocks[static_cast<size_t>(b)];
        Lb = std::max(Lb, blk.L);
        for (int64_t g = blk.g0; g < blk.g1; ++g) {
            const int64_t i = plan.groups[static_cast<size_t>(g)].rep;
            const int64_t a = plan.support_lo[static_cast<size_t>(i)], e = plan.support_hi[static_cast<size_t>(i)];
            mom[static_cast<size_t>(i)] = moments_of(plan.pmf.data() + pb.base(i) + a, a, e);
            members[static_cast<size_t>(b)].push_back(i);
            mean[static_cast<size_t>(b)] += mom[static_cast<size_t>(i)].mean;
            var[static_cast<size_t>(b)] += mom[static_cast<size_t>(i)].var;
        }
        var_sum += var[static_cast<size_t>(b)];
    }
    // Length: the least estimated work (a block's fold and transform at L,
    // two transforms per run) against a full-length transform per block.
    const double var_avg = var_sum / static_cast<double>(B);
    const double flat = static_cast<double>(B) * (transform_cost(Q) + static_cast<double>(Q));
    double best = 0.8 * flat;
    int64_t target = 0;
    for (int64_t L = 2 * Lb; size == 0 && 2 * L <= Q; L *= 2) {
        const double fit = std::floor(static_cast<double>(L) * static_cast<double>(L) / (400.0 * var_avg));
        if (fit < 2) continue;
        const double n_runs = std::ceil(static_cast<double>(B) / std::min(fit, static_cast<double>(B)));
        const double cost = static_cast<double>(B) * (transform_cost(L) + static_cast<double>(L)) +
                            n_runs * (transform_cost(L) + transform_cost(Q) + static_cast<double>(Q));
        if (cost < best) {
            best = cost;
            target = L;
        }
    }
    if (target == 0 && size == 0) return out;
    const double span = static_cast<double>(target) * static_cast<double>(target) / 400.0;
    for (int64_t b = 0; b < B;) {
        // Consecutive blocks only: the groups between them (not in a block)
        // stay where they are in the product order.
        int64_t e = b;
        double v = 0.0;
        while (e < B && (e == b || plan.blocks[static_cast<size_t>(e)].g0 ==
                                       plan.blocks[static_cast<size_t>(e - 1)].g1)) {
            if (size > 0 ? e - b >= size : (e - b >= 2 && v + var[static_cast<size_t>(e)] > span))
                break;
            v += var[static_cast<size_t>(e)];
            ++e;
        }
        if (e - b >= 2) {
            std::vector<int64_t> all;
            double m = 0.0;
            for (int64_t h = b; h < e; ++h) {
                all.insert(all.end(), members[static_cast<size_t>(h)].begin(), members[static_cast<size_t>(h)].end());
                m += mean[static_cast<size_t>(h)];
            }
            int64_t lo = 0;
            if (const int64_t L = fitting_length(pb, plan, all, mom, m, v, Q, &lo)) {
                block_run run;
                run.b0 = b;
                run.b1 = e;
                run.L = L;
                run.lo = lo;
                run.fft = fft_plan_of(L);
                if (run.fft) out.push_back(run);
            }
        }
        b = e;
    }
    return out;
}
