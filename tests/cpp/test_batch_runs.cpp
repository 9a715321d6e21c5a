// Independent runs side by side: each result equals the same run made alone,
// whatever the number of threads, and an interrupt seen on the calling
// thread stops the runs on the others.
#include <atomic>
#include <cstring>
#include <vector>

#include "batch_runs.h"
#include "catch.h"
#include "test_support.h"

namespace {

struct job_spec {
    std::vector<int64_t> x;
    std::vector<double> p;
    const char* method;
    int64_t windows;
    double rel_eps;
    int64_t max_terms;
    std::vector<int64_t> shared_tables;  // whole tables of the same n, one after another
};

// A record per spec, ready for run_batch_jobs; the specs own the arrays.
struct job_set {
    std::vector<batch_job> jobs;
    std::vector<std::vector<double>> shared_out;
    std::vector<std::vector<int>> shared_converged;

    explicit job_set(std::vector<job_spec>& specs)
        : jobs(specs.size()), shared_out(specs.size()), shared_converged(specs.size())
    {
        for (size_t i = 0; i < specs.size(); ++i) {
            job_spec& s = specs[i];
            batch_job& j = jobs[i];
            int64_t n = 0;
            for (int64_t c : s.x) n += c;
            j.in.x = s.x.data();
            j.in.prob = s.p.data();
            j.in.k = static_cast<int64_t>(s.x.size());
            j.in.n = n;
            j.in.lgac = test_lgac(n + j.in.k + 1100);
            j.opt.method = s.method;
            j.opt.windows = s.windows;
            j.opt.rel_eps = s.rel_eps;
            j.opt.max_terms = s.max_terms;
            const int64_t m = static_cast<int64_t>(s.shared_tables.size()) / j.in.k;
            shared_out[i].assign(static_cast<size_t>(3 * m + 1), 0.0);
            if (m > 0) {
                j.shared.tables = s.shared_tables.data();
                j.shared.n_tables = m;
                j.shared.pval = shared_out[i].data();
                j.shared.log_pval = shared_out[i].data() + m;
                j.shared.err = shared_out[i].data() + 2 * m;
                shared_converged[i].assign(static_cast<size_t>(m), 0);
                j.shared.converged = shared_converged[i].data();
            }
        }
    }
};

std::vector<job_spec> mixed_specs()
{
    const std::vector<double> p6 = {0.05, 0.1, 0.15, 0.2, 0.22, 0.28};
    return {
        // windowed Fourier run answering two more tables
        {{30, 45, 60, 90, 95, 80}, p6, "fourier", 1, 1e-3, 10000,
         {20, 40, 70, 100, 90, 80, 25, 50, 60, 80, 100, 85}},
        // bounded enumeration
        {{3, 9, 4, 8, 6}, {0.1, 0.3, 0.2, 0.25, 0.15}, "exhaustive", 0, 1e-3, 10000, {}},
        // Fourier run over every count
        {{12, 30, 28, 30}, {0.1, 0.3, 0.3, 0.3}, "fourier", 0, 1e-3, 10000, {}},
        // automatic choice
        {{7, 2, 9, 4, 3, 5}, {0.2, 0.1, 0.25, 0.15, 0.12, 0.18}, "auto", 0, 1e-3, 10000, {}},
        {{30, 45, 60, 90, 95, 80}, p6, "fourier", 1, 1e-6, 10000, {}},
    };
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST_CASE("runs side by side give the results of runs made alone", "[batch]")
{
    std::vector<job_spec> specs = mixed_specs();
    interrupt_hook none;
    std::atomic<int> flag(0);
    // Each run made alone on this thread.
    job_set alone(specs);
    for (batch_job& j : alone.jobs) {
        j.opt.shared = &j.shared;
        j.opt.start_time = wall_clock_now();
        char msg[256];
        j.code = pellandor_run(j.in, j.opt, j.res, msg, sizeof msg);
        REQUIRE(j.code == run_ok);
        REQUIRE(j.res.status == 0);
    }
    CHECK(alone.shared_out[0][0] > 0);
    for (int64_t threads : {1, 2, 3, 8}) {
        job_set side(specs);
        run_batch_jobs(side.jobs.data(), static_cast<int64_t>(side.jobs.size()), threads, none, &flag);
        for (size_t i = 0; i < specs.size(); ++i) {
            INFO("threads " << threads << ", job " << i);
            CHECK(side.jobs[i].code == run_ok);
            CHECK(side.jobs[i].res.status == alone.jobs[i].res.status);
            CHECK(same_double(side.jobs[i].res.pval, alone.jobs[i].res.pval));
            CHECK(side.jobs[i].res.terms == alone.jobs[i].res.terms);
            for (size_t e = 0; e < alone.shared_out[i].size(); ++e)
                CHECK(same_double(side.shared_out[i][e], alone.shared_out[i][e]));
            CHECK(side.shared_converged[i] == alone.shared_converged[i]);
        }
    }
}

namespace {
// Reports an interrupt at its first poll, as R would after Ctrl-C.
bool interrupt_now(void* calls)
{
    ++*static_cast<int*>(calls);
    return true;
}
}  // namespace

TEST_CASE("an interrupt on the calling thread stops the runs on every thread", "[batch]")
{
    // Series asked for an accuracy they cannot reach: each would run for
    // minutes.
    std::vector<job_spec> specs;
    for (int i = 0; i < 4; ++i)
        specs.push_back({{30, 45, 60, 90, 95, 80}, {0.05, 0.1, 0.15, 0.2, 0.22, 0.28}, "fourier", 1,
                         1e-15, 100000000, {}});
    job_set set(specs);
    for (batch_job& j : set.jobs) j.opt.B = 100000000;
    int calls = 0;
    interrupt_hook hook;
    hook.poll = interrupt_now;
    hook.ctx = &calls;
    std::atomic<int> flag(0);
    run_batch_jobs(set.jobs.data(), 4, 2, hook, &flag);
    CHECK(calls >= 1);
    CHECK(flag.load() == 1);
    for (const batch_job& j : set.jobs) {
        CHECK(j.code == run_ok);
        CHECK(j.res.status == 1);
        CHECK(is_na_real(j.res.pval));
    }
}
