// Exact damping objective f(gamma) = log E[exp(-gamma S')] + u(pi gamma/T),
// from the coefficient of z^n in the product of the per-category generating
// polynomials, multiplied with the remainder-tree transform over scaled
// complex values e^L (re + i im).  Worker of the grid damping search.
#ifndef PELLANDOR_EXACT_MGF_H
#define PELLANDOR_EXACT_MGF_H

#include <cstdint>
#include <vector>

#include "complex_util.h"
#include "options.h"
#include "scores.h"

// e^L * c.  Zero is (-1e30, 1 + 0i): its scale is so low that next to any
// real coefficient it contributes e^(-1e30 - L) = 0, yet two zeros still
// combine without an infinite difference of scales.
struct mgf_scaled {
    double L;
    cplx c;
};

// Work arrays of one job (accumulator, factor, product, twiddles), made on
// the calling thread before any worker starts, so no worker allocates.
struct mgf_work {
    int64_t F = 0;
    std::vector<mgf_scaled> A, B, D;
    std::vector<cplx> tw;
    explicit mgf_work(int64_t n);  // may throw std::bad_alloc
};

// D = A*B mod z^F - 1 with this module's scaled arithmetic (common scale
// taken as the larger of the two, both operands rescaled); A and B are
// overwritten with their transforms.
void mgf_cyclic_product(mgf_scaled* A, mgf_scaled* B, mgf_scaled* D, cplx* tw, int64_t F);

// f(gamma) on the unfolded score table; the total-count tilt used (30 fixed
// Newton/bisection updates, 0 when n = 0) goes to *tilt.
// With `opt`, NaN as soon as the run's time limit is reached (tested before
// each category's product).
double exact_log_mgf_value(const problem& pb, double gamma, mgf_work& work, double* tilt,
                           const run_options* opt = nullptr);

// One job of a grid stage: grid indices index*points .. index*points + points - 1.
struct grid_job {
    const double* grid = nullptr;   // the stage's grid values (shared, read only)
    const problem* pb = nullptr;    // shared, read only
    double* values = nullptr;       // f at each grid value (own slots only)
    double* tilts = nullptr;        // total-count tilt at each grid value (own slots only)
    int64_t index = 0;
    int64_t points = 0;
    mgf_work* work = nullptr;       // this job's work arrays
    // With options set, a job whose run reached its time limit leaves its
    // remaining slots NaN (tested before each point and each category).
    const run_options* options = nullptr;
};

// Fills the job's slots of values and tilts.  Never throws, never allocates.
void exact_log_mgf(grid_job* job) noexcept;

#endif
