// Options, log-factorial table and score tables of the core.
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "catch.h"
#include "lgac.h"
#include "options.h"
#include "quadmath_util.h"
#include "scores.h"
#include "test_support.h"

namespace {

raw_option val_real(double v)
{
    raw_option r;
    r.state = raw_option::value;
    r.real = v;
    return r;
}

raw_option val_int(int64_t v)
{
    raw_option r;
    r.state = raw_option::value;
    r.integer = v;
    return r;
}

raw_option empty_opt()
{
    raw_option r;
    r.state = raw_option::empty;
    return r;
}

}  // namespace

TEST_CASE("options: defaults when nothing is given", "[options]")
{
    raw_options raw;
    run_options o;
    apply_options(raw, o);
    CHECK(std::strcmp(o.method, "fourier") == 0);
    CHECK(o.lambda == 0.0);
    CHECK(o.rel_eps == 0.001);
    CHECK(o.max_terms == 10000);
    CHECK(o.B == 50);
    CHECK(o.undersampling == 1.0);
    CHECK(o.n_threads == 1);
    CHECK(o.max_time == -1.0);
    CHECK(o.verbose == 0);
    CHECK(o.precompute == 1);
    CHECK(o.error_bound == 1);
    CHECK(o.poisson == 1);
    CHECK(o.gamma_newton == 1);
    CHECK(o.fast_interval == 1);
    CHECK(o.fast_exhaustive == 1);
    CHECK(o.extrapolate == 2);
    CHECK(o.enum_cutoff == 10.0);
    CHECK(o.gamma_tol == 0.01);
    CHECK(o.batch_per_thread == 1);
    CHECK(o.trace_every == 100);
}

TEST_CASE("options: clamps, NA handling and empty values", "[options]")
{
    struct {
        double undersampling_in, undersampling_out;
    } us[] = {{0.0, 1.0}, {-3.0, 1.0}, {2.5, 2.5}};
    for (auto& c : us) {
        raw_options raw;
        raw.undersampling = val_real(c.undersampling_in);
        run_options o;
        apply_options(raw, o);
        CHECK(o.undersampling == c.undersampling_out);
    }
    {
        raw_options raw;
        raw.undersampling = val_real(NAN);
        run_options o;
        apply_options(raw, o);
        CHECK(std::isnan(o.undersampling));
    }
    // Logical NA arrives as INT_MIN and counts as TRUE; exact_terms = NA means exact terms.
    {
        raw_options raw;
        raw.verbose = val_int(INT_MIN);
        raw.precompute = val_int(0);
        raw.exact_terms = val_int(INT_MIN);
        run_options o;
        apply_options(raw, o);
        CHECK(o.verbose == 1);
        CHECK(o.precompute == 0);
        CHECK(o.poisson == 0);
    }
    // poisson is read after exact_terms and overrides it.
    {
        raw_options raw;
        raw.exact_terms = val_int(1);
        raw.poisson = val_int(1);
        run_options o;
        apply_options(raw, o);
        CHECK(o.poisson == 1);
    }
    // An element of length zero is absent.
    {
        raw_options raw;
        raw.max_terms = empty_opt();
        raw.lambda = empty_opt();
        run_options o;
        apply_options(raw, o);
        CHECK(o.max_terms == 10000);
        CHECK(o.lambda == 0.0);
    }
}

TEST_CASE("options: n_threads and threads", "[options]")
{
    struct {
        raw_option n_threads, threads;
        int64_t expect;
    } cases[] = {
        {raw_option(), val_int(4), 4},        // n_threads not found: threads used
        {empty_opt(), val_int(4), 1},         // n_threads found but empty: threads ignored
        {val_int(3), val_int(4), 3},
        {val_int(0), raw_option(), 1},
        {val_int(INT_MIN), raw_option(), 1},  // NA
    };
    for (auto& c : cases) {
        raw_options raw;
        raw.n_threads = c.n_threads;
        raw.threads = c.threads;
        run_options o;
        apply_options(raw, o);
        CHECK(o.n_threads == c.expect);
    }
}

TEST_CASE("options: lambda range and method choice", "[options]")
{
    CHECK(lambda_out_of_range(val_real(-1.0)));
    CHECK(lambda_out_of_range(val_real(-5.0)));
    CHECK_FALSE(lambda_out_of_range(val_real(-0.999)));
    CHECK_FALSE(lambda_out_of_range(val_real(NAN)));
    CHECK_FALSE(lambda_out_of_range(raw_option()));
    CHECK_FALSE(method_is_automatic("fourier"));
    CHECK_FALSE(method_is_automatic("exhaustive"));
    CHECK(method_is_automatic("Fourier"));
    CHECK(method_is_automatic("auto"));
}

TEST_CASE("time limit: only positive finite limits count", "[options]")
{
    run_options o;
    o.start_time = wall_clock_now();
    o.start_time.sec -= 10;
    for (double t : {-1.0, 0.0, double(INFINITY), double(NAN), 100.0}) {
        o.max_time = t;
        CHECK_FALSE(time_limit_reached(o));
    }
    o.max_time = 5.0;
    CHECK(time_limit_reached(o));
}

TEST_CASE("log-factorial table: values, growth and release", "[lgac]")
{
    free_ext();
    free_ext();  // harmless twice
    CHECK(lgac == nullptr);
    CHECK(lgac_size() == 0);
    init_ext(0);
    REQUIRE(lgac_size() == 1000);
    CHECK(lgac[0] == 0.0);
    CHECK(lgac[1] == 0.0);
    CHECK(lgac[2] == std::log(2.0));
    for (int m : {10, 100, 999}) CHECK(lgac[m] == Approx(std::lgamma(m + 1.0)).epsilon(4e-16));
    const double* before = lgac;
    init_ext(999);  // size - 1: kept
    CHECK(lgac == before);
    CHECK(lgac_size() == 1000);
    init_ext(1000);  // size: rebuilt with m + 1000 entries
    CHECK(lgac_size() == 2000);
    CHECK(lgac[1999] == Approx(std::lgamma(2000.0)).epsilon(1e-15));
    free_ext();
    CHECK(lgac == nullptr);
    CHECK(lgac_size() == 0);
}

TEST_CASE("log-factorial table grown in chunks: same values, stops between chunks", "[lgac]")
{
    free_ext();
    // The chunked build gives the table of init_ext bit for bit.
    const int64_t m = 3 * (int64_t(1) << 20) + 5;
    REQUIRE(lgac_grow(m, lgac_stop()) == lgac_ready);
    REQUIRE(lgac_size() == m + 1000);
    std::vector<double> ref(static_cast<size_t>(m + 1000));
    lgac_fill(ref.data(), m + 1000);
    CHECK(std::memcmp(ref.data(), lgac, ref.size() * sizeof(double)) == 0);
    // Covered already: kept as it is, no stop test asked.
    int asked = 0;
    lgac_stop count_only;
    count_only.ctx = &asked;
    count_only.fn = [](void* c) { ++*static_cast<int*>(c); return false; };
    CHECK(lgac_grow(m, count_only) == lgac_ready);
    CHECK(asked == 0);
    // A larger table asks between its chunks; a stop leaves no table.
    CHECK(lgac_grow(2 * m, count_only) == lgac_ready);
    CHECK(asked == 6);
    lgac_stop stop_at_once;
    stop_at_once.fn = [](void*) { return true; };
    CHECK(lgac_grow(4 * m, stop_at_once) == lgac_stopped);
    CHECK(lgac == nullptr);
    CHECK(lgac_size() == 0);
    // A large table is released after the call; a small one is kept.
    REQUIRE(lgac_grow(5000, lgac_stop()) == lgac_ready);
    lgac_release_large(10000);
    CHECK(lgac_size() == 6000);
    lgac_release_large(5999);
    CHECK(lgac == nullptr);
}

namespace {

// Power divergence per cell written from its definition, independently of
// cell_score: -(2/(l(l+1))) * m*((m/e)^l - 1) / 2 with e = n p.
double reference_cell(double n, double p, double m, double lambda)
{
    if (m == 0) return 0.0;
    double e = n * p;
    if (lambda == 0) return -m * std::log(m / e);
    return -m * (std::pow(m / e, lambda) - 1.0) / (lambda * (lambda + 1.0));
}

}  // namespace

TEST_CASE("score table rows for every statistic", "[scores]")
{
    std::vector<int64_t> x = {3, 0, 5, 2};
    std::vector<double> p = {0.1, 0.2, 0.3, 0.4};
    // Near 0 the power branch loses digits to cancellation, so lambda = 2e-10
    // is checked against the likelihood-ratio limit with a loose tolerance.
    struct {
        double lambda, reference_lambda, tol;
    } cases[] = {{0.0, 0.0, 1e-9},       {1e-11, 0.0, 1e-9}, {2e-10, 0.0, 1e-5}, {1.0, 1.0, 1e-9},
                 {2.0 / 3.0, 2.0 / 3.0, 1e-9}, {-0.5, -0.5, 1e-9}, {5.0, 5.0, 1e-9}};
    for (auto& c : cases) {
        const double lambda = c.reference_lambda, tol = c.tol;
        test_problem tp(x, p, c.lambda);
        const problem& pb = tp.pb;
        double s_obs = 0;
        for (size_t i = 0; i < x.size(); ++i)
            s_obs += reference_cell(10, p[i], static_cast<double>(x[i]), lambda);
        CHECK(pb.s_obs == Approx(s_obs).epsilon(tol));
        for (int64_t i = 0; i < pb.k; ++i)
            for (int64_t m = 0; m <= pb.n; ++m) {
                double want = reference_cell(10, p[i], m, lambda) -
                              reference_cell(10, p[i], static_cast<double>(x[i]), lambda);
                CHECK(pb.row(i)[m].score_delta == Approx(want).margin(tol).epsilon(tol));
                CHECK(pb.row(i)[m].log_weight ==
                      Approx(m * std::log(p[i]) - std::lgamma(m + 1.0)).margin(1e-12));
            }
        for (int64_t i = 0; i < pb.k; ++i) CHECK(pb.row(i)[x[i]].score_delta == 0.0);
    }
}

TEST_CASE("score table: ordering by probability and zero probabilities", "[scores]")
{
    std::vector<int64_t> x = {2, 0, 4};
    std::vector<double> p = {0.3, 0.0, 0.7};
    test_problem tp(x, p, NAN);
    const problem& pb = tp.pb;
    // Row of a zero-probability category: weight -inf for m >= 1, score as if p were 1.
    CHECK(pb.log_prob[1] == 0.0);
    for (int64_t m = 1; m <= pb.n; ++m) {
        CHECK(std::isinf(pb.row(1)[m].log_weight));
        CHECK(pb.row(1)[m].score_delta == Approx(-std::lgamma(m + 1.0)).margin(1e-12));
    }
    // score_delta(i, m) = (m - x_i) lp_i - log m! + log x_i!
    for (int64_t m = 0; m <= pb.n; ++m)
        CHECK(pb.row(2)[m].score_delta ==
              Approx((m - 4) * std::log(0.7) - std::lgamma(m + 1.0) + std::lgamma(5.0)).margin(1e-12));
    // p0 is the multinomial probability of the observed table.
    double want = std::exp(std::lgamma(7.0) - std::lgamma(3.0) - std::lgamma(5.0) + 2 * std::log(0.3) +
                           4 * std::log(0.7));
    CHECK(static_cast<double>(pb.p0) == Approx(want).epsilon(1e-13));
}

TEST_CASE("p0 stays exact far below the double range", "[scores]")
{
    // All 400 counts in a category of probability 1e-2: p0 = 1e-800.
    test_problem tp({400, 0}, {1e-2, 1 - 1e-2}, 0.0);
    quad p0 = tp.pb.p0;
    CHECK(static_cast<double>(p0) == 0.0);
    double log10_p0 = static_cast<double>(quad_log(p0)) / std::log(10.0);
    CHECK(log10_p0 == Approx(-800.0).epsilon(1e-12));
}

TEST_CASE("n = 0 and score tolerance", "[scores]")
{
    test_problem tp({0, 0, 0}, {0.2, 0.3, 0.5}, 0.0);
    CHECK(tp.pb.scores.size() == 3);
    CHECK(static_cast<double>(tp.pb.p0) == 1.0);

    // The tie tolerance follows the size of the observed table's cell scores,
    // not the largest score difference of a row, which grows like
    // (n/E)^lambda: at lambda = 50 that one is ~1e22 here and would count
    // every table as tied.
    for (double lambda : {0.0, 1.0, 20.0, 50.0}) {
        test_problem tq({30, 50, 20}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, lambda);
        const double tol = score_tolerance(tq.pb);
        CHECK(tol > 0);
        CHECK(tol <= 1e-10 * (std::fabs(tq.pb.s_obs) + 100.0));
    }
}

TEST_CASE("fold_damping rewrites weights before scaling scores", "[scores]")
{
    test_problem tp({1, 2}, {0.4, 0.6}, 0.0);
    std::vector<score_record> before = tp.pb.scores;
    tp.pb.gamma = 0.3;
    tp.pb.T = 2.0;
    fold_damping(tp.pb);
    for (size_t c = 0; c < before.size(); ++c) {
        CHECK(tp.pb.scores[c].log_weight == before[c].log_weight - 0.3 * before[c].score_delta);
        CHECK(tp.pb.scores[c].score_delta == before[c].score_delta * 2.0);
    }
}
