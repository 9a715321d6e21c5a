// The Poisson term evaluator against a brute-force evaluation of the term
// definition over every count table.
#include <algorithm>
#include <cmath>
#include <functional>
#include <complex>
#include <cstdint>
#include <thread>
#include <vector>

#include "catch.h"
#include "damping.h"
#include "fast_interval.h"
#include "fft.h"
#include "poisson_eval.h"
#include "series.h"
#include "test_series_fixtures.h"
#include "test_support.h"

namespace {

typedef std::complex<long double> lcplx;

// Term j = w(z_j) * sum_x Pr(x) exp(-(gamma + i j T)(S(x) - S_obs)), with
// z_j = gamma pi/T + i j pi and w(z) = (1 - e^-z)/z; S(x) - S_obs is the sum
// of the cells' score differences (taken before the damping is folded in).
std::vector<lcplx> brute_force_terms(const std::vector<int64_t>& obs, const std::vector<double>& p,
                                     const std::vector<score_record>& scores, double gamma, double T,
                                     int64_t J)
{
    const int64_t k = static_cast<int64_t>(obs.size());
    int64_t n = 0;
    for (int64_t c : obs) n += c;
    std::vector<long double> prob, dS;
    for_each_table(n, k, [&](const std::vector<int64_t>& x) {
        long double lp = std::lgamma(static_cast<long double>(n) + 1);
        long double d = 0;
        for (int64_t i = 0; i < k; ++i) {
            int64_t xi = x[static_cast<size_t>(i)];
            if (xi > 0) lp += xi * std::log(static_cast<long double>(p[static_cast<size_t>(i)]));
            lp -= std::lgamma(static_cast<long double>(xi) + 1);
            d += scores[static_cast<size_t>(i * (n + 1) + xi)].score_delta;
        }
        prob.push_back(std::exp(lp));
        dS.push_back(d);
    });
    const long double pi = 3.141592653589793238462643383279L;
    std::vector<lcplx> out;
    // Per table, Pr(x) e^{-gamma dS} rotated by e^{-i T dS} once per frequency.
    std::vector<lcplx> value(prob.size()), rot(prob.size());
    for (size_t t = 0; t < prob.size(); ++t) {
        value[t] = prob[t] * std::exp(-gamma * dS[t]);
        rot[t] = std::exp(lcplx(0, -T * dS[t]));
    }
    for (int64_t j = 0; j < J; ++j) {
        lcplx sum = 0;
        for (size_t t = 0; t < prob.size(); ++t) {
            sum += value[t];
            value[t] *= rot[t];
        }
        const lcplx z(gamma * pi / T, static_cast<long double>(j) * pi);
        const lcplx w = (j == 0 && gamma == 0) ? lcplx(1) : (lcplx(1) - std::exp(-z)) / z;
        out.push_back(w * sum);
    }
    return out;
}

// A folded problem with its plan and P jobs filled by hand, as the series
// would fill them.
struct poisson_fixture {
    test_problem tp;
    std::vector<score_record> unfolded;
    poisson_plan plan;

    // share: categories of equal probability share their transforms;
    // seam: transforms through fft.h.
    poisson_fixture(std::vector<int64_t> x, std::vector<double> p, double lambda, double gamma, double T,
                    bool share = false, bool seam = false, bool blocks = false)
        : tp(std::move(x), std::move(p), lambda)
    {
        unfolded = tp.pb.scores;
        tp.pb.gamma = gamma;
        tp.pb.T = T;
        tp.pb.count_tilt = 0.0;
        fold_damping(tp.pb);
        run_options o = series_options(1);
        o.shared_transforms = share ? 1 : 0;
        o.fast_fft = seam ? 1 : 0;
        o.block_transforms = blocks ? 1 : 0;
        plan = poisson_plan_build(tp.pb, 0, nullptr, share || seam ? &o : nullptr);
    }

    int64_t D() const { return std::max((tp.pb.k - 1) * tp.pb.n, tp.pb.n) + 1; }

    // Terms 0..J-1 with P workers, batch by batch as the series runs them.
    std::vector<quad_cplx> terms(int64_t J, int64_t P)
    {
        const problem& pb = tp.pb;
        const size_t cells = static_cast<size_t>(pb.k * (pb.n + 1));
        std::vector<cplx> step(cells);
        for (size_t c = 0; c < cells; ++c) {
            double a = static_cast<double>(P) * pb.scores[c].score_delta;
            step[c] = cplx(std::cos(a), std::sin(a));
        }
        std::vector<quad_cplx> values(static_cast<size_t>(J + P));
        std::vector<std::vector<cplx>> phases(static_cast<size_t>(P), std::vector<cplx>(cells));
        std::vector<std::vector<double>> scratch(static_cast<size_t>(P),
                                                 std::vector<double>(poisson_scratch_doubles(plan)));
        std::vector<term_job> jobs(static_cast<size_t>(P));
        for (int64_t t = 0; t < P; ++t) {
            term_job& jb = jobs[static_cast<size_t>(t)];
            jb.pb = &pb;
            jb.term_values = values.data();
            jb.context = &plan;
            jb.phases = phases[static_cast<size_t>(t)].data();
            jb.phase_step = step.data();
            jb.stride = P;
            jb.scratch = scratch[static_cast<size_t>(t)].data();
        }
        for (int64_t b = 0; b * P < J; ++b)
            for (int64_t t = 0; t < P; ++t) {
                term_job& jb = jobs[static_cast<size_t>(t)];
                jb.first = b * P + t;
                jb.end = (b + 1) * P;
                jb.phases_ready = b != 0;
                eval_terms_poisson(&jb);
            }
        values.resize(static_cast<size_t>(J));
        return values;
    }
};

// Terms 0..J-1 with P workers sharing every term (the source made to share
// even these small terms), batch by batch as the series runs them: the P
// jobs of a batch on P threads, or one after the other on this thread.
std::vector<quad_cplx> shared_terms(const problem& pb, int64_t J, int64_t P, bool threaded,
                                    bool share_transforms = false)
{
    poisson_term_source src;
    src.share_min_work = 0;
    run_options opt = series_options(P);
    opt.shared_transforms = share_transforms ? 1 : 0;
    src.prepare(pb, opt);
    REQUIRE(src.shares_terms());
    std::vector<quad_cplx> values(static_cast<size_t>(J + P));
    std::vector<std::vector<double>> scratch(static_cast<size_t>(P),
                                             std::vector<double>(src.scratch_doubles(pb)));
    std::vector<term_job> jobs(static_cast<size_t>(P));
    for (int64_t t = 0; t < P; ++t) {
        term_job& jb = jobs[static_cast<size_t>(t)];
        jb.pb = &pb;
        jb.term_values = values.data();
        jb.context = src.context();
        jb.stride = P;
        jb.scratch = scratch[static_cast<size_t>(t)].data();
    }
    term_evaluator fn = src.evaluator();
    for (int64_t b = 0; b * P < J; ++b) {
        for (int64_t t = 0; t < P; ++t) {
            term_job& jb = jobs[static_cast<size_t>(t)];
            jb.first = b * P + t;
            jb.end = (b + 1) * P;
            jb.phases_ready = b != 0;
        }
        if (threaded) {
            std::vector<std::thread> th;
            for (int64_t t = 0; t < P; ++t) th.emplace_back(fn, &jobs[static_cast<size_t>(t)]);
            for (std::thread& x : th) x.join();
        } else {
            for (int64_t t = 0; t < P; ++t) fn(&jobs[static_cast<size_t>(t)]);
        }
    }
    values.resize(static_cast<size_t>(J));
    return values;
}

double cabs_diff(const quad_cplx& a, const lcplx& b)
{
    return std::hypot(static_cast<double>(a.re) - static_cast<double>(b.real()),
                      static_cast<double>(a.im) - static_cast<double>(b.imag()));
}

}  // namespace

TEST_CASE("Poisson terms against the brute-force term definition", "[poisson][eval]")
{
    struct eval_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda, gamma, T;
        bool alias_free;  // the plan's Q reaches the alias-free length
    };
    const double nan = std::nan("");
    const std::vector<eval_case> cases = {
        {{2, 1, 2}, {0.2, 0.3, 0.5}, 0.0, 0.4, 0.9, true},              // D <= 16
        {{3, 0, 5, 4}, {0.23, 0.11, 0.37, 0.29}, 2.0 / 3.0, 0.25, 0.6, true},
        {{9}, {1.0}, 0.0, 0.0, 1.0, true},                               // k = 1
        {{8, 2, 11, 5, 14}, {0.17, 0.09, 0.31, 0.12, 0.31}, 0.0, 0.3, 0.45, false},
        {{4, 9, 1, 7, 3, 6}, {0.141, 0.259, 0.033, 0.217, 0.122, 0.228}, nan, 0.5, 0.35, false},
        {{12, 3, 10, 5, 6}, {0.31, 0.07, 0.29, 0.13, 0.2}, 1.0, 0.2, 0.3, false},
        {{6, 0, 9, 4}, {0.3, 0.0, 0.45, 0.25}, 0.0, 0.3, 0.5, true},   // an empty category
        // rows whose weights underflow at both ends (the evaluator skips them)
        {{1040, 960}, {0.5, 0.5}, 0.0, 0.1, 0.02, false},
        // rows of at most Q/4 cells: scattered straight into their bins
        {{1, 0, 2}, {0.2, 0.3, 0.5}, 0.0, 0.4, 0.9, true},
        {{0, 2, 1, 0}, {0.1, 0.4, 0.3, 0.2}, 1.0, 0.3, 0.7, true},
    };
    const int64_t J = 40;
    int scattered_cases = 0;
    for (const eval_case& c : cases) {
        poisson_fixture fx(c.x, c.p, c.lambda, c.gamma, c.T);
        INFO("k = " << fx.tp.pb.k << ", n = " << fx.tp.pb.n << ", Q = " << fx.plan.Q
                    << ", aliasing = " << fx.plan.aliasing);
        REQUIRE((fx.plan.Q >= fx.D()) == c.alias_free);
        bool short_rows = true;  // every row takes the scattered fold
        for (int64_t i = 0; i < fx.tp.pb.k; ++i)
            short_rows = short_rows && 4 * (fx.plan.support_hi[static_cast<size_t>(i)] -
                                            fx.plan.support_lo[static_cast<size_t>(i)] + 1) <= fx.plan.Q;
        scattered_cases += short_rows ? 1 : 0;
        std::vector<lcplx> exact = brute_force_terms(c.x, c.p, fx.unfolded, c.gamma, c.T, J);
        std::vector<quad_cplx> got = fx.terms(J, 1);
        const double scale = std::abs(exact[0]);
        double worst = 0;
        for (int64_t j = 0; j < J; ++j) {
            double err = cabs_diff(got[static_cast<size_t>(j)], exact[static_cast<size_t>(j)]);
            if (c.alias_free) {
                INFO("j = " << j);
                CHECK(err <= 1e-10 * std::abs(exact[static_cast<size_t>(j)]) + 1e-14 * scale);
            }
            worst = std::max(worst, err / scale);
        }
        // Below the alias-free length the folded totals n +- Q, ... add at
        // most their weight, which the certified aliasing figure measures
        // (phases only shrink it for j > 0); 1e-11 allows for the rounding of
        // phases of hundreds of radians at n = 2000.
        if (!c.alias_free) {
            CHECK(fx.plan.aliasing > 0);
            CHECK(fx.plan.aliasing < 1e-6);
            INFO("worst = " << worst);
            CHECK(worst <= 1.5 * fx.plan.aliasing + 1e-11);
        }
    }
    // The last two cases take the scattered fold (the others fold and permute).
    CHECK(scattered_cases >= 2);
}

TEST_CASE("Poisson terms with two workers match one worker", "[poisson][eval]")
{
    poisson_fixture fx({8, 2, 11, 5, 14}, {0.17, 0.09, 0.31, 0.12, 0.31}, 0.0, 0.3, 0.45);
    std::vector<quad_cplx> one = fx.terms(25, 1);
    std::vector<quad_cplx> two = fx.terms(25, 2);
    std::vector<quad_cplx> three = fx.terms(25, 3);
    const double scale = std::fabs(static_cast<double>(one[0].re));
    for (size_t j = 0; j < one.size(); ++j) {
        INFO("j = " << j);
        CHECK(std::fabs(static_cast<double>(one[j].re - two[j].re)) < 1e-13 * scale);
        CHECK(std::fabs(static_cast<double>(one[j].im - two[j].im)) < 1e-13 * scale);
        CHECK(std::fabs(static_cast<double>(one[j].re - three[j].re)) < 1e-13 * scale);
        CHECK(std::fabs(static_cast<double>(one[j].im - three[j].im)) < 1e-13 * scale);
    }
}

TEST_CASE("Poisson term 0 without damping is the total probability", "[poisson][eval]")
{
    // gamma = 0, j = 0: every weight is a multinomial probability, window 1.
    poisson_fixture fx({30, 45, 25, 60, 40}, {0.15, 0.25, 0.1, 0.3, 0.2}, 0.0, 0.0, 0.05);
    REQUIRE(fx.plan.Q < fx.D());
    std::vector<quad_cplx> t = fx.terms(1, 1);
    CHECK(static_cast<double>(t[0].re) == Approx(1.0).epsilon(1e-9));
    CHECK(std::fabs(static_cast<double>(t[0].im)) < 1e-12);
}

TEST_CASE("Poisson terms shared among workers: the terms of whole-term workers, the same bits on any "
          "number of workers and threads",
          "[poisson][eval][series][threads]")
{
    // 40 categories make 32 blocks of one or two categories; 6 categories
    // make 6 blocks of one.
    std::vector<double> p40;
    std::vector<int64_t> x40;
    double total = 0;
    for (int i = 0; i < 40; ++i) total += 1.0 / std::sqrt(i + 1.0);
    for (int i = 0; i < 40; ++i) {
        p40.push_back(1.0 / std::sqrt(i + 1.0) / total);
        x40.push_back((i * 7) % 5);
    }
    struct shared_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda;
    };
    const std::vector<shared_case> cases = {
        {x40, p40, 0.0},
        {{8, 2, 11, 5, 14, 3}, {0.17, 0.09, 0.26, 0.12, 0.31, 0.05}, 1.0},
    };
    for (const shared_case& sc : cases) {
        INFO("k = " << sc.x.size());
        poisson_fixture fx(sc.x, sc.p, sc.lambda, 0.3, 0.45);
        const int64_t J = 23;
        const std::vector<quad_cplx> whole = fx.terms(J, 1);
        const std::vector<quad_cplx> two = shared_terms(fx.tp.pb, J, 2, true);
        const std::vector<quad_cplx> two_inline = shared_terms(fx.tp.pb, J, 2, false);
        const std::vector<quad_cplx> three = shared_terms(fx.tp.pb, J, 3, true);
        const double scale = std::fabs(static_cast<double>(whole[0].re));
        for (int64_t j = 0; j < J; ++j) {
            INFO("j = " << j);
            const size_t u = static_cast<size_t>(j);
            // Only the grouping of the categories' product and the phases'
            // rounding differ from whole terms.
            CHECK(std::fabs(static_cast<double>(two[u].re - whole[u].re)) < 1e-13 * scale);
            CHECK(std::fabs(static_cast<double>(two[u].im - whole[u].im)) < 1e-13 * scale);
            // Blocks and their order do not depend on who took them.
            const bool same_inline = two_inline[u].re == two[u].re && two_inline[u].im == two[u].im;
            const bool same_three = three[u].re == two[u].re && three[u].im == two[u].im;
            CHECK(same_inline);
            CHECK(same_three);
        }
    }
}

TEST_CASE("Categories of equal probability share one transform: the terms of one transform per "
          "category",
          "[poisson][eval][groups]")
{
    struct group_case {
        std::vector<int64_t> x;
        std::vector<double> p;
        double lambda;
        size_t groups;  // transforms per term when shared
    };
    const double nan = std::nan("");
    // 40 categories, 8 distinct probabilities (enough groups for workers to
    // share each term block by block).
    std::vector<int64_t> x40;
    std::vector<double> p40;
    for (int i = 0; i < 40; ++i) {
        x40.push_back((i * 7) % 5);
        p40.push_back((1 + i % 8) / 180.0);
    }
    const std::vector<group_case> cases = {
        {x40, p40, 0.0, 8},
        {{7, 2, 5, 9, 3, 4}, std::vector<double>(6, 1.0 / 6), 0.0, 1},
        {{7, 2, 5, 9, 3, 4}, std::vector<double>(6, 1.0 / 6), nan, 1},
        {{12, 0, 3, 4, 8, 1, 2}, std::vector<double>(7, 1.0 / 7), 1.0, 1},
        // repeated values in any order, one of them alone
        {{4, 9, 1, 7, 3, 6, 5}, {0.1, 0.2, 0.1, 0.2, 0.2, 0.1, 0.1}, 0.0, 2},
        {{4, 9, 1, 7, 3, 6}, {0.15, 0.25, 0.15, 0.25, 0.05, 0.15}, 2.0 / 3.0, 3},
    };
    const int64_t J = 40;
    for (const group_case& c : cases) {
        INFO("k = " << c.x.size() << ", lambda = " << c.lambda);
        poisson_fixture each(c.x, c.p, c.lambda, 0.3, 0.45);
        poisson_fixture shared(c.x, c.p, c.lambda, 0.3, 0.45, true);
        REQUIRE(each.plan.groups.size() == c.x.size());
        REQUIRE(shared.plan.groups.size() == c.groups);
        REQUIRE(shared.plan.Q == each.plan.Q);
        const std::vector<quad_cplx> a = each.terms(J, 1);
        double scale = 0;
        for (const quad_cplx& t : a)
            scale = std::max(scale, std::hypot(static_cast<double>(t.re), static_cast<double>(t.im)));
        // Whole terms on one and on two workers (phases advanced by two
        // terms at a time), and terms shared block by block among workers.
        std::vector<std::vector<quad_cplx>> runs = {shared.terms(J, 1), shared.terms(J, 2)};
        if (c.groups >= 4) runs.push_back(shared_terms(shared.tp.pb, J, 2, true, true));
        for (const std::vector<quad_cplx>& b : runs)
            for (int64_t j = 0; j < J; ++j) {
                INFO("j = " << j);
                const size_t u = static_cast<size_t>(j);
                CHECK(std::hypot(static_cast<double>(a[u].re - b[u].re),
                                 static_cast<double>(a[u].im - b[u].im)) <= 1e-12 * scale);
            }
    }
}

TEST_CASE("Transforms through the FFT seam: the terms of the radix-2 kernel", "[poisson][eval][fft]")
{
    INFO("backend: " << fft_backend());
    // The seam alone against a direct sum, at every length the plans use.
    for (int64_t Q = 16; Q <= 4096; Q *= 4) {
        const fft_plan* plan = fft_plan_of(Q);
        REQUIRE(plan != nullptr);
        std::vector<double> buf(static_cast<size_t>(fft_buffer_doubles(Q) + 8));
        double* x = buf.data();
        while (reinterpret_cast<uintptr_t>(x) % fft_alignment != 0) ++x;
        std::vector<lcplx> in(static_cast<size_t>(Q));
        for (int64_t t = 0; t < Q; ++t) {
            in[static_cast<size_t>(t)] = lcplx(std::sin(0.3 * t + 1.0), std::cos(0.7 * t * t));
            x[2 * t] = static_cast<double>(in[static_cast<size_t>(t)].real());
            x[2 * t + 1] = static_cast<double>(in[static_cast<size_t>(t)].imag());
        }
        // The interleaved call on a copy of the input: the same outputs.
        std::vector<double> buf2(buf.size()), work(static_cast<size_t>(fft_buffer_doubles(Q)));
        double* y = buf2.data();
        while (reinterpret_cast<uintptr_t>(y) % fft_alignment != 0) ++y;
        std::copy(x, x + 2 * Q, y);
        std::vector<double> re(static_cast<size_t>(Q)), im(static_cast<size_t>(Q));
        fft_execute(plan, x, re.data(), im.data());
        fft_execute_interleaved(plan, y, work.data());
        int64_t differ = 0;
        for (int64_t s = 0; s < Q; ++s)
            differ += y[2 * s] != re[static_cast<size_t>(s)] || y[2 * s + 1] != im[static_cast<size_t>(s)];
        CHECK(differ == 0);
        const long double two_pi = 6.283185307179586476925286766559L;
        for (int64_t s = 0; s < Q; s += 7) {
            lcplx sum = 0;
            for (int64_t t = 0; t < Q; ++t)
                sum += in[static_cast<size_t>(t)] *
                       std::exp(lcplx(0, -two_pi * static_cast<long double>((s * t) % Q) / Q));
            INFO("Q = " << Q << ", s = " << s);
            CHECK(std::hypot(re[static_cast<size_t>(s)] - static_cast<double>(sum.real()),
                             im[static_cast<size_t>(s)] - static_cast<double>(sum.imag())) <
                  1e-13 * static_cast<double>(Q));
        }
    }
    // Whole series terms, one worker and two.
    poisson_fixture kernel({8, 2, 11, 5, 14}, {0.17, 0.09, 0.31, 0.12, 0.31}, 0.0, 0.3, 0.45);
    poisson_fixture seam({8, 2, 11, 5, 14}, {0.17, 0.09, 0.31, 0.12, 0.31}, 0.0, 0.3, 0.45, true, true);
    REQUIRE(seam.plan.fft != nullptr);
    const std::vector<quad_cplx> a = kernel.terms(30, 1);
    const double scale = std::hypot(static_cast<double>(a[0].re), static_cast<double>(a[0].im));
    for (int64_t P : {1, 2}) {
        const std::vector<quad_cplx> b = seam.terms(30, P);
        for (size_t j = 0; j < a.size(); ++j) {
            INFO("P = " << P << ", j = " << j);
            CHECK(std::hypot(static_cast<double>(a[j].re - b[j].re),
                             static_cast<double>(a[j].im - b[j].im)) <= 1e-13 * scale);
        }
    }
}

TEST_CASE("Blocks of categories multiplied at their own length: the terms of one transform per category",
          "[poisson][eval][fft]")
{
    {
        // Runs of blocks taken one level further at a length of their own:
        // 200 categories, blocks of 2, runs of 2 and of 3 blocks.
        std::vector<int64_t> x;
        std::vector<double> p;
        double total = 0;
        for (int i = 0; i < 200; ++i) total += 1.0 + 0.21 * (i % 13);
        for (int i = 0; i < 200; ++i) {
            p.push_back((1.0 + 0.21 * (i % 13)) / total);
            x.push_back(12 + (i * 7) % 19);
        }
        poisson_fixture flat(x, p, 0.0, 0.2, 0.6, false, true);
        const std::vector<quad_cplx> a = flat.terms(12, 1);
        const double scale = std::hypot(static_cast<double>(a[0].re), static_cast<double>(a[0].im));
        for (int64_t runs : {2, 3}) {
            poisson_fixture ran(x, p, 0.0, 0.2, 0.6, false, true);
            ran.plan.blocks = plan_blocks(ran.tp.pb, ran.plan, 2);
            ran.plan.runs = plan_block_runs(ran.tp.pb, ran.plan, runs);
            INFO("runs of " << runs << " blocks, Q " << ran.plan.Q);
            REQUIRE(!ran.plan.runs.empty());
            for (const block_run& r : ran.plan.runs) CHECK(2 * r.L <= ran.plan.Q);
            // One, two or four terms per pass over the cells (the later
            // ones kept for their batches), on one worker and on two.
            for (int64_t per : {1, 2, 4})
                for (int64_t P : {1, 2}) {
                    ran.plan.terms_per_pass = per;
                    INFO(per << " terms per pass, P = " << P);
                    const std::vector<quad_cplx> c = ran.terms(12, P);
                    for (size_t j = 0; j < a.size(); ++j) {
                        INFO("j = " << j);
                        CHECK(std::hypot(static_cast<double>(a[j].re - c[j].re),
                                         static_cast<double>(a[j].im - c[j].im)) <= 1e-13 * scale);
                    }
                }
        }
    }
    // Unequal probabilities, the rows whole (no count windows): 48
    // categories; the block sizes 2 and 4, and the plan's own choice.
    std::vector<int64_t> x;
    std::vector<double> p;
    double total = 0;
    for (int i = 0; i < 48; ++i) total += 1.0 + 0.37 * (i % 11);
    for (int i = 0; i < 48; ++i) {
        p.push_back((1.0 + 0.37 * (i % 11)) / total);
        x.push_back(20 + (i * 13) % 17);
    }
    for (double lambda : {0.0, 1.0}) {
        poisson_fixture flat(x, p, lambda, 0.2, 0.6, false, true);
        REQUIRE(flat.plan.fft != nullptr);
        const std::vector<quad_cplx> a = flat.terms(24, 1);
        const double scale = std::hypot(static_cast<double>(a[0].re), static_cast<double>(a[0].im));
        // The whole plan with blocks (its length chosen by folds taken in
        // blocks): the same length, blocks only where they pay.
        poisson_fixture planned(x, p, lambda, 0.2, 0.6, false, true, true);
        CHECK(planned.plan.Q == flat.plan.Q);
        CHECK(std::fabs(planned.plan.aliasing - flat.plan.aliasing) <= 1e-9);
        for (const transform_block& b : planned.plan.blocks) CHECK(2 * b.L <= planned.plan.Q);
        for (int64_t size : {2, 4}) {
            poisson_fixture blocked(x, p, lambda, 0.2, 0.6, false, true);
            blocked.plan.blocks = plan_blocks(blocked.tp.pb, blocked.plan, size);
            INFO("lambda " << lambda << ", block size " << size << ", Q " << blocked.plan.Q);
            REQUIRE(!blocked.plan.blocks.empty());
            for (const transform_block& b : blocked.plan.blocks) {
                CHECK(b.g1 - b.g0 <= size);
                CHECK(2 * b.L <= blocked.plan.Q);
            }
            for (int64_t P : {1, 2}) {
                const std::vector<quad_cplx> b = blocked.terms(24, P);
                for (size_t j = 0; j < a.size(); ++j) {
                    INFO("P = " << P << ", j = " << j);
                    CHECK(std::hypot(static_cast<double>(a[j].re - b[j].re),
                                     static_cast<double>(a[j].im - b[j].im)) <= 1e-13 * scale);
                }
            }
        }
    }
}

namespace {

// The driver's Fourier set-up (score range, damping, folding) and a series
// of Poisson terms from `src`.
run_result poisson_series(test_problem& tp, const run_options& opt, poisson_term_source& src)
{
    run_result res;
    fast_interval(tp.pb, opt);
    damping_search(tp.pb, res, opt);
    REQUIRE(res.status == 0);
    fold_damping(tp.pb);
    run_series(tp.pb, opt, res, src);
    return res;
}

}  // namespace

TEST_CASE("series with shared Poisson terms on one, two and three threads", "[poisson][series][threads]")
{
    std::vector<int64_t> x;
    std::vector<double> p;
    double total = 0;
    for (int i = 0; i < 12; ++i) total += 1.0 + 0.1 * i;
    for (int i = 0; i < 12; ++i) {
        p.push_back((1.0 + 0.1 * i) / total);
        x.push_back(4 + (i * 5) % 7);
    }
    double pv[3];
    int64_t terms[3];
    for (int64_t threads : {1, 2, 3}) {
        test_problem tp(x, p, 0.0);
        run_options opt = series_options(threads);
        opt.rel_eps = 1e-6;
        poisson_term_source src;
        src.share_min_work = 0;
        const run_result res = poisson_series(tp, opt, src);
        CHECK(src.shares_terms() == (threads > 1));
        CHECK(res.status == 0);
        CHECK(res.converged == 1);
        pv[threads - 1] = res.pval;
        terms[threads - 1] = res.terms;
    }
    CHECK(pv[1] == Approx(pv[0]).epsilon(1e-11));
    CHECK(pv[2] == pv[1]);
    CHECK(terms[1] == terms[0]);
    CHECK(terms[2] == terms[0]);
}

TEST_CASE("a series of small Poisson terms runs on one worker whatever the threads", "[poisson][series][threads]")
{
    // Each term is far below the work that pays for waking a second worker
    // per batch: two threads give the one-thread run, bit for bit; asked to
    // share anyway, they agree to rounding.
    std::vector<int64_t> x = {9, 14, 6, 11, 20};
    std::vector<double> p = {0.15, 0.2, 0.1, 0.2, 0.35};
    double pv[3];
    for (int run = 0; run < 3; ++run) {
        test_problem tp(x, p, 1.0);
        run_options opt = series_options(run == 0 ? 1 : 2);
        if (run < 2) opt.parallel_term_work = run_options().parallel_term_work;
        poisson_term_source src;
        const run_result res = poisson_series(tp, opt, src);
        REQUIRE(src.term_work(tp.pb) < run_options().parallel_term_work);
        CHECK(res.status == 0);
        pv[run] = res.pval;
    }
    CHECK(pv[1] == pv[0]);
    CHECK(pv[2] == Approx(pv[0]).epsilon(1e-11));
}
