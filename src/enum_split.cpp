#include "enum_split.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "enum_bounds.h"
#include "log_sum.h"
#include "pool.h"

namespace {

// Sum of non-negative doubles with Neumaier's compensation: millions of
// prefix terms keep about double rounding, not millions of roundings.
struct compensated_sum {
    double hi = 0.0, lo = 0.0;
    void add(double t)
    {
        const double s = hi + t;
        lo += hi >= t ? (hi - s) + t : (t - s) + hi;
        hi = s;
    }
    double value() const { return hi + lo; }
};

// One table of a half: its summed score_delta and log weight.
struct half_table {
    double score;
    double log_weight;
};

// Categories [first, last) of the problem and the tables they can hold.
class half {
public:
    half(const problem& pb, int64_t first, int64_t last) : pb_(pb), first_(first), last_(last)
    {
        // Fewest and most counts categories i..last-1 can take.
        const size_t m = static_cast<size_t>(last - first + 1);
        fewest_.assign(m, 0);
        most_.assign(m, 0);
        for (int64_t i = last - 1; i >= first; --i) {
            const size_t j = static_cast<size_t>(i - first);
            fewest_[j] = fewest_[j + 1] + pb.lo(i);
            most_[j] = most_[j + 1] + pb.hi(i);
        }
        count_.assign(m, 0);
        rest_.assign(m, 0);
        score_.assign(m, 0.0);
        weight_.assign(m, 0.0);
    }

    // Every table of the half holding `total` counts, into `out`; false when
    // the run was stopped.
    bool list(int64_t total, std::vector<half_table>& out, std::atomic<int32_t>& stop,
              const run_options& opt, int64_t& countdown)
    {
        out.clear();
        const int64_t width = last_ - first_;
        if (width == 0) {
            if (total == 0) out.push_back(half_table{0.0, 0.0});
            return true;
        }
        if (total < fewest_[0] || total > most_[0]) return true;
        // An explicit stack of levels (one per category), no recursion: a
        // half may hold thousands of categories.
        int64_t L = 0;
        rest_[0] = total;
        score_[0] = 0.0;
        weight_[0] = 0.0;
        count_[0] = first_count(0, total);
        for (;;) {
            const int64_t i = first_ + L;
            const size_t l = static_cast<size_t>(L);
            if (L == width - 1) {
                // The last category takes what is left.
                const score_record& r = pb_.cell(i, rest_[l]);
                out.push_back(half_table{score_[l] + r.score_delta, weight_[l] + r.log_weight});
                if (walk_should_stop(countdown, stop, opt)) return false;
            } else if (count_[l] <= last_count(L, rest_[l])) {
                const score_record& r = pb_.cell(i, count_[l]);
                rest_[l + 1] = rest_[l] - count_[l];
                score_[l + 1] = score_[l] + r.score_delta;
                weight_[l + 1] = weight_[l] + r.log_weight;
                ++L;
                count_[l + 1] = first_count(L, rest_[l + 1]);
                continue;
            }
            // Level L is done: back to the level above, on to its next count.
            if (L == 0) return true;
            --L;
            ++count_[static_cast<size_t>(L)];
        }
    }

private:
    // Counts category first+L may take with r counts left for it and the
    // categories after it.
    int64_t first_count(int64_t L, int64_t r) const
    {
        return std::max(pb_.lo(first_ + L), r - most_[static_cast<size_t>(L + 1)]);
    }
    int64_t last_count(int64_t L, int64_t r) const
    {
        return std::min(pb_.hi(first_ + L), r - fewest_[static_cast<size_t>(L + 1)]);
    }

    const problem& pb_;
    int64_t first_, last_;
    std::vector<int64_t> fewest_, most_, count_, rest_;
    std::vector<double> score_, weight_;
};

// log C(n + a, a)
double log_choose_sum(int64_t n, int64_t a)
{
    return std::lgamma(static_cast<double>(n + a) + 1.0) - std::lgamma(static_cast<double>(n) + 1.0) -
           std::lgamma(static_cast<double>(a) + 1.0);
}

// Below e^-700 relative to a block's largest table a probability loses
// precision (and soon underflows); such terms are bounded, not summed.
const double kRange = 700.0;

}  // namespace

double split_walk_entries(int64_t n, int64_t k)
{
    const int64_t a = k / 2, b = k - a;
    return std::exp(log_choose_sum(n, a)) + std::exp(log_choose_sum(n, b));
}

namespace {

// What one count split adds: log of its counted probability (without log n!)
// and log of the bound on the terms too small to sum.
struct block_result {
    double log_sum = -INFINITY;
    double log_lost = -INFINITY;
};

// One thread's share: count totals of the first half taken from a shared
// counter, each paired with the second half's tables of the rest.
class block_worker {
public:
    block_worker(const problem& pb, double tol, std::atomic<int64_t>& next,
                 std::atomic<int32_t>& stop, const run_options& opt, std::vector<block_result>& out)
        : pb_(pb), tol_(tol), next_(next), stop_(stop), opt_(opt), out_(out),
          first_(pb, 0, pb.k / 2), second_(pb, pb.k / 2, pb.k)
    {
    }

    void run()
    {
        for (;;) {
            const int64_t t = next_.fetch_add(1);
            if (t > pb_.n || stop_.load() != 0) return;
            if (!block(t)) return;
        }
    }

private:
    // Sorts by score in runs of 2^16 tables merged pairwise, asking about a
    // stop between the steps (one std::sort of 1e7 tables is a second with
    // no stop in it).  False when stopped.
    bool sort_by_score(std::vector<half_table>& v)
    {
        const auto less = [](const half_table& u, const half_table& w) { return u.score < w.score; };
        const size_t N = v.size(), run = size_t(1) << 16;
        for (size_t lo = 0; lo < N; lo += run) {
            std::sort(v.begin() + static_cast<std::ptrdiff_t>(lo),
                      v.begin() + static_cast<std::ptrdiff_t>(std::min(N, lo + run)), less);
            if (stopped()) return false;
        }
        for (size_t width = run; width < N; width *= 2) {
            for (size_t lo = 0; lo + width < N; lo += 2 * width) {
                std::inplace_merge(v.begin() + static_cast<std::ptrdiff_t>(lo),
                                   v.begin() + static_cast<std::ptrdiff_t>(lo + width),
                                   v.begin() + static_cast<std::ptrdiff_t>(std::min(N, lo + 2 * width)),
                                   less);
                if (stopped()) return false;
            }
        }
        return true;
    }
    // A stop test now (the steps above are far longer than 4096 tables).
    bool stopped()
    {
        countdown_ = 1;
        return walk_should_stop(countdown_, stop_, opt_);
    }

    bool block(int64_t t)
    {
        if (!first_.list(t, A_, stop_, opt_, countdown_) ||
            !second_.list(pb_.n - t, B_, stop_, opt_, countdown_))
            return false;
        if (A_.empty() || B_.empty()) return true;
        // The second half by score, its probabilities (scaled by its
        // largest) summed from the lowest score up.
        if (!sort_by_score(B_)) return false;
        double MB = -INFINITY, MA = -INFINITY;
        for (const half_table& h : B_) MB = std::fmax(MB, h.log_weight);
        for (const half_table& h : A_) MA = std::fmax(MA, h.log_weight);
        if (MA == -INFINITY || MB == -INFINITY) return true;
        score_.resize(B_.size());
        prefix_.resize(B_.size() + 1);
        compensated_sum run;
        prefix_[0] = 0.0;
        for (size_t j = 0; j < B_.size(); ++j) {
            score_[j] = B_[j].score;
            run.add(std::exp(B_[j].log_weight - MB));
            prefix_[j + 1] = run.value();
            if (walk_should_stop(countdown_, stop_, opt_)) return false;
        }
        // Each table of the first half with the second-half tables that
        // complete it to a counted table: scores at most tol - its own.
        compensated_sum sum;
        for (const half_table& h : A_) {
            const size_t j = static_cast<size_t>(
                std::upper_bound(score_.begin(), score_.end(), tol_ - h.score) - score_.begin());
            if (j > 0) sum.add(std::exp(h.log_weight - MA) * prefix_[j]);
            if (walk_should_stop(countdown_, stop_, opt_)) return false;
        }
        block_result& r = out_[static_cast<size_t>(t)];
        if (sum.value() > 0) r.log_sum = MA + MB + std::log(sum.value());
        // Terms with a factor below e^-700 of its half's largest: each is
        // less than e^-700 in the block's units.
        r.log_lost = MA + MB - kRange + std::log(static_cast<double>(A_.size())) +
                     std::log(static_cast<double>(B_.size()));
        return true;
    }

    const problem& pb_;
    const double tol_;
    std::atomic<int64_t>& next_;
    std::atomic<int32_t>& stop_;
    const run_options& opt_;
    std::vector<block_result>& out_;
    half first_, second_;
    std::vector<half_table> A_, B_;
    std::vector<double> score_, prefix_;
    int64_t countdown_ = 4096;
};

}  // namespace

double split_walk_bytes(int64_t n, int64_t k, int64_t threads)
{
    const int64_t a = k / 2, b = k - a;
    // C(n + a - 1, a - 1) tables of a half of a categories holding all n counts
    const double most_a = a > 0 ? std::exp(log_choose_sum(n, a - 1)) : 1.0;
    const double most_b = b > 0 ? std::exp(log_choose_sum(n, b - 1)) : 1.0;
    // Both lists at up to twice their length while they grow, and the second
    // half's scores and prefix sums.
    const double per_thread = 2.0 * sizeof(half_table) * (most_a + most_b) + 2.0 * sizeof(double) * most_b;
    return static_cast<double>(std::max<int64_t>(threads, 1)) * per_thread;
}

int split_walk(const problem& pb, double tol, int64_t threads, const run_options& opt,
               double& log_total)
{
    const int64_t n = pb.n, k = pb.k;
    log_total = -INFINITY;
    for (int64_t i = 0; i < k; ++i)
        for (int64_t m = pb.lo(i); m <= pb.hi(i); ++m)
            if (std::isnan(pb.cell(i, m).score_delta)) return split_declined;

    // Everything the threads touch is allocated here, before any runs.
    std::vector<block_result> blocks(static_cast<size_t>(n + 1));
    std::atomic<int64_t> next(0);
    std::atomic<int32_t> stop(0);
    const int64_t P = std::max<int64_t>(1, std::min<int64_t>(threads, n + 1));
    std::vector<block_worker> workers;
    workers.reserve(static_cast<size_t>(P));
    for (int64_t j = 0; j < P; ++j) workers.emplace_back(pb, tol, next, stop, opt, blocks);
    if (P == 1)
        workers[0].run();
    else
        run_on_threads(P, [&workers](int64_t j) { workers[static_cast<size_t>(j)].run(); }, &opt,
                       &stop);
    if (stop.load() != 0) return split_stopped;

    log_sum total, lost;
    for (const block_result& b : blocks) {
        total.add(b.log_sum);
        lost.add(b.log_lost);
    }
    const double lgn = pb.lgac[n];
    log_total = total.value() + lgn;
    // What the bounded terms may have left out must not show in a double's
    // rounding of the result; else the walks (deep_tail) take it.
    if (lost.value() + lgn > log_total + std::log(1e-15)) return split_declined;
    return split_finished;
}
