#include "tilted.h"

#include <cmath>
#include <vector>

tilted_sums tilted_moments(const score_record* table, int64_t n, int64_t k, double a, double b,
                           const run_options* opt)
{
    tilted_sums out;
    if (k <= 0) return out;
    // Exponents of one row, kept from the first sweep so that the second one
    // reads them from cache instead of the score table from memory.
    thread_local std::vector<double> ybuf;
    ybuf.resize(static_cast<size_t>(n + 1));
    double* y = ybuf.data();
    for (int64_t i = 0; i < k; ++i) {
        const score_record* r = table + i * (n + 1);
        // First sweep: the largest exponent, so no exponential overflows.
        double M = -INFINITY;
        bool all_scores_finite = true;
        if (opt) stop_if_time_up(*opt);
        for (int64_t m = 0; m <= n; ++m) {
            if (opt && (m & 1048575) == 1048575) stop_if_time_up(*opt);
            double ym = r[m].log_weight - a * r[m].score_delta + b * static_cast<double>(m);
            y[m] = ym;
            if (ym > M) M = ym;
            all_scores_finite = all_scores_finite && std::isfinite(r[m].score_delta);
        }
        if (M < -1.7976931348623157e308) continue;
        double Z = 0, sm = 0, smm = 0, ss = 0, sss = 0, sms = 0;
        for (int64_t m = 0; m <= n; ++m) {
            // exp underflows to exactly 0 below -745.2, and a zero weight adds
            // nothing to any sum (unless the score is not finite): skipping
            // those cells, most of a long row, changes no bit of the result.
            if (!(y[m] - M >= -746.0) && !std::isnan(y[m]) &&
                (all_scores_finite || std::isfinite(r[m].score_delta)))
                continue;
            double md = static_cast<double>(m);
            double s = r[m].score_delta;
            double e = std::exp(y[m] - M);
            Z += e;
            sm += md * e;
            smm += md * md * e;
            ss += s * e;
            sss += s * s * e;
            sms += md * s * e;
        }
        if (!(Z > 0)) continue;
        double mc = sm / Z, ms = ss / Z;
        out.log_norm += std::log(Z) + M;
        out.mean_count += mc;
        out.var_count += smm / Z - mc * mc;
        out.mean_score += ms;
        out.var_score += sss / Z - ms * ms;
        out.cov_count_score += sms / Z - mc * ms;
    }
    return out;
}

window_value window_term(double x)
{
    window_value w;
    if (std::fabs(x) < 1e-4) {
        // Series about 0: u = -x/2 + x^2/24 + O(x^4).
        w.u = -x * (0.5 - x / 24.0);
        w.du = x / 12.0 - 0.5;
        w.d2u = 0.08333333333333333;
    } else if (x > 700.0) {
        w.u = -std::log(x);
        w.du = -1.0 / x;
        w.d2u = 1.0 / (x * x);
    } else if (x < -700.0) {
        w.u = -x - std::log(-x);
        w.du = -1.0 - 1.0 / x;
        w.d2u = 1.0 / (x * x);
    } else {
        double E = std::exp(x);
        w.u = std::log((1.0 - std::exp(-x)) / x);
        w.du = 1.0 / (E - 1.0) - 1.0 / x;
        w.d2u = 1.0 / (x * x) - E / ((E - 1.0) * (E - 1.0));
    }
    return w;
}

saddle_result saddle_eval(const problem& pb, double gamma, double b0, const run_options* opt)
{
    const double pi_value = 3.141592653589793;
    const int64_t n = pb.n, k = pb.k;
    const double nd = static_cast<double>(n);
    const score_record* table = pb.scores.data();

    // Tilt solve: safeguarded Newton on E[total count] = n inside [-100, 100].
    double b = b0, lo = -100.0, hi = 100.0;
    int64_t passes = 0;
    tilted_sums R;
    for (;;) {
        ++passes;
        R = tilted_moments(table, n, k, gamma, b, opt);
        double d = R.mean_count - nd;
        if ((nd + 1.0) * 1e-11 >= std::fabs(d)) break;
        if (d > 0)
            hi = b;
        else
            lo = b;
        double v = R.var_count > 1e-300 ? R.var_count : 1e-300;
        double g = b - d / v;
        if (!(g > lo && g < hi)) g = (lo + hi) * 0.5;
        if (g == b) break;
        if (passes == 30) {
            R = tilted_moments(table, n, k, gamma, g, opt);
            passes = 31;
            b = g;
            break;
        }
        b = g;
    }

    const double step = pi_value / pb.T;
    window_value w = window_term(gamma * step);
    double vc = R.var_count > 1e-300 ? R.var_count : 1e-300;
    saddle_result out;
    out.value = R.log_norm - nd * b + pb.lgac[n] + w.u;
    out.slope = step * w.du - R.mean_score;
    out.curvature = R.var_score - R.cov_count_score * R.cov_count_score / vc + step * step * w.d2u;
    out.count_tilt = b;
    out.evaluations = passes;
    return out;
}
