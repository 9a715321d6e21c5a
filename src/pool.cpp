/*
 * Hands batches of term indices to persistent threads and waits until the whole batch is done. The
 * calling thread writes the job ranges under the lock and raises a generation counter; each worker
 * that sees a new value runs its own record outside the lock, then counts itself done. Jobs of
 * workers without a thread run on the calling thread. Creation must come before the first batch,
 * and destruction joins the threads.
 */
#include "pool.h"

#include <limits>
#include <new>
#include <system_error>

worker_pool::~worker_pool() { pool_destroy(*this); }

// A job that throws on a worker thread must not take the process down: its
// terms are marked NaN instead, which the series reports as a breakdown.
static void run_job_guarded(term_evaluator fn, term_job* job)
{
    try {
        fn(job);
    } catch (...) {
        const quad nan = std::numeric_limits<double>::quiet_NaN();
        // Walking with the job's own stride touches only this worker's slots: first 9, end 12 and
        // stride 4 mark slot 9 alone.
        for (int64_t j = job->first; j < job->end; j += job->stride) {
            job->term_values[j].re = nan;
            job->term_values[j].im = nan;
        }
    }
}

void worker_pool::worker_main(int64_t t)
{
    // The counter is reset to 0 before any thread starts, so a worker that first takes the lock
    // after batch 1 was published still sees 1 against 0 and runs it.
    uint64_t last_seen = 0;
    for (;;) {
        uint64_t seen;
        {
            std::unique_lock<std::mutex> hold(lock);
            while (generation == last_seen) {
                if (stop_requested) return;
                work_ready.wait(hold);
            }
            seen = generation;
            if (stop_requested) return;
        }
        run_job_guarded(job_fn, &jobs[t]);
        {
            std::lock_guard<std::mutex> hold(lock);
            ++n_done;
            if (n_done == n_started) work_done.notify_one();
        }
        last_seen = seen;
    }
}

void pool_create(worker_pool& pool, int64_t n_workers, term_job* jobs, term_evaluator fn,
                 int64_t thread_limit)
{
    pool_destroy(pool);
    const int64_t P = n_workers < 1 ? 1 : n_workers;
    pool.n_workers = P;
    pool.jobs = jobs;
    pool.job_fn = fn;
    pool.generation = 0;
    pool.n_done = 0;
    pool.stop_requested = false;
    pool.n_started = 0;
    pool.active = true;
    if (P < 2) return;

    // Reserve first, so that no allocation can fail once a thread runs.
    pool.threads.reserve(static_cast<size_t>(P));
    int64_t limit = thread_limit < 0 ? P : (thread_limit < P ? thread_limit : P);
    for (int64_t t = 0; t < limit; ++t) {
        try {
            pool.threads.emplace_back(&worker_pool::worker_main, &pool, t);
        } catch (const std::system_error&) {
            // Stopping at the first failure keeps the threaded workers a gapless range
            // 0..n_started-1, which the batch code relies on to find the jobs left over.
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
        pool.n_started = t + 1;
    }
}

void pool_run_batch(worker_pool& pool, int64_t batch_start, int64_t batch_end, int64_t batch_index,
                    const run_options* opt, std::atomic<int32_t>* stop)
{
    const int64_t P = pool.n_workers;
    const int64_t ready = batch_index != 0;
    if (P < 2) {
        term_job& job = pool.jobs[0];
        job.first = batch_start;
        job.end = batch_end;
        job.stride = 1;
        job.phases_ready = ready;
        pool.job_fn(&job);
        return;
    }

    std::unique_lock<std::mutex> hold(pool.lock);
    for (int64_t t = 0; t < P; ++t) {
        // The stride is not written here, so with several workers the records must already hold
        // it.
        pool.jobs[t].first = batch_start + t;
        pool.jobs[t].end = batch_end;
        pool.jobs[t].phases_ready = ready;
    }
    if (pool.n_started > 0) {
        ++pool.generation;
        pool.n_done = 0;
        pool.work_ready.notify_all();
    }
    if (pool.n_started < P) {
        // Workers without a thread: their jobs run here while the threads
        // work on theirs (no lock held, the jobs touch disjoint data).
        hold.unlock();
        for (int64_t t = pool.n_started; t < P; ++t) pool.job_fn(&pool.jobs[t]);
        hold.lock();
    }
    while (pool.n_done < pool.n_started) {
        if (!opt || !stop) {
            pool.work_done.wait(hold);
            continue;
        }
        pool.work_done.wait_for(hold, std::chrono::milliseconds(25));
        if (pool.n_done >= pool.n_started) break;
        // The lock is released for the clock test so that finishing workers can record themselves.
        // Raising the flag does not end the wait: the loop still runs until every thread is done,
        // because the next batch rewrites their records.
        hold.unlock();
        if (time_limit_reached(*opt)) stop->store(1);
        hold.lock();
    }
}

void pool_destroy(worker_pool& pool)
{
    if (!pool.active) return;
    if (!pool.threads.empty()) {
        {
            std::lock_guard<std::mutex> hold(pool.lock);
            // Set under the lock, so a worker cannot miss it between its test and its wait.
            pool.stop_requested = true;
            pool.work_ready.notify_all();
        }
        for (std::thread& th : pool.threads) th.join();
        pool.threads.clear();
    }
    pool.threads.shrink_to_fit();
    pool.n_started = 0;
    pool.jobs = nullptr;
    pool.active = false;
}
