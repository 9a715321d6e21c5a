#include "ties.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "enum_multiset.h"
#include "pool.h"
#include "quadmath_util.h"
#include "terms.h"

namespace {

const double kPi = 3.141592653589793;

// Smallest q >= 1 such that r is within tol of an integer multiple of 1/q,
// found from the convergents of r's continued fraction; 0 when every such q
// exceeds qmax.  Dividing a lattice step by q (rather than running Euclid's
// algorithm on rounded reals, whose errors add up) keeps it accurate.
int64_t lattice_divisor(double r, double tol, double qmax)
{
    double x = r;
    double h2 = 0.0, h1 = 1.0, k2 = 1.0, k1 = 0.0;  // convergents h/k
    for (int it = 0; it < 80; ++it) {
        const double a = std::floor(x);
        const double h = a * h1 + h2, k = a * k1 + k2;
        if (k > qmax) return 0;
        if (std::fabs(r * k - h) <= tol * k) return static_cast<int64_t>(k);
        const double frac = x - a;
        if (!(frac > 0)) return 0;
        x = 1.0 / frac;
        h2 = h1;
        h1 = h;
        k2 = k1;
        k1 = k;
    }
    return 0;
}

// Count m of category i is in its row (the count window, when the table has
// windows) and has a positive probability.
bool reachable(const problem& pb, int64_t i, int64_t m)
{
    if (m < pb.lo(i) || m > pb.hi(i)) return false;
    return m == 0 || std::isfinite(pb.cell(i, m).log_weight);
}

// 1 - exp(-u) without cancellation for small |u|.
cplx one_minus_exp_neg(cplx u)
{
    const double x = u.real(), y = u.imag();
    const double s = std::sin(0.5 * y);
    const double re = -std::expm1(-x) + 2.0 * std::exp(-x) * s * s;
    const double im = std::exp(-x) * std::sin(y);
    return cplx(re, im);
}

}  // namespace

double score_lattice_step(const problem& pb)
{
    const int64_t n = pb.n, k = pb.k;
    if (n < 1 || k < 1) return 0.0;

    // Rounding of a cell score difference of row i: a few hundred ulps of
    // the cell scores it is made of (score_delta is cell(m) - cell(x_i)).
    auto obs_of = [&](int64_t i) {
        const double o = pb.obs_cell.empty() ? 0.0 : std::fabs(pb.obs_cell[static_cast<size_t>(i)]);
        return std::isfinite(o) ? o : 0.0;
    };
    const double ulps = 1e-13;

    // The linear term c*(m - x_i) adds c*(n - n) = 0 to every table's total,
    // so it is removed first: c is one step of one category's row, which
    // puts that step at 0 (on any lattice the rest is on).  Of the rows'
    // steps at their observed counts, the one with the least rounding: a
    // huge step (one count in a category of tiny probability under a large
    // lambda) would carry its rounding, times m - x_i, into every cell.
    double c = std::numeric_limits<double>::quiet_NaN(), c_err = INFINITY;
    for (int64_t i = 0; i < k; ++i) {
        const int64_t x = pb.x[i];
        double step = std::numeric_limits<double>::quiet_NaN();
        if (x < n && reachable(pb, i, x + 1))
            step = pb.cell(i, x + 1).score_delta;
        else if (x > 0 && reachable(pb, i, x - 1))
            step = -pb.cell(i, x - 1).score_delta;
        if (!std::isfinite(step)) continue;
        const double err = ulps * (std::fabs(step) + 2.0 * obs_of(i));
        if (err < c_err) {
            c = step;
            c_err = err;
        }
    }
    if (!std::isfinite(c)) return 0.0;

    auto reduced = [&](int64_t i, int64_t m) {
        return pb.cell(i, m).score_delta - c * static_cast<double>(m - pb.x[i]);
    };
    // Rounding of one reduced value: its own, not the largest value's (a
    // tolerance from one huge score counted every small difference elsewhere
    // as 0 and put all those tables on one lattice point).
    auto rounding = [&](int64_t i, int64_t m) {
        const double dm = std::fabs(static_cast<double>(m - pb.x[i]));
        return ulps * (std::fabs(pb.cell(i, m).score_delta) + 2.0 * obs_of(i) + std::fabs(c) * dm) +
               c_err * dm;
    };
    double vmax = 0.0;
    for (int64_t i = 0; i < k; ++i)
        for (int64_t m = pb.lo(i); m <= pb.hi(i); ++m) {
            if (!reachable(pb, i, m)) continue;
            const double v = reduced(i, m);
            if (!std::isfinite(v)) return 0.0;
            vmax = std::fmax(vmax, std::fabs(v));
        }
    if (!(vmax > 0)) return 0.0;

    // The step starts at the first nonzero value and is divided by the
    // denominator each further value needs; tolerances are the rounding in
    // units of the step (at most 1e-3 of a step while vmax/h <= 1e8).
    double h = 0.0;
    for (int64_t i = 0; i < k; ++i)
        for (int64_t m = pb.lo(i); m <= pb.hi(i); ++m) {
            if (!reachable(pb, i, m)) continue;
            const double a = std::fabs(reduced(i, m));
            const double tol = rounding(i, m);
            if (a <= tol) continue;
            if (h == 0.0) {
                h = a;
                continue;
            }
            const double r = a / h;
            const int64_t q = lattice_divisor(r, tol / h + 1e-12 * r, 1e8 * h / vmax);
            if (q == 0) return 0.0;
            h /= static_cast<double>(q);
        }
    if (!(h > 0)) return 0.0;
    // Every value on the lattice, and known to well within a step (a value
    // whose rounding is a sizeable part of a step cannot be placed on it).
    for (int64_t i = 0; i < k; ++i)
        for (int64_t m = pb.lo(i); m <= pb.hi(i); ++m) {
            if (!reachable(pb, i, m)) continue;
            if (rounding(i, m) > 1e-3 * h) return 0.0;
            const double q = reduced(i, m) / h;
            if (std::fabs(q - std::nearbyint(q)) > 1e-3) return 0.0;
        }
    return h;
}

tie_plan plan_ties(problem& pb, const run_options& opt)
{
    tie_plan plan;
    const double h = score_lattice_step(pb);
    const bool usable = h > 0 && std::isfinite(pb.W) && pb.W > 0 && std::isfinite(pb.gamma);

    // Symmetric period 2W = N h with the range [-W_old, W_old] inside
    // [-W, W - h]: the threshold kernel's period.
    const double Nd = usable ? std::ceil(2.0 * (pb.W + h) / h) : 0.0;
    int64_t N = 0, below = 0;
    if (usable && Nd < 4e18) {
        N = static_cast<int64_t>(Nd);
        if (N % 2) ++N;
        below = N / 2;
        // The lattice kernel only needs the period to cover the range
        // itself.  For a finite lambda the total score is concave with
        // maximum <= 0, so the range is [min over one-category tables,
        // -s_obs]; one lattice point of margin on either side.
        if (!std::isnan(opt.lambda) && opt.undersampling == 1.0 && !pb.windowed()) {
            double lower = std::numeric_limits<double>::infinity();
            double zeros = 0.0;
            for (int64_t i = 0; i < pb.k; ++i) zeros += pb.row(i)[0].score_delta;
            for (int64_t i = 0; i < pb.k; ++i)
                if (reachable(pb, i, pb.n))
                    lower = std::fmin(lower,
                                      zeros - pb.row(i)[0].score_delta + pb.row(i)[pb.n].score_delta);
            const double upper = -pb.s_obs;
            if (std::isfinite(lower) && std::isfinite(upper) && lower <= 0 && upper >= 0) {
                const double k_lo = std::floor(lower / h + 1e-6) - 1.0;
                const double k_hi = std::ceil(upper / h - 1e-6) + 1.0;
                const double n_asym = k_hi - k_lo + 1.0;
                if (n_asym < static_cast<double>(N)) {
                    N = static_cast<int64_t>(n_asym);
                    below = static_cast<int64_t>(-k_lo);
                }
            }
        }
        if (N / 2 + 1 <= opt.max_terms) plan.kind = tie_plan::lattice;
    }

    if (plan.kind != tie_plan::lattice) {
        // Without a lattice period in budget, the tied tables of an
        // equal-probability problem are found directly and the designed
        // kernel kept (exact for the tied mass whatever the resolution of
        // the series); else the step goes between lattice points.
        plan.tied_mass = equal_p_tied_mass(pb, score_tolerance(pb), 4000000);
        if (plan.tied_mass >= 0 || !usable || !(Nd < 4e18)) return plan;
        plan.kind = tie_plan::threshold;
        N = static_cast<int64_t>(Nd);
        if (N % 2) ++N;
        below = N / 2;
    }
    plan.h = h;
    plan.period = N;
    plan.below = below;
    plan.lattice_terms = N / 2 + 1;
    pb.W = 0.5 * static_cast<double>(N) * h;
    pb.T = kPi / pb.W;
    // Both kernels are applied as ratios to the designed window
    // (1 - exp(-z))/z, z = gamma*W + i j pi, which vanishes at even j when
    // gamma = 0: keep |gamma*W| >= 0.01 (a damping that small changes nothing
    // else).
    if (std::fabs(pb.gamma * pb.W) < 0.01) pb.gamma = std::copysign(0.01 / pb.W, pb.gamma);
    return plan;
}

cplx tie_kernel_ratio(const tie_plan& plan, int64_t j, double gamma, double T)
{
    if (plan.kind == tie_plan::midpoint) return cplx(1.0, 0.0);
    const double jd = static_cast<double>(j);
    const cplx w = window_factor(j, gamma, T);
    const cplx u(gamma * plan.h, jd * T * plan.h);  // (gamma + i j T) h
    if (plan.kind == tie_plan::threshold) {
        // (exp(u/2) - exp(-z)) / z over (1 - exp(-z)) / z, z = gamma W + i j pi.
        const double W = kPi / T;
        const cplx z(gamma * W, jd * kPi);
        return (std::exp(0.5 * u) - std::exp(-z)) / (cplx(1.0, 0.0) - std::exp(-z));
    }
    const int64_t half = plan.period / 2;
    if (j > half) return cplx(0.0, 0.0);
    // The period holds the lattice points K = -below .. N - 1 - below; the
    // extreme ones are K <= 0:
    // a_j = (1/N) sum_{m=0..below} exp(-u m) = (1 - exp(-u(below+1))) / (N (1 - exp(-u))).
    const double N = static_cast<double>(plan.period);
    const cplx den = one_minus_exp_neg(u);
    cplx a;
    if (std::abs(den) < 1e-300)
        a = cplx((static_cast<double>(plan.below) + 1.0) / N, 0.0);
    else
        a = one_minus_exp_neg(u * static_cast<double>(plan.below + 1)) / (N * den);
    // Terms 1 .. (N-1)/2 stand for themselves and their mirror N - j; term 0
    // is halved by the series; with N even, term N/2 is its own mirror.
    const cplx f = (2 * j == plan.period) ? a : 2.0 * a;
    return f / w;
}

namespace {

struct multiset_search {
    const problem& pb;
    const double* f;   // cell score of count m (row 0: every row is the same function)
    double target;     // sum of f over the observed counts
    double tol;
    int64_t budget;
    int64_t nodes = 0;
    bool gave_up = false;
    std::vector<int64_t> y;
    quad mass = 0;
    // When set, called with the summed f and the probability of every
    // multiset found (all its rearrangements together).
    std::function<void(double, quad, const std::vector<int64_t>&)> visit;
    double score = 0.0;  // summed f of the multiset being reported
    // When not NaN, the probabilities found are reported (and summed)
    // relative to exp(log_ref), in double precision where that suffices.
    double log_ref = std::numeric_limits<double>::quiet_NaN();

    multiset_search(const problem& pb_, const double* f_, double target_, double tol_, int64_t budget_)
        : pb(pb_), f(f_), target(target_), tol(tol_), budget(budget_), y(static_cast<size_t>(pb_.k))
    {
    }

    // Largest sum of f over j counts <= cap adding up to r (balanced counts).
    double upper(int64_t j, int64_t r) const
    {
        const int64_t q = r / j, rem = r % j;
        return static_cast<double>(rem) * f[q + 1] + static_cast<double>(j - rem) * f[q];
    }
    // Smallest sum (as many counts at cap as fit, one remainder, zeros).
    double lower(int64_t j, int64_t r, int64_t cap) const
    {
        const int64_t full = cap > 0 ? r / cap : 0;
        const int64_t rest = r - full * cap;
        return static_cast<double>(full) * f[cap] + (full < j ? f[rest] : 0.0) +
               static_cast<double>(j - full - (full < j ? 1 : 0)) * f[0];
    }

    void found()
    {
        // Tables with these counts: k! / prod(multiplicities!); each has
        // probability n! prod p^y / prod y!.
        const int64_t k = pb.k;
        double log_arr = pb.lgac[k], log_p = pb.lgac[pb.n];
        int64_t run = 1;
        for (int64_t i = 0; i < k; ++i) {
            log_p += static_cast<double>(y[i]) * pb.log_prob[0] - pb.lgac[y[i]];
            if (i + 1 < k && y[i + 1] == y[i]) {
                ++run;
            } else {
                log_arr -= pb.lgac[run];
                run = 1;
            }
        }
        quad m;
        if (std::isnan(log_ref)) {
            m = quad_exp(static_cast<quad>(log_p) + static_cast<quad>(log_arr));
        } else {
            const double rel = (log_p + log_arr) - log_ref;
            m = rel < 700.0 ? static_cast<quad>(std::exp(rel)) : quad_exp(static_cast<quad>(rel));
        }
        mass += m;
        if (visit) visit(score, m, y);
    }

    // Counts y[d..k-1], each <= cap, adding up to r, with partial sum s.
    void walk(int64_t d, int64_t r, int64_t cap, double s)
    {
        if (gave_up) return;
        if (++nodes > budget) {
            gave_up = true;
            return;
        }
        const int64_t j = pb.k - d;
        if (j == 1) {
            if (r <= cap && std::fabs(s + f[r] - target) <= tol) {
                y[d] = r;
                score = s + f[r];
                found();
            }
            return;
        }
        const int64_t hi = std::min(cap, r);
        const int64_t lo = (r + j - 1) / j;  // the largest of j counts is at least r/j
        // s + f[v] + upper(j - 1, r - v) does not grow with v (f is concave
        // and v the largest count), so the counts above the last v that can
        // still reach target - tol are skipped by bisection, with a margin
        // of two against rounding; the loop tests every v it visits as before.
        int64_t start = hi;
        auto reaches = [&](int64_t v) { return s + f[v] + upper(j - 1, r - v) >= target - tol; };
        if (hi - lo > 8 && !reaches(hi)) {
            int64_t a = lo, b = hi;  // the last v that reaches lies in [a, b)
            if (reaches(a)) {
                while (b - a > 1) {
                    const int64_t mid = a + (b - a) / 2;
                    if (reaches(mid))
                        a = mid;
                    else
                        b = mid;
                }
            }
            start = std::min(hi, a + 2);
        }
        // The least sum with largest count v, s + f[v] + lower(j - 1, r - v, v),
        // does not fall as v falls (the counts grow more balanced; a concave
        // f gives balanced counts the larger sum): once it stays above
        // target + tol for three counts in a row, no smaller v can reach.
        int64_t above = 0;
        for (int64_t v = start; v >= lo; --v) {
            const double s2 = s + f[v];
            const int64_t r2 = r - v, j2 = j - 1;
            if (s2 + upper(j2, r2) < target - tol) continue;
            if (s2 + lower(j2, r2, v) > target + tol) {
                if (++above >= 3) break;
                continue;
            }
            above = 0;
            y[d] = v;
            walk(d + 1, r2, v, s2);
            if (gave_up) return;
        }
    }

    // The counts v that walk(d, r, cap, s) would descend to, into `out`.
    void children(int64_t d, int64_t r, int64_t cap, double s, std::vector<int64_t>& out) const
    {
        out.clear();
        const int64_t j = pb.k - d;
        const int64_t hi = std::min(cap, r);
        const int64_t lo = (r + j - 1) / j;
        // As in walk(): bisection to the last count that can reach, and a
        // stop once the least sums stay above the band.
        int64_t start = hi;
        auto reaches = [&](int64_t v) { return s + f[v] + upper(j - 1, r - v) >= target - tol; };
        if (hi - lo > 8 && !reaches(hi)) {
            int64_t a = lo, b = hi;
            if (reaches(a)) {
                while (b - a > 1) {
                    const int64_t mid = a + (b - a) / 2;
                    if (reaches(mid))
                        a = mid;
                    else
                        b = mid;
                }
            }
            start = std::min(hi, a + 2);
        }
        int64_t above = 0;
        for (int64_t v = start; v >= lo; --v) {
            const double s2 = s + f[v];
            const int64_t r2 = r - v, j2 = j - 1;
            if (s2 + upper(j2, r2) < target - tol) continue;
            if (s2 + lower(j2, r2, v) > target + tol) {
                if (++above >= 3) break;
                continue;
            }
            above = 0;
            out.push_back(v);
        }
    }

    // Knuth's estimate of the nodes walk(0, n, n, 0) visits: over `probes`
    // random paths from the root (a fixed sequence, so the same estimate
    // every time), the mean of the sum over depths of the product of the
    // numbers of children met so far.
    double estimate_nodes(int64_t probes) const
    {
        uint64_t state = 0x9E3779B97F4A7C15ULL;
        std::vector<int64_t> kids;
        double total = 0.0;
        for (int64_t p = 0; p < probes; ++p) {
            int64_t d = 0, r = pb.n, cap = pb.n;
            double s = 0.0, weight = 1.0, sum = 1.0;
            while (pb.k - d > 1) {
                children(d, r, cap, s, kids);
                if (kids.empty()) break;
                weight *= static_cast<double>(kids.size());
                sum += weight;
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                const int64_t v = kids[static_cast<size_t>((state >> 33) % kids.size())];
                s += f[v];
                r -= v;
                cap = v;
                ++d;
            }
            total += sum;
        }
        return total / static_cast<double>(probes);
    }
};

}  // namespace

static bool all_probabilities_equal(const problem& pb)
{
    if (pb.k < 1 || pb.k > 64 || pb.n < 1 || !(pb.prob[0] > 0)) return false;
    for (int64_t i = 1; i < pb.k; ++i)
        if (!(pb.prob[i] == pb.prob[0])) return false;
    return true;
}

// Mass of the multisets whose summed f is within tol of target (f holds
// f[0..n] and one slot more for upper()); -1 when the search exceeds its
// budget or a score is not finite.
static quad multiset_mass(const problem& pb, std::vector<double>& f, double target, double tol,
                          int64_t budget,
                          std::function<void(double, quad, const std::vector<int64_t>&)> visit = nullptr,
                          double log_ref = std::numeric_limits<double>::quiet_NaN(),
                          bool estimate_first = false)
{
    const int64_t n = pb.n;
    f[static_cast<size_t>(n + 1)] = f[static_cast<size_t>(n)];  // read by upper() with a zero weight
    for (int64_t m = 0; m <= n; ++m)
        if (!std::isfinite(f[static_cast<size_t>(m)])) return -1;
    multiset_search s(pb, f.data(), target, tol, budget);
    s.visit = std::move(visit);
    s.log_ref = log_ref;
    // A search whose tree is estimated far beyond the budget would give up
    // after spending all of it: give up at once.
    if (estimate_first && s.estimate_nodes(64) > 4.0 * static_cast<double>(budget)) return -1;
    s.walk(0, n, n, 0.0);
    if (s.gave_up) return -1;
    return s.mass;
}

quad equal_p_tied_mass(const problem& pb, double tol, int64_t budget)
{
    const int64_t k = pb.k, n = pb.n;
    if (!all_probabilities_equal(pb)) return -1;
    // The search reads every count's score from row 0.
    if (pb.lo(0) != 0 || pb.hi(0) != n) return -1;
    std::vector<double> f(static_cast<size_t>(n + 2));
    for (int64_t m = 0; m <= n; ++m) f[m] = pb.row(0)[m].score_delta;
    double target = 0.0;
    for (int64_t i = 0; i < k; ++i) target += f[pb.x[i]];
    return multiset_mass(pb, f, target, tol, budget);
}

namespace {

// The weight with which the first L terms of the series (window factors
// w[j], the tie kernel included, term 0 halved) count a table whose score
// lies d above the threshold:
//   K(d) = exp(-gamma d) Re[w_0/2 + sum_{j=1}^{L-1} w_j exp(-i j T d)],
// which tends to 1 below the threshold and to 0 above it as L grows.
struct partial_kernel {
    std::vector<cplx> w;
    double gamma, T;

    double operator()(double d) const
    {
        const int64_t L = static_cast<int64_t>(w.size());
        double sum = 0.5 * w[0].real();
        const double c = std::cos(T * d), sn = -std::sin(T * d);
        double re = c, im = sn;  // exp(-i j T d)
        for (int64_t j = 1; j < L; ++j) {
            const cplx& wj = w[static_cast<size_t>(j)];
            sum += wj.real() * re - wj.imag() * im;
            const double r2 = re * c - im * sn;
            im = re * sn + im * c;
            re = r2;
            if ((j & 255) == 0) {  // keep the rotation on the unit circle
                const double a = std::sqrt(re * re + im * im);
                re /= a;
                im /= a;
            }
        }
        return std::exp(-gamma * d) * sum;
    }
};

}  // namespace

namespace {

// A table near the threshold: its score above it (d), its probability, and
// the weight the series owes it (1 below the threshold, 0 above, ties as the
// finish counts them).
struct band_atom {
    double d;
    quad mass;
    double want;
};

}  // namespace

// The kernel of the first L terms as the series summed them.
static partial_kernel kernel_of(const problem& pb, const tie_plan& plan, int64_t L)
{
    partial_kernel K;
    K.gamma = pb.gamma;
    K.T = pb.T;
    K.w.resize(static_cast<size_t>(L));
    for (int64_t j = 0; j < L; ++j)
        K.w[static_cast<size_t>(j)] = window_factor(j, pb.gamma, pb.T) * tie_kernel_ratio(plan, j, pb.gamma, pb.T);
    return K;
}

// The net error of the weights the first L terms give the atoms of the band
// [-band, band] about the threshold (what the series owes them less what it
// gave them), and a margin for its own rounding.
static void atoms_net(const problem& pb, const partial_kernel& K, const std::vector<band_atom>& atoms,
                      double band, int64_t L, quad& net, quad& margin)
{
    // The signed weight error of every atom: summed exactly with few atoms;
    // with many, from the kernel tabulated on a grid over the band and
    // interpolated linearly between its points (off by at most step^2/8
    // times the kernel's curvature, which joins the result as a margin; the
    // nearest point alone, off by half a step times the slope, left a margin
    // of about 1.5e-3 of the band's mass with 4001 points, more than the
    // error it bounds on nearly continuous laws; interpolated, 1001 points
    // leave about 2e-5 of it).
    std::vector<double> e(atoms.size());
    margin = 0;
    const int64_t G = 1001;
    if (static_cast<int64_t>(atoms.size()) <= G) {
        for (size_t i = 0; i < atoms.size(); ++i) e[i] = atoms[i].want - K(atoms[i].d);
    } else {
        const double step = 2.0 * band / static_cast<double>(G - 1);
        double curvature = 0.0;  // bound on |K''(d)| over the band
        for (int64_t j = 0; j < L; ++j) {
            const double f = static_cast<double>(j) * pb.T + std::fabs(pb.gamma);
            curvature += std::abs(K.w[static_cast<size_t>(j)]) * f * f;
        }
        curvature *= std::exp(std::fabs(pb.gamma) * band);
        const double off = step * step / 8.0 * curvature;
        std::vector<double> grid(static_cast<size_t>(G));
        for (int64_t g = 0; g < G; ++g) grid[static_cast<size_t>(g)] = K(-band + static_cast<double>(g) * step);
        for (size_t i = 0; i < atoms.size(); ++i) {
            const double u = (atoms[i].d + band) / step;
            int64_t g = static_cast<int64_t>(std::floor(u));
            g = std::min<int64_t>(G - 2, std::max<int64_t>(0, g));
            const double t = std::fmin(1.0, std::fmax(0.0, u - static_cast<double>(g)));
            const double kd = (1.0 - t) * grid[static_cast<size_t>(g)] + t * grid[static_cast<size_t>(g + 1)];
            e[i] = atoms[i].want - kd;
            margin += atoms[i].mass * static_cast<quad>(off);
        }
    }
    // The net error of the atoms in the band: an atom's error alternates in
    // sign with its distance, so the net sum can be far below the sum of
    // sizes (which is no use once the law is nearly continuous).
    net = 0;
    for (size_t i = 0; i < atoms.size(); ++i) net += atoms[i].mass * static_cast<quad>(e[i]);
}

// |net error| plus margin of the band's atoms, relative to the p-value p.
static double atoms_error(const problem& pb, const partial_kernel& K, const std::vector<band_atom>& atoms,
                          double band, int64_t L, quad p)
{
    quad net = 0, margin = 0;
    atoms_net(pb, K, atoms, band, L, net, margin);
    return static_cast<double>((quad_abs(net) + margin) / p);
}

namespace {

// The walk of band_atoms below one category: the rows as the series read
// them (read only, shared by every walk) and this walk's own counts and
// tables.  Visits and tables are tallied into the shared totals every 4096
// visits, so several walks keep one budget between them; the totals of a
// walk that runs to its end are those of the one walk over every row,
// whichever walks share them.
struct band_walk {
    const problem& pb;
    const std::vector<std::vector<double>>& sc;  // score above the observed cell / T
    const std::vector<std::vector<double>>& lw;  // log weight, damping taken out
    const std::vector<double>& smin;             // suffix sums over categories i..k-1
    const std::vector<double>& smax;
    const std::vector<int64_t>& cmin;
    const std::vector<int64_t>& cmax;
    const std::vector<std::pair<double, int64_t>>& observed;
    double band, tol, log_n_fact;
    bool half_observed;
    int64_t nodes;
    size_t max_atoms;
    std::atomic<int64_t>& visits_all;
    std::atomic<int64_t>& atoms_all;
    std::atomic<int32_t>& stop;  // raised once a walk finds the budget spent

    std::vector<int64_t> y = std::vector<int64_t>(static_cast<size_t>(pb.k), 0);
    std::vector<band_atom>* atoms = nullptr;
    int64_t visits = 0, kept = 0;  // not yet in the totals
    bool gave_up = false;

    // The counts category i can take when r remain for categories i..k-1.
    void range(int64_t i, int64_t r, int64_t& m_lo, int64_t& m_hi) const
    {
        m_lo = std::max(pb.lo(i), r - cmax[static_cast<size_t>(i + 1)]);
        m_hi = std::min(pb.hi(i), r - cmin[static_cast<size_t>(i + 1)]);
    }
    // Adds the pending counts to the totals; false once the budget is spent.
    bool tally()
    {
        const int64_t v = visits_all.fetch_add(visits) + visits;
        const int64_t a = atoms_all.fetch_add(kept) + kept;
        visits = kept = 0;
        if (v > nodes || a > static_cast<int64_t>(max_atoms)) stop.store(1);
        if (stop.load() != 0) gave_up = true;
        return !gave_up;
    }
    std::vector<std::pair<double, int64_t>> signature() const
    {
        std::vector<std::pair<double, int64_t>> v(static_cast<size_t>(pb.k));
        for (int64_t i = 0; i < pb.k; ++i) v[static_cast<size_t>(i)] = {pb.prob[i], y[static_cast<size_t>(i)]};
        std::sort(v.begin(), v.end());
        return v;
    }
    // Category i at the counts m_lo..m_hi, r counts left for i..k-1, s and a
    // the score and log weight of categories 0..i-1.
    void walk(int64_t i, int64_t r, double s, double a, int64_t m_lo, int64_t m_hi)
    {
        const int64_t k = pb.k, lo = pb.lo(i);
        const std::vector<double>& si = sc[static_cast<size_t>(i)];
        const std::vector<double>& wi = lw[static_cast<size_t>(i)];
        for (int64_t m = m_lo; m <= m_hi && !gave_up; ++m) {
            if (++visits >= 4096 && !tally()) return;
            const double s2 = s + si[static_cast<size_t>(m - lo)];
            if (s2 + smin[static_cast<size_t>(i + 1)] > band + tol) continue;
            if (s2 + smax[static_cast<size_t>(i + 1)] < -band - tol) continue;
            const double a2 = a + wi[static_cast<size_t>(m - lo)];
            y[static_cast<size_t>(i)] = m;
            if (i + 1 < k) {
                int64_t n_lo, n_hi;
                range(i + 1, r - m, n_lo, n_hi);
                walk(i + 1, r - m, s2, a2, n_lo, n_hi);
                continue;
            }
            if (std::fabs(s2) > band) continue;
            if (++kept >= 4096 && !tally()) return;
            double d = s2, want = d < 0 ? 1.0 : 0.0;
            if (std::fabs(d) <= tol) {
                d = 0.0;
                want = half_observed && signature() == observed ? 0.5 : 1.0;
            }
            atoms->push_back(band_atom{d, quad_exp(static_cast<quad>(log_n_fact + a2)), want});
        }
    }
};

// Counts a walk visits (up to `nodes`) below which it stays on the calling
// thread: a thread start costs about as much as a few thousand visits.
const double band_walk_min_work = 65536.0;

}  // namespace

// The tables within `band` of the threshold, found by a walk over the count
// rows the series summed (counts outside them carry at most the windows'
// dropped probability), pruned by the least and greatest score and the
// fewest and most counts the remaining categories can take.  False when the
// walk would visit more than `nodes` counts or keep more than 2e6 tables.
// With threads > 1 a large walk shares the first category's counts among
// that many threads, each run of counts walked by one of them in the order
// of a single walk; the tables are then put together in the order of the
// first category's counts, so the list is the same on any number of
// threads.
static bool band_atoms(const problem& pb, const tie_plan& plan, double band, int64_t nodes,
                       int64_t threads, std::vector<band_atom>& atoms, thread_team* team)
{
    const int64_t k = pb.k, n = pb.n;
    if (k < 1 || k > 4096 || !(pb.T > 0)) return false;
    // The rows as the series read them, the damping folded into them taken
    // out again: score above the observed cell, and log weight.
    std::vector<std::vector<double>> sc(static_cast<size_t>(k)), lw(static_cast<size_t>(k));
    std::vector<double> smin(static_cast<size_t>(k + 1), 0.0), smax(static_cast<size_t>(k + 1), 0.0);
    std::vector<int64_t> cmin(static_cast<size_t>(k + 1), 0), cmax(static_cast<size_t>(k + 1), 0);
    double cell_bound = 0.0;
    double walk_bound = 0.0, paths = 1.0;  // counts a walk without pruning visits
    for (int64_t i = 0; i < k; ++i) {
        const int64_t lo = pb.lo(i), hi = pb.hi(i);
        const score_record* r = pb.row(i);
        std::vector<double>& s = sc[static_cast<size_t>(i)];
        std::vector<double>& w = lw[static_cast<size_t>(i)];
        s.resize(static_cast<size_t>(hi - lo + 1));
        w.resize(s.size());
        // Tie tolerance as the enumerations take it: from the largest cell
        // score and the observed one (not the largest difference, which a
        // huge lambda makes astronomically larger than the scores near the
        // threshold).
        const double c_obs = pb.obs_cell.empty() ? 0.0 : pb.obs_cell[static_cast<size_t>(i)];
        const double obs = std::isnan(c_obs) ? 0.0 : c_obs;
        double mn = INFINITY, mx = -INFINITY, top = 0.0;
        for (int64_t m = lo; m <= hi; ++m) {
            const double d = r[m - lo].score_delta / pb.T;
            s[static_cast<size_t>(m - lo)] = d;
            w[static_cast<size_t>(m - lo)] = r[m - lo].log_weight + pb.gamma * d;
            if (!std::isfinite(d)) return false;
            mn = std::fmin(mn, d);
            mx = std::fmax(mx, d);
            top = std::fmax(top, d + obs);
        }
        cell_bound += 2.0 * top + 2.0 * std::fabs(obs);
        smin[static_cast<size_t>(i)] = mn;
        smax[static_cast<size_t>(i)] = mx;
        cmin[static_cast<size_t>(i)] = lo;
        cmax[static_cast<size_t>(i)] = hi;
        paths = std::fmin(1e18, paths * static_cast<double>(hi - lo + 1));
        walk_bound = std::fmin(1e18, walk_bound + paths);
    }
    for (int64_t i = k - 1; i >= 0; --i) {  // suffix sums over categories i..k-1
        smin[static_cast<size_t>(i)] += smin[static_cast<size_t>(i + 1)];
        smax[static_cast<size_t>(i)] += smax[static_cast<size_t>(i + 1)];
        cmin[static_cast<size_t>(i)] += cmin[static_cast<size_t>(i + 1)];
        cmax[static_cast<size_t>(i)] += cmax[static_cast<size_t>(i + 1)];
    }
    const double tol = score_tolerance_of(k, cell_bound);

    // With the midpoint kernel the finish adds half of the observed table and
    // of its rearrangements among categories of equal probability; the
    // series owes those half a weight, every other tied table a whole one.
    const bool half_observed = plan.kind == tie_plan::midpoint && pb.p0 > 0;
    std::vector<std::pair<double, int64_t>> observed(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i) observed[static_cast<size_t>(i)] = {pb.prob[i], pb.x[i]};
    std::sort(observed.begin(), observed.end());

    atoms.clear();
    std::atomic<int64_t> visits_all{0}, atoms_all{0};
    std::atomic<int32_t> stop{0};
    const band_walk proto{pb, sc, lw, smin, smax, cmin, cmax, observed, band, tol, pb.lgac[n],
                          half_observed, nodes, 2000000, visits_all, atoms_all, stop};
    int64_t m_lo, m_hi;
    proto.range(0, n, m_lo, m_hi);
    const int64_t firsts = m_hi - m_lo + 1;
    int64_t J = threads < 1 ? 1 : threads;
    if (J > firsts) J = firsts;
    if (std::fmin(static_cast<double>(nodes), walk_bound) < band_walk_min_work) J = 1;
    if (J <= 1) {
        band_walk w = proto;
        w.atoms = &atoms;
        w.walk(0, n, 0.0, 0.0, m_lo, m_hi);
        return w.tally() && !w.gave_up;
    }
    // The first category's counts in up to 256 runs of consecutive counts,
    // each with its own list of tables, taken by the threads from a common
    // counter.
    const int64_t runs = std::min<int64_t>(firsts, 256);
    std::vector<std::vector<band_atom>> parts(static_cast<size_t>(runs));
    std::atomic<int64_t> next{0};
    // Only the team is lent: the walk keeps no time limit (its node budget
    // bounds it).
    run_options lend;
    lend.team = team;
    run_on_threads(J, [&](int64_t) {
        band_walk w = proto;
        try {
            for (;;) {
                const int64_t g = next.fetch_add(1);
                if (g >= runs || w.gave_up || stop.load() != 0) break;
                w.atoms = &parts[static_cast<size_t>(g)];
                w.walk(0, n, 0.0, 0.0, m_lo + g * firsts / runs, m_lo + (g + 1) * firsts / runs - 1);
            }
            w.tally();
        } catch (...) {
            stop.store(1);
            throw;
        }
    }, &lend, &stop, true);
    if (stop.load() != 0) return false;
    size_t total = 0;
    for (const std::vector<band_atom>& part : parts) total += part.size();
    atoms.reserve(total);
    for (const std::vector<band_atom>& part : parts) atoms.insert(atoms.end(), part.begin(), part.end());
    return true;
}

bool near_atom_correction(const problem& pb, const tie_plan& plan, int64_t L, double band_widths,
                          int64_t nodes, int64_t threads, quad& net, quad& margin,
                          thread_team* team)
{
    if (plan.kind == tie_plan::lattice || all_probabilities_equal(pb)) return false;
    if (!(L > 0) || !(pb.W > 0)) return false;
    const double band = band_widths * pb.W / static_cast<double>(L);
    std::vector<band_atom> atoms;
    if (!band_atoms(pb, plan, band, nodes, threads, atoms, team)) return false;
    atoms_net(pb, kernel_of(pb, plan, L), atoms, band, L, net, margin);
    return true;
}

double near_atom_error(const problem& pb, const run_options& opt, const tie_plan& plan,
                       int64_t L, quad p, double band_widths, int64_t budget)
{
    if (plan.kind == tie_plan::lattice || !all_probabilities_equal(pb)) return na_real();
    if (!(L > 0) || !(p > 0) || !(pb.W > 0)) return std::numeric_limits<double>::infinity();
    const int64_t n = pb.n, k = pb.k;
    const double unit = pb.W / static_cast<double>(L);
    double band = band_widths * unit;
    const partial_kernel K = kernel_of(pb, plan, L);

    // Cell scores as the table was built (it is folded by now), and the
    // tolerance within which the enumerations count a tie.
    std::vector<double> f;
    const double tie_tol = equal_p_scores(n, k, std::log(pb.prob[0]), opt.lambda, pb.lgac, pb.x, f);
    // The observed multiset: with the midpoint kernel the finish adds half of
    // its rearrangements (or half of every tied table when the tie search
    // found them), so the series owes them half a weight, not a whole one.
    std::vector<int64_t> obs(pb.x, pb.x + k);
    std::sort(obs.begin(), obs.end(), std::greater<int64_t>());
    const bool midpoint = plan.kind == tie_plan::midpoint;
    const bool observed_is_threshold = pb.p0 > 0;

    // The tables within the band, as (d, mass, the weight the series owes
    // them).  Ties count whole, except the half of them that the finish adds
    // with the midpoint kernel.
    std::vector<band_atom> atoms;
    const size_t kMaxAtoms = 2000000;
    bool too_many = false;
    auto search = [&](double width, int64_t nodes) {
        atoms.clear();
        too_many = false;
        const quad found = multiset_mass(
            pb, f, pb.s_obs, width, nodes, [&](double score, quad mass, const std::vector<int64_t>& y) {
                if (too_many) return;
                if (atoms.size() >= kMaxAtoms) {
                    too_many = true;
                    return;
                }
                double d = score - pb.s_obs;
                double want = d < 0 ? 1.0 : 0.0;
                if (std::fabs(d) <= tie_tol) {
                    d = 0.0;
                    want = 1.0;
                    if (midpoint && (plan.tied_mass >= 0 || (observed_is_threshold && y == obs)))
                        want = 0.5;
                }
                atoms.push_back(band_atom{d, mass, want});
            },
            std::numeric_limits<double>::quiet_NaN(), true);
        return found >= 0 && !too_many;
    };
    // Half the budget for the whole band; should the atoms there be too
    // many, the other half for the nearest 1.5 W/L, where the weights are
    // the furthest off.
    double widths = band_widths;
    if (!search(band, budget / 2)) {
        widths = std::fmin(1.5, band_widths);
        if (!search(widths * unit, budget / 2)) return na_real();
    }
    band = widths * unit;

    return atoms_error(pb, K, atoms, band, L, p);
}
