// The worker pool on its own: job assignment, the batch fields, the calling
// thread standing in for workers whose thread did not start.
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "catch.h"
#include "pool.h"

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
    // thread_limit -1: all threads; 2 and 0: the calling thread runs the
    // jobs of the workers whose thread was not started.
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
            CHECK(pool.threads_running() == (limit < 0 ? P : limit));
            for (int64_t b = 0; b < batches; ++b) pool_run_batch(pool, b * P, b * P + P, b);
        }  // destroyed here: every thread joined
        REQUIRE(log.calls.size() == static_cast<size_t>(P * batches));
        std::map<int64_t, std::thread::id> thread_of;
        for (const auto& c : log.calls) {
            CHECK(c.first % P == c.worker);
            // Every job of a batch shares the batch's end. For job 2 of batch 3 that is 14 - 2 + 4
            // = 16, so with stride 4 its loop runs once.
            CHECK(c.end == c.first - c.worker + P);
            CHECK(c.stride == P);
            // phases_ready is 0 throughout the first batch and 1 in every later one, whichever
            // worker looks at it.
            CHECK(c.ready == (c.first >= P ? 1 : 0));
            // A worker must stay on one thread from batch to batch, so the first thread seen for
            // it is the reference for the rest.
            if (thread_of.count(c.worker)) CHECK(thread_of[c.worker] == c.thread);
            thread_of[c.worker] = c.thread;
            const bool on_caller = c.thread == std::this_thread::get_id();
            // With limit 2, workers 2 and 3 must report the calling thread and workers 0 and 1
            // must not. With limit -1 no job may run on the caller.
            CHECK(on_caller == (limit >= 0 && c.worker >= limit));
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
    // No batch is run, so the job function is not called and the jobs need no term array. The test
    // would hang in pool_destroy if waiting workers were not woken to exit.
    pool_create(pool, 3, jobs.data(), &record);
    CHECK(pool.threads_running() == 3);
    pool_destroy(pool);
    CHECK(pool.threads_running() == 0);
}
