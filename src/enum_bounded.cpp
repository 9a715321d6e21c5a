#include "enum_bounded.h"

#include <algorithm>
#include <random>
#include <vector>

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

// Adds this job's unreported work to the shared count; true (and the run
// stopped) once the shared count exceeds the budget.
static bool over_budget(enum_job* job)
{
    const int64_t add = job->work - job->work_flushed;
    job->work_flushed = job->work;
    const int64_t total = job->work_shared->fetch_add(add) + add;
    if (static_cast<double>(total) > job->work_limit) {
        // Every later value asks again and gets the same answer, so the job
        // leaves its walk at once.
        job->budget_hit->store(1);
        job->stop->exchange(1);
        return true;
    }
    job->work_check_at = job->work + 65536;
    return false;
}

static inline bool charge_value(enum_job* job)
{
    return ++job->work >= job->work_check_at && over_budget(job);
}

// Scaled mass exp((a + shift) + log-mass of the r-count tail) of a wholly
// counted subtree.
static inline double closed_form(double a, double shift, int64_t r, double ltp, const double* lgac)
{
    return std::exp((a + shift) + tail_log_mass(r, ltp, lgac));
}

// Sets up the node (d, c, x, a) in frame F: its sum so far and the value
// ranges still to visit.  General mode: every value, each settled by the
// bounds or descended.  Concave mode: the wholly counted values (closed
// forms, or one conditional-table read), then the mixed ranges [i, m-1] and
// [u+1, h]; the skipped range [m, u] adds nothing.
static void enter_node(enum_job* job, walk_frame& F, int64_t d, int64_t c, double x, double a)
{
    F.d = d;
    F.c = c;
    F.x = x;
    F.a = a;
    F.sum = 0.0;
    F.seg = 0;
    F.nseg = 0;
    const bound_tables& bt = *job->tables;
    auto add_seg = [&F](bool closed, int64_t lo, int64_t hi) {
        F.closed[F.nseg] = closed;
        F.lo[F.nseg] = lo;
        F.hi[F.nseg] = hi;
        ++F.nseg;
    };
    if (!bt.concave_mode) {
        add_seg(false, 0, c);
        F.t = 0;
        return;
    }

    const int64_t w = bt.width();
    const double* S = bt.scores_row(d);
    const double* Wt = bt.weights_row(d);
    const double ltp = bt.log_tail_prob[static_cast<size_t>(d + 1)];
    range_hint& hint = job->hints[d];

    // Values outside [i, h] have every completion counted.
    int64_t i = hint.max_lo, h = hint.max_hi;
    gallop_interval(S, bt.max_row(d + 1), x, c, bt.split_max[static_cast<size_t>(d * w + c)], i, h);
    if (i > h) {
        if (bt.conditional) {
            double M = bt.cond_prefix[static_cast<size_t>(bt.tri_index(d, c, c))];
            if (M > 0) F.sum += M * std::exp((job->shift + a) + bt.log_tail_mass[static_cast<size_t>(d * w + c)]);
        } else {
            for (int64_t t = 0; t <= c; ++t)
                F.sum += std::exp(tail_log_mass(c - t, ltp, job->lgac) + ((Wt[t] + a) + job->shift));
        }
        return;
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
        if (M > 0) F.sum += M * std::exp((job->shift + a) + bt.log_tail_mass[static_cast<size_t>(d * w + c)]);
        add_seg(false, i, m - 1);
        add_seg(false, u + 1, h);
    } else {
        add_seg(true, 0, i - 1);
        add_seg(false, i, m - 1);
        add_seg(false, u + 1, h);
        add_seg(true, h + 1, c);
    }
    F.t = F.lo[0];
}

// The walk below a node keeps its path in the job's frames rather than on
// the C stack, so the depth (up to k - 2) is not limited by the stack size.
double enum_subtree(enum_job* job, int64_t d, int64_t c, double x, double a)
{
    const bound_tables& bt = *job->tables;
    const int64_t k = job->k;
    const double* lgac = job->lgac;
    walk_frame* frames = job->frames;
    int64_t top = 0;
    enter_node(job, frames[0], d, c, x, a);
    for (;;) {
        walk_frame& F = frames[top];
        bool descended = false;
        while (F.seg < F.nseg) {
            if (F.t > F.hi[F.seg]) {
                if (++F.seg < F.nseg) F.t = F.lo[F.seg];
                continue;
            }
            const int64_t t = F.t++;
            if (charge_value(job)) return 0.0;
            const int64_t r = F.c - t;
            const double ltp = bt.log_tail_prob[static_cast<size_t>(F.d + 1)];
            if (F.closed[F.seg]) {
                F.sum += std::exp(tail_log_mass(r, ltp, lgac) + ((bt.weights_row(F.d)[t] + F.a) + job->shift));
                continue;
            }
            // A mixed (or, in general mode, any) value: settled by the bounds
            // of the rest, or descended into.
            const double xp = bt.scores_row(F.d)[t] + F.x;
            if (bt.min_row(F.d + 1)[r] + xp > 0) continue;
            const double ap = bt.weights_row(F.d)[t] + F.a;
            if (bt.max_row(F.d + 1)[r] + xp <= 0) {
                F.sum += closed_form(ap, job->shift, r, ltp, lgac);
                continue;
            }
            // At the last position the bounds are its own scores: when they
            // settle nothing the table's score is NaN and it is not counted.
            if (F.d + 1 >= k - 1) continue;
            if (walk_should_stop(job->check_countdown, *job->stop, *job->options)) return 0.0;
            enter_node(job, frames[top + 1], F.d + 1, r, xp, ap);
            ++top;
            descended = true;
            break;
        }
        if (descended) continue;
        const double s = F.sum;
        if (top == 0) return s;
        --top;
        frames[top].sum += s;
    }
}

int enum_job_run(enum_job* job)
{
    const int64_t n = job->n, k = job->k;
    const bound_tables& bt = *job->tables;
    for (int64_t d = 0; d < k; ++d) job->hints[d] = range_hint{0, n, 0, n};
    double sum = 0.0;
    const double* S0 = bt.scores_row(0);
    const double* W0 = bt.weights_row(0);
    int64_t old, end;
    while (take_first_chunk(*job->counter, *job->stop, *job->options, n, old, end)) {
        for (int64_t i = old; i <= end; ++i) {
            if (charge_value(job)) break;
            double x = S0[i] + job->neg_tol;
            double a = W0[i] + job->log_n_fact;
            if (k == 1) {
                if (i == n && x <= 0) sum += std::exp((job->shift + job->log_n_fact) + W0[n]);
                continue;
            }
            int64_t r = n - i;
            if (bt.min_row(1)[r] + x > 0) continue;
            if (bt.max_row(1)[r] + x <= 0) {
                sum += closed_form(a, job->shift, r, bt.log_tail_prob[1], job->lgac);
            } else if (k > 2) {
                sum += enum_subtree(job, 1, r, x, a);
            }
            // k = 2 with neither bound settled: the table's score is NaN.
        }
    }
    job->partial = sum;
    return 0;
}

double estimate_walk_work(const enum_job& proto, int64_t probes, double& spent)
{
    const int64_t n = proto.n, k = proto.k;
    spent = 0.0;
    if (probes <= 0 || k < 3) return static_cast<double>(n + 1);
    const bound_tables& bt = *proto.tables;
    std::vector<range_hint> hints(static_cast<size_t>(k));
    std::vector<walk_frame> frames(1);
    enum_job job = proto;
    job.hints = hints.data();
    job.frames = frames.data();
    std::vector<int64_t> children;
    std::mt19937_64 rng(0x5eed1234abcdULL);
    // The values of the root that are descended into (the same for every
    // path): neither bound of the rest settles them.
    std::vector<int64_t> roots;
    const double* S0 = bt.scores_row(0);
    const double* W0 = bt.weights_row(0);
    for (int64_t i = 0; i <= n; ++i) {
        const double x = S0[i] + job.neg_tol;
        const int64_t r = n - i;
        if (bt.min_row(1)[r] + x > 0 || bt.max_row(1)[r] + x <= 0) continue;
        roots.push_back(i);
    }
    spent += static_cast<double>(n + 1);
    double total = 0.0;
    for (int64_t p = 0; p < probes; ++p) {
        double est = static_cast<double>(n + 1);
        if (roots.empty()) {
            total += est;
            continue;
        }
        for (int64_t d = 0; d < k; ++d) job.hints[d] = range_hint{0, n, 0, n};
        std::uniform_int_distribution<size_t> pick_root(0, roots.size() - 1);
        const int64_t i = roots[pick_root(rng)];
        double weight = static_cast<double>(roots.size());
        int64_t d = 1, c = n - i;
        double x = S0[i] + job.neg_tol, a = W0[i] + job.log_n_fact;
        for (;;) {
            walk_frame& F = frames[0];
            enter_node(&job, F, d, c, x, a);
            children.clear();
            int64_t values = 0;
            for (int sg = 0; sg < F.nseg; ++sg) {
                if (F.hi[sg] < F.lo[sg]) continue;
                values += F.hi[sg] - F.lo[sg] + 1;
                if (F.closed[sg] || d + 1 >= k - 1) continue;
                for (int64_t t = F.lo[sg]; t <= F.hi[sg]; ++t) {
                    const int64_t r = c - t;
                    const double xp = bt.scores_row(d)[t] + x;
                    if (bt.min_row(d + 1)[r] + xp > 0 || bt.max_row(d + 1)[r] + xp <= 0) continue;
                    children.push_back(t);
                }
            }
            spent += static_cast<double>(values);
            est += weight * static_cast<double>(values);
            if (children.empty()) break;
            std::uniform_int_distribution<size_t> pick(0, children.size() - 1);
            const int64_t t = children[pick(rng)];
            weight *= static_cast<double>(children.size());
            x = bt.scores_row(d)[t] + x;
            a = bt.weights_row(d)[t] + a;
            c = c - t;
            ++d;
        }
        total += est;
    }
    return total / static_cast<double>(probes);
}

double bound_build_work(int64_t n, int64_t k, const bound_build_options& bo)
{
    // One unit is about the cost of one value visited by the walk; a pair of
    // the min-plus/max-plus pass costs about a quarter of that, an entry of
    // the conditional tables (an exponential) about one.
    const double nd = static_cast<double>(n);
    const double block = (nd + 1.0) * (nd + 2.0) / 2.0;
    double w = static_cast<double>(k) * (nd + 1.0);
    if (k < 3) return w;
    w += 0.25 * static_cast<double>(k - 2) * block;
    if (bo.allow_concave && bo.allow_conditional &&
        static_cast<double>(k - 1) * block * 16.0 <= bo.conditional_limit_bytes)
        w += static_cast<double>(k - 2) * block;
    return w;
}

double run_bounded_enumeration(const problem& pb, const run_options& opt, int& stopped,
                               const bound_build_options& bo, double* work, double shift,
                               double* estimate)
{
    const int64_t n = pb.n, k = pb.k;
    const bool budgeted = opt.work_budget > 0;  // NaN: no budget
    const double build_work = bound_build_work(n, k, bo);
    if (work) *work = build_work;
    if (budgeted && build_work > opt.work_budget) {
        stopped = enum_stopped_by_budget;
        return 0.0;
    }

    bound_tables bt;
    try {
        build_bound_tables(pb, opt, bt, bo);
    } catch (const run_stopped&) {
        stopped = 1;  // the time limit or an interrupt ended the table build
        return 0.0;
    }

    std::atomic<int64_t> counter{0};
    std::atomic<int32_t> stop{0};
    std::atomic<int64_t> work_shared{0};
    std::atomic<int32_t> budget_hit{0};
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
    proto.work_shared = &work_shared;
    proto.budget_hit = &budget_hit;
    if (budgeted) {
        proto.work_limit = opt.work_budget - build_work;
        proto.work_check_at = 65536;
    }
    proto.shift = shift;

    // A walk whose estimated work exceeds its budget many times over would
    // only spend the budget: it is not started.  The probes cost about a
    // twentieth of the budget (at least 20 paths).
    if (budgeted && opt.estimate_work > 0 && n != 0) {
        const double path = static_cast<double>(k) * static_cast<double>(n + 1);
        const double allowance = 0.05 * opt.work_budget;
        int64_t probes = static_cast<int64_t>(std::min(1000.0, std::max(20.0, allowance / path)));
        double spent = 0.0;
        const double est = build_work + estimate_walk_work(proto, probes, spent);
        if (estimate) *estimate = est;
        if (est > opt.estimate_work * opt.work_budget) {
            if (work) *work = build_work + spent;
            stopped = enum_stopped_by_budget;
            return 0.0;
        }
    }

    double total = 0.0;
    double walked = 0.0;
    if (opt.n_threads > 1 && n != 0) {
        const int64_t J = opt.n_threads < n + 1 ? opt.n_threads : n + 1;
        // Everything the jobs use is allocated here, before any thread starts.
        std::vector<range_hint> hints(static_cast<size_t>(J * k));
        std::vector<walk_frame> frames(static_cast<size_t>(J * k));
        std::vector<enum_job> jobs(static_cast<size_t>(J), proto);
        for (int64_t j = 0; j < J; ++j) {
            jobs[static_cast<size_t>(j)].hints = hints.data() + j * k;
            jobs[static_cast<size_t>(j)].frames = frames.data() + j * k;
        }
        run_on_threads(J, [&jobs](int64_t j) { enum_job_run(&jobs[static_cast<size_t>(j)]); }, &opt,
                       &stop);
        total = 0.0;
        for (const enum_job& jb : jobs) {
            total += jb.partial;
            walked += static_cast<double>(jb.work);
        }
    } else if (time_limit_reached(opt)) {
        stop.exchange(1);
        total = 0.0;
    } else {
        std::vector<range_hint> hints(static_cast<size_t>(k));
        std::vector<walk_frame> frames(static_cast<size_t>(k));
        enum_job job = proto;
        job.hints = hints.data();
        job.frames = frames.data();
        enum_job_run(&job);
        total = job.partial;
        walked = static_cast<double>(job.work);
    }
    if (work) *work = build_work + walked;
    stopped = enum_finished;
    if (budget_hit.load() != 0 || (budgeted && build_work + walked > opt.work_budget))
        stopped = enum_stopped_by_budget;
    else if (stop.load() != 0)
        stopped = enum_stopped_by_time;
    return total;
}
