#include "enum_direct.h"

#include <cmath>
#include <memory>

#include "enum_bounds.h"

level_stacks::level_stacks(int64_t k)
{
    if (k <= 64) {
        rem = fixed_rem;
        score = fixed_score;
        weight = fixed_weight;
        value = fixed_value;
    } else {
        heap_rem.resize(static_cast<size_t>(k));
        heap_value.resize(static_cast<size_t>(k));
        heap_score.resize(static_cast<size_t>(k));
        heap_weight.resize(static_cast<size_t>(k));
        rem = heap_rem.data();
        score = heap_score.data();
        weight = heap_weight.data();
        value = heap_value.data();
    }
}

double pair_sum(const direct_job& job, int64_t c, double h, double g)
{
    const int64_t w = job.n + 1;
    const double* sa = job.score_rows + (job.k - 2) * w;
    const double* sb = job.score_rows + (job.k - 1) * w;
    const double* wa = job.weight_rows + (job.k - 2) * w;
    const double* wb = job.weight_rows + (job.k - 1) * w;
    auto f = [&](int64_t t) { return (h + sa[t]) + sb[c - t]; };
    auto mass = [&](int64_t t) { return std::exp(((wa[t] + g) + wb[c - t]) + job.shift); };

    // The search below needs a score that rises to one peak and falls after
    // it; with non-finite scores (NaN tables are never counted) it scans.
    if (c < 64 || !job.pair_finite || !std::isfinite(h)) {
        double sum = 0.0;
        for (int64_t t = 0; t <= c; ++t)
            if (f(t) <= 0) sum += std::exp(((g + wa[t]) + wb[c - t]) + job.shift);
        return sum;
    }

    int64_t lo = 0, hi = c;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (f(mid + 1) > f(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    const int64_t m = lo;
    if (f(m) <= 0) {
        double sum = 0.0;
        for (int64_t t = 0; t <= c; ++t) sum += mass(t);
        return sum;
    }

    // A: the last counted split before the peak; B: the first after it.
    int64_t A, B;
    if (f(0) > 0) {
        A = -1;
    } else {
        int64_t l = 0, r = m;
        while (l < r) {
            int64_t mid = l + (r - l + 1) / 2;
            if (f(mid) > 0)
                r = mid - 1;
            else
                l = mid;
        }
        A = l;
    }
    if (f(c) > 0) {
        B = c + 1;
    } else {
        int64_t l = m, r = c;
        while (l < r) {
            int64_t mid = l + (r - l) / 2;
            if (f(mid) > 0)
                l = mid + 1;
            else
                r = mid;
        }
        B = l;
    }
    if (A < m && f(A + 1) <= 0) A = A + 1;
    if (A >= 0 && f(A) > 0) A = A - 1;
    if (B > m && f(B - 1) <= 0) B = B - 1;
    if (B <= c && f(B) > 0) B = B + 1;

    double left = 0.0, right = 0.0;
    for (int64_t t = 0; t <= A; ++t) left += mass(t);
    for (int64_t t = B; t <= c; ++t) right += mass(t);
    return right + left;
}

void enumerate_from(const direct_job& job, level_stacks& st, int64_t first, int64_t count, double h,
                    double g, double& acc)
{
    const int64_t k = job.k, w = job.n + 1;
    if (first == k - 1) {
        const int64_t t = count;
        if (h + job.score_rows[(k - 1) * w + t] <= 0)
            acc += std::exp((g + job.weight_rows[(k - 1) * w + t]) + job.shift);
        return;
    }
    int64_t L = 0;
    int64_t countdown = 4096;
    st.rem[0] = count;
    st.score[0] = h;
    st.weight[0] = g;
    st.value[0] = 0;
    for (;;) {
        const int64_t cat = first + L;
        if (cat == k - 2) {
            acc += pair_sum(job, st.rem[L], st.score[L], st.weight[L]);
        } else {
            const int64_t t = st.value[L];
            if (t <= st.rem[L]) {
                st.rem[L + 1] = st.rem[L] - t;
                st.score[L + 1] = st.score[L] + job.score_rows[cat * w + t];
                st.weight[L + 1] = st.weight[L] + job.weight_rows[cat * w + t];
                st.value[L + 1] = 0;
                ++L;
                continue;
            }
        }
        // Level L is done: back to the level above, on to its next value.
        if (L == 0) return;
        --L;
        ++st.value[L];
        // A stopped run (time limit seen by another job or the calling
        // thread, or a user interrupt) is discarded, so the walk gives up.
        if (walk_should_stop(countdown, *job.stop, *job.options)) return;
    }
}

int direct_job_run(direct_job* job)
{
    const int64_t n = job->n;
    double sum = 0.0;
    int64_t old, end;
    while (take_first_chunk(*job->counter, *job->stop, *job->options, n, old, end)) {
        for (int64_t i = old; i <= end; ++i)
            enumerate_from(*job, *job->stacks, 1, n - i, job->score_rows[i] + job->neg_tol,
                           job->weight_rows[i] + job->log_n_fact, sum);
    }
    job->partial = sum;
    return 0;
}

void direct_enumeration(int64_t n, int64_t k, const double* score_rows, const double* weight_rows,
                        double log_n_fact, double neg_tol, double& total, int64_t R,
                        const run_options& opt, int& stop, double shift)
{
    std::atomic<int64_t> counter{0};
    std::atomic<int32_t> stop_flag{0};
    direct_job proto;
    proto.n = n;
    proto.k = k;
    proto.score_rows = score_rows;
    proto.weight_rows = weight_rows;
    proto.log_n_fact = log_n_fact;
    proto.neg_tol = neg_tol;
    proto.counter = &counter;
    proto.options = &opt;
    proto.stop = &stop_flag;
    proto.shift = shift;
    if (k >= 2) {
        const int64_t w = n + 1;
        for (int64_t j = (k - 2) * w; j < k * w && proto.pair_finite; ++j)
            proto.pair_finite = std::isfinite(score_rows[j]);
    }

    if (R != 1 && n != 0 && k != 1) {
        const int64_t J = R < n + 1 ? R : n + 1;
        // Job records and stacks are set up here, before any thread starts.
        std::vector<direct_job> jobs(static_cast<size_t>(J), proto);
        std::vector<std::unique_ptr<level_stacks>> stacks;
        stacks.reserve(static_cast<size_t>(J));
        for (int64_t j = 0; j < J; ++j) {
            stacks.push_back(std::make_unique<level_stacks>(k));
            jobs[static_cast<size_t>(j)].stacks = stacks.back().get();
        }
        run_on_threads(J, [&jobs](int64_t j) { direct_job_run(&jobs[static_cast<size_t>(j)]); }, &opt,
                       &stop_flag);
        total = 0.0;
        for (const direct_job& jb : jobs) total += jb.partial;
    } else if (time_limit_reached(opt)) {
        stop_flag.exchange(1);
    } else {
        level_stacks st(k);
        enumerate_from(proto, st, 0, n, neg_tol, log_n_fact, total);
    }
    stop = stop_flag.load() != 0;
}
