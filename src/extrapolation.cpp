/*
 * Turns the partial sums of a series into an extrapolated value, a stop signal and error figures.
 * feed() scales each sum by one fixed power of two and runs it through one or two epsilon tables;
 * with the second table it also takes medians of that table's results and watches their spread.
 * finish() undoes the scaling and picks the value to report. Separately, nuhat() divides the
 * kernel out of the raw terms, and estimates() uses their size to judge the unsummed tail. Term
 * indices must rise from call to call, and nuhat() needs the batch holding term 0 first.
 */
#include "extrapolation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "trace.h"

static const double kPi = 3.141592653589793;

// The three extra entries are the unused index 0 and the two slots past limexp, which append()
// reaches through n + 2 when the table is full.
wynn_table::wynn_table(int64_t limexp_) : limexp(limexp_), epstab(static_cast<size_t>(limexp_ + 3), 0.0) {}

static double dmax(double a, double b) { return std::fmax(a, b); }

// One step of QUADPACK's qelg after appending x: the epsilon table is
// extended by its new diagonal, the best new element becomes `result`, and
// from the fourth call on `abserr` compares it with the last three results.
void wynn_table::append(double x)
{
    const double epmach = 2.220446049250313e-16;  // 2^-52
    const double oflow = DBL_MAX;
    std::vector<double>& ep = epstab;

    if (n >= limexp) {
        // Only reachable after a call that stopped on converged elements at
        // a full table (qelg then skips its own reduction): keep the newest
        // limexp - 1 elements so the table stays within its bounds.
        int64_t keep = limexp - 1;
        // With limexp = 50 and n = 50, keep is 49 and from is 2, so just the oldest element falls
        // out and the new one lands on index 50.
        int64_t from = n - keep + 1;
        for (int64_t i = 1; i <= keep; ++i) ep[i] = ep[from + i - 1];
        n = keep;
    }
    n += 1;
    ep[n] = x;

    nres += 1;
    abserr = oflow;
    result = ep[n];
    if (n >= 3) {
        // The new element is parked two slots up because its own slot takes DBL_MAX, which makes
        // 1/delta1 vanish in the first pass. For the sums 1, 1.5, 1.75, delta2 = 0.25 and delta3 =
        // 0.5 give ss = 4 - 2 = 2 and res = 1.5 + 0.5 = 2, the limit of that geometric series.
        ep[n + 2] = ep[n];
        const int64_t newelm = (n - 1) / 2;
        ep[n] = oflow;
        const int64_t num = n;
        int64_t k1 = n;
        bool converged = false;
        for (int64_t i = 1; i <= newelm; ++i) {
            const int64_t k2 = k1 - 1, k3 = k1 - 2;
            // From the second pass on this is the element the previous pass stored, since k1 has
            // dropped by two.
            double res = ep[k1 + 2];
            const double e0 = ep[k3], e1 = ep[k2], e2 = res;
            const double e1abs = std::fabs(e1);
            const double delta2 = e2 - e1, err2 = std::fabs(delta2);
            const double tol2 = dmax(std::fabs(e2), e1abs) * epmach;
            const double delta3 = e1 - e0, err3 = std::fabs(delta3);
            const double tol3 = dmax(e1abs, std::fabs(e0)) * epmach;
            // The negated test also ends the loop when both differences are NaN.
            if (!(err2 > tol2 || err3 > tol3)) {
                // e0, e1 and e2 agree to machine accuracy: take it as the limit.
                result = res;
                abserr = err2 + err3;
                converged = true;
                break;
            }
            const double e3 = ep[k1];
            ep[k1] = e1;
            const double delta1 = e1 - e3, err1 = std::fabs(delta1);
            const double tol1 = dmax(e1abs, std::fabs(e3)) * epmach;
            // Neighbours that agree would make one of the reciprocals below blow up, so the pass
            // ends and the table is cut to its newest 2i - 1 elements.
            if (err1 <= tol1 || err2 <= tol2 || err3 <= tol3) {
                n = i + i - 1;
                break;
            }
            const double ss = 1.0 / delta1 + 1.0 / delta2 - 1.0 / delta3;
            const double epsinf = std::fabs(ss * e1);
            if (!(epsinf > 1e-4)) {
                // irregular behaviour: drop the rest of the table
                n = i + i - 1;
                break;
            }
            res = e1 + 1.0 / ss;
            ep[k1] = res;
            k1 -= 2;
            const double error = err2 + std::fabs(res - e2) + err3;
            if (!(error > abserr)) {
                abserr = error;
                result = res;
            }
        }
        if (!converged) {
            // Leaves room for the next append: a full table of 50 goes down to 49, one of 8 to 7.
            if (n == limexp) n = 2 * (limexp / 2) - 1;
            // Entries of the same parity as num move down two places, which brings the parked
            // element to index num. The sums 1, 1.5, 1.75 leave 2, 1.5, 1.75 in ep[1..3].
            int64_t ib = (num % 2 == 0) ? 2 : 1;
            const int64_t ie = newelm + 1;
            for (int64_t i = 1; i <= ie; ++i) {
                ep[ib] = ep[ib + 2];
                ib += 2;
            }
            // After a cut the survivors sit at the end: num = 7 and n = 3 copies ep[5..7] to
            // ep[1..3].
            if (num != n) {
                int64_t indx = num - n + 1;
                for (int64_t i = 1; i <= n; ++i) ep[i] = ep[indx++];
            }
            // DBL_MAX counts as finite, so callers must test nres >= 4 as well as
            // isfinite(abserr).
            if (nres < 4) {
                res3la[nres - 1] = result;
                abserr = oflow;
            } else {
                abserr = std::fabs(result - res3la[2]) + std::fabs(result - res3la[1]) +
                         std::fabs(result - res3la[0]);
                res3la[0] = res3la[1];
                res3la[1] = res3la[2];
                res3la[2] = result;
            }
        }
    }
    abserr = dmax(abserr, 5.0 * epmach * std::fabs(result));
}

// a / b by Smith's method, with the divisor brought into a safe range by a
// power of two when it is huge or tiny.
static cplx smith_div(cplx a, cplx b)
{
    // Scaling the divisor by 2^-ex makes the quotient 2^ex times too large, so the return applies
    // 2^-ex once more.
    double c = b.real(), d = b.imag();
    double s = std::fmax(std::fabs(c), std::fabs(d));
    int ex = 0;
    if (std::isfinite(s) && s > 0) {
        std::frexp(s, &ex);
        if (ex > 500 || ex < -500) {
            c = std::ldexp(c, -ex);
            d = std::ldexp(d, -ex);
        } else {
            ex = 0;
        }
    }
    double re, im;
    // Dividing by the larger part keeps |r| <= 1 and avoids forming c*c + d*d, which could
    // overflow.
    if (std::fabs(c) >= std::fabs(d)) {
        double r = d / c, den = c + d * r;
        re = (a.real() + a.imag() * r) / den;
        im = (a.imag() - a.real() * r) / den;
    } else {
        double r = c / d, den = c * r + d;
        re = (a.real() * r + a.imag()) / den;
        im = (a.imag() * r - a.real()) / den;
    }
    return cplx(std::ldexp(re, -ex), std::ldexp(im, -ex));
}

// (a + ib) / (c + id) in quad precision (Smith's method).
static void quad_div(quad a, quad b, quad c, quad d, quad& re, quad& im)
{
    // The divisor must not be zero; nuhat() checks its magnitude before either call.
    if (quad_abs(c) >= quad_abs(d)) {
        quad r = d / c, den = c + d * r;
        re = (a + b * r) / den;
        im = (b - a * r) / den;
    } else {
        quad r = c / d, den = c * r + d;
        re = (a * r + b) / den;
        im = (b * r - a) / den;
    }
}

cplx series_kernel(int64_t j, double c)
{
    // Near z = 0 the difference 1 - exp(-z) cancels, and z = 0 would give 0/0, so 1 - z/2 + z^2/6
    // is used. For j >= 1, |z| is at least pi.
    if (j == 0 && std::fabs(c) <= 1e-10) {
        cplx z(c, 0.0);
        return cplx(1.0, 0.0) - cmul_full(z, cplx(0.5, 0.0) - z / 6.0);
    }
    cplx z(c, static_cast<double>(j) * kPi);
    return smith_div(cplx(1.0, 0.0) - std::exp(-z), z);
}

// opt is held by reference, so the options must outlive this object. r_ext stays NaN until the
// median window has filled once.
series_extrapolation::series_extrapolation(const problem& pb, const run_options& opt_,
                                           int64_t n_terms_)
    : opt(opt_), c_kernel(pb.gamma * kPi / pb.T), n_terms(n_terms_ < 0 ? 0 : n_terms_), wynn1(50),
      wynn2(8), r_ext(std::numeric_limits<double>::quiet_NaN())
{
    // The per-term arrays grow with the series (up to n_terms entries).
    if (opt.extrapolate >= 2) v.reserve(static_cast<size_t>(std::min<int64_t>(n_terms, 4096)));
    if (opt.error_bound) nu.reserve(static_cast<size_t>(std::min<int64_t>(n_terms, 4096)));
}

void series_extrapolation::shift_slots(double x)
{
    slots[0] = slots[1];
    slots[1] = slots[2];
    slots[2] = slots[3];
    slots[3] = x;
}

bool series_extrapolation::feed(quad S, int64_t j)
{
    // The exponent is fixed once because the tables take differences of successive sums, which
    // must share one scale.
    if (!scaling && S != 0) {
        quad_frexp(S, &e);
        scaling = true;
    }
    if (!scaling) return false;
    const double x = static_cast<double>(quad_ldexp(S, -e));
    if (std::isinf(x) || std::isnan(x)) return false;

    wynn1.append(x);
    if (opt.extrapolate < 2) return false;

    wynn2.append(x);
    const double r2 = wynn2.result, a2 = wynn2.abserr;
    // Results that fail this test do not count towards the first four, so the first median comes
    // with the eighth accepted sum at the earliest.
    if (!(wynn2.nres >= 4 && std::isfinite(r2) && std::isfinite(a2))) return false;
    ++good;
    if (good <= 4) {
        shift_slots(r2);
        return false;
    }

    double five[5] = {slots[0], slots[1], slots[2], slots[3], r2};
    std::sort(five, five + 5);
    const double M = five[2];
    median = M;
    // Skipped terms leave zeros in v, but these are not read, as the queues hold only indices that
    // received a median.
    if (static_cast<size_t>(j) >= v.size()) v.resize(static_cast<size_t>(j) + 1, 0.0);
    v[static_cast<size_t>(j)] = M;
    jl = j;
    if (j0 < 0) j0 = j;

    while (dq_max.size() > max_head && v[static_cast<size_t>(dq_max.back())] <= M) dq_max.pop_back();
    // Older medians no larger than M can no longer be the window's maximum. Dropping them keeps
    // the medians from max_head on strictly decreasing, so the head is the largest.
    dq_max.push_back(j);
    while (dq_min.size() > min_head && v[static_cast<size_t>(dq_min.back())] >= M) dq_min.pop_back();
    dq_min.push_back(j);

    const int64_t half = static_cast<int64_t>(0.5 * static_cast<double>(j));
    // The window spans the last 50 terms or the last half of the series, whichever is longer: w0
    // is 30 at j = 80 and 150 at j = 300.
    const int64_t w0 = j - std::max<int64_t>(50, half);
    while (max_head < dq_max.size() && dq_max[max_head] < w0) ++max_head;
    while (min_head < dq_min.size() && dq_min[min_head] < w0) ++min_head;

    bool stop = false;
    // No test until medians cover the whole window; with j0 = 7 the first one is at j = 57.
    if (w0 >= j0) {
        const double lo = v[static_cast<size_t>(dq_min[min_head])];
        const double hi = v[static_cast<size_t>(dq_max[max_head])];
        const double spread = std::fmax(M - lo, hi - M);
        r_ext = spread / std::fabs(M);
        // Multiplying instead of testing r_ext keeps the comparison defined for M = 0, where r_ext
        // is NaN or infinite.
        stop = spread <= opt.rel_eps * std::fabs(M);
    }
    shift_slots(r2);
    return stop;
}

// terms is indexed by the absolute term number, not from the start of the batch. Each term is
// divided by its kernel and then by the same quotient for term 0, so nu[0] is 1, or all entries
// are 0 when that quotient vanishes.
void series_extrapolation::nuhat(const quad_cplx* terms, int64_t first, int64_t count)
{
    if (first + count > static_cast<int64_t>(nu.size()))
        nu.resize(static_cast<size_t>(std::min<int64_t>(first + count, n_terms)), cplx(0.0, 0.0));
    for (int64_t j = first; j < first + count && j < n_terms; ++j) {
        const cplx R = series_kernel(j, c_kernel);
        quad wre = 0, wim = 0;
        if (std::hypot(R.real(), R.imag()) > 0)
            quad_div(terms[j].re, terms[j].im, static_cast<quad>(R.real()),
                     static_cast<quad>(R.imag()), wre, wim);
        if (j == 0) {
            nu0_re = wre;
            nu0_im = wim;
            reference = quad_hypot(wre, wim) > 0;
            nu[0] = reference ? cplx(1.0, 0.0) : cplx(0.0, 0.0);
        } else if (reference) {
            quad re, im;
            quad_div(wre, wim, nu0_re, nu0_im, re, im);
            nu[static_cast<size_t>(j)] = cplx(static_cast<double>(re), static_cast<double>(im));
        } else {
            nu[static_cast<size_t>(j)] = cplx(0.0, 0.0);
        }
        L = j;
    }
}

double series_extrapolation::noise_level() const
{
    if (L < 3) return std::numeric_limits<double>::quiet_NaN();
    // Root mean square over the later half only: L = 9 averages the six values 4 to 9.
    const int64_t from = L / 2;
    double sum = 0.0;
    for (int64_t i = from; i <= L; ++i) {
        const cplx u = nu[static_cast<size_t>(i)];
        const double a = std::hypot(u.real(), u.imag());
        sum += a * a;
    }
    return std::sqrt(sum / static_cast<double>(L - from + 1));
}

quad series_extrapolation::finish(quad S, quad half_p0, double& err_rel_ext) const
{
    const double r1 = wynn1.result, a1 = wynn1.abserr;
    const bool wynn_ok = wynn1.nres >= 4 && std::isfinite(r1) && std::isfinite(a1);
    const double wynn_err = (wynn_ok && r1 != 0) ? a1 / std::fabs(r1) : na_real();

    if (!scaling) {
        err_rel_ext = na_real();
        return half_p0 + S;
    }
    // Preference runs from the median to the first table's limit to the plain sum. A median may
    // exist before its window has filled, and then the first table's error is reported with it.
    if (opt.extrapolate >= 2 && jl >= 0) {
        err_rel_ext = std::isfinite(r_ext) ? r_ext : wynn_err;
        return half_p0 + quad_ldexp(static_cast<quad>(median), e);
    }
    if (wynn_ok) {
        err_rel_ext = wynn_err;
        return half_p0 + quad_ldexp(static_cast<quad>(r1), e);
    }
    err_rel_ext = na_real();
    return half_p0 + S;
}

void series_extrapolation::estimates(quad p, run_result& res, double err_rel_ext) const
{
    int64_t index = -1;
    double est = na_real(), neff = na_real(), numax = na_real();
    if (L >= 3 && reference) {
        const double rho = noise_level();
        if (quad_abs(p) > 0 && !std::isnan(rho)) {
            // The quotient is formed in quad, so a p below the range of double can still give a
            // usable ratio.
            const double ratio = static_cast<double>(quad_hypot(nu0_re, nu0_im) / quad_abs(p));
            double tail = 0.0;
            for (int64_t m = L + 1; m <= L + 50000; ++m) {
                const cplx R = series_kernel(m, c_kernel);
                const double a = std::hypot(R.real(), R.imag());
                tail += a * a / 4.0;
            }
            // The squared kernel falls off like 1/m^2, so everything past L + 50000 is replaced by
            // one term in 1/(L + 50000).
            tail += 1.0 / (static_cast<double>(L + 50000) * 39.47841760435743);
            est = ratio * rho * std::sqrt(2.0) * std::sqrt(tail);
        }
        neff = rho > 0 ? 1.0 / (rho * rho) : std::numeric_limits<double>::infinity();
        // At L = 3 the range would start at 0 and take in nu[0], the reference itself; from L = 4
        // on it starts at 1 or later.
        if (L != 3) {
            double best = 0.0;
            for (int64_t j = L / 4; j <= L; ++j) {
                const cplx u = nu[static_cast<size_t>(j)];
                const double a = std::hypot(u.real(), u.imag());
                if (a > best) {
                    best = a;
                    index = j;
                }
            }
            numax = best;
        }
    }
    // Figures that could not be formed, as with fewer than four terms or a zero reference, are
    // stored as NA.
    res.err_rel_est = est;
    res.n_eff = neff;
    res.nu_max_ratio = numax;
    if (opt.verbose) {
        trace_printf(opt.printer, "N_eff = %.4e, late max |nuhat(n)|/nuhat(0) = %.4e at n=%lld\n", neff,
                     numax, static_cast<long long>(index));
        trace_printf(opt.printer, "estimated relative truncation error = %.4e\n", est);
        if (opt.extrapolate > 0)
            trace_printf(opt.printer, "estimated relative extrapolation error = %.4e\n", err_rel_ext);
    }
}
