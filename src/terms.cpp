#include "terms.h"

#include <cmath>

void init_phases(const problem& pb, cplx* phases, int64_t j, int64_t count)
{
    const double jd = static_cast<double>(j);
    for (int64_t c = 0; c < count; ++c) {
        double a = jd * pb.scores[c].score_delta;
        phases[c] = cplx(std::cos(a), std::sin(a));
    }
}

cplx window_factor(int64_t j, double gamma, double T)
{
    const double pi = 3.141592653589793;
    double a = gamma * pi / T;
    cplx z(a, static_cast<double>(j) * pi);
    if (j == 0 && std::fabs(a) <= 1e-10)
        return cplx(1.0, 0.0) - cmul_full(z, cplx(0.5, 0.0) - z / 6.0);
    return (cplx(1.0, 0.0) - std::exp(-z)) / z;
}

quad_cplx scale_term(cplx c, cplx window, quad E)
{
    cplx v = cmul_full(c, window);
    quad_cplx t;
    t.re = static_cast<quad>(v.real()) * E;
    t.im = static_cast<quad>(v.imag()) * E;
    return t;
}
