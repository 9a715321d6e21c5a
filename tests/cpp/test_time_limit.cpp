// The time limit inside each long stage: with a limit that has already
// passed, every stage stops at its first check (deterministic, whatever the
// machine's speed) instead of running to its end.
#include <thread>

#include "catch.h"
#include "enum_bounded.h"
#include "enum_bounds.h"
#include "fast_interval.h"
#include "poisson_plan.h"
#include "test_support.h"
#include "tilted.h"
#include "windows.h"

namespace {

run_options expired(int64_t threads)
{
    run_options o;
    o.n_threads = threads;
    o.start_time = wall_clock_now();
    o.max_time = 1e-12;
    o.owner = std::this_thread::get_id();
    return o;
}

}  // namespace

TEST_CASE("every long stage keeps a time limit that has passed", "[time]")
{
    test_problem tp({30, 12, 9, 20, 14}, {0.3, 0.1, 0.1, 0.3, 0.2}, 0.0);
    for (int64_t threads : {1, 2}) {
        const run_options o = expired(threads);

        // Bound tables (min-plus/max-plus passes, split and conditional
        // tables): thrown from the build, reported by the enumeration.
        bound_tables bt;
        CHECK_THROWS_AS(build_bound_tables(tp.pb, o, bt), run_stopped);
        int stopped = 0;
        run_bounded_enumeration(tp.pb, o, stopped);
        CHECK(stopped == 1);

        // The quadratic exact score range, one evaluation of the damping
        // objective, the Poisson plan and the score table itself.
        double lo = 0, hi = 0;
        CHECK_THROWS_AS(exact_score_range(tp.pb, lo, hi, &o), run_stopped);
        CHECK_THROWS_AS(saddle_eval(tp.pb, 0.1, 0.0, &o), run_stopped);
        CHECK_THROWS_AS(poisson_plan_build(tp.pb, 0, nullptr, &o), run_stopped);
        problem copy;
        copy.n = tp.pb.n;
        copy.k = tp.pb.k;
        copy.x = tp.pb.x;
        copy.prob = tp.pb.prob;
        copy.lgac = tp.pb.lgac;
        CHECK_THROWS_AS(build_scores(copy, 0.0, &o), run_stopped);

        // The passes over the whole table between the stages: its score
        // range, its repeated rows, the damping folded in.
        CHECK_THROWS_AS(table_score_range(tp.pb, lo, hi, &o), run_stopped);
        CHECK_THROWS_AS(find_row_groups(tp.pb, &o), run_stopped);
        CHECK_THROWS_AS(fold_damping(tp.pb, &o), run_stopped);  // stopped at its first cell
    }

    // Off the owning thread the test only answers (workers must not throw).
    run_options other = expired(1);
    other.owner = std::thread::id();
    CHECK(stop_if_time_up(other));
}

TEST_CASE("worker counts are capped at a few per core", "[time]")
{
    raw_options raw;
    raw.n_threads.state = raw_option::value;
    raw.n_threads.integer = 1000000;
    run_options o;
    apply_options(raw, o);
    CHECK(o.n_threads == max_worker_threads());
    CHECK(max_worker_threads() >= 4);
    CHECK(max_worker_threads() <= 4096);
}
