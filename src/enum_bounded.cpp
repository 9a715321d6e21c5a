#include "enum_bounded.h"

#include <cmath>

void gallop_interval(const double* A, const double* B, double x, int64_t c, int64_t t_star,
                     int64_t& lo, int64_t& hi)
{
    auto f = [&](int64_t t) { return (A[t] + x) + B[c - t]; };
    if (!(f(t_star) > 0)) {
        lo = 1;
        hi = 0;
        return;
    }

    // Left end: the smallest t <= t_star with f(t) > 0.  Bracket by probes at
    // offsets 1, 3, 7, ... from the start, then bisect.
    int64_t l, r;
    bool bracketed = false;
    int64_t s;
    if (lo < 0) {
        s = 0;
        if (f(0) > 0) {
            l = r = 0;
            bracketed = true;
        }
    } else {
        s = lo < t_star ? lo : t_star;
    }
    if (!bracketed) {
        if (f(s) > 0) {
            int64_t last_pos = s;
            for (int64_t off = 1;; off = 2 * off + 1) {
                int64_t p = s - off;
                if (p < 0) {
                    l = 0;
                    r = last_pos;
                    break;
                }
                if (!(f(p) > 0)) {
                    l = p + 1;
                    r = last_pos;
                    break;
                }
                last_pos = p;
            }
        } else {
            int64_t prev = s;
            for (int64_t off = 1;; off = 2 * off + 1) {
                int64_t p = s + off;
                if (p >= t_star) {
                    l = prev + 1;
                    r = t_star;
                    break;
                }
                if (f(p) > 0) {
                    l = prev + 1;
                    r = p;
                    break;
                }
                prev = p;
            }
        }
    }
    while (l < r) {
        int64_t mid = l + (r - l) / 2;
        if (f(mid) > 0)
            r = mid;
        else
            l = mid + 1;
    }
    const int64_t left = l;

    // Right end: the largest t >= t_star with f(t) > 0.
    auto probe_up = [&](int64_t from) {
        int64_t last_pos = from;
        for (int64_t off = 1;; off = 2 * off + 1) {
            int64_t p = from + off;
            if (p > c) {
                l = last_pos;
                r = c;
                return;
            }
            if (!(f(p) > 0)) {
                l = last_pos;
                r = p - 1;
                return;
            }
            last_pos = p;
        }
    };
    if (hi < t_star) {
        probe_up(t_star);
    } else {
        s = hi < c ? hi : c;
        if (f(s) > 0) {
            probe_up(s);
        } else {
            int64_t prev = s;
            for (int64_t off = 1;; off = 2 * off + 1) {
                int64_t p = s - off;
                if (p <= t_star) {
                    l = t_star;
                    r = prev - 1;
                    break;
                }
                if (f(p) > 0) {
                    l = p;
                    r = prev - 1;
                    break;
                }
                prev = p;
            }
        }
    }
    while (l < r) {
        int64_t mid = l + (r - l + 1) / 2;
        if (f(mid) > 0)
            l = mid;
        else
            r = mid - 1;
    }
    lo = left;
    hi = l;
}

// Scaled mass exp((a + 700) + log-mass of the r-count tail) of a wholly
// counted subtree.
static inline double closed_form(double a, int64_t r, double ltp, const double* lgac)
{
    return std::exp((a + 700) + tail_log_mass(r, ltp, lgac));
}

// Scaled mass of the counted completions below value t of the node
// (d, c, x, a): skipped, closed or descended.  When the bounds of the last
// position settle nothing, the completion's score is NaN and it is not
// counted (the bounds of the last position are its own scores).
static inline double child_mass(enum_job* job, int64_t d, int64_t c, int64_t t, double x, double a)
{
    const bound_tables& bt = *job->tables;
    const double xp = bt.scores_row(d)[t] + x;
    const int64_t r = c - t;
    if (bt.min_row(d + 1)[r] + xp > 0) return 0.0;
    const double ap = bt.weights_row(d)[t] + a;
    if (bt.max_row(d + 1)[r] + xp <= 0)
        return closed_form(ap, r, bt.log_tail_prob[static_cast<size_t>(d + 1)], job->lgac);
    if (d + 1 >= job->k - 1) return 0.0;
    return enum_subtree(job, d + 1, r, xp, ap);
}

static double subtree_general(enum_job* job, int64_t d, int64_t c, double x, double a)
{
    double sum = 0.0;
    for (int64_t t = 0; t <= c; ++t) sum += child_mass(job, d, c, t, x, a);
    return sum;
}

static double subtree_concave(enum_job* job, int64_t d, int64_t c, double x, double a)
{
    const bound_tables& bt = *job->tables;
    const int64_t w = bt.width();
    const double* S = bt.scores_row(d);
    const double* Wt = bt.weights_row(d);
    const double ltp = bt.log_tail_prob[static_cast<size_t>(d + 1)];
    const double* lgac = job->lgac;
    range_hint& hint = job->hints[d];

    // Values outside [i, h] have every completion counted.
    int64_t i = hint.max_lo, h = hint.max_hi;
    gallop_interval(S, bt.max_row(d + 1), x, c, bt.split_max[static_cast<size_t>(d * w + c)], i, h);
    double sum = 0.0;
    if (i > h) {
        if (bt.conditional) {
            double M = bt.cond_prefix[static_cast<size_t>(bt.tri_index(d, c, c))];
            if (M > 0) sum += M * std::exp((700 + a) + bt.log_tail_mass[static_cast<size_t>(d * w + c)]);
        } else {
            for (int64_t t = 0; t <= c; ++t)
                sum += std::exp(tail_log_mass(c - t, ltp, lgac) + ((Wt[t] + a) + 700));
        }
        return sum;
    }
    hint.max_lo = i;
    hint.max_hi = h;

    // Values in [m, u] have no completion counted.
    int64_t m = hint.min_lo, u = hint.min_hi;
    gallop_interval(S, bt.min_row(d + 1), x, c, bt.split_min[static_cast<size_t>(d * w + c)], m, u);
    if (m <= u) {
        hint.min_lo = m;
        hint.min_hi = u;
        if (m < i) m = i;
        if (u > h) u = h;
    }
    if (m > u) m = u = h + 1;

    if (bt.conditional) {
        double M = 0.0;
        if (i >= 1) M += bt.cond_prefix[static_cast<size_t>(bt.tri_index(d, c, i - 1))];
        if (h < c) M += bt.cond_suffix[static_cast<size_t>(bt.tri_index(d, c, h + 1))];
        if (M > 0) sum += M * std::exp((700 + a) + bt.log_tail_mass[static_cast<size_t>(d * w + c)]);
        for (int64_t t = i; t <= m - 1; ++t) sum += child_mass(job, d, c, t, x, a);
        for (int64_t t = u + 1; t <= h; ++t) sum += child_mass(job, d, c, t, x, a);
    } else {
        for (int64_t t = 0; t < i; ++t) sum += std::exp(tail_log_mass(c - t, ltp, lgac) + ((Wt[t] + a) + 700));
        for (int64_t t = i; t <= m - 1; ++t) sum += child_mass(job, d, c, t, x, a);
        for (int64_t t = u + 1; t <= h; ++t) sum += child_mass(job, d, c, t, x, a);
        for (int64_t t = h + 1; t <= c; ++t)
            sum += std::exp(tail_log_mass(c - t, ltp, lgac) + ((Wt[t] + a) + 700));
    }
    return sum;
}

double enum_subtree(enum_job* job, int64_t d, int64_t c, double x, double a)
{
    if (job->tables->concave_mode) return subtree_concave(job, d, c, x, a);
    return subtree_general(job, d, c, x, a);
}

int enum_job_run(enum_job* job)
{
    const int64_t n = job->n, k = job->k;
    const bound_tables& bt = *job->tables;
    for (int64_t d = 0; d < k; ++d) job->hints[d] = range_hint{0, n, 0, n};
    double sum = 0.0;
    const double* S0 = bt.scores_row(0);
    const double* W0 = bt.weights_row(0);
    for (;;) {
        int64_t old = job->counter->fetch_add(4);
        if (old > n || job->stop->load() != 0) break;
        if (time_limit_reached(*job->options)) {
            job->stop->exchange(1);
            break;
        }
        int64_t end = old + 3 < n ? old + 3 : n;
        for (int64_t i = old; i <= end; ++i) {
            double x = S0[i] + job->neg_tol;
            double a = W0[i] + job->log_n_fact;
            if (k == 1) {
                if (i == n && x <= 0) sum += std::exp((700 + job->log_n_fact) + W0[n]);
                continue;
            }
            int64_t r = n - i;
            if (bt.min_row(1)[r] + x > 0) continue;
            if (bt.max_row(1)[r] + x <= 0) {
                sum += closed_form(a, r, bt.log_tail_prob[1], job->lgac);
            } else if (k > 2) {
                sum += enum_subtree(job, 1, r, x, a);
            }
            // k = 2 with neither bound settled: the table's score is NaN.
        }
    }
    job->partial = sum;
    return 0;
}

double run_bounded_enumeration(const problem& pb, const run_options& opt, int& stopped,
                               const bound_build_options& bo)
{
    bound_tables bt;
    build_bound_tables(pb, opt, bt, bo);

    const int64_t n = pb.n, k = pb.k;
    std::atomic<int64_t> counter{0};
    std::atomic<int32_t> stop{0};
    enum_job proto;
    proto.n = n;
    proto.k = k;
    proto.tables = &bt;
    proto.lgac = pb.lgac;
    proto.log_n_fact = pb.lgac[n];
    proto.neg_tol = -score_tolerance(pb);
    proto.counter = &counter;
    proto.options = &opt;
    proto.stop = &stop;

    double total = 0.0;
    if (opt.n_threads > 1 && n != 0) {
        const int64_t J = opt.n_threads < n + 1 ? opt.n_threads : n + 1;
        // Everything the jobs use is allocated here, before any thread starts.
        std::vector<range_hint> hints(static_cast<size_t>(J * k));
        std::vector<enum_job> jobs(static_cast<size_t>(J), proto);
        for (int64_t j = 0; j < J; ++j) jobs[static_cast<size_t>(j)].hints = hints.data() + j * k;
        run_on_threads(J, [&jobs](int64_t j) { enum_job_run(&jobs[static_cast<size_t>(j)]); }, &opt,
                       &stop);
        total = 0.0;
        for (const enum_job& jb : jobs) total += jb.partial;
    } else if (time_limit_reached(opt)) {
        stop.exchange(1);
        total = 0.0;
    } else {
        std::vector<range_hint> hints(static_cast<size_t>(k));
        enum_job job = proto;
        job.hints = hints.data();
        enum_job_run(&job);
        total = job.partial;
    }
    stopped = stop.load() != 0;
    return total;
}
