// Enumeration methods against a brute-force walk over every count table.
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "catch.h"
#include "enum_bounded.h"
#include "enum_bounds.h"
#include "enum_direct.h"
#include "enum_multi.h"
#include "enum_split.h"
#include "test_support.h"

namespace {

// Sum of the probabilities (lgamma-based) of every table whose summed
// score_delta is <= tol, NaN totals excluded.  Independent of the walks'
// order, bounds and closed forms.
double brute_force(const problem& pb)
{
    const double tol = score_tolerance(pb);
    const int64_t n = pb.n, k = pb.k;
    std::vector<int64_t> y(static_cast<size_t>(k), 0);
    double total = 0.0;
    std::function<void(int64_t, int64_t)> rec = [&](int64_t i, int64_t left) {
        if (i == k - 1) {
            y[static_cast<size_t>(i)] = left;
            double s = 0.0, lp = std::lgamma(static_cast<double>(n) + 1);
            for (int64_t j = 0; j < k; ++j) {
                int64_t m = y[static_cast<size_t>(j)];
                s += pb.row(j)[m].score_delta;
                if (m > 0) lp += static_cast<double>(m) * std::log(pb.prob[j]);
                lp -= std::lgamma(static_cast<double>(m) + 1);
            }
            if (s <= tol) total += std::exp(lp);
            return;
        }
        for (int64_t t = 0; t <= left; ++t) {
            y[static_cast<size_t>(i)] = t;
            rec(i + 1, left - t);
        }
    };
    rec(0, n);
    return total;
}

run_options opts(int64_t threads)
{
    run_options o;
    o.n_threads = threads;
    o.start_time = wall_clock_now();
    return o;
}

const double e_minus_700 = 9.85967654375977e-305;

double bounded(const problem& pb, int64_t threads, const bound_build_options& bo = bound_build_options(),
               int* stopped_out = nullptr)
{
    run_options o = opts(threads);
    int stopped = -1;
    double t = run_bounded_enumeration(pb, o, stopped, bo);
    if (stopped_out) *stopped_out = stopped;
    else REQUIRE(stopped == 0);
    return t * e_minus_700;
}

double direct(const problem& pb, int64_t threads, int* stopped_out = nullptr,
              const run_options* given = nullptr)
{
    run_options o = given ? *given : opts(threads);
    std::vector<double> s, w;
    for (const score_record& r : pb.scores) {
        s.push_back(r.score_delta);
        w.push_back(r.log_weight);
    }
    double total = 0.0;
    int stopped = -1;
    direct_enumeration(pb.n, pb.k, s.data(), w.data(), pb.lgac[pb.n], -score_tolerance(pb), total,
                       threads, o, stopped);
    if (stopped_out) *stopped_out = stopped;
    else REQUIRE(stopped == 0);
    return total * e_minus_700;
}

// The walk by halves' p-value; NaN when it did not finish.
double halves(const problem& pb, int64_t threads)
{
    double log_p = 0.0;
    const int status = split_walk(pb, score_tolerance(pb), threads, opts(threads), log_p);
    return status == split_finished ? std::exp(log_p) : std::numeric_limits<double>::quiet_NaN();
}

bool close_rel(double a, double b, double rel = 1e-10)
{
    if (a == b) return true;
    return std::fabs(a - b) <= rel * std::fmax(std::fabs(a), std::fabs(b));
}

struct enum_case {
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda;
};

const double NaN = std::numeric_limits<double>::quiet_NaN();

// 70 categories (more than the walk's fixed stacks hold), three counts.
enum_case many_categories()
{
    enum_case ec{std::vector<int64_t>(70, 0), std::vector<double>(70, 0.0), 0.0};
    ec.x[3] = 2;
    ec.x[40] = 1;
    double sum = 0.0;
    for (int i = 0; i < 70; ++i) sum += (ec.p[static_cast<size_t>(i)] = 1.0 + (i % 7));
    for (double& v : ec.p) v /= sum;
    return ec;
}

std::vector<enum_case> cases()
{
    return {
        many_categories(),
        {{3, 7, 9, 1, 4, 6}, {0.1, 0.2, 0.3, 0.05, 0.25, 0.1}, 1.0},  // 3e5 tables
        {{3, 1, 4}, {0.3, 0.3, 0.4}, 0.0},
        {{5, 0, 2, 1}, {0.25, 0.25, 0.25, 0.25}, 1.0},       // uniform: many ties
        {{2, 2, 2, 2, 2}, {0.2, 0.2, 0.2, 0.2, 0.2}, 0.0},   // observed at the centre: p = 1
        {{9, 1, 0, 2}, {0.1, 0.5, 0.15, 0.25}, NaN},          // ordering by probability
        {{7, 3, 1}, {0.6, 0.3, 0.1}, 2.0 / 3.0},
        {{1, 6, 1, 0}, {0.2, 0.3, 0.4, 0.1}, -0.5},
        {{4, 4, 0, 3}, {0.1, 0.2, 0.3, 0.4}, 5.0},
        {{6, 2, 0}, {0.5, 0.5, 0.0}, 0.0},                    // zero probability, last in order
        {{0, 3, 3, 0}, {0.0, 0.4, 0.6, 0.0}, 1.0},            // two zero probabilities
        {{20, 0, 1}, {0.2, 0.5, 0.3}, 0.0},                   // tiny p-value
        {{17}, {1.0}, 0.0},                                   // k = 1
        {{5}, {0.7}, 1.0},                                    // k = 1, p^n
        {{12, 3}, {0.4, 0.6}, 0.0},                           // k = 2
        {{0, 0, 0}, {0.2, 0.3, 0.5}, 0.0},                    // n = 0
        {{40, 23}, {0.5, 0.5}, 1.0},                          // last pair scanned (63)
        {{40, 24}, {0.5, 0.5}, 1.0},                          // last pair searched (64)
        {{30, 20, 20}, {0.3, 0.4, 0.3}, 0.0},                 // searched pairs, 3 categories
        {{3, 9, 12, 1, 5, 0}, {0.1, 0.2, 0.3, 0.05, 0.25, 0.1}, 0.0},
    };
}

}  // namespace

TEST_CASE("bounded and direct enumeration match a brute-force walk", "[enum]")
{
    // Convolution passes on threads even for these short rows.
    bound_build_options dflt;
    dflt.parallel_pass_min_work = 0;
    bound_build_options general = dflt;
    general.allow_concave = false;
    bound_build_options no_cond = dflt;
    no_cond.allow_conditional = false;

    for (const enum_case& ec : cases()) {
        test_problem tp(ec.x, ec.p, ec.lambda);
        const problem& pb = tp.pb;
        double want = brute_force(pb);
        INFO("x[0] = " << ec.x[0] << ", k = " << pb.k << ", n = " << pb.n << ", lambda = " << ec.lambda
                       << ", brute force = " << want);
        REQUIRE(want > 0);
        for (int64_t threads : {1, 2, 3}) {
            INFO("threads = " << threads);
            CHECK(close_rel(bounded(pb, threads, dflt), want));
            CHECK(close_rel(bounded(pb, threads, general), want));
            CHECK(close_rel(bounded(pb, threads, no_cond), want));
            CHECK(close_rel(direct(pb, threads), want));
            CHECK(close_rel(halves(pb, threads), want));
        }
    }
}

TEST_CASE("by halves: lists longer than one sorted run merge to the walks' sum", "[enum]")
{
    // k = 10, n = 45: the count splits list up to C(49, 4) = 211876 tables
    // a half, several runs of 2^16 to merge.
    test_problem tp({9, 2, 6, 3, 5, 4, 1, 7, 3, 5}, {0.2, 0.05, 0.15, 0.1, 0.1, 0.1, 0.05, 0.1, 0.1, 0.05},
                    1.0);
    const double want = bounded(tp.pb, 1);
    for (int64_t threads : {1, 2}) CHECK(close_rel(halves(tp.pb, threads), want, 1e-12));
}

TEST_CASE("one walk counts several thresholds as separate walks would", "[enum]")
{
    for (const enum_case& ec : cases()) {
        test_problem tp(ec.x, ec.p, ec.lambda);
        const problem& pb = tp.pb;
        // the observed score (ties), points between, and beyond every table
        const std::vector<double> th = {pb.s_obs + 0.7, pb.s_obs, pb.s_obs - 1e6, pb.s_obs - 0.3,
                                        pb.s_obs + 1e6, pb.s_obs - 2.5};
        run_options o = opts(1);
        std::vector<double> sums;
        bool faint = true;
        REQUIRE(multi_threshold_enumeration(pb, o, th.data(), static_cast<int64_t>(th.size()), 700.0,
                                            1e-200, sums, faint) == enum_finished);
        REQUIRE(sums.size() == th.size());
        for (size_t j = 0; j < th.size(); ++j) {
            problem q = pb;
            set_threshold(q, th[j]);
            const double want = brute_force(q);
            INFO("x[0] = " << ec.x[0] << ", k = " << pb.k << ", lambda = " << ec.lambda
                           << ", threshold " << j << ", brute force = " << want);
            CHECK(close_rel(sums[j] * e_minus_700, want));
        }
    }
    // a work budget smaller than the walk ends it, and says so
    test_problem tp({3, 7, 9, 1, 4, 6}, {0.1, 0.2, 0.3, 0.05, 0.25, 0.1}, 1.0);
    run_options o = opts(1);
    o.work_budget = bound_build_work(tp.pb.n, tp.pb.k) + 100.0;
    const double th = tp.pb.s_obs;
    std::vector<double> sums;
    bool faint = false;
    CHECK(multi_threshold_enumeration(tp.pb, o, &th, 1, 700.0, 1e-200, sums, faint) ==
          enum_stopped_by_budget);
}

TEST_CASE("concave mode is taken for power-divergence rows, with and without conditional tables",
          "[enum]")
{
    test_problem tp({8, 3, 5, 2}, {0.3, 0.2, 0.35, 0.15}, 0.0);
    run_options o = opts(1);
    bound_tables bt;
    build_bound_tables(tp.pb, o, bt);
    CHECK(bt.concave_mode);
    CHECK(bt.conditional);

    // The conditional probabilities of each node add up to one.
    for (int64_t d = 1; d <= bt.k - 2; ++d)
        for (int64_t N = 0; N <= bt.n; ++N) {
            CHECK(bt.cond_prefix[static_cast<size_t>(bt.tri_index(d, N, N))] == Approx(1.0).epsilon(1e-12));
            CHECK(bt.cond_suffix[static_cast<size_t>(bt.tri_index(d, N, 0))] == Approx(1.0).epsilon(1e-12));
        }

    // Just above the size limit: split tables, no conditional tables.
    double need = static_cast<double>(bt.k - 1) * (bt.n + 1) * (bt.n + 2) / 2.0 * 16.0;
    bound_build_options tight;
    tight.conditional_limit_bytes = need - 1;
    bound_tables bt2;
    build_bound_tables(tp.pb, o, bt2, tight);
    CHECK(bt2.concave_mode);
    CHECK_FALSE(bt2.conditional);
    tight.conditional_limit_bytes = need;
    bound_tables bt3;
    build_bound_tables(tp.pb, o, bt3, tight);
    CHECK(bt3.conditional);
}

TEST_CASE("bound tables: order, suffix bounds and tail probabilities", "[enum]")
{
    // Equal probabilities keep their input order.
    test_problem tp({2, 1, 3, 0, 1}, {0.2, 0.3, 0.2, 0.3, 0.0}, 1.0);
    const problem& pb = tp.pb;
    bound_build_options threaded;
    threaded.parallel_pass_min_work = 0;  // threads even for these short rows
    for (int64_t threads : {1, 2, 5}) {
        run_options o = opts(threads);
        bound_tables bt;
        build_bound_tables(pb, o, bt, threaded);
        CHECK(bt.enum_order == std::vector<int64_t>({1, 3, 0, 2, 4}));
        CHECK(bt.log_tail_prob[4] == -INFINITY);
        CHECK(bt.log_tail_prob[1] == Approx(std::log(0.3 + 0.2 + 0.2)));

        // Least and greatest summed score over the placements of c counts on
        // positions d..k-1, by brute force.
        const int64_t n = pb.n, k = pb.k;
        for (int64_t d = 1; d < k; ++d) {
            for (int64_t c = 0; c <= n; ++c) {
                double lo = INFINITY, hi = -INFINITY;
                std::function<void(int64_t, int64_t, double)> rec = [&](int64_t e, int64_t left, double s) {
                    if (e == k - 1) {
                        double v = s + bt.scores_row(e)[left];
                        lo = std::fmin(lo, v);
                        hi = std::fmax(hi, v);
                        return;
                    }
                    for (int64_t t = 0; t <= left; ++t) rec(e + 1, left - t, s + bt.scores_row(e)[t]);
                };
                rec(d, c, 0.0);
                CHECK(bt.min_row(d)[c] == Approx(lo).margin(1e-12));
                CHECK(bt.max_row(d)[c] == Approx(hi).margin(1e-12));
            }
        }
    }

    // k = 1 and k = 2: no suffix passes beyond the copy, never concave.
    test_problem one({4}, {1.0}, 0.0), two({4, 1}, {0.5, 0.5}, 0.0);
    run_options o = opts(2);
    bound_tables b1, b2;
    build_bound_tables(one.pb, o, b1);
    build_bound_tables(two.pb, o, b2);
    CHECK_FALSE(b1.concave_mode);
    CHECK(b1.suffix_min.empty());
    CHECK_FALSE(b2.concave_mode);
    CHECK(b2.log_tail_prob[1] == Approx(std::log(0.5)));
}

TEST_CASE("rows_concave tolerance and split_point", "[enum]")
{
    std::vector<double> v = {0.0, 3.0, 4.0, 3.0, 0.0};
    CHECK(rows_concave(v.data(), 1, 4) == 1);
    // A second difference of up to 1e-9 * (1 + |r| + |q| + |p|) still counts.
    std::vector<double> flat = {1.0, 1.0, 1.0};
    flat[2] += 3.9e-9;
    CHECK(rows_concave(flat.data(), 1, 2) == 1);
    flat[2] = 1.0 + 4.2e-9;
    CHECK(rows_concave(flat.data(), 1, 2) == 0);
    std::vector<double> bumpy = {0.0, 1.0, 0.0, 1.0};
    CHECK(rows_concave(bumpy.data(), 1, 3) == 0);
    CHECK(rows_concave(bumpy.data(), 1, 1) == 1);  // n <= 1: always concave
    std::vector<double> with_nan = {0.0, NaN, 0.0};
    CHECK(rows_concave(with_nan.data(), 1, 2) == 0);

    // a[t] + b[c - t] with its first maximiser; ties give the leftmost.
    std::vector<double> a = {0, 2, 3, 3, 2}, b = {0, 0, 0, 0, 0};
    CHECK(split_point(a.data(), b.data(), 4) == 2);
    CHECK(split_point(a.data(), b.data(), 1) == 1);
    CHECK(split_point(a.data(), b.data(), 0) == 0);
}

TEST_CASE("gallop_interval finds the positive run around the peak from any hint", "[enum]")
{
    // f(t) = (A[t] + x) + B[c - t] with a concave A and B = 0.
    const int64_t c = 40;
    std::vector<double> A(c + 1), B(c + 1, 0.0);
    for (int64_t t = 0; t <= c; ++t) A[t] = -0.05 * (t - 17.0) * (t - 17.0);
    const int64_t t_star = split_point(A.data(), B.data(), c);
    REQUIRE(t_star == 17);
    for (double x : {-30.0, 3.0, 10.0, 20.0, 100.0, -0.01, 0.5}) {
        int64_t want_lo = 1, want_hi = 0;
        bool any = false;
        for (int64_t t = 0; t <= c; ++t)
            if ((A[t] + x) + B[c - t] > 0) {
                if (!any) want_lo = t;
                want_hi = t;
                any = true;
            }
        for (int64_t hl = -1; hl <= c; hl += 3)
            for (int64_t hh = 0; hh <= c + 2; hh += 5) {
                int64_t lo = hl, hi = hh;
                gallop_interval(A.data(), B.data(), x, c, t_star, lo, hi);
                INFO("x = " << x << ", hint = [" << hl << ", " << hh << "]");
                CHECK(lo == want_lo);
                CHECK(hi == want_hi);
            }
    }
}

TEST_CASE("NaN scores: no table with a NaN score is counted", "[enum]")
{
    // Rows with NaN entries in the last and in a middle position.
    for (int64_t bad_cat : {0, 1, 2}) {
        test_problem tp({4, 3, 2}, {0.3, 0.3, 0.4}, 0.0);
        problem& pb = tp.pb;
        pb.row(bad_cat)[1].score_delta = NaN;
        pb.row(bad_cat)[5].score_delta = NaN;
        double want = brute_force(pb);
        INFO("NaN in category " << bad_cat);
        for (int64_t threads : {1, 2}) {
            CHECK(close_rel(bounded(pb, threads), want));
            CHECK(close_rel(direct(pb, threads), want));
        }
        // The halves cannot sort NaN scores: they leave the problem to the walks.
        CHECK(std::isnan(halves(pb, 1)));
    }
    // Large pair counts with NaN (the last-pair search falls back to a scan).
    test_problem tp({40, 30}, {0.5, 0.5}, 0.0);
    tp.pb.row(1)[35].score_delta = NaN;
    tp.pb.row(0)[70].score_delta = NaN;
    double want = brute_force(tp.pb);
    CHECK(close_rel(bounded(tp.pb, 1), want));
    CHECK(close_rel(direct(tp.pb, 1), want));
}

TEST_CASE("time limit stops both walks and is reported", "[enum]")
{
    test_problem tp({30, 25, 20, 15, 10}, {0.2, 0.2, 0.2, 0.2, 0.2}, 0.0);
    for (int64_t threads : {1, 2}) {
        run_options o = opts(threads);
        o.max_time = 1e-9;
        o.start_time.sec -= 1;  // the limit has passed
        int stopped = 0;
        run_bounded_enumeration(tp.pb, o, stopped);
        CHECK(stopped == 1);
        int dstop = 0;
        direct(tp.pb, threads, &dstop, &o);
        CHECK(dstop == 1);
        double log_p = 0.0;
        CHECK(split_walk(tp.pb, score_tolerance(tp.pb), threads, o, log_p) == split_stopped);
    }
}

namespace {
bool interrupt_now(void*) { return true; }
}

TEST_CASE("an interrupt seen by the waiting calling thread stops the jobs", "[enum]")
{
    // A fraction of a second of work on one thread when not stopped.
    test_problem tp({4, 6, 7, 8, 10, 11, 12, 12}, std::vector<double>(8, 0.125), 0.0);
    std::atomic<int> interrupted{0};
    run_options o = opts(2);
    o.interrupt.poll = interrupt_now;
    o.owner = std::this_thread::get_id();
    o.interrupted = &interrupted;
    int stopped = 0;
    run_bounded_enumeration(tp.pb, o, stopped);
    CHECK(stopped == 1);
    CHECK(interrupted.load() == 1);

    interrupted.store(0);
    test_problem big({24, 27, 30, 33, 36}, std::vector<double>(5, 0.2), 0.0);
    int dstop = 0;
    direct(big.pb, 2, &dstop, &o);
    CHECK(dstop == 1);

    // The single-threaded direct walk has no time test but still answers an
    // interrupt between values of the first category.
    interrupted.store(0);
    run_options one = opts(1);
    one.interrupt.poll = interrupt_now;
    one.owner = std::this_thread::get_id();
    one.interrupted = &interrupted;
    int single_stop = 0;
    direct(big.pb, 1, &single_stop, &one);
    CHECK(single_stop == 1);
    CHECK(interrupted.load() == 1);
}

TEST_CASE("the walk's work estimate tracks its work, and a hopeless walk is not started", "[enum]")
{
    struct est_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda;
    };
    // Tables of a few thousand to millions of values visited.
    const std::vector<est_case> cs = {
        {{3, 7, 9, 1, 4, 6}, {0.1, 0.2, 0.3, 0.05, 0.25, 0.1}, 1.0},
        {{8, 14, 20, 5, 16, 12, 9, 16}, {0.08, 0.14, 0.2, 0.05, 0.16, 0.12, 0.09, 0.16}, 0.0},
        {{2, 9, 14, 3, 12, 20, 0, 10, 25, 5}, {0.02, 0.08, 0.15, 0.05, 0.1, 0.2, 0.01, 0.1, 0.24, 0.05}, NaN},
        {{30, 45, 60, 90, 95, 80}, {0.05, 0.1, 0.15, 0.2, 0.22, 0.28}, 2.0 / 3.0},
    };
    int skipped_walks = 0;
    for (const est_case& ec : cs) {
        test_problem tp(ec.x, ec.p, ec.lambda);
        INFO("k = " << tp.pb.k << ", n = " << tp.pb.n << ", lambda = " << ec.lambda);
        run_options o = opts(1);
        int stopped = -1;
        double work = 0.0;
        run_bounded_enumeration(tp.pb, o, stopped, bound_build_options(), &work);
        REQUIRE(stopped == enum_finished);
        // A generous budget: the estimate is made and the walk goes on, with
        // the same sum.
        o.work_budget = 100.0 * work;
        o.estimate_work = 4.0;
        double estimate = NaN, work2 = 0.0;
        run_bounded_enumeration(tp.pb, o, stopped, bound_build_options(), &work2, 700.0, &estimate);
        CHECK(stopped == enum_finished);
        CHECK(work2 == work);
        CHECK(estimate >= work / 3.0);
        CHECK(estimate <= work * 3.0);
        // A budget the estimate puts far out of reach: no walk, status as
        // for a spent budget, and less work than the walk would have spent.
        o.work_budget = estimate / 5.0;
        if (o.work_budget > bound_build_work(tp.pb.n, tp.pb.k)) {
            run_bounded_enumeration(tp.pb, o, stopped, bound_build_options(), &work2, 700.0, &estimate);
            CHECK(stopped == enum_stopped_by_budget);
            CHECK(work2 < work);
            ++skipped_walks;
        }
    }
    CHECK(skipped_walks >= 1);
}
