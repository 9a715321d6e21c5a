// The series loop: stopping rules, exits, threads, trace, and the tie mend.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "catch.h"
#include "quadmath_util.h"
#include "series.h"
#include "test_series_fixtures.h"

// Number of distinct tables reachable from x by permuting counts among
// categories of equal probability, by listing them.
static double count_rearrangements(const std::vector<int64_t>& x, const std::vector<double>& p)
{
    // Positions are permuted rather than the counts themselves, because the filter below has to
    // know which category each count came from.
    std::vector<size_t> idx(x.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::set<std::vector<int64_t>> seen;
    // all permutations of the categories that keep every probability in place
    std::sort(idx.begin(), idx.end());
    // The loop visits all n! orders, so it suits only the short rows of the test below, where six
    // categories already mean 720 passes. The starting order must be ascending, since
    // next_permutation returns false once it wraps past the last order and would skip whatever
    // came before the start.
    do {
        bool keeps = true;
        // Exact comparison of doubles is enough because equal probabilities are written as the
        // same literal in each row.
        for (size_t i = 0; i < idx.size() && keeps; ++i) keeps = p[idx[i]] == p[i];
        // In a do-while, continue jumps to the condition, so next_permutation still advances and a
        // rejected order cannot loop forever.
        if (!keeps) continue;
        std::vector<int64_t> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = x[idx[i]];
        // The set merges orders that only swap equal counts: {3, 5, 5, 7} under equal
        // probabilities yields 24 permutations but 12 distinct tables.
        seen.insert(y);
    } while (std::next_permutation(idx.begin(), idx.end()));
    return static_cast<double>(seen.size());
}

TEST_CASE("log_tie_multiplicity counts the distinct rearrangements within equal-probability groups", "[series][ties]")
{
    struct row {
        std::vector<int64_t> x;
        std::vector<double> p;
    };
    const std::vector<row> rows = {
        {{3, 5, 7}, {0.2, 0.3, 0.5}},                       // no ties: M = 1
        {{5, 5, 5, 5}, {0.25, 0.25, 0.25, 0.25}},           // all counts equal: M = 1
        {{2, 4, 6, 8}, {0.25, 0.25, 0.25, 0.25}},           // 4! = 24
        {{3, 5, 5, 7}, {0.25, 0.25, 0.25, 0.25}},           // 4!/2! = 12
        {{1, 4, 1, 2, 4}, {0.1, 0.3, 0.1, 0.2, 0.3}},       // groups {1,1}, {4,4}, {2}: M = 1
        {{1, 4, 2, 2, 0, 3}, {0.1, 0.3, 0.1, 0.2, 0.1, 0.2}},  // {1,2,0} -> 6, {4}, {2,3} -> 2
        {{0, 0, 1, 0, 9}, {0.1, 0.1, 0.1, 0.1, 0.6}},       // 4!/3! = 4
    };
    for (const row& r : rows) {
        test_problem tp(r.x, r.p, 0.0);
        // The function returns a logarithm, so M comes back through exp and is a whole number only
        // up to rounding, hence the relative tolerance.
        double M = std::exp(static_cast<double>(log_tie_multiplicity(tp.pb)));
        CHECK(M == Approx(count_rearrangements(r.x, r.p)).epsilon(1e-12));
    }

    // Large groups stay exact in logs: 200 categories, counts 0 and 1 only.
    std::vector<int64_t> x(200, 0);
    for (int i = 0; i < 50; ++i) x[static_cast<size_t>(i)] = 1;
    test_problem big(x, std::vector<double>(200, 1.0 / 200), 0.0);
    // Listing is hopeless here, so the closed form stands in: choosing which 50 of 200 categories
    // hold a 1 gives 200!/(50! 150!), and lgamma(n + 1) is ln n!.
    const double expect = std::lgamma(201.0) - std::lgamma(51.0) - std::lgamma(151.0);
    CHECK(static_cast<double>(log_tie_multiplicity(big.pb)) == Approx(expect).epsilon(1e-13));
}

TEST_CASE("tied tables of equal-probability categories are counted in full", "[series][ties]")
{
    // Uniform k = 4, n = 20: without the mend the series misses half the mass
    // of the observed table's rearrangements, several percent of the p-value.
    for (const std::vector<int64_t>& x : {std::vector<int64_t>{2, 4, 6, 8}, std::vector<int64_t>{1, 3, 7, 9}}) {
        brute_case bc(x, {0.25, 0.25, 0.25, 0.25}, 0.0, 1.0001);
        // Four different counts in four equal categories give M = 24 for both samples.
        const double M = std::exp(static_cast<double>(log_tie_multiplicity(bc.tp.pb)));
        const double p0 = static_cast<double>(bc.tp.pb.p0);
        // With M = 24 this is 11.5 * p0. Requiring it to exceed 2% of the exact p-value guards the
        // test itself: were the tie mass negligible, the final check could pass without the mend.
        REQUIRE(0.5 * (M - 1) * p0 > 0.02 * bc.exact);  // the size of what is mended
        brute_source src;
        run_options opt = series_options(2);
        opt.max_terms = 100000;
        run_result res;
        run_series(bc.tp.pb, opt, res, src);
        // Convergence is checked first, so that the accuracy check below speaks for the stopping
        // rule and not for a sum cut off at max_terms.
        CHECK(res.converged == 1);
        CHECK(std::fabs(res.pval - bc.exact) <= opt.rel_eps * bc.exact);
    }
}

TEST_CASE("the tie mass stays exact for tiny p0 and large groups", "[series][ties]")
{
    // 200 equal categories, all 400 counts in one: p0 = 200^-400 (about
    // 1e-920, far below the double range) and M = 200.
    std::vector<int64_t> x(200, 0);
    // A single category holds everything, so the multinomial coefficient is 1 and p0 is just
    // (1/200)^400. The lump could sit in any of the 200 categories, which gives M.
    x[7] = 400;
    test_problem tp(x, std::vector<double>(200, 1.0 / 200), 0.0);
    tp.pb.T = 1.0;
    // With a zero first term the series adds nothing, so the p-value left is the tie mass alone,
    // 0.5 * M * p0 = 100 * p0.
    function_source src([](int64_t) { return static_cast<quad>(0.0); });  // phi_0 = 0 exit
    string_printer out;
    run_options opt = series_options(1);
    // The trace is switched on because its p line is formatted from the quad value, whereas
    // res.pval is a double and cannot hold a number this small.
    opt.verbose = 1;
    opt.printer = &out.printer;
    run_result res;
    run_series(tp.pb, opt, res, src);
    // The opening trace line reads "p0 =", which this pattern does not match, so the first hit is
    // the final p-value.
    const size_t at = out.text.find("p = ");
    REQUIRE(at != std::string::npos);
    // "m.mmmmmmmmmme-NNN", read as m * 10^NNN in quad precision
    const std::string shown = out.text.substr(at + 4);
    const size_t e_at = shown.find('e');
    REQUIRE(e_at != std::string::npos);
    // Mantissa and exponent are parsed separately because strtod on the whole text would underflow
    // to zero. The power of ten is then rebuilt in quad, whose range reaches far below 1e-920.
    const double mantissa = std::strtod(shown.substr(0, e_at).c_str(), nullptr);
    const long exponent = std::strtol(shown.c_str() + e_at + 1, nullptr, 10);
    const quad printed = mantissa * quad_exp(static_cast<quad>(exponent) * quad_log(static_cast<quad>(10)));
    const quad expect = 100 * quad_exp(-400 * quad_log(static_cast<quad>(200)));
    // The trace shows ten decimals, so the text alone carries a relative rounding error of up to
    // about 5e-11; the tolerance leaves room for that.
    CHECK(static_cast<double>(printed / expect) == Approx(1.0).epsilon(1e-9));
    // The same value, roughly 4e-919, lies far below the smallest subnormal double, so the
    // conversion gives exactly zero.
    CHECK(res.pval == 0.0);
}

TEST_CASE("n_threads 1, 2 and 4 give the same p-value", "[series][threads]")
{
    double p[3];
    int64_t t[3];
    int i = 0;
    for (int64_t threads : {1, 2, 4}) {
        brute_case bc({1, 2, 3, 9}, {0.117, 0.213, 0.281, 0.389}, 0.0, 1.0001);
        brute_source src;
        run_options opt = series_options(threads);
        opt.max_terms = 4000;
        run_result res;
        run_series(bc.tp.pb, opt, res, src);
        p[i] = res.pval;
        t[i] = res.terms;
        ++i;
    }
    // Only the rounding of the incremental phases differs.
    CHECK(p[1] == Approx(p[0]).epsilon(1e-9));
    CHECK(p[2] == Approx(p[0]).epsilon(1e-9));
    // The count reports terms summed, not terms evaluated. A wider batch may compute terms past
    // the stopping point, but the reported count must not depend on the batch width.
    CHECK(t[1] == t[0]);
    CHECK(t[2] == t[0]);
}

TEST_CASE("series threads: worker t evaluates exactly the indices congruent to t", "[series][threads]")
{
    test_problem tp({3, 4}, {0.4, 0.6}, 0.0);
    tp.pb.T = 1.0;
    // The hook runs on all four workers at once, and both the map insertion and the push_back need
    // the lock.
    std::mutex m;
    std::map<std::thread::id, std::vector<int64_t>> seen;
    // Index 0 is handled apart because 1 / j² would divide by zero there.
    function_source src([](int64_t j) { return static_cast<quad>(j == 0 ? 1.0 : 1e-3 / (double)(j * j)); });
    src.hook = [&](int64_t j) {
        std::lock_guard<std::mutex> g(m);
        seen[std::this_thread::get_id()].push_back(j);
    };
    run_options opt = series_options(4);
    opt.max_terms = 40;
    opt.extrapolate = 0;
    opt.B = 1000;  // no early stop
    run_result res;
    run_series(tp.pb, opt, res, src);
    CHECK(res.terms == 40);
    // Entries are keyed by thread id, so four entries mean that each worker kept one thread for
    // all its batches.
    REQUIRE(seen.size() == 4);
    // Workers 0..2 on helper threads, worker 3 on the calling thread.
    std::set<int64_t> residues, all;
    for (auto& kv : seen) {
        const std::vector<int64_t>& js = kv.second;
        // Forty terms over four workers make ten each; the worker with residue 3, for instance,
        // gets 3, 7, ..., 39.
        REQUIRE(js.size() == 10);
        CHECK((kv.first == std::this_thread::get_id()) == (js[0] % 4 == 3));
        for (size_t i = 0; i < js.size(); ++i) {
            CHECK(js[i] % 4 == js[0] % 4);
            // A matching residue alone would still allow gaps, repeats or a changed order; a step
            // of exactly 4 rules these out.
            if (i) CHECK(js[i] == js[i - 1] + 4);
            all.insert(js[i]);
        }
        residues.insert(js[0] % 4);
    }
    CHECK(residues.size() == 4);
    // Four lists of ten with 40 distinct values in total show that no index was evaluated twice.
    CHECK(all.size() == 40);
}

TEST_CASE("term cap, run length and the B = 0 default", "[series][stop]")
{
    // Catch runs the test body afresh for each SECTION, so each one gets its own problem. The two
    // probabilities differ, hence M = 1 and the observed table contributes plain 0.5 * p0 to the
    // expected values below.
    test_problem tp({3, 4}, {0.4, 0.6}, 0.0);
    // At T = 1 the expected p-values are the raw terms added up, with term 0 halved, plus 0.5 *
    // p0.
    tp.pb.T = 1.0;
    const quad p0 = tp.pb.p0;

    SECTION("max_terms = 7 with 4 threads sums terms 0..6")
    {
        // Atomic because the hook increments it from several workers at the same time.
        std::atomic<int> evaluated(0);
        function_source src([](int64_t j) { return static_cast<quad>(1.0 / (double)(1 << j)); });
        src.hook = [&](int64_t) { ++evaluated; };
        run_options opt = series_options(4);
        opt.max_terms = 7;
        opt.extrapolate = 0;
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(evaluated == 8);  // two batches of four
        CHECK(res.terms == 7);
        CHECK(res.converged == 0);
        CHECK(res.status == 0);
        // 0.5*t0 + t1 + ... + t6 = 0.5 + (1 - 2^-6)
        const quad expect = 0.5 * p0 + static_cast<quad>(0.5) + static_cast<quad>(1.0 - 1.0 / 64);
        // Exact equality is possible because the terms are powers of two and add without rounding.
        // The terms are made up, so a result above 1 is expected here.
        CHECK(res.pval == static_cast<double>(expect));
        CHECK(is_na_real(res.err_rel_ext));
        CHECK(res.Q == -1);  // NA without a Poisson plan
        CHECK(is_na_real(res.D_Q));
    }

    SECTION("a run of B_eff small terms stops the series; B = 0 means 50")
    {
        // Every term after the first is far below rel_eps/B times the sum,
        // and the first counts too (S_prev starts at infinity).
        function_source src([](int64_t j) { return static_cast<quad>(j == 0 ? 2.0 : 1e-12); });
        for (int64_t B : {0, 50, 7}) {
            run_options opt = series_options(3);
            opt.B = B;
            opt.extrapolate = 0;
            run_result res;
            run_series(tp.pb, opt, res, src);
            CHECK(res.converged == 1);
            // With three workers, neither 50 nor 7 is a multiple of the batch size. The run of 50
            // ends at index 49, inside the batch 48..50, and the count must be 50 rather than 51.
            CHECK(res.terms == (B == 0 ? 50 : B));
        }
    }

    SECTION("partial sums that stay negative never count as small")
    {
        // Half of -2 puts the sum at -1, and 299 terms of 1e-14 cannot lift it above zero.
        // Measured against |S| these terms would look tiny, so the case tells a signed comparison
        // from an absolute one.
        function_source src([](int64_t j) { return static_cast<quad>(j == 0 ? -2.0 : 1e-14); });
        run_options opt = series_options(1);
        opt.max_terms = 300;
        opt.extrapolate = 0;
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(res.converged == 0);
        CHECK(res.terms == 300);
    }

    SECTION("max_terms below 1 evaluates nothing")
    {
        std::atomic<int> evaluated(0);
        function_source src([](int64_t) { return static_cast<quad>(1.0); });
        src.hook = [&](int64_t) { ++evaluated; };
        run_options opt = series_options(2);
        opt.max_terms = 0;
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(evaluated == 0);
        CHECK(res.terms == 0);
        CHECK(res.converged == 0);
        // With no term summed, only half the observed mass remains. The count is 0 here, unlike
        // the early time limit in the next test case, which reports 1.
        CHECK(res.pval == static_cast<double>(0.5 * p0));
    }
}

TEST_CASE("series exits: breakdown, time limit, phi_0 = 0", "[series][exit]")
{
    test_problem tp({3, 4}, {0.4, 0.6}, 0.0);
    tp.pb.T = 1.0;
    const quad p0 = tp.pb.p0;

    SECTION("huge terms are a breakdown (status 4)")
    {
        function_source src([](int64_t) { return static_cast<quad>(1e200); });
        for (int64_t threads : {1, 4}) {
            run_options opt = series_options(threads);
            opt.extrapolate = 0;  // (with four terms fed, the Wynn value would stand in)
            run_result res;
            run_series(tp.pb, opt, res, src);
            CHECK(res.status == 4);
            CHECK(res.converged == 0);
            // The count on a breakdown is the terms of the batches done plus one: 2 with one
            // worker, 5 with four.
            CHECK(res.terms == threads + 1);  // caught before the second batch
            // A breakdown gives NaN instead of a partial sum, so the caller cannot mistake the
            // huge total for a result.
            CHECK(std::isnan(res.pval));
        }
    }

    SECTION("a job that throws on a worker thread ends as a breakdown")
    {
        function_source src([](int64_t j) -> quad {
            // Index 5 belongs to worker 1 of four, which is a helper thread. An exception leaving
            // a thread function would call std::terminate, so it has to be caught there and
            // carried back as a status.
            if (j == 5) throw std::runtime_error("term failed");
            return static_cast<quad>(1.0 / (double)(1 + j * j));
        });
        run_options opt = series_options(4);
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(res.status == 4);
        // Term 5 falls in the second batch, 4..7, so the count is two full batches plus one.
        CHECK(res.terms == 9);
    }

    SECTION("the time limit mid-series still gives a p-value (status 1)")
    {
        // The harmonic series diverges, so the run is not expected to settle before the clock runs
        // out.
        function_source src([](int64_t j) { return static_cast<quad>(1.0 / (double)(1 + j)); });
        // At 5 ms a term, two workers manage at most about 200 terms in half a second, far from
        // the cap of 100000, so the time limit is what ends the run.
        src.hook = [](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
        run_options opt = series_options(2);
        opt.max_time = 0.5;
        opt.max_terms = 100000;
        opt.extrapolate = 0;
        opt.error_bound = 0;
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(res.status == 1);
        CHECK(res.converged == 0);
        REQUIRE(res.terms > 2);
        // The series advances in whole batches, so with two workers the count at the time limit is
        // even.
        CHECK(res.terms % 2 == 0);
        // the partial sum over the terms reported
        quad S = 0.5;
        // The sum starts from 0.5 because term 0 is 1 and enters with half weight. The number of
        // terms depends on the machine, so the expected value is rebuilt from the reported count.
        for (int64_t j = 1; j < res.terms; ++j) S += static_cast<quad>(1.0 / (double)(1 + j));
        CHECK(res.pval == Approx(static_cast<double>(0.5 * p0 + S)).epsilon(1e-14));
    }

    SECTION("Ctrl-C while the workers are busy ends the series without the batch")
    {
        // Term 6 presses Ctrl-C and keeps its worker busy until the run has
        // seen it: only the thread that owns the run asks the interrupt
        // hook, so it must do so while it waits for the batch (without that
        // the worker gives up after 30 s and the series reports 8 terms).
        std::atomic<int> pressed(0), interrupted(0);
        std::atomic<int64_t> last_poll(0);
        function_source src([](int64_t j) { return static_cast<quad>(1.0 / (double)(1 + j)); });
        src.hook = [&](int64_t j) {
            // With two workers index 6 goes to worker 0, the helper thread. The calling thread
            // takes index 7, finishes it quickly and is then left waiting for the batch.
            if (j != 6) return;
            pressed.store(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The worker watches the run's own flag, not pressed, so it is released only after the
            // run has polled the hook and recorded the interrupt.
            while (interrupted.load() == 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        run_options opt = series_options(2);
        opt.max_terms = 100;
        opt.extrapolate = 0;
        opt.error_bound = 0;
        // A run of 1000 small terms cannot fit under the cap of 100, so the stopping rule cannot
        // end the series before the interrupt does.
        opt.B = 1000;
        // The lambda captures nothing and reaches its state through ctx, so pressed must outlive
        // the run, as must the two atomics handed over below.
        opt.interrupt.poll = [](void* ctx) { return static_cast<std::atomic<int>*>(ctx)->load() != 0; };
        opt.interrupt.ctx = &pressed;
        opt.interrupted = &interrupted;
        opt.last_poll_ns = &last_poll;
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(res.status == 1);
        CHECK(res.converged == 0);
        CHECK(res.terms == 6);  // the batch of terms 6 and 7 is left out
        quad S = 0.5;
        for (int64_t j = 1; j < 6; ++j) S += static_cast<quad>(1.0 / (double)(1 + j));
        CHECK(res.pval == Approx(static_cast<double>(0.5 * p0 + S)).epsilon(1e-14));
    }

    SECTION("a time limit passed before the first batch reports one term")
    {
        std::atomic<int> evaluated(0);
        function_source src([](int64_t) { return static_cast<quad>(1.0); });
        src.hook = [&](int64_t) { ++evaluated; };
        run_options opt = series_options(1);
        opt.max_time = 1e-9;
        // One millisecond is a million times the limit set above, which leaves no doubt that the
        // limit is over before any work starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(evaluated == 0);
        CHECK(res.status == 1);
        // One term is reported although none was evaluated, and the p-value holds only half the
        // observed mass.
        CHECK(res.terms == 1);
        CHECK(res.pval == static_cast<double>(0.5 * p0));
    }

    SECTION("phi_0 = 0 ends at once with half the observed mass")
    {
        function_source src([](int64_t) { return static_cast<quad>(0.0); });
        string_printer out;
        run_options opt = series_options(4);
        opt.verbose = 1;
        opt.printer = &out.printer;
        run_result res;
        run_series(tp.pb, opt, res, src);
        CHECK(res.converged == 1);
        // The exit comes at term 0, so the count is 1 even though a batch holds four terms.
        CHECK(res.terms == 1);
        CHECK(res.status == 0);
        CHECK(res.pval == static_cast<double>(0.5 * p0));
        const std::string expect = "p0 =\t" + quad_format("%.10Qe", p0) + "\n" +
                                   "terms\tcumulative sum\t\tmean change\n"
                                   "0000\t0.0000000000e+00\n"
                                   "p = " + quad_format("%.10Qe", 0.5 * p0) + "\n" +
                                   "converged: true\n"
                                   "N_eff = nan, late max |nuhat(n)|/nuhat(0) = nan at n=-1\n"
                                   "estimated relative truncation error = nan\n"
                                   "estimated relative extrapolation error = nan\n";
        // The whole text is compared, so a change in any label, tab or number format of the trace
        // shows up here.
        CHECK(out.text == expect);
    }
}

TEST_CASE("series trace lines", "[series][trace]")
{
    test_problem tp({3, 4}, {0.4, 0.6}, 0.0);
    tp.pb.T = 1.0;
    const quad p0 = tp.pb.p0;
    // t0 = 1 (halved to 0.5); then +2^-10 up to j = 150, then -2^-12.
    auto term = [](int64_t j) -> quad {
        if (j == 0) return 1;
        return static_cast<quad>(j <= 150 ? 1.0 / 1024 : -1.0 / 4096);
    };
    function_source src(term);
    string_printer out;
    run_options opt = series_options(2);
    opt.verbose = 1;
    opt.printer = &out.printer;
    opt.max_terms = 250;
    opt.extrapolate = 0;
    opt.error_bound = 0;
    // Longer than the 250 terms allowed, so only the term cap ends this run and the closing line
    // must say converged: false.
    opt.B = 1000;
    run_result res;
    run_series(tp.pb, opt, res, src);

    quad S[251];
    S[0] = 0.5;
    for (int j = 1; j < 250; ++j) S[j] = S[j - 1] + term(j);
    const std::string mean1 = quad_format("%.3Qe", static_cast<quad>(1.0 / 1024));
    // The mean covers the terms since the previous printed line, here 101..200: fifty of 2^-10 and
    // fifty of -2^-12, which gives about 3.662e-4. The sign change at 150 would expose a mean
    // taken over the wrong span.
    const quad mean2 = (50 * static_cast<quad>(1.0 / 1024) + 50 * static_cast<quad>(-1.0 / 4096)) / 100;
    std::string expect = "p0 =\t" + quad_format("%.10Qe", p0) + "\n" +
                         "terms\tcumulative sum\t\tmean change\n" +
                         "0000\t" + quad_format("%.10Qe", S[0]) + "\n" +
                         "0100\t" + quad_format("%.10Qe", S[100]) + "\t " + mean1 + "\n" +
                         "0200\t" + quad_format("%.10Qe", S[200]) + "\t " + quad_format("%.3Qe", mean2) + "\n" +
                         "p = " + quad_format("%.10Qe", 0.5 * p0 + S[249]) + "\n" + "converged: false\n";
    CHECK(out.text == expect);
    CHECK(res.terms == 250);

    // A stop line: negative mean (no pad) since the last printed line.
    string_printer out2;
    // The sum climbs from 1 to 1.1 by term 100, then the tiny negative terms begin. They supply
    // both the run of small terms and a negative mean.
    function_source neg([](int64_t j) { return static_cast<quad>(j == 0 ? 2.0 : (j <= 100 ? 1e-3 : -1e-13)); });
    run_options opt2 = series_options(1);
    opt2.verbose = 1;
    opt2.printer = &out2.printer;
    opt2.extrapolate = 0;
    opt2.error_bound = 0;
    opt2.B = 5;
    run_result res2;
    run_series(tp.pb, opt2, res2, neg);
    REQUIRE(res2.terms == 106);  // terms 101..105 are the run of five
    quad S2 = 1;
    for (int j = 1; j <= 105; ++j) S2 += static_cast<quad>(j <= 100 ? 1e-3 : -1e-13);
    const quad a = 5 * static_cast<quad>(-1e-13);
    // Index 105 is no multiple of 100, so this line appears only because the series stopped there,
    // and the star marks it. The minus sign takes the place of the blank that pads a positive
    // mean.
    const std::string stop = "*0105\t" + quad_format("%.10Qe", S2) + "\t" + quad_format("%.3Qe", a / 5) + "\n";
    CHECK(out2.text.find(stop) != std::string::npos);
}
