// Worker threads: the helpers a run keeps for its whole length
// (thread_team), the persistent pool of the Fourier series (one term_job per
// worker for the whole series, batches published by a generation counter),
// and run_on_threads for the stages that split one pass over J jobs.
//
// Worker t runs job t in every batch, so over a series it evaluates the term
// indices t, t + P, t + 2P, ... and its running cell phases carry over from
// one batch to the next.  Workers 0..P-2 run on helper threads and worker
// P - 1 on the calling thread; with one worker no thread is started.
#ifndef PELLANDOR_POOL_H
#define PELLANDOR_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "terms.h"

// Helper threads kept for the length of one run, so that the many short
// parallel passes of a run (moment passes, folds, batches of series terms)
// neither start threads nor wait for sleeping ones to be woken: a wake-up
// costs 0.05-1 ms, as much as a whole pass of a mid-sized problem.  A helper
// that has finished a job looks for the next one for a short while (giving
// its core away between looks) before it sleeps; the calling thread does
// the same while it waits for the helpers.  Threads start on first use.
class thread_team {
public:
    using job_fn = void (*)(void* ctx, int64_t j);

    // Up to `helpers` threads; `thread_limit` >= 0 caps how many are started
    // (tests use it to stand in for a failed start).
    explicit thread_team(int64_t helpers, int64_t thread_limit = -1);
    ~thread_team();
    thread_team(const thread_team&) = delete;
    thread_team& operator=(const thread_team&) = delete;

    int64_t helpers() const { return want_; }
    int64_t threads_running() const { return started_; }

    // Starts the threads now (otherwise the first run() does).  A thread that
    // cannot be started is not an error: run() then does its jobs itself.
    void start();

    // Runs fn(ctx, j) for j = 0..J-1 and returns once every job is done: job
    // j < J - 1 on helper j, job J - 1 (and the job of any helper whose
    // thread is not running) on the calling thread.  While the calling
    // thread waits for the helpers it tests the time limit of `opt` (when
    // given with `stop`) every 25 ms and raises `stop` once it is reached.
    // `fn` must not throw.  Runs nothing and returns false when J - 1 is more
    // than the helpers, or when the team is already running a call (a nested
    // or concurrent use), so that the caller can run the jobs another way.
    bool run(int64_t J, job_fn fn, void* ctx, const run_options* opt, std::atomic<int32_t>* stop);

    // Asks the helpers to stop and joins them; safe to call twice.
    void stop_all();

private:
    void helper_main(int64_t h);

    int64_t want_ = 0;
    int64_t limit_ = -1;
    int64_t started_ = 0;
    bool tried_ = false;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable ready_cv_, done_cv_;
    // Generation (upper bits) and job count (low 24 bits) of the current call.
    std::atomic<uint64_t> ticket_{0};
    std::atomic<int64_t> done_{0};
    std::atomic<int32_t> sleepers_{0};
    std::atomic<int32_t> caller_sleeping_{0};
    std::atomic<int32_t> quit_{0};
    std::atomic<int32_t> busy_{0};
    job_fn fn_ = nullptr;  // set before the ticket that publishes them
    void* ctx_ = nullptr;
};

class worker_pool {
public:
    worker_pool() = default;
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Number of worker threads actually running (0 with one worker, or when
    // no thread could be started).
    int64_t threads_running() const
    {
        if (!team) return 0;
        const int64_t running = team->threads_running();
        return running < n_workers - 1 ? running : n_workers - 1;
    }

private:
    friend void pool_create(worker_pool&, int64_t, term_job*, term_evaluator, int64_t,
                            thread_team*);
    friend void pool_run_batch(worker_pool&, int64_t, int64_t, int64_t, const run_options*,
                               std::atomic<int32_t>*);
    friend void pool_destroy(worker_pool&);
    // Worker t's job of the current batch, as a team job (ctx: the pool).
    static void run_job(void* ctx, int64_t t);

    int64_t n_workers = 0;
    term_job* jobs = nullptr;       // n_workers records, owned by the caller
    term_evaluator job_fn = nullptr;
    thread_team* team = nullptr;        // the helpers of workers 0..P-2
    std::unique_ptr<thread_team> own;   // the pool's own team, when none was lent
    bool active = false;
};

// Sets the pool up for P = max(n_workers, 1) workers over `jobs` (P records
// whose fixed fields the caller has filled) and starts the P - 1 helper
// threads when P > 1 (the calling thread is worker P - 1).  A thread that
// cannot be started is not an error: the calling thread then runs that
// worker's job itself in every batch, so each term is still evaluated by the
// same job.  `thread_limit` >= 0 caps the number of threads
// started (tests use it to stand in for a failed start).  `lend`: the run's
// team, used instead of new threads when it has P - 1 helpers (it must not
// be running anything while a batch runs).  May throw std::bad_alloc before
// any thread is started.
void pool_create(worker_pool& pool, int64_t n_workers, term_job* jobs, term_evaluator fn,
                 int64_t thread_limit = -1, thread_team* lend = nullptr);

// Evaluates the term indices [batch_start, batch_end) (one per worker) and
// returns when every job is done.  With `opt` and `stop`, the calling thread
// tests the time limit (which also notices a user interrupt) every 25 ms
// while it waits for the workers and, once reached, raises `stop` (the jobs'
// own flag, term_job::stop): the batch then ends early, its terms
// incomplete.  (Its own job tests the limit itself, term_job_stopped.)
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
// only once that job is done, so the bodies must test it themselves.  With
// `caller_works` and a run whose options carry a thread_team with J - 1
// helpers free, the jobs go to the team instead of new threads.
template <class Body>
void run_on_threads(int64_t J, Body body, const run_options* opt, std::atomic<int32_t>* stop,
                    bool caller_works = false)
{
    if (caller_works && opt && opt->team && J >= 2) {
        struct team_call {
            Body* body;
            std::atomic<int32_t> failed{0};
        } call{&body};
        auto fn = [](void* ctx, int64_t j) noexcept {
            team_call* c = static_cast<team_call*>(ctx);
            try {
                (*c->body)(j);
            } catch (...) {
                c->failed.store(1);
            }
        };
        if (opt->team->run(J, fn, &call, opt, stop)) {
            if (call.failed.load()) throw std::bad_alloc();
            return;
        }
    }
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

// Runs body(g) for the items g = 0..items-1, taken from one counter by up to
// J threads (through run_on_threads: the run's team where it has one).  With
// `opt`, the time limit is tested between items (not before the first nor
// after the last): once it is reached on the thread that owns the run,
// run_stopped is thrown after the threads are joined; on another thread
// (where stop_if_time_up only answers) the items left are done here without
// the test, so that the work is whole whenever this returns.  Bodies must
// not throw.
template <class Body>
void run_items_on_threads(int64_t items, int64_t J, const run_options* opt, Body body)
{
    std::atomic<int32_t> stop{0};
    std::atomic<int64_t> next{0};
    bool timed = opt != nullptr;
    auto job = [&](int64_t) {
        for (;;) {
            const int64_t taken = next.load();
            if (timed && taken > 0 && taken < items &&
                (stop.load() != 0 || time_limit_reached(*opt))) {
                stop.store(1);
                return;
            }
            const int64_t g = next.fetch_add(1);
            if (g >= items) return;
            body(g);
        }
    };
    if (J > 1)
        run_on_threads(J, job, opt, &stop, true);
    else
        job(0);
    if (stop.load() == 0) return;
    stop_if_time_up(*opt);
    timed = false;
    job(0);
}

#endif
