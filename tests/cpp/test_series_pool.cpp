// The worker pool on its own: job assignment, the batch fields, the calling
// thread standing in for workers whose thread did not start.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "catch.h"
#include "driver.h"
#include "pool.h"
#include "test_support.h"

namespace {

// Runs the worker pool with a job function that computes nothing but leaves evidence. Each call to
// record marks the term slots it was given and appends its job fields and thread id to a call_log
// reached through a global pointer. The tests point that global at a fresh log, run batches, and
// then read the log and the slots back to see which job got which index and on which thread. The
// mutex covers the log only, since jobs of one batch write to different term slots.
struct call_log {
    std::mutex m;
    struct call {
        int64_t worker, first, end, stride, ready;
        std::thread::id thread;
    };
    std::vector<call> calls;
    term_job* base = nullptr;
};
// The job function receives only a term_job pointer, so the log has to be reached through a
// global. A test that runs batches sets it first, and sets base too, because record derives the
// worker number from the job's distance to base.
call_log* g_log = nullptr;

int record(term_job* job)
{
    for (int64_t j = job->first; j < job->end; j += job->stride) {
        // Slots are addressed by the global term index, not relative to the batch. With four
        // workers, job 2 of batch 3 starts at 14 and writes re = 14 and im = 2 into slot 14.
        job->term_values[j].re = static_cast<quad>(j);
        job->term_values[j].im = static_cast<quad>(job - g_log->base);
    }
    std::lock_guard<std::mutex> g(g_log->m);
    g_log->calls.push_back({job - g_log->base, job->first, job->end, job->stride, job->phases_ready,
                            std::this_thread::get_id()});
    return 0;
}

}  // namespace

TEST_CASE("worker pool runs job t on the indices congruent to t", "[series][pool]")
{
    // Workers 0..P-2 have helper threads and worker P-1 is the calling
    // thread.  thread_limit -1: all threads; 2 and 0: the calling thread
    // also runs the jobs of the workers whose thread was not started.
    for (int64_t limit : {-1, 2, 0}) {
        const int64_t P = 4, batches = 6;
        call_log log;
        g_log = &log;
        std::vector<term_job> jobs(P);
        std::vector<quad_cplx> terms(P * batches);
        for (auto& j : jobs) {
            j.term_values = terms.data();
            j.stride = P;
        }
        log.base = jobs.data();
        {
            worker_pool pool;
            pool_create(pool, P, jobs.data(), &record, limit);
            CHECK(pool.threads_running() == (limit < 0 ? P - 1 : limit));
            for (int64_t b = 0; b < batches; ++b) pool_run_batch(pool, b * P, b * P + P, b);
        }  // destroyed here: every thread joined
        REQUIRE(log.calls.size() == static_cast<size_t>(P * batches));
        std::map<int64_t, std::thread::id> thread_of;
        for (const auto& c : log.calls) {
            CHECK(c.first % P == c.worker);
            CHECK(c.end == c.first - c.worker + P);
            CHECK(c.stride == P);
            CHECK(c.ready == (c.first >= P ? 1 : 0));
            if (thread_of.count(c.worker)) CHECK(thread_of[c.worker] == c.thread);
            thread_of[c.worker] = c.thread;
            const bool on_caller = c.thread == std::this_thread::get_id();
            CHECK(on_caller == (c.worker == P - 1 || (limit >= 0 && c.worker >= limit)));
        }
        for (int64_t j = 0; j < P * batches; ++j) {
            CHECK(static_cast<double>(terms[j].re) == j);
            CHECK(static_cast<double>(terms[j].im) == j % P);
        }
    }
}

TEST_CASE("a pool of one worker runs on the calling thread with stride 1", "[series][pool]")
{
    call_log log;
    g_log = &log;
    std::vector<term_job> jobs(1);
    std::vector<quad_cplx> terms(3);
    jobs[0].term_values = terms.data();
    log.base = jobs.data();
    worker_pool pool;
    pool_create(pool, 0, jobs.data(), &record);  // below 1 means one worker
    CHECK(pool.threads_running() == 0);
    for (int64_t b = 0; b < 3; ++b) pool_run_batch(pool, b, b + 1, b);
    pool_destroy(pool);
    pool_destroy(pool);  // a second call does nothing
    REQUIRE(log.calls.size() == 3);
    for (int64_t b = 0; b < 3; ++b) {
        CHECK(log.calls[b].thread == std::this_thread::get_id());
        CHECK(log.calls[b].stride == 1);
        CHECK(log.calls[b].first == b);
        CHECK(log.calls[b].ready == (b > 0 ? 1 : 0));
    }
}

TEST_CASE("a pool destroyed before any batch ends its idle workers", "[series][pool]")
{
    std::vector<term_job> jobs(3);
    worker_pool pool;
    pool_create(pool, 3, jobs.data(), &record);
    CHECK(pool.threads_running() == 2);
    pool_destroy(pool);
    CHECK(pool.threads_running() == 0);
}

TEST_CASE("a thread team runs every job once, the last on the calling thread", "[series][pool]")
{
    // Rounds back to back (helpers still looking for work) and after a pause
    // longer than they look (helpers asleep); fewer jobs than helpers; a
    // cap on the threads started, whose jobs the calling thread then runs.
    struct tally {
        std::vector<std::atomic<int>> runs;
        std::vector<std::thread::id> thread;
        explicit tally(size_t n) : runs(n), thread(n) {}
    };
    auto count = [](void* ctx, int64_t j) {
        tally* t = static_cast<tally*>(ctx);
        t->runs[static_cast<size_t>(j)].fetch_add(1);
        t->thread[static_cast<size_t>(j)] = std::this_thread::get_id();
    };
    for (int64_t limit : {-1, 1}) {
        thread_team team(3, limit);
        std::map<int64_t, std::thread::id> helper_of;
        for (int64_t round = 0; round < 200; ++round) {
            const int64_t J = round % 4 + 1;  // 1..4 jobs on 3 helpers
            if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            tally t(static_cast<size_t>(J));
            REQUIRE(team.run(J, count, &t, nullptr, nullptr));
            for (int64_t j = 0; j < J; ++j) {
                CHECK(t.runs[static_cast<size_t>(j)].load() == 1);
                const bool on_caller = t.thread[static_cast<size_t>(j)] == std::this_thread::get_id();
                CHECK(on_caller == (j == J - 1 || (limit >= 0 && j >= limit)));
                if (on_caller) continue;
                if (helper_of.count(j)) CHECK(helper_of[j] == t.thread[static_cast<size_t>(j)]);
                helper_of[j] = t.thread[static_cast<size_t>(j)];
            }
        }
        CHECK(team.threads_running() == (limit < 0 ? 3 : limit));
    }
}

TEST_CASE("a thread team refuses more jobs than it has helpers, and nested calls", "[series][pool]")
{
    thread_team team(1);
    int ran = 0;
    auto mark = [](void* ctx, int64_t) { ++*static_cast<int*>(ctx); };
    CHECK_FALSE(team.run(3, mark, &ran, nullptr, nullptr));
    CHECK(ran == 0);
    // A job that asks the same team again is refused and may run its work
    // another way; run_on_threads then starts threads of its own.
    struct nest {
        thread_team* team;
        std::atomic<int> refused{0}, inner{0};
    } n{&team};
    auto outer = [](void* ctx, int64_t) {
        nest* s = static_cast<nest*>(ctx);
        int dummy = 0;
        if (!s->team->run(2, [](void* c, int64_t) { ++*static_cast<int*>(c); }, &dummy, nullptr,
                          nullptr))
            s->refused.fetch_add(1);
        run_options opt;
        opt.team = s->team;
        run_on_threads(2, [s](int64_t) { s->inner.fetch_add(1); }, &opt, nullptr, true);
    };
    REQUIRE(team.run(2, outer, &n, nullptr, nullptr));
    CHECK(n.refused.load() == 2);
    CHECK(n.inner.load() == 4);
}

TEST_CASE("run_on_threads lends its jobs to the run's team", "[series][pool]")
{
    thread_team team(2);
    run_options opt;
    opt.team = &team;
    std::mutex m;
    std::vector<std::thread::id> seen;
    for (int round = 0; round < 3; ++round)
        run_on_threads(3, [&](int64_t j) {
            if (j == 2) return;
            std::lock_guard<std::mutex> g(m);
            seen.push_back(std::this_thread::get_id());
        }, &opt, nullptr, true);
    // Two helpers served all six jobs: no thread was started per call.
    std::sort(seen.begin(), seen.end());
    CHECK(std::unique(seen.begin(), seen.end()) - seen.begin() == 2);
    CHECK(team.threads_running() == 2);
}

TEST_CASE("a thread team's caller raises the stop flag at the time limit", "[series][pool][time]")
{
    // The helper's job runs until the flag is raised; the limit has passed
    // already, so only the caller's test while it waits can end it.
    thread_team team(1);
    run_options opt;
    opt.start_time = wall_clock_now();
    opt.max_time = 1e-9;
    std::atomic<int32_t> stop{0};
    struct ctx_t {
        std::atomic<int32_t>* stop;
        std::atomic<int> saw{0};
    } c{&stop};
    auto job = [](void* p, int64_t j) {
        ctx_t* c = static_cast<ctx_t*>(p);
        if (j != 0) return;
        const auto t0 = std::chrono::steady_clock::now();
        while (c->stop->load() == 0 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
            std::this_thread::yield();
        c->saw.store(c->stop->load());
    };
    REQUIRE(team.run(2, job, &c, &opt, &stop));
    CHECK(c.saw.load() == 1);
}

TEST_CASE("a whole run on a thread team gives the answer of one thread", "[series][threads]")
{
    // The options the R functions use for large problems: every parallel
    // pass of the run (windows, damping, plan, terms, near atoms) goes to
    // the run's team.  Enough cells (k = 400, n = 10^5: windows of about
    // 8e4 cells) that the moment passes split; unequal probabilities, so
    // the terms are not shared by groups.
    const int64_t k = 400;
    std::vector<int64_t> x(static_cast<size_t>(k));
    std::vector<double> p(static_cast<size_t>(k));
    double total = 0;
    for (int64_t i = 0; i < k; ++i) total += 1.0 + static_cast<double>(i % 7);
    int64_t n = 0;
    for (int64_t i = 0; i < k; ++i) {
        p[static_cast<size_t>(i)] = (1.0 + static_cast<double>(i % 7)) / total;
        x[static_cast<size_t>(i)] = static_cast<int64_t>(100000 * p[static_cast<size_t>(i)]) + (i % 3) - 1;
        n += x[static_cast<size_t>(i)];
    }
    run_input in;
    in.x = x.data();
    in.prob = p.data();
    in.k = k;
    in.n = n;
    in.lgac = test_lgac(n + k + 1100);
    double pval[3] = {0, 0, 0};
    const int64_t threads[3] = {1, 2, 3};
    for (int r = 0; r < 3; ++r) {
        run_options opt;
        opt.method = "fourier";
        opt.windows = opt.honest_error = opt.near_atoms = opt.lattice_ties = 1;
        opt.shared_transforms = opt.fast_fft = opt.block_transforms = 1;
        opt.n_threads = threads[r];
        opt.parallel_term_work = 0;  // terms on threads too
        opt.start_time = wall_clock_now();
        run_result res;
        char msg[256];
        REQUIRE(pellandor_run(in, opt, res, msg, sizeof msg) == 0);
        CHECK(res.status == 0);
        CHECK(res.converged == 1);
        pval[r] = res.pval;
    }
    CHECK(pval[0] > 0);
    CHECK(pval[1] == Approx(pval[0]).epsilon(1e-12));
    CHECK(pval[2] == Approx(pval[0]).epsilon(1e-12));
}

TEST_CASE("items on threads: each once, and a passed time limit", "[series][pool][time]")
{
    // Limit not set: every item once, on the team.  Limit passed: on the
    // thread that owns the run the call ends in run_stopped after the first
    // items; on any other thread every item is still done.
    thread_team team(2);
    const int64_t items = 50;
    for (int mode = 0; mode < 3; ++mode) {
        run_options opt;
        opt.team = &team;
        if (mode > 0) {
            opt.start_time = wall_clock_now();
            opt.max_time = 1e-9;
        }
        if (mode == 1) opt.owner = std::this_thread::get_id();
        std::vector<std::atomic<int>> done(static_cast<size_t>(items));
        bool stopped = false;
        try {
            run_items_on_threads(items, 3, &opt, [&](int64_t g) { done[static_cast<size_t>(g)].fetch_add(1); });
        } catch (const run_stopped&) {
            stopped = true;
        }
        int64_t total = 0;
        for (auto& d : done) {
            CHECK(d.load() <= 1);
            total += d.load();
        }
        CHECK(stopped == (mode == 1));
        if (mode == 1)
            CHECK(total < items);
        else
            CHECK(total == items);
    }
}
