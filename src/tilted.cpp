#include "tilted.h"

#include <cmath>

tilted_sums tilted_moments(const score_record* table, int64_t n, int64_t k, double a, double b)
{
    tilted_sums out;
    if (k <= 0) return out;
    for (int64_t i = 0; i < k; ++i) {
        const score_record* r = table + i * (n + 1);
        // First sweep: the largest exponent, so no exponential overflows.
        double M = -INFINITY;
        for (int64_t m = 0; m <= n; ++m) {
            double y = r[m].log_weight - a * r[m].score_delta + b * static_cast<double>(m);
            if (y > M) M = y;
        }
        if (M < -1.7976931348623157e308) continue;
        double Z = 0, sm = 0, smm = 0, ss = 0, sss = 0, sms = 0;
        for (int64_t m = 0; m <= n; ++m) {
            double md = static_cast<double>(m);
            double s = r[m].score_delta;
            double y = r[m].log_weight - a * s + b * md;
            double e = std::exp(y - M);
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
