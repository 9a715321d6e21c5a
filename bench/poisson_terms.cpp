// Micro-benchmark of the Poisson term evaluator: terms per second on one
// thread (CPU time of the thread) for a few (k, n), against a straightforward
// evaluator of the same terms (scatter of every cell through the bin table,
// then a separate phase advance of every cell by the shared job loop).
// Build and run with bench/poisson_terms.sh.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "damping.h"
#include "fast_interval.h"
#include "poisson_eval.h"
#include "test_support.h"

namespace {

// Every cell scattered through `bin`, the phases advanced by run_term_job.
int eval_terms_reference(term_job* job)
{
    const problem& pb = *job->pb;
    const poisson_plan& plan = *static_cast<const poisson_plan*>(job->context);
    const int64_t k = pb.k, row = pb.n + 1, Q = plan.Q;
    // The reference needs 4Q doubles of scratch: xr and xi hold the transform of the current
    // category, pr and pi the running product over the categories done so far.
    double* xr = job->scratch;
    double* xi = xr + Q;
    double* pr = xi + Q;
    double* pi = pr + Q;
    return run_term_job(job, [&](int64_t j) {
        for (int64_t i = 0; i < k; ++i) {
            // Cells are added into the bins, so what the previous category's transform left there
            // must be cleared first.
            std::fill(xr, xr + Q, 0.0);
            std::fill(xi, xi + Q, 0.0);
            const double* w = plan.pmf.data() + i * row;
            const cplx* ph = job->phases + i * row;
            for (int64_t m = 0; m < row; ++m) {
                // The mask takes m modulo Q, which requires Q to be a power of two: with Q = 8,
                // counts 3 and 11 share a bin. The table then gives the bin's bit-reversed
                // position, the input order the transform expects.
                const int64_t b = plan.rev[static_cast<size_t>(m & (Q - 1))];
                xr[b] += w[m] * ph[m].real();
                // The minus sign makes the bins collect weight times the conjugate of the phase.
                xi[b] -= w[m] * ph[m].imag();
            }
            fft_bitrev_input(xr, xi, Q, plan.stage_re.data(), plan.stage_im.data());
            // The first category is copied, so the product needs no start value of one.
            if (i == 0) {
                std::copy(xr, xr + Q, pr);
                std::copy(xi, xi + Q, pi);
            } else {
                for (int64_t s = 0; s < Q; ++s) {
                    // Multiplying transforms point by point convolves the categories' count
                    // distributions cyclically, with totals taken modulo Q. The result goes
                    // through v because both old parts are needed for both new ones.
                    cplx v = cmul_plain(cplx(pr[s], pi[s]), cplx(xr[s], xi[s]));
                    pr[s] = v.real();
                    pi[s] = v.imag();
                }
            }
        }
        double cre = 0.0, cim = 0.0;
        for (int64_t s = 0; s < Q; ++s) {
            // A single complex sum against the plan's output weights takes the place of a full
            // inverse transform, since one number per term is wanted.
            cre += pr[s] * plan.out_re[s] - pi[s] * plan.out_im[s];
            cim += pr[s] * plan.out_im[s] + pi[s] * plan.out_re[s];
        }
        return scale_term(cplx(cre, cim), window_factor(j, pb.gamma, pb.T), plan.scale);
    });
}

struct bench_case {
    int64_t k, n;
};

// CPU time of the calling thread: the machine may be shared, and this is a
// single-threaded measurement.
double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv)
{
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;  // seconds per measurement
    const std::string mode = argc > 2 ? argv[2] : "";
    // The mode is searched for substrings, so "noref,threads" drops the reference and adds the
    // two-worker measurement.
    const bool with_ref = mode.find("noref") == std::string::npos;
    const bool with_threads = mode.find("threads") != std::string::npos;
    const std::vector<bench_case> cases = {{20, 1000}, {100, 10000}, {200, 20000}};
    std::printf("%5s %6s %8s %9s %6s %8s %9s %8s %10s %12s %12s %10s %12s %8s\n", "k", "n", "gamma", "T", "Q", "sd", "aliasing",
                "cells", "kept",
                "plan_s", "terms/s", "ref/s", "max_rel_diff", "2thr_x");
    for (const bench_case& c : cases) {
        // Skewed probabilities and counts near their expectation.
        std::vector<double> p(static_cast<size_t>(c.k));
        double sp = 0;
        // The weights lie between 0.4 and 1.6, so no probability is zero and no two differ by more
        // than a factor of four.
        for (int64_t i = 0; i < c.k; ++i) sp += p[static_cast<size_t>(i)] = 1.0 + 0.6 * std::sin(1.7 * static_cast<double>(i) + 0.3);
        for (double& v : p) v /= sp;
        std::vector<int64_t> x(static_cast<size_t>(c.k));
        int64_t tot = 0;
        for (int64_t i = 0; i < c.k; ++i) {
            // The deviation is at most sqrt(n p), one Poisson standard deviation: about 7 for an
            // expected count of 50.
            double dev = std::sqrt(static_cast<double>(c.n) * p[static_cast<size_t>(i)]) * std::cos(2.9 * static_cast<double>(i));
            tot += x[static_cast<size_t>(i)] = std::max<int64_t>(0, std::llround(static_cast<double>(c.n) * p[static_cast<size_t>(i)] + dev));
        }
        // Rounding and the deviations leave the sum off n; the first category takes up the
        // difference.
        x[0] += c.n - tot;
        if (x[0] < 0) x[0] = 0;
        test_problem tp(x, p, 0.0);
        problem& pb = tp.pb;
        // Score range, damping and total-count tilt as a Fourier run sets them.
        run_options setup;
        run_result setup_res;
        fast_interval(pb, setup);
        damping_search(pb, setup_res, setup);
        // Folding comes last because it applies a damping that must already have been chosen.
        fold_damping(pb);

        const double t0 = cpu_now();
        poisson_term_source src;
        run_options opt;
        // The plan, context and scratch size read below depend on this call, and its cost is what
        // plan_s reports.
        src.prepare(pb, opt);
        const double plan_s = cpu_now() - t0;
        const poisson_plan& plan = src.plan();
        int64_t kept = 0;
        // Both ends of the support are inclusive, hence the + 1: a range 3..7 counts as five
        // cells.
        for (int64_t i = 0; i < pb.k; ++i) kept += plan.support_hi[static_cast<size_t>(i)] - plan.support_lo[static_cast<size_t>(i)] + 1;

        const size_t cells = static_cast<size_t>(pb.k * (pb.n + 1));
        std::vector<cplx> step(cells), phases(cells), phases_ref(cells);
        // Unit complex number at angle score_delta: the advance of a cell's phase from one term to
        // the next.
        for (size_t q = 0; q < cells; ++q) step[q] = cplx(std::cos(pb.scores[q].score_delta), std::sin(pb.scores[q].score_delta));
        std::vector<double> scratch(src.scratch_doubles(pb));
        const int64_t max_terms = 100000;
        std::vector<quad_cplx> fast(static_cast<size_t>(max_terms)), ref(static_cast<size_t>(max_terms));

        // Evaluates terms 0, 1, 2, ... one per call, so that the clock can be tested between
        // terms, and returns terms per CPU second. The count goes out through done, and ph carries
        // the phases from call to call, so the two evaluators need separate arrays.
        auto run = [&](term_evaluator fn, std::vector<quad_cplx>& out, std::vector<cplx>& ph, int64_t& done) {
            term_job job;
            job.pb = &pb;
            job.term_values = out.data();
            job.context = src.context();
            job.phases = ph.data();
            job.phase_step = step.data();
            job.stride = 1;
            job.scratch = scratch.data();
            const double start = cpu_now();
            done = 0;
            // At least eight terms run even when the budget is zero or already spent; max_terms
            // keeps the writes inside the output arrays.
            while (done < max_terms && (done < 8 || cpu_now() - start < budget)) {
                job.first = done;
                job.end = done + 1;
                // Zero for the first term alone: ph holds no valid phases until that call has set
                // them up.
                job.phases_ready = done != 0;
                fn(&job);
                ++done;
            }
            return static_cast<double>(done) / (cpu_now() - start);
        };
        int64_t n_fast = 0, n_ref = 0;
        double rate = run(eval_terms_poisson, fast, phases, n_fast);
        // Without the reference n_ref stays 0, the comparison loop has nothing to do, and both
        // ref/s and max_rel_diff print as 0.
        double rate_ref = with_ref ? run(eval_terms_reference, ref, phases_ref, n_ref) : 0.0;
        double worst = 0;
        // Differences are measured against term 0, not against their own term, so a tiny later
        // term cannot inflate the ratio. This must come before the threaded part, which overwrites
        // fast.
        const double t0abs = std::fabs(static_cast<double>(fast[0].re));
        for (int64_t j = 0; j < std::min(n_fast, n_ref); ++j)
            worst = std::max(worst, std::hypot(static_cast<double>(fast[j].re - ref[j].re),
                                               static_cast<double>(fast[j].im - ref[j].im)) / t0abs);
        // Two workers (stride 2, own phases and scratch) against one, wall
        // clock over the same number of terms each: the evaluator's own
        // scaling, without the pool's per-batch handshake.
        double speedup = 0;
        if (with_threads) {
            // As many terms as the measured rate fits into the budget, and at least eight: 50
            // terms/s over 2 seconds gives 100.
            const int64_t nt = std::max<int64_t>(8, static_cast<int64_t>(rate * budget));
            // cpu_now() would miss the second worker, as it counts the calling thread alone.
            auto wall = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
            auto worker = [&](int64_t first, int64_t stride, std::vector<cplx>& ph, std::vector<double>& scr) {
                term_job job;
                job.pb = &pb;
                job.term_values = fast.data();
                job.context = src.context();
                job.phases = ph.data();
                job.phase_step = step.data();
                job.stride = stride;
                job.scratch = scr.data();
                job.first = first;
                // With stride 2 one worker fills the even elements and the other the odd ones, so
                // they share the output array without a lock.
                job.end = std::min<int64_t>(nt, max_terms);
                job.phases_ready = 0;
                eval_terms_poisson(&job);
            };
            // Allocated before the clock starts, so that the setup is not charged to the
            // two-worker time.
            std::vector<cplx> ph2(cells);
            std::vector<double> scr2(scratch.size());
            double a = wall();
            worker(0, 1, phases, scratch);
            double one = wall() - a;
            a = wall();
            std::thread other([&] { worker(1, 2, ph2, scr2); });
            worker(0, 2, phases, scratch);
            // The join must precede the clock reading, so the time is that of the slower worker,
            // thread start included. One second alone against 0.55 together gives about 1.82.
            other.join();
            speedup = one / (wall() - a);
        }
        std::printf("%5lld %6lld %8.4f %9.2e %6lld %8.1f %9.1e %8lld %10lld %12.4f %12.1f %10.1f %12.2e %8.2f\n", static_cast<long long>(c.k),
                    static_cast<long long>(c.n), pb.gamma, pb.T, static_cast<long long>(plan.Q), std::sqrt(plan.var_total),
                    plan.aliasing, static_cast<long long>(cells),
                    static_cast<long long>(kept), plan_s, rate, rate_ref, worst, speedup);
    }
    return 0;
}
