#include "exact_mgf.h"

#include <cmath>

#include "remainder_tree.h"

namespace {

const double zero_scale = -1e30;

inline mgf_scaled scaled_zero() { return mgf_scaled{zero_scale, cplx(1.0, 0.0)}; }

// Element arithmetic of the remainder-tree product.  Every binary operation
// brings both operands to the larger scale M (a NaN scale is ignored by the
// maximum) and multiplies each complex part by its own e^(L - M), also when
// that factor is e^0.
struct mgf_scaled_ops {
    mgf_scaled acc_zero() const { return scaled_zero(); }

    void butterfly(mgf_scaled& lo, mgf_scaled& hi, cplx rho) const
    {
        double M = std::fmax(lo.L, hi.L);
        cplx g = cmul_plain(rho, hi.c) * std::exp(hi.L - M);
        cplx l = lo.c * std::exp(lo.L - M);
        lo = mgf_scaled{M, l + g};
        hi = mgf_scaled{M, l - g};
    }

    void accumulate(mgf_scaled& acc, const mgf_scaled& a, const mgf_scaled& b) const
    {
        double L = a.L + b.L;
        cplx p = cmul_plain(a.c, b.c);
        double M = std::fmax(acc.L, L);
        acc = mgf_scaled{M, acc.c * std::exp(acc.L - M) + p * std::exp(L - M)};
    }

    void twist(mgf_scaled& acc, cplx c) const { acc.c = cmul_plain(acc.c, c); }

    void merge(mgf_scaled& lo, mgf_scaled& hi, cplx q) const
    {
        double M = std::fmax(lo.L, hi.L);
        cplx l = lo.c * std::exp(lo.L - M);
        cplx g = hi.c * std::exp(hi.L - M);
        lo = mgf_scaled{M, (l + g) * 0.5};
        hi = mgf_scaled{M, cmul_plain(l - g, q)};
    }
};

// u(x) = log((1 - e^-x)/x) with the asymptotic form for x < -700 and the
// series about 0 for |x| <= 1e-10.
double window_log(double x)
{
    if (x < -700.0) return -x - std::log(-x);
    if (std::fabs(x) <= 1e-10) return -x * (0.5 - x / 24.0);
    return std::log((1.0 - std::exp(-x)) / x);
}

// Total-count tilt: 30 safeguarded Newton updates towards E[total] = n,
// without a convergence test (a converged tilt stays put).
double solve_tilt(const problem& pb, double gamma)
{
    const int64_t n = pb.n, k = pb.k;
    double tau = 0.0;
    if (n < 1) return tau;
    double lo = -100.0, hi = 100.0;
    const double nd = static_cast<double>(n);
    for (int it = 0; it < 30; ++it) {
        double E = 0.0, Vs = 0.0;
        for (int64_t i = 0; i < k; ++i) {
            const score_record* r = pb.row(i);
            double M = -INFINITY;
            for (int64_t m = 0; m <= n; ++m) {
                double y = r[m].log_weight - gamma * r[m].score_delta + tau * static_cast<double>(m);
                if (y > M) M = y;  // NaN never compares greater
            }
            double Z = 0.0, sm = 0.0, smm = 0.0;
            for (int64_t m = 0; m <= n; ++m) {
                double md = static_cast<double>(m);
                double y = r[m].log_weight - gamma * r[m].score_delta + tau * md;
                double e = std::exp(y - M);
                Z += e;
                sm += md * e;
                smm += md * md * e;
            }
            double mean = sm / Z;
            E += mean;
            Vs += smm / Z - mean * mean;
        }
        double V = Vs > 1e-300 ? Vs : 1e-300;  // NaN too
        double d = E - nd;
        if (d > 0)
            hi = tau;
        else
            lo = tau;
        // A step that leaves tau where it is (d = 0, or a correction below
        // the rounding of tau) keeps it: tau is then the bracket end just
        // set, and bisecting would throw the solution away.
        double next = tau - d / V;
        if (next != tau && (next <= lo || next >= hi)) next = (lo + hi) * 0.5;
        tau = next;
    }
    return tau;
}

}  // namespace

mgf_work::mgf_work(int64_t n) : F(product_length(n))
{
    A.resize(static_cast<size_t>(F));
    B.resize(static_cast<size_t>(F));
    D.resize(static_cast<size_t>(F));
    tw.resize(static_cast<size_t>(F));
}

void mgf_cyclic_product(mgf_scaled* A, mgf_scaled* B, mgf_scaled* D, cplx* tw, int64_t F)
{
    mgf_scaled_ops ops;
    remainder_tree_product(A, B, D, tw, F, ops);
}

double exact_log_mgf_value(const problem& pb, double gamma, mgf_work& work, double* tilt,
                           const run_options* opt)
{
    const double pi_value = 3.141592653589793;
    const int64_t n = pb.n, F = work.F;
    const double tau = solve_tilt(pb, gamma);
    if (tilt) *tilt = tau;

    mgf_scaled* A = work.A.data();
    mgf_scaled* B = work.B.data();
    mgf_scaled* D = work.D.data();
    for (int64_t m = 0; m < F; ++m) A[m] = scaled_zero();
    A[0] = mgf_scaled{0.0, cplx(1.0, 0.0)};

    // Each factor is tilted by e^(tau m) so that the coefficient of z^n of
    // the product sits near the peak of the coefficients.
    for (int64_t i = pb.k - 1; i >= 0; --i) {
        if (opt && time_limit_reached(*opt)) return NAN;
        const score_record* r = pb.row(i);
        for (int64_t m = 0; m <= n; ++m)
            B[m] = mgf_scaled{r[m].log_weight - gamma * r[m].score_delta + tau * static_cast<double>(m),
                              cplx(1.0, 0.0)};
        for (int64_t m = n + 1; m < F; ++m) B[m] = scaled_zero();
        mgf_cyclic_product(A, B, D, work.tw.data(), F);
        for (int64_t m = n + 1; m < F; ++m) D[m] = scaled_zero();
        mgf_scaled* t = A;
        A = D;
        D = t;
    }

    const mgf_scaled& c = A[n];
    double x = gamma * (pi_value / pb.T);
    return (((c.L - tau * static_cast<double>(n)) + std::log(std::hypot(c.c.real(), c.c.imag()))) + pb.lgac[n]) +
           window_log(x);
}

void exact_log_mgf(grid_job* job) noexcept
{
    const int64_t first = job->index * job->points;
    for (int64_t j = first; j < first + job->points; ++j) {
        double tau = 0.0;
        job->values[j] = job->options && time_limit_reached(*job->options)
                             ? NAN
                             : exact_log_mgf_value(*job->pb, job->grid[j], *job->work, &tau,
                                                   job->options);
        job->tilts[j] = tau;
    }
}
