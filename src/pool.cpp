#include "pool.h"

#include <limits>
#include <new>
#include <system_error>

namespace {

// How long a helper looks for its next job, and the calling thread for the
// helpers' ends, before sleeping: longer than the gap between two passes or
// batches of one stage (microseconds), short enough that an idle team gives
// its cores back at once.  At k = 1000, n = 1e5 on two threads 0.5 ms and
// 2 ms gave the same times; on one core shared by two threads 0.5 ms cost 6%
// over one thread.
const std::chrono::microseconds team_spin_time(500);

// Spins, yielding the core between looks, until ready() or the spin time is
// over; returns ready().
template <class Ready>
bool spin_until(Ready ready)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0;; ++i) {
        if (ready()) return true;
        if ((i & 63) == 63 && std::chrono::steady_clock::now() - t0 > team_spin_time)
            return ready();
        std::this_thread::yield();
    }
}

const uint64_t ticket_jobs_mask = (uint64_t(1) << 24) - 1;

}  // namespace

thread_team::thread_team(int64_t helpers, int64_t thread_limit)
    : want_(helpers < 0 ? 0 : helpers), limit_(thread_limit)
{
    if (want_ > static_cast<int64_t>(ticket_jobs_mask) - 1)
        want_ = static_cast<int64_t>(ticket_jobs_mask) - 1;
}

thread_team::~thread_team() { stop_all(); }

void thread_team::start()
{
    if (tried_) return;
    tried_ = true;
    const int64_t n = limit_ < 0 ? want_ : (limit_ < want_ ? limit_ : want_);
    try {
        threads_.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return;  // no helpers: every job runs on the calling thread
    }
    for (int64_t h = 0; h < n; ++h) {
        try {
            threads_.emplace_back(&thread_team::helper_main, this, h);
        } catch (const std::system_error&) {
            break;
        }
        started_ = h + 1;
    }
}

void thread_team::helper_main(int64_t h)
{
    uint64_t seen = 0;
    for (;;) {
        uint64_t t = ticket_.load();
        if (t == seen && !spin_until([&] { return ticket_.load() != seen || quit_.load(); })) {
            std::unique_lock<std::mutex> hold(mu_);
            sleepers_.fetch_add(1);
            while (ticket_.load() == seen && !quit_.load()) ready_cv_.wait(hold);
            sleepers_.fetch_sub(1);
        }
        if (quit_.load()) return;
        t = ticket_.load();
        seen = t;
        // Helpers beyond this call's jobs have nothing to do and report
        // nothing: the calling thread waits only for the others.
        if (h >= static_cast<int64_t>(t & ticket_jobs_mask) - 1) continue;
        fn_(ctx_, h);
        done_.fetch_add(1);
        if (caller_sleeping_.load()) {
            std::lock_guard<std::mutex> hold(mu_);
            done_cv_.notify_one();
        }
    }
}

bool thread_team::run(int64_t J, job_fn fn, void* ctx, const run_options* opt,
                      std::atomic<int32_t>* stop)
{
    if (J < 1) return true;
    if (J - 1 > want_ || busy_.exchange(1) != 0) return false;
    start();
    const int64_t on_helpers = J - 1 < started_ ? J - 1 : started_;
    if (on_helpers > 0) {
        fn_ = fn;
        ctx_ = ctx;
        done_.store(0);
        const uint64_t generation = (ticket_.load() >> 24) + 1;
        ticket_.store((generation << 24) | static_cast<uint64_t>(J));
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> hold(mu_);
            ready_cv_.notify_all();
        }
    }
    // The jobs of helpers that are not running, then the caller's own.
    for (int64_t j = on_helpers; j < J; ++j) fn(ctx, j);

    if (on_helpers > 0 && !spin_until([&] { return done_.load() >= on_helpers; })) {
        std::unique_lock<std::mutex> hold(mu_);
        caller_sleeping_.store(1);
        while (done_.load() < on_helpers) {
            done_cv_.wait_for(hold, std::chrono::milliseconds(25));
            if (done_.load() >= on_helpers || !opt || !stop) continue;
            hold.unlock();
            if (time_limit_reached(*opt)) stop->store(1);
            hold.lock();
        }
        caller_sleeping_.store(0);
    }
    busy_.store(0);
    return true;
}

void thread_team::stop_all()
{
    if (threads_.empty()) return;
    {
        std::lock_guard<std::mutex> hold(mu_);
        quit_.store(1);
        ready_cv_.notify_all();
    }
    for (std::thread& th : threads_) th.join();
    threads_.clear();
    started_ = 0;
}

worker_pool::~worker_pool() { pool_destroy(*this); }

namespace {

// A job that throws on a worker thread must not take the process down: its
// terms are marked NaN instead, which the series reports as a breakdown.
void run_job_guarded(term_evaluator fn, term_job* job) noexcept
{
    try {
        fn(job);
    } catch (...) {
        const quad nan = std::numeric_limits<double>::quiet_NaN();
        for (int64_t j = job->first; j < job->end; j += job->stride) {
            job->term_values[j].re = nan;
            job->term_values[j].im = nan;
        }
    }
}

}  // namespace

void worker_pool::run_job(void* ctx, int64_t t)
{
    worker_pool* pool = static_cast<worker_pool*>(ctx);
    run_job_guarded(pool->job_fn, &pool->jobs[t]);
}

void pool_create(worker_pool& pool, int64_t n_workers, term_job* jobs, term_evaluator fn,
                 int64_t thread_limit, thread_team* lend)
{
    pool_destroy(pool);
    const int64_t P = n_workers < 1 ? 1 : n_workers;
    pool.n_workers = P;
    pool.jobs = jobs;
    pool.job_fn = fn;
    pool.active = true;
    if (P < 2) return;
    if (lend && thread_limit < 0 && lend->helpers() >= P - 1) {
        pool.team = lend;
    } else {
        pool.own.reset(new thread_team(P - 1, thread_limit));
        pool.team = pool.own.get();
    }
    pool.team->start();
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
    for (int64_t t = 0; t < P; ++t) {
        pool.jobs[t].first = batch_start + t;
        pool.jobs[t].end = batch_end;
        pool.jobs[t].phases_ready = ready;
    }
    // A team is never busy when a batch starts (the jobs do not use it);
    // were it so, the calling thread would run every job itself.
    if (!pool.team->run(P, worker_pool::run_job, &pool, opt, stop))
        for (int64_t t = 0; t < P; ++t) worker_pool::run_job(&pool, t);
}

void pool_destroy(worker_pool& pool)
{
    if (!pool.active) return;
    pool.own.reset();  // joins the pool's own helpers
    pool.team = nullptr;
    pool.jobs = nullptr;
    pool.active = false;
}
