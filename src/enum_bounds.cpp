#include "enum_bounds.h"

#include <cmath>

int minmax_conv_worker(conv_job* job)
{
    const int64_t n = job->n;
    const double* row = job->row;
    const double* nmin = job->next_min;
    const double* nmax = job->next_max;
    for (;;) {
        int64_t old = job->counter->fetch_add(8);
        if (old > n) return 0;
        if (job->stop && job->options) {
            if (job->stop->load() != 0) return 0;
            if (time_limit_reached(*job->options)) {
                job->stop->exchange(1);
                return 0;
            }
        }
        int64_t end = old + 7 < n ? old + 7 : n;
        for (int64_t c = old; c <= end; ++c) {
            double lo = INFINITY, hi = -INFINITY;
            for (int64_t t = 0; t <= c; ++t) {
                double cmin = nmin[c - t] + row[t];
                if (cmin < lo) lo = cmin;  // a NaN candidate never replaces
                double cmax = row[t] + nmax[c - t];
                // A completion whose score is NaN is never counted, so the
                // greatest score must not let a closed form count it: a NaN
                // candidate makes the upper bound +infinity.
                if (std::isnan(cmax)) cmax = INFINITY;
                if (cmax > hi) hi = cmax;
            }
            job->out_min[c] = lo;
            job->out_max[c] = hi;
        }
    }
}

int rows_concave(const double* rows, int64_t count, int64_t n)
{
    if (n <= 1) return 1;
    for (int64_t r = 0; r < count; ++r) {
        const double* v = rows + r * (n + 1);
        for (int64_t j = 1; j <= n - 1; ++j) {
            double p = v[j - 1], q = v[j], s = v[j + 1];
            double lhs = (s - (q + q)) + p;
            double rhs = (((std::fabs(s) + 1) + std::fabs(q)) + std::fabs(p)) * 1e-9;
            if (!(lhs <= rhs)) return 0;
        }
    }
    return 1;
}

int64_t split_point(const double* a, const double* b, int64_t c)
{
    int64_t lo = 0, hi = c;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (a[mid + 1] + b[c - mid - 1] > a[mid] + b[c - mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// One min-plus / max-plus pass for row d, shared among max(n_threads, 1)
// workers through a counter.  A pass cut short by the time limit ends the
// run (run_stopped, thrown here on the calling thread once the workers are
// joined).
static void convolution_pass(bound_tables& bt, int64_t d, const run_options& opt,
                             const bound_build_options& bo)
{
    const int64_t w = bt.width();
    std::atomic<int64_t> counter{0};
    std::atomic<int32_t> stop{0};
    auto finish = [&stop]() {
        if (stop.load() != 0) throw run_stopped();
    };
    conv_job job;
    job.n = bt.n;
    job.row = bt.enum_scores.data() + d * w;
    job.next_min = bt.suffix_min.data() + (d + 1) * w;
    job.next_max = bt.suffix_max.data() + (d + 1) * w;
    job.out_min = bt.suffix_min.data() + d * w;
    job.out_max = bt.suffix_max.data() + d * w;
    job.counter = &counter;
    job.options = &opt;
    job.stop = &stop;
    int64_t Tc = opt.n_threads > 1 ? opt.n_threads : 1;
    // Every worker takes chunks of 8 counts: more workers than chunks idle.
    if (Tc > (bt.n + 8) / 8) Tc = (bt.n + 8) / 8;
    const double work = static_cast<double>(bt.n + 1) * static_cast<double>(bt.n + 2) / 2.0;
    if (Tc == 1 || work < bo.parallel_pass_min_work) {
        minmax_conv_worker(&job);
        finish();
        return;
    }
    std::vector<conv_job> jobs(static_cast<size_t>(Tc), job);
    run_on_threads(Tc, [&jobs](int64_t j) { minmax_conv_worker(&jobs[static_cast<size_t>(j)]); },
                   nullptr, nullptr);
    finish();
}

static void build_conditional_tables(const problem& pb, const run_options& opt, bound_tables& bt)
{
    const int64_t n = bt.n, k = bt.k, w = bt.width();
    const double* lgac = pb.lgac;
    const size_t block = static_cast<size_t>((n + 1) * (n + 2) / 2);
    for (int64_t d = 1; d <= k - 2; ++d) {
        const double* W = bt.weights_row(d);
        const double ltp = bt.log_tail_prob[static_cast<size_t>(d)];
        const double ltp_next = bt.log_tail_prob[static_cast<size_t>(d + 1)];
        double* ltm = bt.log_tail_mass.data() + d * w;
        for (int64_t N = 0; N <= n; ++N) {
            if ((N & 15) == 0 && stop_if_time_up(opt)) throw run_stopped();
            ltm[N] = tail_log_mass(N, ltp, lgac);
            // Probability that position d takes t of the N counts falling on
            // positions d..k-1.  A tail of zero probability has no mass to
            // share: every entry is 0 (its nodes then gain nothing).
            auto P = [&](int64_t t) {
                if (ltm[N] == -INFINITY) return 0.0;
                double tail = N - t == 0 ? 0.0 : static_cast<double>(N - t) * ltp_next;
                return std::exp(((W[t] - lgac[N - t]) + tail) - ltm[N]);
            };
            double* pre = bt.cond_prefix.data() + static_cast<size_t>(d) * block + N * (N + 1) / 2;
            double* suf = bt.cond_suffix.data() + static_cast<size_t>(d) * block + N * (N + 1) / 2;
            for (int64_t t = 0; t <= N; ++t) pre[t] = P(t);
            suf[N] = pre[N];
            for (int64_t t = N - 1; t >= 0; --t) suf[t] = suf[t + 1] + pre[t];
            for (int64_t t = 1; t <= N; ++t) pre[t] = pre[t - 1] + pre[t];
        }
    }
}

void build_bound_tables(const problem& pb, const run_options& opt, bound_tables& bt,
                        const bound_build_options& bo)
{
    const int64_t n = pb.n, k = pb.k, w = n + 1;
    bt.n = n;
    bt.k = k;
    const size_t cells = static_cast<size_t>(k) * static_cast<size_t>(w);

    // Categories by decreasing probability; equal ones keep their input order.
    bt.enum_order.resize(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i) bt.enum_order[static_cast<size_t>(i)] = i;
    for (int64_t i = 1; i < k; ++i) {
        int64_t v = bt.enum_order[static_cast<size_t>(i)];
        int64_t j = i;
        while (j > 0 && pb.prob[bt.enum_order[static_cast<size_t>(j - 1)]] < pb.prob[v]) {
            bt.enum_order[static_cast<size_t>(j)] = bt.enum_order[static_cast<size_t>(j - 1)];
            --j;
        }
        bt.enum_order[static_cast<size_t>(j)] = v;
    }

    bt.enum_scores.resize(cells);
    bt.enum_weights.resize(cells);
    for (int64_t d = 0; d < k; ++d) {
        const score_record* r = pb.row(bt.enum_order[static_cast<size_t>(d)]);
        for (int64_t m = 0; m <= n; ++m) {
            bt.enum_scores[static_cast<size_t>(d * w + m)] = r[m].score_delta;
            bt.enum_weights[static_cast<size_t>(d * w + m)] = r[m].log_weight;
        }
    }
    bt.log_tail_prob.assign(static_cast<size_t>(k), 0.0);
    if (k < 2) return;

    bt.suffix_min.assign(cells, 0.0);
    bt.suffix_max.assign(cells, 0.0);
    for (int64_t m = 0; m <= n; ++m) {
        double v = bt.enum_scores[static_cast<size_t>((k - 1) * w + m)];
        bt.suffix_min[static_cast<size_t>((k - 1) * w + m)] = v;
        bt.suffix_max[static_cast<size_t>((k - 1) * w + m)] = v;
    }
    for (int64_t d = k - 2; d >= 1; --d) convolution_pass(bt, d, opt, bo);

    double s = pb.prob[bt.enum_order[static_cast<size_t>(k - 1)]];
    bt.log_tail_prob[static_cast<size_t>(k - 1)] = std::log(s);
    for (int64_t d = k - 2; d >= 1; --d) {
        s = s + pb.prob[bt.enum_order[static_cast<size_t>(d)]];
        bt.log_tail_prob[static_cast<size_t>(d)] = std::log(s);
    }

    if (k < 3 || !bo.allow_concave) return;
    bt.concave_mode = rows_concave(bt.enum_scores.data(), k - 1, n) &&
                      rows_concave(bt.suffix_min.data() + w, k - 1, n) &&
                      rows_concave(bt.suffix_max.data() + w, k - 1, n);
    if (!bt.concave_mode) return;

    bt.split_max.assign(cells, 0);
    bt.split_min.assign(cells, 0);
    for (int64_t d = 1; d <= k - 2; ++d) {
        if (stop_if_time_up(opt)) throw run_stopped();
        const double* a = bt.scores_row(d);
        for (int64_t c = 0; c <= n; ++c) {
            bt.split_max[static_cast<size_t>(d * w + c)] = split_point(a, bt.max_row(d + 1), c);
            bt.split_min[static_cast<size_t>(d * w + c)] = split_point(a, bt.min_row(d + 1), c);
        }
    }

    if (!bo.allow_conditional) return;
    double block = static_cast<double>(n + 1) * static_cast<double>(n + 2) / 2.0;
    if (!(static_cast<double>(k - 1) * block * 16.0 <= bo.conditional_limit_bytes)) return;
    try {
        size_t tri = static_cast<size_t>(k - 1) * static_cast<size_t>((n + 1) * (n + 2) / 2);
        bt.cond_prefix.resize(tri);
        bt.cond_suffix.resize(tri);
        bt.log_tail_mass.assign(cells, 0.0);
    } catch (const std::bad_alloc&) {
        uninit_doubles().swap(bt.cond_prefix);
        uninit_doubles().swap(bt.cond_suffix);
        std::vector<double>().swap(bt.log_tail_mass);
        return;
    }
    bt.conditional = true;
    build_conditional_tables(pb, opt, bt);
}
