// Both sides of the FFT seam (fft.h); PELLANDOR_HAVE_FFTW, set by the
// configure script when it finds FFTW 3 (through pkg-config, or a program
// that links with -lfftw3), picks one.
#include "fft.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "poisson_plan.h"

#if defined(PELLANDOR_HAVE_FFTW) && PELLANDOR_HAVE_FFTW
#include <fftw3.h>

struct fft_plan {
    int64_t Q = 0;
    fftw_plan p = nullptr;
    ~fft_plan()
    {
        if (p) fftw_destroy_plan(p);
    }
};

namespace {

// Plans of lengths 4096 to 65536 are measured (0.2 to 1 s each, once per
// process): there the measured plan runs up to 2.5 times faster than the
// estimated one.  Shorter ones are measured only for callers that run them
// very many times (at 512 the measured plan ran 1.3 to 1.6 times faster, but
// a measurement would cost a small problem's first call ten times its
// work); longer ones are estimated, which plans at once.
const int64_t fft_measure_min = int64_t(1) << 12;
const int64_t fft_measure_max = int64_t(1) << 16;
// The measuring planner is one call that nothing can interrupt: at 65536
// under load it ran 2.2 s past a Ctrl-C.  FFTW keeps it near this many
// seconds (the best plan found by then), so Ctrl-C and max_time are answered
// within the run's own limits.
const double fft_plan_seconds = 0.3;

fft_plan* make_plan(int64_t Q, bool many)
{
    std::unique_ptr<fft_plan> out(new fft_plan);
    out->Q = Q;
    const bool measure = (many || Q >= fft_measure_min) && Q <= fft_measure_max;
    fftw_complex* buf = fftw_alloc_complex(static_cast<size_t>(Q));
    if (!buf) return nullptr;
    // Planned in place on an aligned buffer: every execution runs in place
    // on a buffer with the same alignment (fft_alignment).
    if (measure) fftw_set_timelimit(fft_plan_seconds);
    out->p = fftw_plan_dft_1d(static_cast<int>(Q), buf, buf, FFTW_FORWARD,
                              measure ? FFTW_MEASURE : FFTW_ESTIMATE);
    fftw_free(buf);
    if (!out->p) return nullptr;
    return out.release();
}

}  // namespace

void fft_execute(const fft_plan* plan, double* x, double* re, double* im)
{
    fftw_complex* c = reinterpret_cast<fftw_complex*>(x);
    fftw_execute_dft(plan->p, c, c);
    const int64_t Q = plan->Q;
    for (int64_t s = 0; s < Q; ++s) {
        re[s] = x[2 * s];
        im[s] = x[2 * s + 1];
    }
}

void fft_execute_interleaved(const fft_plan* plan, double* x, double* work)
{
    (void)work;
    fftw_complex* c = reinterpret_cast<fftw_complex*>(x);
    fftw_execute_dft(plan->p, c, c);
}

const char* fft_backend() { return "fftw"; }

#else

struct fft_plan {
    int64_t Q = 0;
    std::vector<int64_t> rev;                // bit reversal of 0..Q-1
    std::vector<double> stage_re, stage_im;  // per-stage twiddles (make_stage_twiddles)
};

namespace {

fft_plan* make_plan(int64_t Q, bool many)
{
    (void)many;
    std::unique_ptr<fft_plan> out(new fft_plan);
    out->Q = Q;
    out->rev = bit_reverse_table(Q);
    std::vector<double> tw_re(static_cast<size_t>(Q / 2)), tw_im(static_cast<size_t>(Q / 2));
    const double two_pi = 6.283185307179586;
    for (int64_t j = 0; j < Q / 2; ++j) {
        const double theta = (static_cast<double>(j) * two_pi) / static_cast<double>(Q);
        tw_re[static_cast<size_t>(j)] = std::cos(theta);
        tw_im[static_cast<size_t>(j)] = -std::sin(theta);
    }
    make_stage_twiddles(tw_re, tw_im, Q, out->stage_re, out->stage_im);
    return out.release();
}

}  // namespace

void fft_execute(const fft_plan* plan, double* x, double* re, double* im)
{
    // The radix-2 kernel reads its input in bit-reversed order: gathered
    // straight from the interleaved buffer.
    const int64_t Q = plan->Q;
    const int64_t* rev = plan->rev.data();
    for (int64_t p = 0; p < Q; ++p) {
        re[p] = x[2 * rev[p]];
        im[p] = x[2 * rev[p] + 1];
    }
    fft_bitrev_input(re, im, Q, plan->stage_re.data(), plan->stage_im.data());
}

void fft_execute_interleaved(const fft_plan* plan, double* x, double* work)
{
    const int64_t Q = plan->Q;
    double* re = work;
    double* im = work + Q;
    fft_execute(plan, x, re, im);
    for (int64_t s = 0; s < Q; ++s) {
        x[2 * s] = re[s];
        x[2 * s + 1] = im[s];
    }
}

const char* fft_backend() { return "own"; }

#endif

const fft_plan* fft_plan_of(int64_t Q, bool many)
{
    if (Q < 2 || Q > poisson_max_length || (Q & (Q - 1)) != 0) return nullptr;
    // One plan per length for the life of the process; the planner runs
    // under the lock, executions need none.
    static std::mutex lock;
    static std::map<std::pair<int64_t, bool>, std::unique_ptr<fft_plan>> plans;
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<fft_plan>& slot = plans[std::make_pair(Q, many)];
    if (!slot) slot.reset(make_plan(Q, many));
    return slot.get();
}
