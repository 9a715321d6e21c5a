/*
 * Turns the raw options of a call into run settings, tells a running computation when to stop, and
 * supplies the clock and the NA value used with results. check_option_values refuses bad input
 * with a message, while apply_options fills in defaults and repeats few of those checks, so
 * checking has to come first. The stop tests funnel through poll_interrupt, which shares an atomic
 * flag and the time of the last poll between threads. Only the owning thread calls the interrupt
 * hook; the others learn of an interrupt from the flag.
 */
#include "options.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <limits>

// Calendar time from std::chrono's system clock (standard C++ everywhere,
// where timespec_get is missing from some C libraries).
wall_time wall_clock_now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    wall_time w;
    w.sec = static_cast<int64_t>(ns / 1000000000);
    w.nsec = static_cast<int32_t>(ns % 1000000000);
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
    // ns gives sec 0, nsec -1, turned here into sec -1, nsec 999999999. This keeps nsec in
    // 0..999999999.
    if (w.nsec < 0) {
        w.nsec += 1000000000;
        w.sec -= 1;
    }
    return w;
}

double seconds_since(const wall_time& start)
{
    wall_time now = wall_clock_now();
    // The nanosecond difference may be negative and the seconds make up for it: from 10 s + 0.9 to
    // 12 s + 0.1 is -0.8 + 2 = 1.2. Seconds are subtracted as integers first, so no digits are
    // lost to the size of calendar time.
    return static_cast<double>(now.nsec - start.nsec) * 1e-9 +
           static_cast<double>(now.sec - start.sec);
}

// Indexed by stage number. A name too many fails to compile, but one too few leaves a null pointer
// at the end.
const char* const run_stage_names[stage_count] = {
    "log_factorials", "scores", "windows", "damping", "plan", "terms", "near_atoms", "enumeration"};

void reset_result_keeping_times(run_result& res)
{
    // Going through a fresh object returns every other field to its constructed value, including
    // fields added later; only the stage times are carried over.
    run_result fresh;
    for (int s = 0; s < stage_count; ++s) fresh.stage_seconds[s] = res.stage_seconds[s];
    res = fresh;
}

// These fields start as NA rather than 0, so a quantity that was never computed can be told from a
// computed zero.
run_result::run_result()
    : pval(na_real()), eval_time(na_real()), err_rel_ext(na_real()), err_rel_est(na_real()),
      n_eff(na_real()), nu_max_ratio(na_real()), D_Q(na_real()), gamma(na_real()), W(na_real()),
      err_rel_total_est(na_real()), lattice_step(na_real()), window_bound(na_real()),
      work(na_real()), log_pval(na_real()), near_atom_err(na_real()), work_estimate(na_real())
{
}

// Reads the flag without calling the hook, so it is cheap and has no thread restriction; a null
// flag means not interrupted.
bool run_interrupted(const run_options& opt)
{
    return opt.interrupted && opt.interrupted->load() != 0;
}

// Polls the interrupt hook at most every 20 ms, and only on the owning thread.
static bool poll_interrupt(const run_options& opt)
{
    if (!opt.interrupt.poll || !opt.interrupted) return false;
    // Tested before the thread check, so that workers also see an interrupt the owner has
    // recorded. Nothing here clears the flag, so the hook is not asked again once it is set.
    if (opt.interrupted->load() != 0) return true;
    if (std::this_thread::get_id() != opt.owner) return false;
    wall_time now = wall_clock_now();
    int64_t ns = now.sec * 1000000000LL + now.nsec;
    // Without a stored poll time there is no throttling, and each call by the owner reaches the
    // hook.
    if (opt.last_poll_ns) {
        int64_t last = opt.last_poll_ns->load();
        if (ns - last < 20000000LL) return false;
        // Stored before the hook runs, so the 20 ms count from the start of the poll.
        opt.last_poll_ns->store(ns);
    }
    if (opt.interrupt.poll(opt.interrupt.ctx)) {
        opt.interrupted->store(1);
        return true;
    }
    return false;
}

// Ignores max_time, for callers that must tell an interrupt from an expired limit.
bool user_interrupted(const run_options& opt) { return poll_interrupt(opt); }

bool time_limit_reached(const run_options& opt)
{
    if (poll_interrupt(opt)) return true;
    double limit = opt.max_time;
    // Zero, negative, NaN and infinite limits all mean no limit; apply_options uses -1 when
    // max_time is absent.
    if (!(limit > 0) || std::isinf(limit) || std::isnan(limit)) return false;
    return seconds_since(opt.start_time) >= limit;
}

bool stop_if_time_up(const run_options& opt)
{
    if (!time_limit_reached(opt)) return false;
    // The owner unwinds by exception. Other threads get true and must return by themselves, since
    // an exception escaping a std::thread function ends the process.
    if (std::this_thread::get_id() == opt.owner) throw run_stopped();
    return true;
}

int64_t max_worker_threads()
{
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, hence the fixed 64; with 8
    // hardware threads the cap is 32.
    return hw == 0 ? 64 : 4 * static_cast<int64_t>(hw);
}

double na_real()
{
    // Same bit pattern as R's NA_real_: a quiet NaN whose low word is 1954.
    union {
        double d;
        uint64_t u;
    } v;
    v.u = 0x7FF00000000007A2ULL;
    return v.d;
}

bool is_na_real(double d)
{
    union {
        double d;
        uint64_t u;
    } v;
    v.d = d;
    // Only the low word is compared (0x7A2 is 1954), because arithmetic may set the quiet bit in
    // the high word of an NA. The isnan test is still needed: an ordinary number can have the same
    // low word.
    return std::isnan(d) && (v.u & 0xFFFFFFFFULL) == 1954;
}

bool lambda_out_of_range(const raw_option& lambda)
{
    // NaN passes, as it selects ordering by probability; -1 itself is out of range.
    return !lambda.absent() && !std::isnan(lambda.real) && lambda.real <= -1.0;
}

namespace {

// The value as the message shows it.
void describe(const raw_option& r, char* out, size_t len)
{
    if (r.kind == raw_option::character)
        std::snprintf(out, len, "a character string");
    else if (r.kind == raw_option::other)
        std::snprintf(out, len, "a value that is not a number");
    else if (std::isnan(r.number))
        std::snprintf(out, len, "NA");
    else if (std::isinf(r.number))
        std::snprintf(out, len, r.number > 0 ? "Inf" : "-Inf");
    else
        std::snprintf(out, len, "%.6g", r.number);
}

// Returns false in every case, so a check can write its message and fail in one return statement.
bool refuse(const char* name, const char* what, const raw_option& r, char* message, size_t len)
{
    char value[64];
    describe(r, value, sizeof value);
    std::snprintf(message, len, "Pellandor: option '%s' must be %s, not %s", name, what, value);
    return false;
}

bool is_number(const raw_option& r) { return r.kind == raw_option::numeric; }
// The finiteness test is needed because trunc leaves an infinity unchanged, which would otherwise
// count as whole.
bool is_whole(double v) { return std::isfinite(v) && v == std::trunc(v); }

}  // namespace

bool check_option_values(const raw_options& raw, char* message, size_t len)
{
    if (!raw.method.absent() && !raw.method.text)
        return refuse("method", "a character string", raw.method, message, len);
    // lambda <= -1 has its own message, raised where lambda is read.
    const raw_option& lam = raw.lambda;
    if (!lam.absent() && (!is_number(lam) || std::isinf(lam.number)))
        return refuse("lambda", "a finite number greater than -1 (or NA)", lam, message, len);
    const raw_option& eps = raw.rel_eps;
    // Written as a negated condition so that NaN, for which each comparison is false, is refused
    // too.
    if (!eps.absent() && !(is_number(eps) && eps.number > 0 && eps.number < 1))
        return refuse("rel_eps", "a number between 0 and 1 (exclusive)", eps, message, len);
    const raw_option& mt = raw.max_terms;
    if (!mt.absent() && !(is_number(mt) && is_whole(mt.number) && mt.number >= 1 &&
                          mt.number <= static_cast<double>(INT_MAX)))
        return refuse("max_terms", "a whole number between 1 and 2147483647", mt, message, len);
    // A run of fewer than 10 small terms ends the series at its first lull.
    // Below 1 (and NA) the default of 50 is used.
    const raw_option& b = raw.B;
    // So 0 and NA pass, 12 passes, and 5 or 10.5 is refused.
    if (!b.absent() && !(is_number(b) && (std::isnan(b.number) || b.number < 1 ||
                                          (is_whole(b.number) && b.number >= 10 &&
                                           b.number <= static_cast<double>(INT_MAX)))))
        return refuse("B", "a whole number of at least 10 (shorter runs of small terms stop the "
                      "series early)", b, message, len);
    // Above 1 the frequency step exceeds pi over the statistic's range, so
    // the series aliases distant tables onto the observed one; at most 0 the
    // default of 1 is used.
    const raw_option& us = raw.undersampling;
    // Zero and negative values pass here and become 1 in apply_options; NaN fails the comparison
    // and is refused.
    if (!us.absent() && !(is_number(us) && us.number <= 1))
        return refuse("undersampling", "a number in (0, 1] (above 1 the Fourier series aliases)",
                      us, message, len);
    const raw_option& ex = raw.extrapolate;
    if (!ex.absent() && !(is_number(ex) && is_whole(ex.number) && ex.number >= 0))
        return refuse("extrapolate", "0, 1 or 2", ex, message, len);
    const raw_option& th = raw.threshold;
    if (!th.absent() && !(is_number(th) && !std::isinf(th.number)))
        return refuse("threshold", "a finite number (score units) or NA", th, message, len);
    const raw_option* numbers[] = {&raw.max_time, &raw.n_threads, &raw.threads, &raw.enum_cutoff,
                                   &raw.work_budget, &raw.estimate_work};
    // Paired by index with the array above: a new option needs an entry at the same place in both.
    // These options are checked for kind only, so NaN and infinities pass.
    const char* number_names[] = {"max_time", "n_threads", "threads", "enum_cutoff", "work_budget",
                                  "estimate_work"};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        if (!numbers[i]->absent() && !is_number(*numbers[i]))
            return refuse(number_names[i], "a number", *numbers[i], message, len);
    const raw_option* flags[] = {&raw.verbose, &raw.precompute, &raw.error_bound, &raw.exact_terms,
                                 &raw.poisson, &raw.gamma_newton, &raw.fast_interval,
                                 &raw.fast_exhaustive, &raw.windows, &raw.closed_forms,
                                 &raw.lattice_ties, &raw.honest_error, &raw.deep_tail,
                                 &raw.near_atoms, &raw.split_walk};
    const char* flag_names[] = {"verbose", "precompute", "error_bound", "exact_terms", "poisson",
                                "gamma_newton", "fast_interval", "fast_exhaustive", "windows",
                                "closed_forms", "lattice_ties", "honest_error", "deep_tail",
                                "near_atoms", "split_walk"};
    // A character value is read as TRUE or FALSE only when it spells one.
    for (size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i)
        if (!flags[i]->absent() && (flags[i]->kind == raw_option::other ||
                                    (flags[i]->kind == raw_option::character &&
                                     flags[i]->integer == static_cast<int64_t>(INT_MIN))))
            return refuse(flag_names[i], "TRUE or FALSE", *flags[i], message, len);
    return true;
}

bool method_is_automatic(const char* method)
{
    // Any other string, a misspelt one included, counts as automatic. The comparison is
    // case-sensitive and needs a non-null pointer.
    return std::strcmp(method, "fourier") != 0 && std::strcmp(method, "exhaustive") != 0;
}

// The default replaces only an absent option; a NaN that was given is kept.
static double real_or(const raw_option& r, double dflt) { return r.absent() ? dflt : r.real; }
static int64_t int_or(const raw_option& r, int64_t dflt) { return r.absent() ? dflt : r.integer; }
// Logical options are tested with != 0, so NA (INT32_MIN) counts as TRUE.
static int64_t flag_or(const raw_option& r, int64_t dflt) { return r.absent() ? dflt : (r.integer != 0); }

void apply_options(const raw_options& raw, run_options& o)
{
    if (!raw.method.absent() && raw.method.text) o.method = raw.method.text;
    o.lambda = real_or(raw.lambda, 0.0);
    o.undersampling = real_or(raw.undersampling, 1.0);
    if (o.undersampling <= 0) o.undersampling = 1.0;  // NaN stays NaN
    o.rel_eps = real_or(raw.rel_eps, 0.001);
    o.max_terms = int_or(raw.max_terms, 10000);
    o.B = int_or(raw.B, 50);
    // "threads" counts only when looking up "n_threads" found nothing at all.
    const raw_option& th = raw.n_threads.state == raw_option::null_lookup ? raw.threads : raw.n_threads;
    int64_t nt = int_or(th, 1);
    // NA arrives as a large negative integer and so becomes one thread, as 0 does; large requests
    // are cut to the cap.
    o.n_threads = nt < 1 ? 1 : (nt > max_worker_threads() ? max_worker_threads() : nt);
    o.max_time = real_or(raw.max_time, -1.0);
    o.verbose = flag_or(raw.verbose, 0);
    o.precompute = flag_or(raw.precompute, 1);
    o.error_bound = flag_or(raw.error_bound, 1);
    // exact_terms is the inverse of poisson and only sets its default: exact_terms TRUE alone
    // gives 0, but an explicit poisson on the next line wins.
    o.poisson = raw.exact_terms.absent() ? 1 : (raw.exact_terms.integer == 0);
    o.poisson = flag_or(raw.poisson, o.poisson);
    o.gamma_newton = flag_or(raw.gamma_newton, 1);
    o.fast_interval = flag_or(raw.fast_interval, 1);
    o.fast_exhaustive = flag_or(raw.fast_exhaustive, 1);
    o.windows = flag_or(raw.windows, 0);
    // Read as an integer, since flag_or would fold 2 into 1.
    o.extrapolate = int_or(raw.extrapolate, 2);
    o.enum_cutoff = real_or(raw.enum_cutoff, 10.0);
    o.lattice_ties = flag_or(raw.lattice_ties, 0);
    o.honest_error = flag_or(raw.honest_error, 0);
    o.work_budget = real_or(raw.work_budget, -1.0);
    o.estimate_work = real_or(raw.estimate_work, 0.0);
    if (!(o.estimate_work > 0)) o.estimate_work = 0.0;  // NaN, NA: off
    o.closed_forms = flag_or(raw.closed_forms, 0);
    o.split_walk = flag_or(raw.split_walk, 0);
    o.deep_tail = flag_or(raw.deep_tail, 0);
    o.near_atoms = flag_or(raw.near_atoms, 0);
    o.shared_transforms = flag_or(raw.shared_transforms, 0);
    o.fast_fft = flag_or(raw.fast_fft, 0);
    o.block_transforms = flag_or(raw.block_transforms, 0);
    // An absent threshold and one given as NA both end up as NaN, so later code needs a single
    // test.
    o.threshold = real_or(raw.threshold, std::numeric_limits<double>::quiet_NaN());
}
