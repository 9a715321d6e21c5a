// Damping search (Newton and grid strategies) and the Fourier set-up of the
// driver up to the series, against enumeration of every table.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "catch.h"
#include "damping.h"
#include "driver.h"
#include "exact_mgf.h"
#include "fast_interval.h"
#include "test_setup_support.h"
#include "test_support.h"
#include "tilted.h"

namespace {

// Checks the choice of the damping value gamma, first through damping_search alone and then
// through the whole driver. A test sets up a problem, lets fast_interval fill in W and T, runs the
// search, and compares gamma, the tilt and the printed trace with an oracle that enumerates every
// table. The range step has to come first because the objective depends on pi/T. Since both steps
// print to the same string, tests either clear it in between or attach the printer late, so that
// the trace parser starts at the search's own lines.
const double pi_value = 3.141592653589793;

struct search_case {
    std::vector<int64_t> x;
    std::vector<double> p;
    double lambda;
};

// The totals are small, from 6 to 30, so that enumerating every table stays cheap. The rows mix
// several lambda values, including NAN, with zero counts and with equal probabilities.
const std::vector<search_case>& search_cases()
{
    static const std::vector<search_case> cases = {
        {{3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, 0.0},
        {{5, 0, 1}, {0.2, 0.5, 0.3}, 1.0},
        {{2, 2, 3, 0, 1}, {0.3, 0.2, 0.25, 0.15, 0.1}, NAN},
        {{7, 1, 0, 4}, {0.25, 0.25, 0.25, 0.25}, 0.0},
        {{18, 4, 8}, {0.5, 0.2, 0.3}, 2.0 / 3.0},
    };
    return cases;
}

struct trace_values {
    double gamma = 0, value = 0, x = 0, seconds = 0;
    // Starts at -1 so that an unparsed trace cannot pass for a search that made 0 evaluations.
    long long evaluations = -1;
    std::string label;
};

// Parses the two lines of the search.
trace_values parse_search_trace(const std::string& text)
{
    trace_values t;
    char label[64] = {0};
    // The label is read up to the equals sign, so it keeps its trailing space and the tests
    // compare it with that space. The width 63 leaves room for the terminator in the 64-byte
    // buffer. The %lf conversions also accept nan, which lets the traces of failed searches go
    // through the same parser.
    int got = std::sscanf(text.c_str(), "\tgamma = %lf, %63[^=]= %lf, PI*gamma/T = %le\n\t%lld evaluations in %lf seconds\n",
                          &t.gamma, label, &t.value, &t.x, &t.evaluations, &t.seconds);
    REQUIRE(got == 6);
    t.label = label;
    return t;
}

// Stages of the zooming grid with M points per stage.
int64_t grid_evaluations(int64_t M)
{
    // Each stage covers an interval of width h with M points, and the next interval is two grid
    // spacings wide. For M = 8 the width shrinks by 2/7 per stage: 4, 1.143, 0.327, 0.0933,
    // 0.0267, 0.0076. The fifth stage brings it to 0.01 or below, so the result is 5 * 8 = 40
    // evaluations.
    int64_t stages = 0;
    double h = 4.0;
    do {
        ++stages;
        h = 2.0 * h / static_cast<double>(M - 1);
    } while (h > 0.01);
    return stages * M;
}

}  // namespace

TEST_CASE("grid points per stage for 1, 2, 3 and 8 threads", "[setup][damping]")
{
    // The three arrays are read in step. The points per stage are the smallest multiple of the
    // thread count that reaches 8, so every job gets equally many: 3 threads take 3 each for 9
    // points, 5 threads take 2 each for 10, and 12 threads take 1 each for 12.
    const int64_t threads[] = {1, 2, 3, 4, 5, 8, 12};
    const int64_t per_stage[] = {8, 8, 9, 8, 10, 8, 12};
    const int64_t per_job[] = {8, 4, 3, 2, 2, 1, 1};
    for (int t = 0; t < 7; ++t) {
        int64_t G, M;
        grid_layout(threads[t], 1, G, M);
        CHECK(M == per_stage[t]);
        CHECK(G == per_job[t]);
    }
}

TEST_CASE("grid search finds the exact minimiser on any number of threads", "[setup][damping]")
{
    for (const search_case& c : search_cases()) {
        // The oracle depends on the problem alone, so one enumeration serves all thread counts.
        oracle_tables o(c.x, c.p, c.lambda);
        double ref_gamma = NAN, ref_tilt = NAN;
        for (int64_t threads : {1, 2, 3, 8}) {
            test_problem tp(c.x, c.p, c.lambda);
            string_printer out;
            run_options opt;
            opt.lambda = c.lambda;
            opt.gamma_newton = 0;
            opt.n_threads = threads;
            opt.verbose = 1;
            opt.printer = &out.printer;
            fast_interval(tp.pb, opt);
            // Drops the interval lines, because the parser and the prefix check below both expect
            // the search's gamma line at the very start.
            out.text.clear();
            run_result res;
            damping_search(tp.pb, res, opt);
            INFO("lambda = " << c.lambda << ", threads = " << threads << "\n" << out.text);

            int64_t G, M;
            grid_layout(threads, 1, G, M);
            trace_values t = parse_search_trace(out.text);
            CHECK(t.label == "log MGF(-gamma) ");
            CHECK(t.evaluations == grid_evaluations(M));
            CHECK(res.status == 0);
            CHECK(res.eval_time >= 0);
            CHECK(res.eval_time == Approx(t.seconds).margin(1e-6));

            // Within one final grid spacing of the minimiser of the exact objective.
            const double step = pi_value / tp.pb.T;
            // Repeats the zoom to get the spacing of the last stage. With M = 8 the last interval
            // is about 0.0267 wide, so delta is about 0.0038. The stopping test has to match the
            // one in grid_evaluations.
            double h = 4.0, delta = 0;
            while (true) {
                delta = h / static_cast<double>(M - 1);
                h = 2 * delta;
                if (!(h > 0.01)) break;
            }
            double best = o.argmin(step);
            CHECK(std::fabs(tp.pb.gamma - best) <= delta * 1.0001);

            // The printed objective and the tilt belong to the chosen gamma.
            mgf_work work(tp.pb.n);
            double tau;
            // Evaluates the objective again at the chosen gamma with a fresh workspace. The tilt
            // is later compared with ==, so the result may not depend on what a workspace held
            // before or on which job did the evaluation.
            double f = exact_log_mgf_value(tp.pb, tp.pb.gamma, work, &tau);
            CHECK(f == Approx(o.objective(tp.pb.gamma, step)).epsilon(1e-9));
            char expect[200];
            std::snprintf(expect, sizeof expect, "\tgamma = %.6f, log MGF(-gamma) = %.6f, PI*gamma/T = %.6e\n",
                          tp.pb.gamma, o.objective(tp.pb.gamma, step), pi_value * tp.pb.gamma / tp.pb.T);
            // Tests that the text begins with the expected line. The second line holds the elapsed
            // time, which cannot be predicted, so the whole text is not compared.
            CHECK(out.text.rfind(expect, 0) == 0);
            CHECK(tp.pb.count_tilt == tau);

            // Every thread count evaluates the same grid points.
            if (threads == 1) {
                ref_gamma = tp.pb.gamma;
                // Thread count 1 comes first in the loop and sets the reference. Counts 2 and 8
                // also use 8 points per stage and must agree to the last bit. Three threads use 9
                // points, so they see other gammas and are held only to the grid spacing check
                // above.
                ref_tilt = tp.pb.count_tilt;
            } else if (M == 8) {
                CHECK(tp.pb.gamma == ref_gamma);
                CHECK(tp.pb.count_tilt == ref_tilt);
            }
        }
    }
}

TEST_CASE("Newton search on the saddlepoint bound", "[setup][damping]")
{
    for (const search_case& c : search_cases()) {
        test_problem tp(c.x, c.p, c.lambda);
        oracle_tables o(c.x, c.p, c.lambda);
        string_printer out;
        run_options opt;
        // gamma_newton keeps its default here, which selects the Newton strategy. The label check
        // below confirms that this was the path taken.
        opt.lambda = c.lambda;
        opt.verbose = 1;
        opt.printer = &out.printer;
        fast_interval(tp.pb, opt);
        out.text.clear();
        run_result res;
        damping_search(tp.pb, res, opt);
        INFO("lambda = " << c.lambda << "\n" << out.text);
        trace_values t = parse_search_trace(out.text);
        CHECK(t.label == "saddlepoint obj ");
        CHECK(t.evaluations >= 3);
        CHECK(t.evaluations <= 40);
        CHECK(res.status == 0);

        const double step = pi_value / tp.pb.T;
        // Restarts the inner tilt solution from the tilt that the search stored. Getting the same
        // tilt back shows that the stored pair is already a solution and not a half-finished
        // iterate.
        saddle_result r = saddle_eval(tp.pb, tp.pb.gamma, tp.pb.count_tilt);
        CHECK(r.count_tilt == Approx(tp.pb.count_tilt).margin(1e-9));
        CHECK(std::fabs(r.slope) < 1e-6);  // a stationary point inside (-2, 2)
        // The saddlepoint value bounds the exact objective from above, and
        // its minimiser is close to the exact one.
        CHECK(r.value >= o.objective(tp.pb.gamma, step));
        // The bound leaves out the normal correction -log(2 pi Var)/2, whose
        // slope moves its minimiser somewhat below the exact one.
        CHECK(tp.pb.gamma == Approx(o.argmin(step)).margin(0.25));
        // It is the minimiser of the saddlepoint objective over [-2, 2].
        double scan_best = INFINITY, scan_gamma = NAN, b = 0;
        // Scans 4001 values of gamma in steps of 0.001. The tilt found at one point is the
        // starting value for the next, where it is already close. The scan can miss the minimiser
        // by about half a step, which the 0.0015 margin below covers.
        for (int i = 0; i <= 4000; ++i) {
            double g = -2.0 + 0.001 * i;
            saddle_result s = saddle_eval(tp.pb, g, b);
            b = s.count_tilt;
            if (s.value < scan_best) {
                scan_best = s.value;
                scan_gamma = g;
            }
        }
        CHECK(tp.pb.gamma == Approx(scan_gamma).margin(0.0015));
        // The search may not end at a worse value than the best scanned one. The small allowance
        // is for rounding only.
        CHECK(r.value <= scan_best + 1e-12);
        char expect[200];
        std::snprintf(expect, sizeof expect, "\tgamma = %.6f, saddlepoint obj = %.6f, PI*gamma/T = %.6e\n",
                      tp.pb.gamma, r.value, pi_value * tp.pb.gamma / tp.pb.T);
        CHECK(out.text.rfind(expect, 0) == 0);
    }
}

TEST_CASE("Newton search stops at the ends of [-2, 2]", "[setup][damping]")
{
    // Observed = most probable table: every S' <= 0; with W shrunk by a large
    // undersampling the objective already rises at -2.
    {
        test_problem tp({2, 2, 1}, {0.4, 0.4, 0.2}, 0.0);
        run_options opt;
        // Undersampling divides W, so pi/T becomes 1000 times smaller and the window part of the
        // objective hardly changes with gamma.
        opt.undersampling = 1000.0;
        fast_interval(tp.pb, opt);
        run_result res;
        string_printer out;
        opt.verbose = 1;
        opt.printer = &out.printer;
        damping_search(tp.pb, res, opt);
        CHECK(tp.pb.gamma == -2.0);
        // One evaluation is enough because the lower end is tried first and the slope there
        // already rules out the interior.
        CHECK(parse_search_trace(out.text).evaluations == 1);
        // Exact equality holds only if the search evaluates the end point from a starting tilt of
        // 0, as this call does.
        CHECK(tp.pb.count_tilt == saddle_eval(tp.pb, -2.0, 0.0).count_tilt);
    }
    // Observed = the least likely extreme table: every S' >= 0, the
    // objective still falls at 2.
    {
        test_problem tp({0, 0, 6}, {0.45, 0.45, 0.1}, 0.0);
        run_options opt;
        fast_interval(tp.pb, opt);
        run_result res;
        string_printer out;
        opt.verbose = 1;
        opt.printer = &out.printer;
        damping_search(tp.pb, res, opt);
        CHECK(tp.pb.gamma == 2.0);
        // Two evaluations: the lower end does not settle the search, then the upper end does.
        CHECK(parse_search_trace(out.text).evaluations == 2);
        CHECK(res.status == 0);
    }
}

TEST_CASE("damping search failures: n = 0 and the time limit", "[setup][damping]")
{
    for (int64_t newton : {0, 1}) {
        test_problem tp({0, 0, 0}, {0.2, 0.3, 0.5}, 0.0);
        string_printer out;
        run_options opt;
        opt.gamma_newton = newton;
        opt.verbose = 1;
        opt.printer = &out.printer;
        fast_interval(tp.pb, opt);
        out.text.clear();
        // Plants a value that the search would not produce. Here it must be replaced by 0, while
        // the time-out cases below must leave it in place.
        tp.pb.count_tilt = 5.0;
        run_result res;
        damping_search(tp.pb, res, opt);
        CHECK(std::isnan(tp.pb.gamma));
        CHECK(tp.pb.count_tilt == 0.0);
        // Status 3 reports that no usable gamma exists, which keeps an empty table apart from
        // status 1, a stopped search.
        CHECK(res.status == 3);
        CHECK(parse_search_trace(out.text).evaluations == 0);
        CHECK(out.text.find(newton ? "saddlepoint obj = nan" : "log MGF(-gamma) = nan") != std::string::npos);
    }

    // A time limit already passed: the grid stops before its first stage,
    // Newton after its first evaluation at the latest.  Limits <= 0, NaN or
    // infinite never stop them.
    struct limit_case {
        double max_time;
        int64_t newton;
        int64_t status;
    };
    // The first two rows stop each strategy. The other four run the grid with limits that mean no
    // limit, and must complete with status 0.
    const limit_case cases[] = {{1e-9, 0, 1}, {1e-9, 1, 1}, {0.0, 0, 0}, {-1.0, 0, 0}, {NAN, 0, 0}, {INFINITY, 0, 0}};
    for (const limit_case& lc : cases) {
        test_problem tp({3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, 0.0);
        string_printer out;
        run_options opt;
        opt.gamma_newton = lc.newton;
        opt.max_time = lc.max_time;
        opt.start_time = wall_clock_now();
        // Moves the start ten seconds into the past, so the tiny limit has already run out at the
        // first check and the test need not wait.
        opt.start_time.sec -= 10;
        opt.verbose = 1;
        opt.printer = &out.printer;
        fast_interval(tp.pb, opt);
        out.text.clear();
        tp.pb.count_tilt = 5.0;
        run_result res;
        damping_search(tp.pb, res, opt);
        INFO("max_time = " << lc.max_time << ", newton = " << lc.newton);
        CHECK(res.status == lc.status);
        if (lc.status == 1) {
            CHECK(std::isnan(tp.pb.gamma));
            CHECK(tp.pb.count_tilt == 5.0);  // not written after a time-out
            // The strategy flag doubles as the bound: 0 evaluations for the grid and at most 1 for
            // Newton.
            CHECK(parse_search_trace(out.text).evaluations <= lc.newton);
        } else {
            CHECK(std::isfinite(tp.pb.gamma));
            CHECK(tp.pb.count_tilt != 5.0);
        }
    }
}

TEST_CASE("Newton search answers a user interrupt after its first evaluation", "[setup][damping]")
{
    test_problem tp({3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, 0.0);
    std::atomic<int> interrupted{0};
    run_options opt;
    // Reports an interrupt on every poll, so the first poll the search makes must end it. A lambda
    // without captures is used because it converts to a plain function pointer.
    opt.interrupt.poll = [](void*) { return true; };
    opt.owner = std::this_thread::get_id();
    opt.interrupted = &interrupted;
    fast_interval(tp.pb, opt);
    tp.pb.count_tilt = 5.0;
    run_result res;
    damping_search(tp.pb, res, opt);
    // An interrupt gives the same status as a time-out. Only the shared flag, checked last, tells
    // the two apart.
    CHECK(res.status == 1);
    CHECK(std::isnan(tp.pb.gamma));
    CHECK(tp.pb.count_tilt == 5.0);
    CHECK(interrupted.load() == 1);
}

namespace {

// Runs the driver once in its constructor and keeps the result, the trace and the return code for
// the checks. The input struct only points into the x and p parameters, which is enough because
// they live until the constructor ends. The options are taken by value, so pointing the printer at
// this object's own string does not alter the caller's copy.
struct driver_run {
    run_result res;
    string_printer out;
    int code = -1;

    driver_run(std::vector<int64_t> x, std::vector<double> p, run_options opt)
    {
        int64_t n = 0;
        for (int64_t c : x) n += c;
        run_input in;
        in.x = x.data();
        in.prob = p.data();
        in.k = static_cast<int64_t>(x.size());
        in.n = n;
        in.lgac = test_lgac(n + in.k + 1100);
        opt.verbose = 1;
        opt.printer = &out.printer;
        // Keeps a start time set by the caller, which the time limit sections move into the past.
        // Otherwise the clock starts here.
        if (opt.start_time.sec == 0) opt.start_time = wall_clock_now();
        char msg[256];
        code = pellandor_run(in, opt, res, msg, sizeof msg);
    }
};

// States what a result row holds when the run ends before the series: NA for the p-value and the
// error estimates, 0 terms, not converged, and Q = -1. It leaves out gamma and W, which callers
// check themselves because they depend on how far the set-up got.
void check_stopped_row(const run_result& r, int64_t status)
{
    CHECK(is_na_real(r.pval));
    CHECK(r.converged == 0);
    CHECK(r.terms == 0);
    CHECK(r.status == status);
    CHECK(r.method == 1);
    CHECK(r.eval_time >= 0);  // the search's own time
    CHECK(r.Q == -1);
    CHECK(is_na_real(r.D_Q));
    CHECK(is_na_real(r.err_rel_est));
    CHECK(is_na_real(r.n_eff));
    CHECK(is_na_real(r.nu_max_ratio));
    CHECK(is_na_real(r.err_rel_ext));
}

}  // namespace

TEST_CASE("driver: Fourier set-up and its exits before the series", "[setup][driver]")
{
    run_options base;
    base.method = "fourier";

    SECTION("n = 0: the empty table alone, p-value 1 without a damping search")
    {
        driver_run d({0, 0}, {0.5, 0.5}, base);
        REQUIRE(d.code == run_ok);
        CHECK(d.res.pval == 1.0);
        CHECK(d.res.converged == 1);
        CHECK(d.res.status == 0);
        CHECK(d.res.method == 1);
        CHECK(std::isnan(d.res.gamma));
        // damping_search answers n = 0 with status 3, so the driver has to settle this case before
        // calling it. The missing evaluation line shows that it did.
        CHECK(d.out.text.find("evaluations in ") == std::string::npos);
    }
    SECTION("time limit inside the grid search")
    {
        run_options opt = base;
        opt.gamma_newton = 0;
        opt.max_time = 1e-9;
        opt.start_time = wall_clock_now();
        opt.start_time.sec -= 10;
        driver_run d({3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, opt);
        check_stopped_row(d.res, 1);
        CHECK(std::isnan(d.res.gamma));
        // The score range was finished before the search stopped, so W is still reported.
        CHECK(d.res.W > 0);
    }
    SECTION("time limit inside the Newton search")
    {
        run_options opt = base;
        opt.max_time = 1e-9;
        opt.start_time = wall_clock_now();
        opt.start_time.sec -= 10;
        driver_run d({3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, opt);
        check_stopped_row(d.res, 1);
        CHECK(std::isnan(d.res.gamma));
    }
    SECTION("a run that passes both exits, exact range")
    {
        run_options opt = base;
        opt.fast_interval = 0;
        opt.lambda = 1.0;
        driver_run d({5, 0, 1}, {0.2, 0.5, 0.3}, opt);
        oracle_tables o({5, 0, 1}, {0.2, 0.5, 0.3}, 1.0);
        CHECK(d.res.status == 0);
        CHECK(d.res.method == 1);
        // The range is used as an interval symmetric about 0, so W is the larger of the two
        // distances from 0 to the ends.
        CHECK(d.res.W == Approx(std::max(o.s_max, -o.s_min)).epsilon(1e-12));
        CHECK(std::isfinite(d.res.gamma));
        CHECK(d.res.eval_time >= 0);
        // The exact pass prints nothing; the search prints its two lines.
        CHECK(d.out.text.rfind("\tgamma = ", 0) == 0);
    }
    SECTION("fast interval lines come before the search lines")
    {
        driver_run d({3, 1, 0, 2}, {0.4, 0.3, 0.2, 0.1}, base);
        CHECK(d.res.status == 0);
        CHECK(d.out.text.rfind("\tS in ", 0) == 0);
        CHECK(d.out.text.find("\tgamma = ") > d.out.text.find("\tW = "));
    }
}
