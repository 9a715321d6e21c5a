// The Poisson plan: length rules, tilt, weights, conversion constant and the
// transform tables.
#include <cmath>
#include <cstdio>
#include <functional>
#include <complex>
#include <map>
#include <string>
#include <vector>

#include "catch.h"
#include "poisson_plan.h"
#include "test_support.h"
#include "trace.h"

namespace {

// Collects everything a plan prints.
struct captured_trace {
    // Filled by the printer callback, piece by piece in the order the plan emits it, so a test can
    // compare a whole trace as one string.
    std::string text;
    trace_printer printer;
    captured_trace()
    {
        // The lambda captures nothing and reaches the object through ctx instead.
        printer.fn = [](void* ctx, const char* s) { static_cast<captured_trace*>(ctx)->text += s; };
        // ctx holds this object's own address, so the object must stay where it was built: a copy
        // would go on appending to the text of the original.
        printer.ctx = this;
    }
};

// Replaces every log weight by `lw(i, m)` (a crafted count law).
template <class F>
void set_log_weights(problem& pb, F lw)
{
    for (int64_t i = 0; i < pb.k; ++i)
        for (int64_t m = 0; m <= pb.n; ++m) pb.row(i)[m].log_weight = lw(i, m);
}

// Law of the total count under the product of the pmf rows, by direct
// convolution (long double).
std::vector<long double> total_law(const poisson_plan& plan)
{
    // The empty sum: before any row is added the total is 0 with probability one.
    std::vector<long double> law(1, 1.0L);
    for (int64_t i = 0; i < plan.k; ++i) {
        // Each row can add up to n to the total, so the law grows by n entries per row and ends
        // with k * n + 1 of them.
        std::vector<long double> next(law.size() + static_cast<size_t>(plan.n), 0.0L);
        for (size_t t = 0; t < law.size(); ++t)
            for (int64_t m = 0; m <= plan.n; ++m)
                next[t + static_cast<size_t>(m)] += law[t] * plan.pmf[static_cast<size_t>(i * (plan.n + 1) + m)];
        law.swap(next);
    }
    return law;
}

}  // namespace

TEST_CASE("bit reversal tables", "[poisson][plan]")
{
    // Four index bits read backwards: 1 = 0001 goes to 1000 = 8, and 3 = 0011 goes to 1100 = 12.
    const std::vector<int64_t> q16 = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    CHECK(bit_reverse_table(16) == q16);
    CHECK(bit_reverse_table(2) == std::vector<int64_t>({0, 1}));
    // Length 1 gives an empty table, not {0}.
    CHECK(bit_reverse_table(1).empty());

    // Larger lengths: an involution, so a permutation, with rev(2^e) = Q/2^(e+1).
    const int64_t Q = 1 << 12;
    std::vector<int64_t> rev = bit_reverse_table(Q);
    REQUIRE(static_cast<int64_t>(rev.size()) == Q);
    for (int64_t j = 0; j < Q; ++j) REQUIRE(rev[static_cast<size_t>(rev[static_cast<size_t>(j)])] == j);
    // A single set bit e moves to bit 11 - e: rev[1] is 2048 and rev[2048] is 1.
    for (int e = 0; e < 12; ++e) CHECK(rev[static_cast<size_t>(1) << e] == (Q >> (e + 1)));
}

TEST_CASE("alias-free length", "[poisson][plan]")
{
    // The expected values are the smallest power of two not below the argument, with a floor of
    // 32; an exact power such as 32 is not doubled.
    CHECK(alias_free_length(1) == 32);
    CHECK(alias_free_length(17) == 32);
    CHECK(alias_free_length(32) == 32);
    CHECK(alias_free_length(33) == 64);
    CHECK(alias_free_length((int64_t(1) << 20) + 1) == (int64_t(1) << 21));
}

TEST_CASE("transform length rules with a scripted folded probability", "[poisson][plan]")
{
    // fold(Q) = 1 + e(Q): the relative change between Q and 2Q is about
    // e(Q) - e(2Q) (values far from every threshold).
    struct scripted {
        // Lengths left out of the map have e = 0, so their folded value is exactly 1.
        std::map<int64_t, double> e;
        // The tests pass the object through std::ref so that this count, raised on every fold,
        // lands in their own instance and not in a copy.
        int calls = 0;
        cplx operator()(int64_t Q)
        {
            ++calls;
            auto it = e.find(Q);
            return cplx(1.0 + (it == e.end() ? 0.0 : it->second), 0.0);
        }
    };
    const int64_t cap = poisson_max_length;

    SECTION("D <= 16: Q = 16 without folding")
    {
        scripted s;
        // D = 16 is the largest value this rule takes; the huge sd shows that D alone decides
        // here.
        length_choice c = choose_transform_length(16, 1e9, std::ref(s));
        CHECK(c.Q == 16);
        CHECK(c.aliasing == 0.0);
        CHECK(c.certified == 1);
        CHECK(s.calls == 0);
    }
    SECTION("four sd reaching the alias-free length: Q = F without folding")
    {
        scripted s;
        // Four sd are 1200, past the alias-free length 1024 for D = 1000, so there is no shorter
        // length worth trying.
        length_choice c = choose_transform_length(1000, 300.0, std::ref(s));
        CHECK(c.Q == 1024);
        CHECK(c.aliasing == 0.0);
        CHECK(c.certified == 1);
        CHECK(s.calls == 0);
    }
    SECTION("four sd above the cap with F above it: capped, aliasing +inf")
    {
        scripted s;
        // F for 3 * cap is 4 * cap, out of reach, and four sd (4e6) already exceed the cap. No
        // pair of lengths is left to compare, hence infinite aliasing rather than a measured
        // change.
        length_choice c = choose_transform_length(3 * cap, 1e6, std::ref(s));
        CHECK(c.Q == cap);
        CHECK(std::isinf(c.aliasing));
        CHECK(c.aliasing > 0);
        CHECK(c.certified == 0);
        CHECK(s.calls == 0);
    }
    SECTION("first comparison accepts only a change <= 1e-10")
    {
        scripted s;
        // Four sd are 40, rounded up to the power of two 64. The folds are 1 + 1e-11 at 64 and 1
        // at 128, so the first change is 1e-11 and 64 is accepted.
        s.e = {{64, 1e-11}};  // sd = 10: start at 64
        length_choice c = choose_transform_length(100000, 10.0, std::ref(s));
        CHECK(c.Q == 64);
        CHECK(c.aliasing == Approx(1e-11).epsilon(1e-3));
        CHECK(c.certified == 1);

        scripted t;
        // The change from 64 to 128 is 5e-7 and is refused; 128 and 256 both fold to 1, so the
        // second comparison sees no change and keeps 128.
        t.e = {{64, 5e-7}};  // below 1e-6 but not below 1e-10 at the first comparison
        c = choose_transform_length(100000, 10.0, std::ref(t));
        CHECK(c.Q == 128);
        CHECK(c.aliasing == 0.0);  // change 0 between 128 and 256
    }
    SECTION("later comparisons accept once the change stops falling tenfold")
    {
        scripted s;
        // changes: 64->128 1e-3, 128->256 1e-7 (fell > tenfold: go on),
        // 256->512 5e-8 (fell < tenfold: accept 256)
        s.e = {{64, 1e-3 + 1e-7 + 5e-8}, {128, 1e-7 + 5e-8}, {256, 5e-8}};
        length_choice c = choose_transform_length(100000, 10.0, std::ref(s));
        CHECK(c.Q == 256);
        CHECK(c.aliasing == Approx(5e-8).epsilon(1e-3));
        CHECK(c.certified == 1);
        // Three comparisons need the folds at 64, 128, 256 and 512 only, because each longer fold
        // is reused as the shorter one of the next comparison.
        CHECK(s.calls == 4);
    }
    SECTION("doubling up to the alias-free length")
    {
        scripted s;
        s.e = {{64, 0.3}, {128, 0.2}, {256, 0.1}};  // large changes until 512 = F
        // D = 500 gives F = 512. Reaching F certifies the length by itself, so aliasing is 0
        // although the last changes were near 0.1.
        length_choice c = choose_transform_length(500, 10.0, std::ref(s));
        CHECK(c.Q == 512);
        CHECK(c.aliasing == 0.0);
        CHECK(c.certified == 1);
    }
    SECTION("no certification before the cap: aliasing is the last change")
    {
        scripted s;
        // changes that fall only by sqrt(2) per doubling and stay above 1e-6
        auto e = [](int64_t q) { return 1e-2 * std::sqrt(64.0 / static_cast<double>(q)); };
        for (int64_t q = 64; q <= cap; q *= 2) s.e[q] = e(q);
        // With D = 4 * cap the alias-free length lies above the cap, so doubling can end only by
        // certification or at the cap.
        length_choice c = choose_transform_length(4 * cap, 10.0, std::ref(s));
        CHECK(c.Q == cap);
        CHECK(c.certified == 0);
        // last comparison: cap/2 against cap
        double last = (e(cap / 2) - e(cap)) / (1 + e(cap));
        // About 3.2e-5, relative to the fold at the longer length. Comparing cap with 2 * cap,
        // which has no scripted entry, would give about 7.8e-5 instead.
        CHECK(c.aliasing == Approx(last).epsilon(1e-9));
    }
}

TEST_CASE("plan tilt, weights and conversion constant", "[poisson][plan]")
{
    // Skewed probabilities, damping folded in.
    test_problem tp({7, 3, 12, 0, 9}, {0.13, 0.07, 0.41, 0.02, 0.37}, 0.0);
    problem& pb = tp.pb;
    // The damping values have to be in place before fold_damping, since the plan is then built
    // from the folded table. Catch runs this setup again for each section, so changes a section
    // makes to pb do not reach the others.
    pb.T = 0.8;
    pb.gamma = 0.35;
    pb.count_tilt = 0.0;
    fold_damping(pb);
    poisson_plan plan = poisson_plan_build(pb, 0, nullptr);
    const int64_t n = pb.n, k = pb.k;

    SECTION("rows sum to one and the tilted total has mean n")
    {
        // The rows are independent counts, so their means and variances simply add up to those of
        // the total.
        long double mean = 0, var = 0;
        for (int64_t i = 0; i < k; ++i) {
            long double s = 0, sm = 0, smm = 0;
            for (int64_t m = 0; m <= n; ++m) {
                long double w = plan.pmf[static_cast<size_t>(i * (n + 1) + m)];
                s += w;
                sm += w * m;
                smm += w * m * m;
            }
            CHECK(std::fabs(static_cast<double>(s - 1)) < 1e-13);
            mean += sm;
            var += smm - sm * sm;
        }
        CHECK(std::fabs(static_cast<double>(mean) - static_cast<double>(n)) < 1e-8);
        CHECK(plan.var_total == Approx(static_cast<double>(var)).epsilon(1e-9));
    }
    SECTION("pmf product times scale is the damped multinomial weight")
    {
        // n! prod_i exp(lw_i(y_i)) for a few tables y with total n.
        const std::vector<std::vector<int64_t>> tables = {
            {7, 3, 12, 0, 9}, {31, 0, 0, 0, 0}, {0, 0, 0, 31, 0}, {6, 6, 6, 6, 7}};
        for (const auto& y : tables) {
            // log n!, the multinomial factor that the row weights leave out. The comparison stays
            // in logs because the products can be extremely small.
            long double direct = std::lgamma(static_cast<double>(n) + 1.0);
            long double viaplan = 0;
            for (int64_t i = 0; i < k; ++i) {
                direct += pb.row(i)[y[static_cast<size_t>(i)]].log_weight;
                viaplan += std::log(static_cast<long double>(plan.pmf[static_cast<size_t>(i * (n + 1) + y[static_cast<size_t>(i)])]));
            }
            // One scale serves all four tables because each has total n = 31: the tilt factors,
            // exponential in the count, multiply to the same constant whenever the totals agree.
            viaplan += std::log(static_cast<long double>(plan.scale));
            CHECK(static_cast<double>(viaplan) == Approx(static_cast<double>(direct)).epsilon(1e-12).margin(1e-10));
        }
    }
    SECTION("a starting tilt that already meets the tolerance is kept unchanged")
    {
        // The build starts its search from count_tilt. Exact equality below holds only if a start
        // within tolerance is returned without a further step.
        pb.count_tilt = plan.nu;
        poisson_plan again = poisson_plan_build(pb, 0, nullptr);
        CHECK(again.nu == plan.nu);
        // a poor start converges to the same tilt
        pb.count_tilt = -3.0;
        poisson_plan far = poisson_plan_build(pb, 0, nullptr);
        CHECK(far.nu == Approx(plan.nu).epsilon(1e-9));
    }
    SECTION("fold_probability against the directly convolved total")
    {
        // With n = 31 and k = 5 the law covers the totals 0 to 155.
        std::vector<long double> law = total_law(plan);
        for (int64_t Q : {2, 4, 16, 32, 64, 256}) {
            long double direct = 0;
            for (size_t t = 0; t < law.size(); ++t)
                if ((static_cast<int64_t>(t) - n) % Q == 0) direct += law[t];
            // Folding adds up the probabilities of all totals congruent to n. For Q = 16 these are
            // 15, 31, 47 and so on to 143; for Q = 256 only 31 itself is left, so the value is
            // free of aliasing.
            cplx f = fold_probability(plan.pmf.data(), n, k, Q);
            CHECK(f.real() == Approx(static_cast<double>(direct)).epsilon(1e-12));
            CHECK(std::fabs(f.imag()) < 1e-14);
        }
    }
    SECTION("tables of the chosen length")
    {
        const int64_t Q = plan.Q;
        REQUIRE(static_cast<int64_t>(plan.out_re.size()) == Q);
        const int64_t r = n % Q;
        const long double pi = 3.141592653589793238462643383279L;
        for (int64_t j = 0; j < Q; ++j) {
            // Reducing j * r modulo Q in integers keeps the angle within one turn, so no accuracy
            // is lost to large arguments.
            long double phi = 2 * pi * static_cast<long double>((j * r) % Q) / Q;
            CHECK(std::fabs(plan.out_re[static_cast<size_t>(j)] - static_cast<double>(std::cos(phi) / Q)) < 1e-16);
            CHECK(std::fabs(plan.out_im[static_cast<size_t>(j)] - static_cast<double>(std::sin(phi) / Q)) < 1e-16);
        }
        std::vector<int64_t> rev = bit_reverse_table(Q);
        REQUIRE(plan.rev == rev);
        // Half a turn of factors is stored, with the sign of the exponent opposite to that of the
        // output row.
        for (int64_t t = 0; t < Q / 2; ++t) {
            // The margin covers entries near zero, such as the cosine at t = Q / 4, where a
            // relative tolerance would fail.
            CHECK(plan.twiddle_re[static_cast<size_t>(t)] == Approx(std::cos(2 * M_PI * t / Q)).margin(1e-15));
            CHECK(plan.twiddle_im[static_cast<size_t>(t)] == Approx(-std::sin(2 * M_PI * t / Q)).margin(1e-15));
        }
    }
}

TEST_CASE("plan length cases on real problems", "[poisson][plan]")
{
    SECTION("D <= 16: Q = 16, aliasing 0")
    {
        // D is (k - 1) * n + 1 = 11: totals run to 15, so a shift of 11 or more from n = 5 meets
        // no other possible total.
        test_problem tp({2, 1, 2}, {0.2, 0.3, 0.5}, 0.0);  // n = 5, k = 3, D = 11
        tp.pb.T = 1.0;
        tp.pb.gamma = 0.1;
        fold_damping(tp.pb);
        poisson_plan plan = poisson_plan_build(tp.pb, 0, nullptr);
        CHECK(plan.Q == 16);
        CHECK(plan.aliasing == 0.0);
        CHECK(plan.certified == 1);
    }
    SECTION("n mod Q = 0: the output row is constant 1/Q")
    {
        test_problem tp({0}, {1.0}, 0.0);  // n = 0
        poisson_plan plan = poisson_plan_build(tp.pb, 0, nullptr);
        REQUIRE(plan.Q == 16);
        for (int64_t j = 0; j < plan.Q; ++j) {
            // The angle is 0 for every j, and 1/16 is exact in binary, so equality needs no
            // tolerance.
            CHECK(plan.out_re[static_cast<size_t>(j)] == 1.0 / 16);
            CHECK(plan.out_im[static_cast<size_t>(j)] == 0.0);
        }
        test_problem tq({40, 24}, {0.6, 0.4}, 0.0);  // n = 64 certified at Q = 64
        tq.pb.T = 1.0;
        fold_damping(tq.pb);
        poisson_plan p2 = poisson_plan_build(tq.pb, 0, nullptr);
        // The row is constant only if Q divides n = 64, so the checks below depend on this length.
        REQUIRE(p2.Q == 64);
        for (int64_t j = 0; j < p2.Q; ++j) {
            CHECK(p2.out_re[static_cast<size_t>(j)] == 1.0 / static_cast<double>(p2.Q));
            CHECK(p2.out_im[static_cast<size_t>(j)] == 0.0);
        }
    }
    SECTION("four sd reaching F: Q = F, aliasing 0")
    {
        // Flat count laws on 0..100 for two categories: sd(total) = 100/sqrt(6).
        test_problem tp({50, 50}, {0.5, 0.5}, 0.0);
        // Each count is uniform with mean 50, so the total already has mean n = 100 without a
        // tilt. Its variance is 2 * 850, four sd are about 165, and D = 101 gives F = 128.
        set_log_weights(tp.pb, [](int64_t, int64_t) { return 0.0; });
        poisson_plan plan = poisson_plan_build(tp.pb, 0, nullptr);
        CHECK(std::sqrt(plan.var_total) * 4 > 128);
        CHECK(plan.Q == 128);
        CHECK(plan.aliasing == 0.0);
    }
    SECTION("the cap before certification: +inf aliasing and the warning")
    {
        // Flat laws on 0..n with n > 2^20: 4 sd is far above the cap and F = 2^21.
        const int64_t n = (int64_t(1) << 20) + 5000;
        test_problem tp({n / 2, n - n / 2}, {0.5, 0.5}, 0.0);
        // The sd is n / sqrt(6), about 430000, so four sd are near 1.72 million: above the cap of
        // 1048576 but below F, which rules out the alias-free shortcut.
        set_log_weights(tp.pb, [](int64_t, int64_t) { return 0.0; });
        captured_trace tr;
        poisson_plan plan = poisson_plan_build(tp.pb, 1, &tr.printer);
        CHECK(plan.Q == poisson_max_length);
        CHECK(plan.certified == 0);
        CHECK(std::isinf(plan.aliasing));
        CHECK(tr.text.find("\tpoisson plan: nu = ") == 0);
        CHECK(tr.text.find(", Q = 1048576, m=0 aliasing = inf\n") != std::string::npos);
        CHECK(tr.text.find("\tpoisson plan: WARNING, Q capped at 1048576 before aliasing was certified\n") !=
              std::string::npos);
    }
    SECTION("certified plans print one line")
    {
        test_problem tp({14, 9, 21, 6}, {0.3, 0.2, 0.4, 0.1}, 0.0);
        tp.pb.T = 0.5;
        tp.pb.gamma = 0.2;
        fold_damping(tp.pb);
        captured_trace tr;
        poisson_plan plan = poisson_plan_build(tp.pb, 1, &tr.printer);
        char expect[200];
        std::snprintf(expect, sizeof expect,
                      "\tpoisson plan: nu = %.6f, sd(total) = %.1f, Q = %lld, m=0 aliasing = %.1e\n", plan.nu,
                      std::sqrt(plan.var_total), static_cast<long long>(plan.Q), plan.aliasing);
        // Comparing the whole text also shows that no warning line follows.
        CHECK(tr.text == expect);
        captured_trace quiet;
        // A printer is supplied, but the verbosity argument 0 must keep it silent.
        poisson_plan_build(tp.pb, 0, &quiet.printer);
        CHECK(quiet.text.empty());
    }
}
