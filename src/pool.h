// Persistent pool of worker threads for the Fourier series: one term_job per
// worker for the whole series, batches published by a generation counter.
//
// Worker t runs job t in every batch, so over a series it evaluates the term
// indices t, t + P, t + 2P, ... and its running cell phases carry over from
// one batch to the next.  With one worker no thread is started and the job
// runs on the calling thread.
#ifndef PELLANDOR_POOL_H
#define PELLANDOR_POOL_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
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
    friend void pool_run_batch(worker_pool&, int64_t, int64_t, int64_t);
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
// returns when all of them are written.
void pool_run_batch(worker_pool& pool, int64_t batch_start, int64_t batch_end, int64_t batch_index);

// Asks the workers to stop, wakes and joins them all.  Safe to call twice;
// the destructor calls it, so every exit path joins the threads.
void pool_destroy(worker_pool& pool);

#endif
