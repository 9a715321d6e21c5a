#include "batch_runs.h"

#include <cstdio>
#include <thread>

#include "pool.h"

namespace {

// Runs on threads other than the caller's have no way to ask R about an
// interrupt; this hook lets them still see the shared flag.
bool never_interrupted(void*) { return false; }

void run_job(batch_job& job, bool on_caller, const interrupt_hook& hook,
             std::atomic<int>* interrupted) noexcept
{
    run_options& o = job.opt;
    o.owner = std::this_thread::get_id();
    if (on_caller) {
        o.interrupt = hook;
    } else {
        o.interrupt.poll = never_interrupted;
        o.interrupt.ctx = nullptr;
    }
    o.interrupted = interrupted;
    o.last_poll_ns = &job.last_poll_ns;
    o.start_time = wall_clock_now();
    o.shared = &job.shared;
    if (interrupted->load() != 0) {
        job.res.status = 1;
        job.code = run_ok;
        return;
    }
    job.code = pellandor_run(job.in, o, job.res, job.message, sizeof job.message);
}

}  // namespace

void run_batch_jobs(batch_job* jobs, int64_t m, int64_t threads, const interrupt_hook& hook,
                    std::atomic<int>* interrupted) noexcept
{
    if (m <= 0) return;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int64_t> next(0);
    auto worker = [&](int64_t) {
        const bool on_caller = std::this_thread::get_id() == caller;
        for (int64_t i = next.fetch_add(1); i < m; i = next.fetch_add(1))
            run_job(jobs[i], on_caller, hook, interrupted);
    };
    int64_t workers = threads < 1 ? 1 : threads;
    if (workers > m) workers = m;
    if (workers > max_worker_threads()) workers = max_worker_threads();
    if (workers == 1) {
        worker(0);
        return;
    }
    // While the calling thread waits for the others it tests this record's
    // time limit, which polls the user-interrupt hook (no time limit of its
    // own) and raises the shared flag.
    run_options waiter;
    waiter.interrupt = hook;
    waiter.owner = caller;
    waiter.interrupted = interrupted;
    std::atomic<int64_t> waiter_poll(0);
    waiter.last_poll_ns = &waiter_poll;
    waiter.max_time = -1.0;
    std::atomic<int32_t> stop(0);
    try {
        run_on_threads(workers, worker, &waiter, &stop, true);
    } catch (...) {
        // Only a failure to keep count of finished jobs ends up here (the
        // runs themselves never throw); every thread has been joined.  Jobs
        // that did not finish say so.
        for (int64_t i = 0; i < m; ++i)
            if (jobs[i].code == run_ok && jobs[i].opt.owner == std::thread::id()) {
                jobs[i].code = run_failed;
                std::snprintf(jobs[i].message, sizeof jobs[i].message,
                              "Pellandor: the run could not be started");
            }
    }
}
