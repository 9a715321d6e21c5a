// Poisson terms against the exact scaled evaluator on problems set up as a
// Fourier run sets them up (score range, damping search, folded table), at
// sizes where enumerating the tables is out of reach and Q stays below the
// alias-free length.
#include <algorithm>
#include <cmath>
#include <vector>

#include "catch.h"
#include "damping.h"
#include "fast_interval.h"
#include "poisson_eval.h"
#include "scaled.h"
#include "test_support.h"

namespace {

// Terms 0..J-1 of one evaluator on one worker, batch by batch.
std::vector<quad_cplx> run_evaluator(const problem& pb, term_evaluator fn, const void* context,
                                     size_t scratch_doubles, int64_t J)
{
    const size_t cells = static_cast<size_t>(pb.k * (pb.n + 1));
    std::vector<cplx> step(cells), phases(cells);
    for (size_t c = 0; c < cells; ++c)
        step[c] = cplx(std::cos(pb.scores[c].score_delta), std::sin(pb.scores[c].score_delta));
    std::vector<double> scratch(scratch_doubles);
    std::vector<quad_cplx> values(static_cast<size_t>(J));
    term_job job;
    job.pb = &pb;
    job.term_values = values.data();
    job.context = context;
    job.phases = phases.data();
    job.phase_step = step.data();
    job.stride = 1;
    job.scratch = scratch.data();
    for (int64_t j = 0; j < J; ++j) {
        job.first = j;
        job.end = j + 1;
        job.phases_ready = j != 0;
        fn(&job);
    }
    return values;
}

}  // namespace

TEST_CASE("Poisson terms against exact terms on damped problems", "[poisson][eval]")
{
    struct exact_case {
        int64_t k, n;
        double lambda;
        double shift;   // how far the sample leans away from the hypothesis
        bool far_lump;  // damped weights with a lump far from the centre
    };
    const double nan = std::nan("");
    const std::vector<exact_case> cases = {
        {10, 500, 0.0, 1.5, false},
        {30, 300, 2.0 / 3.0, 1.0, false},
        {25, 800, nan, 0.5, false},
        // Pearson's statistic damped: one category's weights rise again
        // towards m = n (4.5e-4 of its mass above n/2), so the tilted total
        // has a small lump far out.  The folded values at 512, 1024 and 2048
        // agree to 1e-15 and the plan certifies Q = 512 with aliasing
        // 4e-13, but the lump folds onto n below 4096: the terms differ from
        // the exact ones by 3.9e-7 of term 0.  The doubling test cannot see
        // aliasing that two consecutive lengths share.
        {4, 2000, 1.0, 2.5, true}};
    for (const exact_case& c : cases) {
        std::vector<double> p(static_cast<size_t>(c.k));
        double sp = 0;
        for (int64_t i = 0; i < c.k; ++i)
            sp += p[static_cast<size_t>(i)] = 1.0 + 0.7 * std::sin(2.3 * static_cast<double>(i) + 0.4);
        for (double& v : p) v /= sp;
        std::vector<int64_t> x(static_cast<size_t>(c.k));
        int64_t tot = 0;
        for (int64_t i = 0; i < c.k; ++i) {
            double mean = static_cast<double>(c.n) * p[static_cast<size_t>(i)];
            double dev = c.shift * std::sqrt(mean) * std::cos(1.9 * static_cast<double>(i));
            tot += x[static_cast<size_t>(i)] = std::max<int64_t>(0, std::llround(mean + dev));
        }
        x[0] = std::max<int64_t>(0, x[0] + c.n - tot);
        test_problem tp(x, p, c.lambda);
        problem& pb = tp.pb;
        run_options opt;
        run_result res;
        fast_interval(pb, opt);
        damping_search(pb, res, opt);
        REQUIRE(res.status == 0);
        fold_damping(pb);

        poisson_term_source src;
        src.prepare(pb, opt);
        const poisson_plan& plan = src.plan();
        INFO("k = " << pb.k << ", n = " << pb.n << ", gamma = " << pb.gamma << ", T = " << pb.T
                    << ", Q = " << plan.Q << ", aliasing = " << plan.aliasing);
        REQUIRE(plan.Q < alias_free_length(std::max((pb.k - 1) * pb.n, pb.n) + 1));

        const int64_t J = 16;
        std::vector<quad_cplx> fast = run_evaluator(pb, eval_terms_poisson, src.context(),
                                                    src.scratch_doubles(pb), J);
        std::vector<quad_cplx> exact =
            run_evaluator(pb, eval_terms_scaled, nullptr, scaled_scratch_doubles(pb.n), J);
        const double scale = std::hypot(static_cast<double>(exact[0].re), static_cast<double>(exact[0].im));
        REQUIRE(scale > 0);
        double worst = 0;
        for (int64_t j = 0; j < J; ++j)
            worst = std::max(worst, std::hypot(static_cast<double>(fast[static_cast<size_t>(j)].re - exact[static_cast<size_t>(j)].re),
                                               static_cast<double>(fast[static_cast<size_t>(j)].im - exact[static_cast<size_t>(j)].im)) /
                                        scale);
        INFO("worst difference relative to term 0: " << worst);
        // Every case stays within the certification's 1e-6; where the folded
        // total has no far lump, the aliasing figure bounds the difference.
        CHECK(worst < 1e-6);
        if (!c.far_lump) CHECK(worst <= 1.5 * plan.aliasing + 1e-10);
    }
}
