#include "damping.h"

#include <cmath>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "exact_mgf.h"
#include "tilted.h"
#include "trace.h"

namespace {

const double pi_value = 3.141592653589793;

struct search_outcome {
    double gamma = NAN;
    double tilt = 0.0;
    double value = NAN;    // objective at gamma (NaN when none)
    bool write_tilt = true;
    bool interrupted = false;  // the user asked to stop (Newton strategy)
    int64_t evaluations = 0;
};

// Safeguarded Newton on the saddlepoint objective.  Bracketing keeps the
// sign change of the slope inside [o, t]; the refinement polishes with at
// most 8 clamped Newton steps.  The search keeps the time limit (and
// answers a user interrupt) after every evaluation and, through
// stop_if_time_up, inside the passes of an evaluation over a large table.
search_outcome newton_search(const problem& pb, const run_options& opt)
{
    search_outcome out;
    saddle_result cur;
    double c = 0.0, b = 0.0, b_slope = 0.0;
    auto eval = [&](double g) {
        // The count tilt at g to first order from the last evaluation.
        double start = b + (g - c) * b_slope;
        if (!std::isfinite(start) || std::fabs(start) > 100.0) start = b;
        try {
            cur = saddle_eval(pb, g, start, &opt);
        } catch (const run_stopped&) {
            return false;  // stopped inside the evaluation
        }
        b = cur.count_tilt;
        b_slope = cur.tilt_slope;
        c = g;
        ++out.evaluations;
        return !time_limit_reached(opt);
    };
    auto halt = [&]() {
        out.gamma = NAN;
        out.value = NAN;
        out.write_tilt = false;
        out.interrupted = true;
        return out;
    };
    auto finish = [&]() {
        out.gamma = c;
        out.tilt = cur.count_tilt;
        out.value = cur.value;
        return out;
    };

    if (!eval(-2.0)) return halt();
    if (!(cur.slope < 0)) return finish();
    if (!eval(2.0)) return halt();
    if (!(cur.slope > 0)) return finish();

    double o = -2.0, t = 2.0, r = 4.0;
    double next = 0.0;
    for (;;) {
        if (!eval(next)) return halt();
        if (cur.slope > 0)
            t = c;
        else
            o = c;
        if (t - o <= opt.gamma_tol) break;
        double d = cur.curvature > 1e-300 ? cur.curvature : 1e-300;
        double w = c - cur.slope / d;
        if (o < w && w < t && std::fabs(2.0 * cur.slope) <= std::fabs(r * d)) {
            r = c - w;
            next = w;
        } else {
            r = (t - o) * 0.5;
            next = o + r;
        }
        // After 32 evaluations the candidate `next` is left unevaluated: the
        // refinement starts from the last evaluated point, whose slope and
        // curvature are at hand (its first Newton step leads to the same
        // candidate when the bracketing step was a Newton step).
        if (out.evaluations >= 32) break;
    }

    for (int refine = 0; refine < 8;) {
        double d = cur.curvature > 1e-300 ? cur.curvature : 1e-300;
        double w = c - cur.slope / d;
        w = std::fmin(t, std::fmax(o, w));
        if (std::fabs(w - c) <= (std::fabs(c) + 1.0) * 1e-12) break;
        if (!eval(w)) return halt();
        ++refine;
    }
    return finish();
}

// Runs the stage's jobs: one std::thread per job (the calling thread alone
// when there is one job); a job whose thread cannot be started runs on the
// calling thread.  Every thread is joined, in job order, before returning.
void run_stage(std::vector<grid_job>& jobs)
{
    if (jobs.size() == 1) {
        exact_log_mgf(&jobs[0]);
        return;
    }
    struct joiner {
        std::vector<std::thread> threads;
        ~joiner()
        {
            for (std::thread& th : threads)
                if (th.joinable()) th.join();
        }
    } pool;
    pool.threads.reserve(jobs.size());
    std::vector<size_t> inline_jobs;
    inline_jobs.reserve(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        grid_job* job = &jobs[j];
        try {
            pool.threads.emplace_back([job]() noexcept { exact_log_mgf(job); });
        } catch (...) {
            inline_jobs.push_back(j);  // capacity reserved: cannot throw
        }
    }
    for (size_t j : inline_jobs) exact_log_mgf(&jobs[j]);
    for (std::thread& th : pool.threads) th.join();
}

// Zooming grid on the exact objective: each stage evaluates M points over
// [a, a + h] and recentres a window of two spacings on the best one.
search_outcome grid_search(const problem& pb, run_result& res, const run_options& opt)
{
    search_outcome out;
    int64_t G, M;
    grid_layout(opt.n_threads, opt.batch_per_thread, G, M);
    const int64_t P = M / G;

    std::vector<double> grid(static_cast<size_t>(M)), values(static_cast<size_t>(M)),
        tilts(static_cast<size_t>(M));
    std::vector<std::unique_ptr<mgf_work>> work;
    std::vector<grid_job> jobs(static_cast<size_t>(P));
    work.reserve(static_cast<size_t>(P));
    for (int64_t j = 0; j < P; ++j) {
        work.push_back(std::unique_ptr<mgf_work>(new mgf_work(pb.n)));
        grid_job& job = jobs[j];
        job.grid = grid.data();
        job.pb = &pb;
        job.values = values.data();
        job.tilts = tilts.data();
        job.index = j;
        job.points = G;
        job.work = work.back().get();
        job.options = &opt;
    }

    double a = -2.0, h = 4.0;
    double best_value = NAN, c = NAN, best_tilt = 0.0;
    do {
        if (time_limit_reached(opt)) {
            res.status = 1;
            out.gamma = c;
            out.value = best_value;
            out.write_tilt = false;
            return out;
        }
        double delta = h / static_cast<double>(M - 1);
        for (int64_t j = 0; j < M; ++j) grid[j] = static_cast<double>(j) * delta + a;
        run_stage(jobs);
        out.evaluations += M;
        if (time_limit_reached(opt)) {  // the stage may be incomplete: the previous one's best
            res.status = 1;
            out.gamma = c;
            out.value = best_value;
            out.write_tilt = false;
            return out;
        }

        int64_t best = -1;
        double lowest = INFINITY;
        for (int64_t j = 0; j < M; ++j) {
            if (std::isfinite(values[j]) && values[j] < lowest) {
                lowest = values[j];
                best = j;
            }
        }
        if (best < 0) best = 0;
        c = grid[best];
        best_value = lowest;  // +inf when no value was finite
        best_tilt = tilts[best];
        a = c - delta;
        h = (c + delta) - a;
    } while (h > opt.gamma_tol);

    out.gamma = c;
    out.tilt = best_tilt;
    out.value = best_value;
    return out;
}

// The damping to 24 significant bits.  Newton's method finds the minimum
// to about 1e-12, and the moment sums taken in another order (over groups of
// equal rows, say) move it by as much; the terms then carry the rounding of
// other damped weights (log-weights near -n log n, rounded to a relative
// 1e-16 after the damping is folded in), which moves the p-value by 1e-10
// at n = 3e7.  Rounded, the same problem gets the same damping however its
// sums were taken; the objective is flat there, so nothing is lost.
double round_damping(double g)
{
    if (!std::isfinite(g) || g == 0.0) return g;
    const double unit = std::ldexp(1.0, std::ilogb(g) - 23);
    return std::nearbyint(g / unit) * unit;
}

}  // namespace

void grid_layout(int64_t n_threads, int64_t batch_per_thread, int64_t& per_job, int64_t& total)
{
    int64_t P = n_threads < 1 ? 1 : n_threads;
    int64_t G = batch_per_thread;
    if (G * P < 8) G = (P + 7) / P;
    per_job = G;
    total = G * P;
}

void damping_search(problem& pb, run_result& res, const run_options& opt)
{
    const wall_time entry = wall_clock_now();
    search_outcome out;
    if (pb.n == 0) {
        out.gamma = NAN;
        out.tilt = 0.0;
    } else if (opt.gamma_newton) {
        out = newton_search(pb, opt);
        out.gamma = round_damping(out.gamma);
    } else {
        out = grid_search(pb, res, opt);
    }

    pb.gamma = out.gamma;
    if (out.write_tilt) pb.count_tilt = out.tilt;
    if (out.interrupted) res.status = 1;
    if (res.status == 0 && !std::isfinite(pb.gamma)) res.status = 3;
    double elapsed = seconds_since(entry);
    res.eval_time = elapsed;

    if (opt.verbose) {
        trace_printf(opt.printer, "\tgamma = %.6f, %s = %.6f, PI*gamma/T = %.6e\n", pb.gamma,
                     opt.gamma_newton ? "saddlepoint obj" : "log MGF(-gamma)", out.value,
                     pi_value * pb.gamma / pb.T);
        trace_printf(opt.printer, "\t%lld evaluations in %f seconds\n", static_cast<long long>(out.evaluations),
                     elapsed);
    }
}
