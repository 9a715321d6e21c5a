// Worker threads: the persistent pool of the Fourier series (one term_job per
// worker for the whole series, batches published by a generation counter),
// and run_on_threads for the stages that split one pass over J jobs.
//
// Worker t runs job t in every batch, so over a series it evaluates the term
// indices t, t + P, t + 2P, ... and its running cell phases carry over from
// one batch to the next.  With one worker no thread is started and the job
// runs on the calling thread.
#ifndef PELLANDOR_POOL_H
#define PELLANDOR_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "terms.h"

class worker_pool {
public:
    worker_pool() = default;
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Number of worker threads actually running (0 with one worker, or when
    // no thread could be started).
    int64_t threads_running() const { return n_started; }

private:
    friend void pool_create(worker_pool&, int64_t, term_job*, term_evaluator, int64_t);
    friend void pool_run_batch(worker_pool&, int64_t, int64_t, int64_t, const run_options*,
                               std::atomic<int32_t>*);
    friend void pool_destroy(worker_pool&);
    void worker_main(int64_t t);

    int64_t n_workers = 0;
    term_job* jobs = nullptr;       // n_workers records, owned by the caller
    term_evaluator job_fn = nullptr;
    std::vector<std::thread> threads;
    int64_t n_started = 0;          // workers 0..n_started-1 have a thread
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    uint64_t generation = 0;
    int64_t n_done = 0;
    bool stop_requested = false;
    bool active = false;
};

// Sets the pool up for P = max(n_workers, 1) workers over `jobs` (P records
// whose fixed fields the caller has filled) and starts the threads when P > 1.
// A thread that cannot be started is not an error: the calling thread then
// runs that worker's job itself in every batch, so each term is still
// evaluated by the same job.  `thread_limit` >= 0 caps the number of threads
// started (tests use it to stand in for a failed start).  May throw
// std::bad_alloc before any thread is started.
void pool_create(worker_pool& pool, int64_t n_workers, term_job* jobs, term_evaluator fn,
                 int64_t thread_limit = -1);

// Evaluates the term indices [batch_start, batch_end) (one per worker) and
// returns when every job is done.  With `opt` and `stop`, the calling thread
// tests the time limit (which also notices a user interrupt) every 25 ms
// while it waits for the workers and, once reached, raises `stop` (the jobs'
// own flag, term_job::stop): the batch then ends early, its terms
// incomplete.
void pool_run_batch(worker_pool& pool, int64_t batch_start, int64_t batch_end, int64_t batch_index,
                    const run_options* opt = nullptr, std::atomic<int32_t>* stop = nullptr);

// Asks the workers to stop, wakes and joins them all.  Safe to call twice;
// the destructor calls it, so every exit path joins the threads.
void pool_destroy(worker_pool& pool);

// Runs body(j) for j = 0..J-1 on J threads and joins them all before it
// returns, also when it throws.  The calling thread waits in short slices;
// when `opt` is given it tests the time limit (which also notices a user
// interrupt) in every slice and, once reached, raises `stop` so that the jobs
// leave at their next chunk.  A job whose thread cannot be started runs on
// the calling thread.  Bodies must not throw; one that does is caught and the
// whole call then throws std::bad_alloc after every thread has been joined.
// With `caller_works` the calling thread runs the last job itself (J - 1
// threads are started) before it starts waiting, which saves a thread start
// and a wake-up per call for short passes; the time limit is then tested
// only once that job is done, so the bodies must test it themselves.
template <class Body>
void run_on_threads(int64_t J, Body body, const run_options* opt, std::atomic<int32_t>* stop,
                    bool caller_works = false)
{
    struct shared_state {
        std::mutex mu;
        std::condition_variable cv;
        int64_t done = 0;
        std::atomic<int32_t> failed{0};
    } st;
    // Joins whatever is still running when an exception leaves this
    // function, after asking the jobs to stop.
    struct joiner {
        std::vector<std::thread>& ts;
        std::atomic<int32_t>* stop;
        ~joiner()
        {
            bool running = false;
            for (std::thread& t : ts) running = running || t.joinable();
            if (running && stop) stop->exchange(1);
            for (std::thread& t : ts)
                if (t.joinable()) t.join();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(J));
    joiner guard{threads, stop};

    auto wrapped = [&st, &body](int64_t j) noexcept {
        try {
            body(j);
        } catch (...) {
            st.failed.store(1);
        }
        try {
            std::lock_guard<std::mutex> lk(st.mu);
            ++st.done;
        } catch (...) {
            st.failed.store(1);
        }
        st.cv.notify_all();
    };

    int64_t started = 0;
    std::vector<int64_t> inline_jobs;
    inline_jobs.reserve(static_cast<size_t>(J));
    const int64_t threaded = caller_works && J > 0 ? J - 1 : J;
    for (int64_t j = 0; j < threaded; ++j) {
        try {
            threads.emplace_back(wrapped, j);
            ++started;
        } catch (const std::system_error&) {
            inline_jobs.push_back(j);
        }
    }
    if (threaded < J) inline_jobs.push_back(J - 1);
    for (int64_t j : inline_jobs) wrapped(j);

    {
        const int64_t all = started + static_cast<int64_t>(inline_jobs.size());
        std::unique_lock<std::mutex> lk(st.mu);
        while (st.done < all) {
            if (opt && stop) {
                lk.unlock();
                if (time_limit_reached(*opt)) stop->exchange(1);
                lk.lock();
                if (st.done >= all) break;
            }
            st.cv.wait_for(lk, std::chrono::milliseconds(25));
        }
    }
    for (std::thread& t : threads) t.join();
    if (st.failed.load()) throw std::bad_alloc();
}

#endif
