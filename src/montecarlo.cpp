#include "montecarlo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <numeric>
#include <vector>

#include "pool.h"
#include "scores.h"

namespace {

uint64_t splitmix64(uint64_t& x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Score tables up to this many cells (32 MiB) are built once; larger
// problems compute each non-zero cell's score as it is drawn.
constexpr int64_t table_cells_max = int64_t(1) << 22;

// What every draw reads: categories in decreasing probability (the
// remaining count runs out early), each with its conditional probability
// given the categories before it, and the scores.
struct mc_plan {
    int64_t n = 0, k = 0;
    double lambda = 0.0;
    const double* lgac = nullptr;
    std::vector<int64_t> order;     // original category of position j
    std::vector<double> q, lq, l1q; // conditional probability of position j and its logs
    std::vector<double> log_p;      // log p of position j (0 where p = 0)
    std::vector<double> table;      // (n + 1) scores per position, or empty
    double s_obs = 0.0;             // observed summed score
    double tol = 0.0;               // ties: summed score within tol of s_obs

    double cell(int64_t j, int64_t m) const
    {
        if (!table.empty()) return table[static_cast<size_t>(j * (n + 1) + m)];
        return cell_score(n, log_p[static_cast<size_t>(j)], m, lambda, lgac);
    }
};

// Largest score of one cell over the counts 0..n: every cell score is
// concave in the count, so the largest lies next to the continuous maximum
// (at n p (lambda + 1)^(-1/lambda), n p / e for the likelihood ratio, below 1
// for the table probability) or at 0, where it is 0.
double cell_max(int64_t n, double lp, double p, double lambda, const double* lgac)
{
    double at;
    if (std::isnan(lambda))
        at = 0.0;
    else if (std::fabs(lambda) <= 1e-10)
        at = static_cast<double>(n) * p / std::exp(1.0);
    else
        at = static_cast<double>(n) * p * std::pow(lambda + 1.0, -1.0 / lambda);
    double best = 0.0;
    const double lo = std::floor(at);
    for (double m : {lo, lo + 1.0}) {
        if (!(m >= 0) || m > static_cast<double>(n)) continue;
        best = std::max(best, cell_score(n, lp, static_cast<int64_t>(m), lambda, lgac));
    }
    return best;
}

void build_plan(const run_input& in, double lambda, mc_plan& pl)
{
    const int64_t k = in.k, n = in.n;
    pl.n = n;
    pl.k = k;
    pl.lambda = lambda;
    pl.lgac = in.lgac;
    pl.order.resize(static_cast<size_t>(k));
    std::iota(pl.order.begin(), pl.order.end(), int64_t(0));
    std::stable_sort(pl.order.begin(), pl.order.end(),
                     [&](int64_t a, int64_t b) { return in.prob[a] > in.prob[b]; });
    pl.q.assign(static_cast<size_t>(k), 0.0);
    pl.lq.assign(static_cast<size_t>(k), 0.0);
    pl.l1q.assign(static_cast<size_t>(k), 0.0);
    pl.log_p.assign(static_cast<size_t>(k), 0.0);
    // Probability left for positions j.. (summed from the small end).
    std::vector<long double> rest(static_cast<size_t>(k) + 1, 0.0L);
    for (int64_t j = k - 1; j >= 0; --j)
        rest[static_cast<size_t>(j)] = rest[static_cast<size_t>(j) + 1] + in.prob[pl.order[static_cast<size_t>(j)]];
    double cell_bound = 0.0;
    for (int64_t j = 0; j < k; ++j) {
        const size_t js = static_cast<size_t>(j);
        const double p = in.prob[pl.order[js]];
        double q = rest[js] > 0 ? static_cast<double>(p / rest[js]) : 0.0;
        if (j == k - 1 && p > 0) q = 1.0;
        q = std::min(1.0, std::max(0.0, q));
        pl.q[js] = q;
        pl.lq[js] = q > 0 ? std::log(q) : 0.0;
        pl.l1q[js] = q < 1 ? std::log1p(-q) : 0.0;
        pl.log_p[js] = p > 0 ? std::log(p) : 0.0;
        const double obs = cell_score(n, pl.log_p[js], in.x[pl.order[js]], lambda, in.lgac);
        pl.s_obs += obs;
        cell_bound += 2.0 * cell_max(n, pl.log_p[js], p, lambda, in.lgac) + 2.0 * std::fabs(obs);
    }
    pl.tol = score_tolerance_of(k, cell_bound);
    if (k * (n + 1) <= table_cells_max) {
        pl.table.resize(static_cast<size_t>(k * (n + 1)));
        for (int64_t j = 0; j < k; ++j)
            for (int64_t m = 0; m <= n; ++m)
                pl.table[static_cast<size_t>(j * (n + 1) + m)] =
                    cell_score(n, pl.log_p[static_cast<size_t>(j)], m, lambda, in.lgac);
    }
}

// Hits among the draws [first, last) of one block's stream.
int64_t run_block(const mc_plan& pl, mc_rng& rng, int64_t count)
{
    int64_t hits = 0;
    for (int64_t d = 0; d < count; ++d) {
        int64_t left = pl.n;
        double s = 0.0;
        for (int64_t j = 0; j < pl.k && left > 0; ++j) {
            const size_t js = static_cast<size_t>(j);
            const int64_t m = mc_binomial(left, pl.q[js], pl.lq[js], pl.l1q[js], pl.lgac, rng);
            left -= m;
            if (m > 0) s += pl.cell(j, m);  // an empty cell scores 0
        }
        if (s - pl.s_obs <= pl.tol) ++hits;
    }
    return hits;
}

}  // namespace

mc_rng::mc_rng(uint64_t seed, uint64_t block)
{
    uint64_t b = block;
    uint64_t x = seed ^ splitmix64(b);
    for (uint64_t& w : s) w = splitmix64(x);
}

uint64_t mc_rng::next()
{
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

int64_t mc_binomial(int64_t N, double q, double lq, double l1q, const double* lgac, mc_rng& rng)
{
    if (N <= 0 || !(q > 0)) return 0;
    if (q >= 1) return N;
    int64_t mode = static_cast<int64_t>(std::floor(static_cast<double>(N + 1) * q));
    if (mode > N) mode = N;
    const double f_mode = std::exp(lgac[N] - lgac[mode] - lgac[N - mode] +
                                   static_cast<double>(mode) * lq +
                                   static_cast<double>(N - mode) * l1q);
    double u = rng.uniform() - f_mode;
    if (u <= 0) return mode;
    const double r = q / (1.0 - q);  // f(m + 1) / f(m) = (N - m) / (m + 1) * r
    int64_t lo = mode, hi = mode;
    double f_lo = f_mode, f_hi = f_mode;
    for (;;) {
        const double down = lo > 0 ? f_lo * static_cast<double>(lo) /
                                         (static_cast<double>(N - lo + 1) * r)
                                   : -1.0;
        const double up = hi < N ? f_hi * static_cast<double>(N - hi) /
                                       static_cast<double>(hi + 1) * r
                                 : -1.0;
        // Both sides exhausted or underflowed: what is left of u is rounding.
        if (down <= 0 && up <= 0) return mode;
        if (down >= up) {
            --lo;
            f_lo = down;
            u -= down;
            if (u <= 0) return lo;
        } else {
            ++hi;
            f_hi = up;
            u -= up;
            if (u <= 0) return hi;
        }
    }
}

int montecarlo_run(const run_input& in, const mc_settings& s, const run_options& opt,
                   mc_outcome& out, char* message, size_t message_len) noexcept
{
    out = mc_outcome();
    int code = run_ok;
    try {
        const int64_t draws = s.draws > 0 ? s.draws : 0;
        bool impossible = false;
        for (int64_t i = 0; i < in.k; ++i) impossible = impossible || (in.prob[i] <= 0 && in.x[i] > 0);
        if (impossible) {
            // No draw can hold a count where the probability is 0: none is
            // as extreme as the observed table.
            out.draws = draws;
            out.hits = 0;
        } else {
            mc_plan pl;
            build_plan(in, s.lambda, pl);
            const int64_t blocks = (draws + mc_block_draws - 1) / mc_block_draws;
            std::atomic<int64_t> next(0), done_draws(0), hits(0);
            std::atomic<int32_t> stop(0);
            int64_t workers = opt.n_threads < 1 ? 1 : opt.n_threads;
            if (workers > blocks) workers = blocks > 0 ? blocks : 1;
            auto body = [&](int64_t) {
                for (;;) {
                    if (stop.load() != 0) return;
                    const int64_t b = next.fetch_add(1);
                    if (b >= blocks) return;
                    const int64_t first = b * mc_block_draws;
                    const int64_t count = std::min(mc_block_draws, draws - first);
                    mc_rng rng(s.seed, static_cast<uint64_t>(b));
                    const int64_t h = run_block(pl, rng, count);
                    // A block finished after the stop still counts: its
                    // draws are complete.
                    hits.fetch_add(h);
                    done_draws.fetch_add(count);
                    if (time_limit_reached(opt)) stop.store(1);
                }
            };
            if (blocks > 0) run_on_threads(workers, body, &opt, &stop);
            out.draws = done_draws.load();
            out.hits = hits.load();
            if (out.draws < draws) out.status = 1;
        }
        if (out.draws > 0) {
            const double p = static_cast<double>(out.hits) / static_cast<double>(out.draws);
            out.pval = p;
            out.se = std::sqrt(p * (1.0 - p) / static_cast<double>(out.draws));
        } else {
            out.pval = std::nan("");
            out.se = std::nan("");
        }
    } catch (const std::bad_alloc&) {
        code = run_out_of_memory;
        std::snprintf(message, message_len,
                      "Pellandor: out of memory for the Monte Carlo draws (n = %lld, k = %lld)",
                      static_cast<long long>(in.n), static_cast<long long>(in.k));
    } catch (...) {
        code = run_failed;
        std::snprintf(message, message_len, "Pellandor: internal error in the Monte Carlo draws");
    }
    out.total_time = seconds_since(opt.start_time);
    return code;
}
