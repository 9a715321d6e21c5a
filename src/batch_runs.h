// Independent runs side by side: the runs of a batch of tables, each start to
// finish on one thread, so that a run's result does not depend on how many
// run at once or on which thread takes it.
#ifndef PELLANDOR_BATCH_RUNS_H
#define PELLANDOR_BATCH_RUNS_H

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "driver.h"
#include "options.h"

struct batch_job {
    run_input in;
    // Filled by the caller (one thread per run); the owning thread, the
    // interrupt hook, the interrupt flag and the start of the time limit are
    // set when the run starts.
    run_options opt;
    shared_request shared;  // the caller's arrays; opt.shared points here
    run_result res;
    int code = run_ok;
    char message[256] = {0};
    std::atomic<int64_t> last_poll_ns{0};
};

// The binding keeps jobs in R-managed memory, which is released without
// running destructors.
static_assert(std::is_trivially_destructible<batch_job>::value,
              "batch_job must not own resources");

// Runs jobs[0..m) on up to `threads` threads, the calling thread among them;
// each thread takes the next job not yet taken, in index order.  Runs on the
// calling thread ask `hook` about user interrupts; runs on other threads
// cannot (the hook belongs to the calling thread) but share `interrupted`
// with them, and the calling thread keeps polling the hook while it waits for
// the others: once an interrupt is seen every running job stops as at its
// time limit and the jobs not started are not run (status 1, no p-value).
// Never throws.
void run_batch_jobs(batch_job* jobs, int64_t m, int64_t threads, const interrupt_hook& hook,
                    std::atomic<int>* interrupted) noexcept;

#endif
