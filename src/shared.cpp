#include "shared.h"

#include <cmath>
#include <limits>

#include "options.h"
#include "quadmath_util.h"
#include "series.h"

void widen_windows(const shared_request& req, int64_t k, std::vector<int64_t>& lo,
                   std::vector<int64_t>& hi)
{
    for (int64_t t = 0; t < req.n_tables; ++t) {
        const int64_t* y = req.tables + t * k;
        for (int64_t i = 0; i < k; ++i) {
            const size_t ii = static_cast<size_t>(i);
            if (y[i] < lo[ii]) lo[ii] = y[i];
            if (y[i] > hi[ii]) hi[ii] = y[i];
        }
    }
}

std::vector<shared_point> shared_points(const problem& pb, const shared_request& req)
{
    std::vector<shared_point> out(static_cast<size_t>(req.size()));
    const int64_t k = pb.k;
    for (int64_t t = 0; t < req.n_tables; ++t) {
        const int64_t* y = req.tables + t * k;
        double shift = 0.0, log_w = pb.lgac[pb.n];
        for (int64_t i = 0; i < k; ++i) {
            const score_record& r = pb.cell(i, y[i]);
            shift += r.score_delta;
            log_w += r.log_weight;
        }
        shared_point& pt = out[static_cast<size_t>(t)];
        pt.shift = shift;
        // As for the observed table: the series counts tied tables half, and
        // the finish adds back half of the table and its rearrangements.
        pt.half_tied = 0.5 * quad_exp(static_cast<quad>(log_w) + log_tie_multiplicity(pb, y));
    }
    for (int64_t t = 0; t < req.n_thresholds; ++t)
        out[static_cast<size_t>(req.n_tables + t)].shift = req.thresholds[t] - pb.s_obs;
    return out;
}

void shared_clear(const shared_request& req)
{
    for (int64_t t = 0; t < req.size(); ++t) {
        req.pval[t] = na_real();
        req.log_pval[t] = na_real();
        req.err[t] = std::numeric_limits<double>::infinity();
        req.converged[t] = 0;
    }
}

void shared_pvalues(const problem& pb, const run_options& opt, const shared_request& req,
                    const std::vector<shared_point>& points, const std::vector<quad_cplx>& terms,
                    const alias_width& aw, double window_bound, double plan_aliasing)
{
    shared_clear(req);
    const int64_t L = static_cast<int64_t>(terms.size()) - 1;
    if (L < 0) return;
    const double dq = std::isfinite(plan_aliasing) ? plan_aliasing : 0.0;
    quad abs_terms = 0;
    for (const quad_cplx& t : terms) abs_terms += quad_abs(t.re) + quad_abs(t.im);
    std::vector<quad> partial(static_cast<size_t>(L + 1));
    for (int64_t s = 0; s < req.size(); ++s) {
        if ((s & 63) == 0) stop_if_time_up(opt);
        const shared_point& pt = points[static_cast<size_t>(s)];
        // Term j times exp(i j T d), real part, summed; the real factor
        // exp(gamma d) is applied to the sums afterwards.
        const double a = pb.T * pt.shift;
        quad S = 0, comp = 0;
        for (int64_t j = 0; j <= L; ++j) {
            const double c = std::cos(static_cast<double>(j) * a);
            const double si = std::sin(static_cast<double>(j) * a);
            const quad_cplx& t = terms[static_cast<size_t>(j)];
            const quad y = (t.re * c - t.im * si) - comp;
            const quad S_new = S + y;
            comp = (S_new - S) - y;
            S = S_new;
            partial[static_cast<size_t>(j)] = S;
        }
        const quad E = quad_exp(static_cast<quad>(pb.gamma * pt.shift));
        if (!quad_isfinite(E)) continue;
        for (quad& v : partial) v *= E;
        const quad p = pt.half_tied + partial[static_cast<size_t>(L)];
        double fig = series_error_figure(partial, L, pt.half_tied, p);
        if (std::isfinite(fig)) {
            // What the series cannot see: tables outside the windows, the
            // aliasing of the width at this threshold and that of the
            // Poisson plan, each relative to p.
            const quad bounds = static_cast<quad>(window_bound) +
                                static_cast<quad>(alias_bound_at(aw, pb.W, pt.shift)) +
                                static_cast<quad>(1e-12 + dq) * abs_terms * E;
            fig += static_cast<double>(bounds / quad_abs(p));
        }
        req.pval[s] = static_cast<double>(p);
        req.log_pval[s] = p > 0 ? static_cast<double>(quad_log(p)) : (p == 0 ? -INFINITY : na_real());
        req.err[s] = fig;
        // A tail probability is positive: a sum at or below 0 is noise.
        req.converged[s] = p > 0 && fig <= opt.rel_eps ? 1 : 0;
    }
}
