#include "fast_interval.h"

#include <cmath>

#include "trace.h"

namespace {

const double pi_value = 3.141592653589793;

struct heap_entry {
    double key;
    int64_t idx;
};

// Max-heap sift-down; ties never swap.
void sift_down(heap_entry* h, int64_t size, int64_t g)
{
    for (;;) {
        int64_t l = 2 * g + 1, r = 2 * g + 2, next = -1;
        if (l < size && h[l].key > h[g].key) {
            next = (r < size && h[r].key > h[l].key) ? r : l;
        } else if (r < size && h[r].key > h[g].key) {
            next = r;
        }
        if (next < 0) return;
        heap_entry t = h[g];
        h[g] = h[next];
        h[next] = t;
        g = next;
    }
}

// fmin/fmax-style: a NaN operand is ignored.
inline double min_skip_nan(double a, double b) { return std::isnan(b) ? a : (std::isnan(a) ? b : (b < a ? b : a)); }
inline double max_skip_nan(double a, double b) { return std::isnan(b) ? a : (std::isnan(a) ? b : (b > a ? b : a)); }

}  // namespace

void set_half_range(problem& pb, double lower, double upper, double undersampling)
{
    double W = max_skip_nan(-lower, upper) / undersampling;
    pb.W = W;
    pb.T = (W == 0.0) ? 1.0 : pi_value / W;  // NaN W gives NaN T
}

std::vector<int64_t> most_probable_table(const problem& pb)
{
    const int64_t k = pb.k, n = pb.n;
    std::vector<int64_t> x(static_cast<size_t>(k));
    const double scale = static_cast<double>(n) + static_cast<double>(k) * 0.5;
    int64_t total = 0;
    for (int64_t i = 0; i < k; ++i) {
        x[i] = static_cast<int64_t>(std::floor(pb.prob[i] * scale));
        total += x[i];
    }
    if (total == n || k == 0) return x;

    const bool adding = total < n;
    // Adding: the category whose next count raises the probability most
    // (p_i/(x_i + 1)); removing: the one whose last count costs least
    // (x_i/p_i).  An empty category can give nothing back, so when removing
    // it gets the lowest key instead of 0/p_i (0/0 = NaN for a zero
    // probability, which would sit at the root and drive the count negative).
    auto key = [&](int64_t i) {
        if (adding) return pb.prob[i] / static_cast<double>(x[i] + 1);
        return x[i] > 0 ? static_cast<double>(x[i]) / pb.prob[i] : -INFINITY;
    };
    std::vector<heap_entry> heap(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i) heap[i] = heap_entry{key(i), i};
    for (int64_t g = k / 2 - 1; g >= 0; --g) sift_down(heap.data(), k, g);
    while (total != n) {
        int64_t i = heap[0].idx;
        if (adding) {
            x[i] += 1;
            total += 1;
        } else {
            x[i] -= 1;
            total -= 1;
        }
        heap[0].key = key(i);
        sift_down(heap.data(), k, 0);
    }
    return x;
}

void fast_interval(problem& pb, const run_options& opt)
{
    const int64_t n = pb.n, k = pb.k;
    // Least S' among the tables that put every count into one category (the
    // per-cell scores are concave in the count, so this is the minimum).
    double lower = INFINITY;
    for (int64_t i = 0; i < k; ++i) {
        const score_record* r = pb.row(i);
        lower = min_skip_nan(lower, r[n].score_delta - r[0].score_delta);
    }
    lower -= pb.s_obs;

    double upper;
    if (std::isnan(opt.lambda)) {
        // Ordering by probability: the largest score is the most probable table's.
        std::vector<int64_t> x = most_probable_table(pb);
        double s = 0.0;
        for (int64_t i = 0; i < k; ++i)
            s += static_cast<double>(x[i]) * pb.log_prob[i] - pb.lgac[x[i]];
        upper = s - pb.s_obs;
    } else {
        // The power-divergence score is at most 0, reached at the expected table.
        upper = -pb.s_obs;
    }

    set_half_range(pb, lower, upper, opt.undersampling);
    if (opt.verbose) {
        trace_printf(opt.printer, "\tS in %.3f + [%.3f, %.3f]  (fast interval)\n", pb.s_obs, lower, upper);
        trace_printf(opt.printer, "\tW = %.3f, T = %f\n", pb.W, pb.T);
    }
}

void exact_score_range(const problem& pb, double& lower, double& upper, const run_options* opt)
{
    const int64_t n = pb.n;
    std::vector<double> lo(static_cast<size_t>(n + 1), INFINITY), hi(static_cast<size_t>(n + 1), -INFINITY);
    lo[0] = hi[0] = 0.0;
    for (int64_t i = pb.k - 1; i >= 0; --i) {
        const score_record* r = pb.row(i);
        // Descending totals, so lo[j], hi[j] for j < t still hold the previous
        // categories' values when lo[t], hi[t] are replaced.
        for (int64_t t = n; t >= 0; --t) {
            if (opt && (t & 255) == 0) stop_if_time_up(*opt);
            double a = INFINITY, b = -INFINITY;
            for (int64_t j = 0; j <= t; ++j) {
                double s = r[t - j].score_delta;
                a = min_skip_nan(a, lo[j] + s);
                b = max_skip_nan(b, hi[j] + s);
            }
            lo[t] = a;
            hi[t] = b;
        }
    }
    lower = lo[n];
    upper = hi[n];
}

void exact_range(problem& pb, const run_options& opt)
{
    double lower, upper;
    exact_score_range(pb, lower, upper, &opt);
    set_half_range(pb, lower, upper, opt.undersampling);
}
