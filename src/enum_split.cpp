#include "enum_split.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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
    // `stop_now` ended the listing.
    bool list(int64_t total, std::vector<half_table>& out, const std::function<bool()>& stop_now,
              int64_t& countdown)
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
                if (--countdown <= 0) {
                    countdown = 4096;
                    if (stop_now()) return false;
                }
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

// Running log of a sum of terms given by their logs.
struct log_total_sum {
    double M = -INFINITY;
    double s = 0.0;
    void add(double t)
    {
        if (t == -INFINITY) return;
        if (t > M) {
            s = s * std::exp(M - t) + 1.0;
            M = t;
        } else {
            s += std::exp(t - M);
        }
    }
    double value() const { return s > 0 ? M + std::log(s) : -INFINITY; }
};

// Below e^-700 relative to a block's largest table a probability loses
// precision (and soon underflows); such terms are bounded, not summed.
const double kRange = 700.0;

}  // namespace

double split_walk_entries(int64_t n, int64_t k)
{
    const int64_t a = k / 2, b = k - a;
    return std::exp(log_choose_sum(n, a)) + std::exp(log_choose_sum(n, b));
}

int split_walk(const problem& pb, double tol, const std::function<bool()>& stop_now,
               double& log_total)
{
    const int64_t n = pb.n, k = pb.k;
    log_total = -INFINITY;
    for (int64_t i = 0; i < k; ++i)
        for (int64_t m = pb.lo(i); m <= pb.hi(i); ++m)
            if (std::isnan(pb.cell(i, m).score_delta)) return split_declined;

    const int64_t a = k / 2;
    half first(pb, 0, a), second(pb, a, k);
    std::vector<half_table> A, B;
    std::vector<double> b_score, b_prefix;
    log_total_sum total, lost;
    int64_t countdown = 4096;
    for (int64_t t = 0; t <= n; ++t) {
        if (stop_now()) return split_stopped;
        if (!first.list(t, A, stop_now, countdown) || !second.list(n - t, B, stop_now, countdown))
            return split_stopped;
        if (A.empty() || B.empty()) continue;
        // The second half by score, its probabilities (scaled by its largest)
        // summed from the lowest score up.
        std::sort(B.begin(), B.end(),
                  [](const half_table& u, const half_table& v) { return u.score < v.score; });
        double MB = -INFINITY, MA = -INFINITY;
        for (const half_table& h : B) MB = std::fmax(MB, h.log_weight);
        for (const half_table& h : A) MA = std::fmax(MA, h.log_weight);
        if (MA == -INFINITY || MB == -INFINITY) continue;
        b_score.resize(B.size());
        b_prefix.resize(B.size() + 1);
        compensated_sum run;
        b_prefix[0] = 0.0;
        for (size_t j = 0; j < B.size(); ++j) {
            b_score[j] = B[j].score;
            run.add(std::exp(B[j].log_weight - MB));
            b_prefix[j + 1] = run.value();
        }
        // Each table of the first half with the second-half tables that
        // complete it to a counted table: scores at most tol - its own.
        compensated_sum block;
        for (const half_table& h : A) {
            const size_t j = static_cast<size_t>(
                std::upper_bound(b_score.begin(), b_score.end(), tol - h.score) - b_score.begin());
            if (j > 0) block.add(std::exp(h.log_weight - MA) * b_prefix[j]);
        }
        const double base = MA + MB;
        if (block.value() > 0) total.add(base + std::log(block.value()));
        // Terms with a factor below e^-700 of its half's largest: each is
        // less than e^-700 in the block's units.
        lost.add(base - kRange + std::log(static_cast<double>(A.size())) +
                 std::log(static_cast<double>(B.size())));
    }
    const double lgn = pb.lgac[n];
    log_total = total.value() + lgn;
    // What the bounded terms may have left out must not show in a double's
    // rounding of the result; else the walks (deep_tail) take it.
    if (lost.value() + lgn > log_total + std::log(1e-15)) return split_declined;
    return split_finished;
}
