// Acceleration and diagnostics of the Fourier series: Wynn's epsilon
// algorithm (QUADPACK qelg form) on the scaled partial sums, a running median
// of the extrapolated values over a sliding window with its stop test, the
// finishing rule for the p-value, the normalised terms ("nuhat") and the
// error estimates derived from them.
#ifndef PELLANDOR_EXTRAPOLATION_H
#define PELLANDOR_EXTRAPOLATION_H

#include <cstdint>
#include <vector>

#include "complex_util.h"
#include "options.h"
#include "scores.h"
#include "terms.h"

// State of one epsilon table.  append() adds one element and runs one qelg
// step; result and abserr are its outputs.
struct wynn_table {
    int64_t limexp = 50;
    std::vector<double> epstab;  // 1-based: epstab[1..limexp+2]
    double res3la[3] = {0.0, 0.0, 0.0};
    int64_t n = 0;
    int64_t nres = 0;
    double result = 0.0;
    double abserr = 0.0;

    explicit wynn_table(int64_t limexp_ = 50);
    void append(double x);
};

// (1 - exp(-z)) / z at z = c + i*j*pi, the kernel removed from the terms by
// the nuhat normalisation (series branch at j = 0, |c| <= 1e-10).
cplx series_kernel(int64_t j, double c);

class series_extrapolation {
public:
    // n_terms: length of the term array.  Allocates the median window only
    // when extrapolate >= 2 and the nuhat array only with error_bound.
    series_extrapolation(const problem& pb, const run_options& opt, int64_t n_terms);

    // Feeds the partial sum after term j; returns the stop flag of the
    // median window (false unless it settled at this term).
    bool feed(quad S, int64_t j);

    // Normalised terms of the batch [first, first + count), from the terms
    // as the workers wrote them (term 0 not yet halved).
    void nuhat(const quad_cplx* terms, int64_t first, int64_t count);

    // True once a nonzero partial sum has fixed the scaling exponent.
    bool scaled() const { return scaling; }

    // The extrapolated p-value: half_p0 + the median or the Wynn limit, or
    // half_p0 + S when neither exists.  Writes err_rel_ext (NA when unknown).
    quad finish(quad S, quad half_p0, double& err_rel_ext) const;

    // err_rel_est, n_eff and nu_max_ratio for the final p-value p; prints the
    // three estimate lines with verbose.
    void estimates(quad p, run_result& res, double err_rel_ext) const;

    // Exposed for the tests.
    double noise_level() const;            // rho(L)
    int64_t last_nuhat() const { return L; }
    const wynn_table& table_one() const { return wynn1; }
    const wynn_table& table_two() const { return wynn2; }
    double window_median() const { return median; }
    double window_spread() const { return r_ext; }
    int64_t first_median() const { return j0; }
    int64_t last_median() const { return jl; }
    int exponent() const { return e; }

private:
    const run_options& opt;
    double c_kernel;         // gamma*pi/T
    int64_t n_terms;

    // scaling of the partial sums
    bool scaling = false;
    int e = 0;

    wynn_table wynn1;
    wynn_table wynn2;

    // median window over the outputs of the second table
    int64_t good = 0;
    double slots[4] = {0.0, 0.0, 0.0, 0.0};
    std::vector<double> v;          // medians by term index
    std::vector<int64_t> dq_max;    // indices, front = largest median in the window
    std::vector<int64_t> dq_min;    // indices, front = smallest median in the window
    size_t max_head = 0, min_head = 0;
    int64_t j0 = -1;
    int64_t jl = -1;
    double median = 0.0;
    double r_ext;

    // normalised terms
    std::vector<cplx> nu;
    quad nu0_re = 0, nu0_im = 0;
    bool reference = false;
    int64_t L = -1;

    void shift_slots(double x);
};

#endif
