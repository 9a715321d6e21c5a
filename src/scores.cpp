#include "scores.h"

#include <cmath>

#include "quadmath_util.h"

double cell_score(int64_t n, double lp, int64_t m, double lambda, const double* lgac)
{
    double md = static_cast<double>(m);
    if (std::isnan(lambda)) return md * lp - lgac[m];
    if (m == 0) return 0.0;
    if (std::fabs(lambda) <= 1e-10)
        return -md * (std::log(md / static_cast<double>(n)) - lp);
    double power = std::pow(md / (static_cast<double>(n) * std::exp(lp)), lambda);
    return (-1.0 / ((lambda + 1.0) * lambda)) * md * (power - 1.0);
}

void build_scores(problem& pb, double lambda)
{
    const int64_t n = pb.n, k = pb.k;
    const double* lg = pb.lgac;
    pb.log_prob.assign(static_cast<size_t>(k), 0.0);
    for (int64_t i = 0; i < k; ++i) {
        double p = pb.prob[i];
        pb.log_prob[i] = (0 < p) ? std::log(p) : 0.0;
    }

    // Observed log-probability, exponentiated in quad precision so that it
    // stays representable far below the double range.
    double L = 0.0;
    for (int64_t i = 0; i < k; ++i)
        L += static_cast<double>(pb.x[i]) * pb.log_prob[i] - lg[pb.x[i]];
    L += lg[n];
    pb.log_p0 = L;
    pb.p0 = expq_wrapper(static_cast<quad>(L));

    pb.scores.resize(static_cast<size_t>(k) * static_cast<size_t>(n + 1));
    double s_obs = 0.0;
    for (int64_t i = 0; i < k; ++i) {
        score_record* r = pb.row(i);
        double logp = std::log(pb.prob[i]);
        r[0].log_weight = 0.0 - lg[0];
        for (int64_t m = 1; m <= n; ++m)
            r[m].log_weight = static_cast<double>(m) * logp - lg[m];
        double lp = pb.log_prob[i];
        int64_t xi = pb.x[i];
        double c = cell_score(n, lp, xi, lambda, lg);
        s_obs += c;
        for (int64_t m = 0; m <= n; ++m)
            r[m].score_delta = (m == xi ? c : cell_score(n, lp, m, lambda, lg)) - c;
    }
    pb.s_obs = s_obs;
}

void set_threshold(problem& pb, double threshold)
{
    const double move = pb.s_obs - threshold;
    score_record* r = pb.row(0);
    for (int64_t m = 0; m <= pb.n; ++m) r[m].score_delta += move;
    pb.s_obs = threshold;
    pb.p0 = 0;
    pb.log_p0 = -INFINITY;
}

double score_tolerance(const problem& pb)
{
    double sum = 0.0;
    for (int64_t i = 0; i < pb.k; ++i) {
        const score_record* r = pb.row(i);
        double mx = 0.0;
        for (int64_t m = 0; m <= pb.n; ++m) {
            double a = std::fabs(r[m].score_delta);
            if (a > mx) mx = a;  // NaN never compares greater
        }
        sum += mx;
    }
    return 1e-11 * sum;
}

void fold_damping(problem& pb)
{
    const double g = pb.gamma, T = pb.T;
    for (score_record& r : pb.scores) {
        r.log_weight = r.log_weight - g * r.score_delta;
        r.score_delta = r.score_delta * T;
    }
}
