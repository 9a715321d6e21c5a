// Time per term of the scaled and the scheduled exact evaluators over a grid
// of (k, n), with one worker, and with two workers as two jobs (stride 2) on
// two std::threads.  Prints one table row per configuration: milliseconds of
// wall time and of CPU time (all threads) per term, their ratios (speed-up of
// the schedule), the time to build the schedule and its size.
//
//   bench/bench_terms.sh [seconds per measurement]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "scaled.h"
#include "schedule.h"
#include "scores.h"
#include "tilted.h"

namespace {

typedef std::chrono::steady_clock clock_type;

double seconds(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

std::vector<double> make_lgac(int64_t need)
{
    std::vector<double> t(static_cast<size_t>(need + 1100));
    for (size_t m = 0; m < t.size(); ++m) t[m] = std::lgamma(static_cast<double>(m) + 1.0);
    return t;
}

// Skewed probabilities p_i proportional to (i + 1)^-0.7 and counts near
// their expectation with a deterministic perturbation; the table is then
// folded with a moderate damping and the balanced count tilt, as the series
// would see it.
struct bench_problem {
    std::vector<double> lg, p;
    std::vector<int64_t> x;
    problem pb;

    bench_problem(int64_t k, int64_t n)
    {
        lg = make_lgac(n + k);
        p.resize(k);
        double s = 0;
        for (int64_t i = 0; i < k; ++i) s += p[i] = std::pow(i + 1.0, -0.7);
        for (double& v : p) v /= s;
        x.resize(k);
        int64_t used = 0;
        for (int64_t i = 0; i < k; ++i) {
            double e = n * p[i] * (1.0 + 0.3 * std::sin(1.7 * i + 0.4));
            x[i] = std::max<int64_t>(0, static_cast<int64_t>(e));
            used += x[i];
        }
        x[0] += n - used;
        if (x[0] < 0) x[0] = 0;
        pb.n = 0;
        for (int64_t v : x) pb.n += v;
        pb.k = k;
        pb.x = x.data();
        pb.prob = p.data();
        pb.lgac = lg.data();
        build_scores(pb, 0.0);
        pb.gamma = 0.5;
        pb.T = 0.02;
        fold_damping(pb);
        double lo = -60, hi = 60;
        for (int it = 0; it < 200; ++it) {
            double mid = 0.5 * (lo + hi);
            if (tilted_moments(pb.scores.data(), pb.n, pb.k, 0.0, mid).mean_count < pb.n)
                lo = mid;
            else
                hi = mid;
        }
        pb.count_tilt = 0.5 * (lo + hi);
    }
};

struct timing {
    double wall_per_term;  // seconds of wall time per term
    double cpu_per_term;   // seconds of process CPU time per term (all threads)
};

// P jobs, job t evaluating terms t, t+P, ... below P*per_worker (as worker t
// of the pool does over a series), each on its own std::thread when P > 1.
timing time_terms(const problem& pb, term_source& src, int64_t P, int64_t per_worker)
{
    const int64_t cells = pb.k * (pb.n + 1);
    const int64_t total = P * per_worker;
    std::vector<cplx> step(static_cast<size_t>(cells));
    for (int64_t c = 0; c < cells; ++c) {
        double a = static_cast<double>(P) * pb.scores[c].score_delta;
        step[c] = cplx(std::cos(a), std::sin(a));
    }
    std::vector<std::vector<cplx>> phases(P, std::vector<cplx>(static_cast<size_t>(cells)));
    std::vector<std::vector<double>> scratch(P, std::vector<double>(src.scratch_doubles(pb)));
    std::vector<quad_cplx> terms(static_cast<size_t>(total));
    std::vector<term_job> jobs(static_cast<size_t>(P));
    for (int64_t t = 0; t < P; ++t) {
        term_job& jb = jobs[t];
        jb.pb = &pb;
        jb.term_values = terms.data();
        jb.context = src.context();
        jb.phases = phases[t].data();
        jb.phase_step = step.data();
        jb.stride = P;
        jb.scratch = scratch[t].data();
        jb.first = t;
        jb.end = total;
        jb.phases_ready = 0;
    }
    term_evaluator fn = src.evaluator();
    std::clock_t c0 = std::clock();
    auto t0 = clock_type::now();
    if (P == 1) {
        fn(&jobs[0]);
    } else {
        std::vector<std::thread> th;
        for (int64_t t = 0; t < P; ++t) th.emplace_back(fn, &jobs[t]);
        for (std::thread& x : th) x.join();
    }
    double wall = seconds(t0, clock_type::now());
    double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    return timing{wall / total, cpu / total};
}

}  // namespace

int main(int argc, char** argv)
{
    double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
    const int64_t ks[] = {5, 10, 20};
    const int64_t ns[] = {100, 500, 2000};
    std::printf("%3s %5s %5s %2s %6s | %10s %10s | %10s %10s | %8s %8s | %8s %8s\n", "k", "n", "F", "P", "terms",
                "scal_wall", "sched_wall", "scal_cpu", "sched_cpu", "spd_wall", "spd_cpu", "build_ms",
                "sched_MB");
    for (int64_t k : ks) {
        for (int64_t n : ns) {
            bench_problem bp(k, n);
            scaled_term_source scaled;
            scheduled_term_source scheduled;
            auto b0 = clock_type::now();
            scheduled.prepare(bp.pb, run_options());
            double build = seconds(b0, clock_type::now());
            double mb = 16.0 * static_cast<double>(scheduled.schedule().pairs.size()) / 1e6;
            // terms per worker from a two-term calibration of the scaled evaluator
            double one = time_terms(bp.pb, scaled, 1, 2).cpu_per_term;
            int64_t per_worker = std::max<int64_t>(4, static_cast<int64_t>(budget / std::max(one, 1e-6)));
            for (int64_t P : {1, 2}) {
                timing a = time_terms(bp.pb, scaled, P, per_worker);
                timing s = time_terms(bp.pb, scheduled, P, per_worker);
                std::printf("%3lld %5lld %5lld %2lld %6lld | %10.3f %10.3f | %10.3f %10.3f | %8.2f %8.2f | %8.2f %8.2f\n",
                            static_cast<long long>(k), static_cast<long long>(bp.pb.n),
                            static_cast<long long>(product_length(bp.pb.n)), static_cast<long long>(P),
                            static_cast<long long>(P * per_worker), 1e3 * a.wall_per_term, 1e3 * s.wall_per_term,
                            1e3 * a.cpu_per_term, 1e3 * s.cpu_per_term, a.wall_per_term / s.wall_per_term,
                            a.cpu_per_term / s.cpu_per_term, 1e3 * build, mb);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
