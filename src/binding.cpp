// The R face of the package: module entry points, the one .Call routine,
// argument conversion, option reading and the result list.  This file and
// lgac.cpp are the only ones that see R's headers; everything numeric lives in
// the core, which never calls R and never lets an exception out.
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>


#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "batch_runs.h"
#include "driver.h"
#include "fft.h"
#include "lgac.h"
#include "montecarlo.h"
#include "options.h"
#include "platform.h"
#include "shared.h"
#include "trace.h"

namespace {

const char* const known_options[] = {
    "method",        "stat",          "lambda",       "undersampling", "avg_window",
    "average_window", "avg_flat",     "average_flat", "rel_eps",       "max_terms",
    "B",             "n_threads",     "threads",      "precision",     "precompute",
    "max_time",      "verbose",       "print_freq",   "enum_cutoff",   "eps_gamma",
    "error_bound",   "poisson",       "gamma_newton", "fast_interval", "fast_exhaustive",
    "extrapolate",   "speedup",       "engine",       "exact_terms",
    // extensions
    "windows",       "lattice_ties",  "honest_error", "work_budget",   "closed_forms",
    "deep_tail",     "threshold",     "shared_tables", "shared_thresholds", "near_atoms",
    "estimate_work", "shared_transforms", "fast_fft", "block_transforms",
    "split_walk",
    // Monte Carlo draws (c_run_montecarlo)
    "mc_draws",      "mc_seed"};

// Number of the names above that the routine has always had; the rest are
// its extensions.
const size_t designed_options = 29;

bool is_known_option(const char* name)
{
    for (const char* k : known_options)
        if (std::strcmp(k, name) == 0) return true;
    return false;
}

// The element of the first position whose name equals `name` exactly; NULL
// when opts is not a named generic vector or no name matches.
SEXP lookup(SEXP opts, const char* name)
{
    if (opts == R_NilValue || !Rf_isNewList(opts)) return R_NilValue;
    SEXP names = Rf_getAttrib(opts, R_NamesSymbol);
    if (names == R_NilValue) return R_NilValue;
    R_xlen_t len = XLENGTH(opts);
    for (R_xlen_t i = 0; i < len; ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(opts, i);
    return R_NilValue;
}


void warn_unknown_options(SEXP opts)
{
    if (opts == R_NilValue || !Rf_isNewList(opts) || XLENGTH(opts) == 0) return;
    SEXP names = Rf_getAttrib(opts, R_NamesSymbol);
    if (names == R_NilValue) return;
    R_xlen_t len = XLENGTH(opts);
    for (R_xlen_t i = 0; i < len; ++i) {
        const char* nm = CHAR(STRING_ELT(names, i));
        if (nm[0] == '\0') continue;
        if (!is_known_option(nm)) Rf_warning("Pellandor: unknown option ignored: '%s' (check the name)", nm);
    }
}

// Largest sample size (and count) taken: 2^53, the last integer a double
// holds exactly, so every size the routine derives from n and k (n + k +
// 1100, k(n + 1)) fits in 64 bits.
const int64_t max_exact_count = 9007199254740992LL;

// True when the caller set any extension option: only then does the result
// list carry the elements after the first 15, so a caller that knows only
// the original options gets the original list.
bool extended_result(SEXP opts)
{
    const size_t all = sizeof known_options / sizeof known_options[0];
    for (size_t i = designed_options; i < all; ++i)
        if (lookup(opts, known_options[i]) != R_NilValue) return true;
    return false;
}

enum coercion { as_text, as_real, as_integer, as_logical };

// Looks `name` up and coerces its first element the way the option is read.
raw_option fetch(SEXP opts, const char* name, coercion how)
{
    raw_option r;
    SEXP v = lookup(opts, name);
    if (v == R_NilValue) return r;
    if (Rf_xlength(v) == 0) {
        r.state = raw_option::empty;
        return r;
    }
    r.state = raw_option::value;
    const int type = TYPEOF(v);
    r.kind = type == REALSXP || type == INTSXP || type == LGLSXP ? raw_option::numeric
             : type == STRSXP                                    ? raw_option::character
                                                                 : raw_option::other;
    r.number = r.kind == raw_option::numeric ? Rf_asReal(v) : NA_REAL;
    if (r.kind != raw_option::numeric && how != as_text && how != as_logical) {
        // Not coerced (R would warn and give NA); check_option_values()
        // refuses what it reads, the rest keep NA.
        r.real = NA_REAL;
        r.integer = static_cast<int64_t>(NA_INTEGER);
        return r;
    }
    switch (how) {
    case as_text:
        if (TYPEOF(v) == STRSXP) r.text = CHAR(STRING_ELT(v, 0));
        break;
    case as_real:
        r.real = Rf_asReal(v);
        break;
    case as_integer:
        // Beyond the integer range R would warn and give NA; NA it is, and
        // check_option_values() names the value.
        r.integer = std::fabs(r.number) < 2147483648.0 ? static_cast<int64_t>(Rf_asInteger(v))
                                                       : static_cast<int64_t>(NA_INTEGER);
        break;
    case as_logical:
        r.integer = static_cast<int64_t>(Rf_asLogical(v));
        break;
    }
    return r;
}

// Reads the options in their documented order; the lambda check comes right
// after "lambda" is read.
void read_options(SEXP opts, run_options& o)
{
    raw_options raw;
    raw.method = fetch(opts, "method", as_text);
    raw.lambda = fetch(opts, "lambda", as_real);
    if (lambda_out_of_range(raw.lambda)) Rf_error("Pellandor: 'lambda' must be strictly greater than -1.");
    raw.undersampling = fetch(opts, "undersampling", as_real);
    raw.rel_eps = fetch(opts, "rel_eps", as_real);
    raw.max_terms = fetch(opts, "max_terms", as_integer);
    raw.B = fetch(opts, "B", as_integer);
    raw.n_threads = fetch(opts, "n_threads", as_integer);
    if (raw.n_threads.state == raw_option::null_lookup) raw.threads = fetch(opts, "threads", as_integer);
    raw.max_time = fetch(opts, "max_time", as_real);
    raw.verbose = fetch(opts, "verbose", as_logical);
    raw.precompute = fetch(opts, "precompute", as_logical);
    raw.error_bound = fetch(opts, "error_bound", as_logical);
    raw.exact_terms = fetch(opts, "exact_terms", as_logical);
    raw.poisson = fetch(opts, "poisson", as_logical);
    raw.gamma_newton = fetch(opts, "gamma_newton", as_logical);
    raw.fast_interval = fetch(opts, "fast_interval", as_logical);
    raw.fast_exhaustive = fetch(opts, "fast_exhaustive", as_logical);
    raw.extrapolate = fetch(opts, "extrapolate", as_integer);
    raw.windows = fetch(opts, "windows", as_logical);
    const char* method = raw.method.absent() || !raw.method.text ? "fourier" : raw.method.text;
    raw.work_budget = fetch(opts, "work_budget", as_real);
    raw.estimate_work = fetch(opts, "estimate_work", as_real);
    raw.closed_forms = fetch(opts, "closed_forms", as_logical);
    raw.split_walk = fetch(opts, "split_walk", as_logical);
    if (method_is_automatic(method)) raw.enum_cutoff = fetch(opts, "enum_cutoff", as_real);
    raw.lattice_ties = fetch(opts, "lattice_ties", as_logical);
    raw.honest_error = fetch(opts, "honest_error", as_logical);
    raw.deep_tail = fetch(opts, "deep_tail", as_logical);
    raw.near_atoms = fetch(opts, "near_atoms", as_logical);
    raw.shared_transforms = fetch(opts, "shared_transforms", as_logical);
    raw.fast_fft = fetch(opts, "fast_fft", as_logical);
    raw.block_transforms = fetch(opts, "block_transforms", as_logical);
    raw.threshold = fetch(opts, "threshold", as_real);
    char message[256];
    if (!check_option_values(raw, message, sizeof message)) Rf_error("%s", message);
    apply_options(raw, o);
    // Count windows exist only for the Poisson term evaluator and the Newton
    // damping search; the exact evaluators and the exact grid search work on
    // every count 0..n.
    if (o.windows && std::strcmp(o.method, "exhaustive") != 0 && (!o.poisson || !o.gamma_newton))
        Rf_error("Pellandor: 'windows' = TRUE needs the Poisson term evaluator and the Newton "
                 "damping search; set windows = FALSE to use %s",
                 !o.poisson ? "the exact term evaluators" : "the grid damping search");
}

// A table grown beyond what moderate calls need (2^24 entries, 128 MiB:
// samples of up to about 1.6e7) is released at the end of the call that
// grew it; the next large call builds it again, in a small fraction of its
// own run time.
const int64_t kept_table_entries = int64_t(1) << 24;

void release_large_table() { lgac_release_large(kept_table_entries); }

void table_memory_error(int64_t entries)
{
    Rf_error("Pellandor: not enough memory for the table of %lld log-factorials (%.3g GiB) that "
             "a sample of this size needs",
             static_cast<long long>(entries), static_cast<double>(entries) * 8.0 / 1073741824.0);
}

void console_print(void*, const char* text) { Rprintf("%s", text); }

// User interrupts.  The core asks through its interrupt hook, only on R's
// thread, whether the user pressed Ctrl-C.  R_CheckUserInterrupt() answers by
// long-jumping (after running the interrupt handlers), which must not cross
// the C++ frames and running threads below us.  So the check runs under
// R_UnwindProtect: if R starts a jump, the cleanup function brings control
// back here and R's continuation token remembers where the jump was going.
// Once the core has unwound, c_run_pellandor resumes that very jump with
// R_ContinueUnwind, so R behaves exactly as if Ctrl-C had been handled
// directly: tryCatch(interrupt = ) catches it, a "resume" restart lets the
// run go on, an error raised by an event handler stays that error.
struct interrupt_catcher {
    SEXP token = nullptr;  // R's continuation of an intercepted jump
    bool jumped = false;
    std::jmp_buf back;
};

SEXP check_interrupt_body(void*)
{
    R_CheckUserInterrupt();
    return R_NilValue;
}

// Called by R_UnwindProtect after R has closed its own context; on a jump it
// returns to poll_user_interrupt (only R's C frames are skipped).
void cleanup_after_check(void* data, Rboolean jump)
{
    if (jump) std::longjmp(static_cast<interrupt_catcher*>(data)->back, 1);
}

bool poll_user_interrupt(void* ctx)
{
    interrupt_catcher* c = static_cast<interrupt_catcher*>(ctx);
    if (c->jumped) return true;
    if (setjmp(c->back) != 0) {
        c->jumped = true;
        return true;
    }
    R_UnwindProtect(check_interrupt_body, nullptr, cleanup_after_check, c, c->token);
    return false;
}

// "shared_tables" (k counts per table, tables one after another, each
// summing to n) and "shared_thresholds" (finite numbers): validated and
// copied into R_alloc memory, with the outputs, before the core runs.
void read_shared(SEXP opts, int64_t k, int64_t n, shared_request& req)
{
    SEXP tab = lookup(opts, "shared_tables");
    if (tab != R_NilValue && XLENGTH(tab) > 0) {
        if (!Rf_isReal(tab) && !Rf_isInteger(tab))
            Rf_error("Pellandor: 'shared_tables' must be a numeric vector of counts");
        if (XLENGTH(tab) % k != 0)
            Rf_error("Pellandor: 'shared_tables' must hold %lld counts per table (it has %lld values)",
                     static_cast<long long>(k), static_cast<long long>(XLENGTH(tab)));
        SEXP tr = PROTECT(Rf_coerceVector(tab, REALSXP));
        const int64_t m = static_cast<int64_t>(XLENGTH(tab)) / k;
        int64_t* y = reinterpret_cast<int64_t*>(R_alloc(static_cast<size_t>(m * k), sizeof(int64_t)));
        for (int64_t t = 0; t < m; ++t) {
            int64_t sum = 0;
            for (int64_t i = 0; i < k; ++i) {
                const double v = REAL(tr)[t * k + i];
                if (!std::isfinite(v) || v < 0 || v != std::trunc(v) || v > static_cast<double>(n))
                    Rf_error("Pellandor: 'shared_tables': table %lld has a count that is not a whole "
                             "number between 0 and n", static_cast<long long>(t + 1));
                y[t * k + i] = static_cast<int64_t>(v);
                sum += y[t * k + i];  // each <= n <= 2^53: no overflow before the test below
                if (sum > n) break;
            }
            if (sum != n)
                Rf_error("Pellandor: 'shared_tables': table %lld has %lld counts, not n = %lld",
                         static_cast<long long>(t + 1), static_cast<long long>(sum),
                         static_cast<long long>(n));
        }
        UNPROTECT(1);
        req.tables = y;
        req.n_tables = m;
    }
    SEXP thr = lookup(opts, "shared_thresholds");
    if (thr != R_NilValue && XLENGTH(thr) > 0) {
        if (!Rf_isReal(thr) && !Rf_isInteger(thr))
            Rf_error("Pellandor: 'shared_thresholds' must be a numeric vector");
        SEXP tr = PROTECT(Rf_coerceVector(thr, REALSXP));
        const int64_t m = static_cast<int64_t>(XLENGTH(thr));
        double* v = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(m), sizeof(double)));
        for (int64_t t = 0; t < m; ++t) {
            v[t] = REAL(tr)[t];
            if (!std::isfinite(v[t]))
                Rf_error("Pellandor: 'shared_thresholds' must be finite numbers");
        }
        UNPROTECT(1);
        req.thresholds = v;
        req.n_thresholds = m;
    }
    const size_t m = static_cast<size_t>(req.size());
    req.pval = reinterpret_cast<double*>(R_alloc(m + 1, sizeof(double)));
    req.log_pval = reinterpret_cast<double*>(R_alloc(m + 1, sizeof(double)));
    req.err = reinterpret_cast<double*>(R_alloc(m + 1, sizeof(double)));
    req.converged = reinterpret_cast<int*>(R_alloc(m + 1, sizeof(int)));
    shared_clear(req);
}

SEXP real_vector(const double* v, int64_t m)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m)));
    for (int64_t i = 0; i < m; ++i)
        REAL(out)[i] = std::isnan(v[i]) ? NA_REAL : v[i];
    UNPROTECT(1);
    return out;
}

SEXP build_result(const run_result& r, const shared_request& req, bool extended)
{
    const char* names[] = {"pval",        "converged", "terms",        "eval_time",   "total_time",
                           "gamma",       "W",         "status",       "method",      "err_rel_est",
                           "n_eff",       "nu_max_ratio", "err_rel_ext", "Q",         "D_Q",
                           // extensions, after the designed 15
                           "window_bound", "err_rel_total_est", "lattice_step", "tie_kernel",
                           "work",         "log_pval",
                           // further tables and thresholds of the same run
                           "shared_pval",  "shared_log_pval", "shared_err", "shared_converged",
                           "near_atom_err", "work_estimate", "stage_times", "by_halves"};
    const int len = extended ? 29 : 15;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, len));
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, len));
    auto real = [](double v) { return Rf_ScalarReal(is_na_real(v) ? NA_REAL : v); };
    auto integer = [](int64_t v) {
        return Rf_ScalarInteger(v > INT_MAX || v <= INT_MIN ? NA_INTEGER : static_cast<int>(v));
    };
    SET_VECTOR_ELT(out, 0, real(r.pval));
    SET_VECTOR_ELT(out, 1, integer(r.converged));
    SET_VECTOR_ELT(out, 2, integer(r.terms));
    SET_VECTOR_ELT(out, 3, real(r.eval_time));
    SET_VECTOR_ELT(out, 4, real(r.total_time));
    SET_VECTOR_ELT(out, 5, real(r.gamma));
    SET_VECTOR_ELT(out, 6, real(r.W));
    SET_VECTOR_ELT(out, 7, integer(r.status));
    SET_VECTOR_ELT(out, 8, integer(r.method));
    SET_VECTOR_ELT(out, 9, real(r.err_rel_est));
    SET_VECTOR_ELT(out, 10, real(r.n_eff));
    SET_VECTOR_ELT(out, 11, real(r.nu_max_ratio));
    SET_VECTOR_ELT(out, 12, real(r.err_rel_ext));
    SET_VECTOR_ELT(out, 13, Rf_ScalarInteger(r.Q <= 0 || r.Q > INT_MAX ? NA_INTEGER : static_cast<int>(r.Q)));
    SET_VECTOR_ELT(out, 14, Rf_ScalarReal(std::isnan(r.D_Q) ? NA_REAL : r.D_Q));
    if (!extended) {
        for (int i = 0; i < len; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
        Rf_setAttrib(out, R_NamesSymbol, nms);
        UNPROTECT(2);
        return out;
    }
    SET_VECTOR_ELT(out, 15, real(r.window_bound));
    SET_VECTOR_ELT(out, 16, real(r.err_rel_total_est));
    SET_VECTOR_ELT(out, 17, real(r.lattice_step));
    SET_VECTOR_ELT(out, 18, integer(r.tie_kernel));
    SET_VECTOR_ELT(out, 19, real(r.work));
    SET_VECTOR_ELT(out, 20, Rf_ScalarReal(std::isnan(r.log_pval) ? NA_REAL : r.log_pval));
    const int64_t m = req.size();
    SET_VECTOR_ELT(out, 21, real_vector(req.pval, m));
    SET_VECTOR_ELT(out, 22, real_vector(req.log_pval, m));
    SET_VECTOR_ELT(out, 23, real_vector(req.err, m));
    SEXP conv = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m));
    SET_VECTOR_ELT(out, 24, conv);
    for (int64_t i = 0; i < m; ++i) INTEGER(conv)[i] = req.converged[i];
    SET_VECTOR_ELT(out, 25, real(r.near_atom_err));
    SET_VECTOR_ELT(out, 26, real(r.work_estimate));
    SEXP stages = PROTECT(Rf_allocVector(REALSXP, stage_count));
    SEXP stage_names = PROTECT(Rf_allocVector(STRSXP, stage_count));
    for (int s = 0; s < stage_count; ++s) {
        REAL(stages)[s] = r.stage_seconds[s];
        SET_STRING_ELT(stage_names, s, Rf_mkChar(run_stage_names[s]));
    }
    Rf_setAttrib(stages, R_NamesSymbol, stage_names);
    SET_VECTOR_ELT(out, 27, stages);
    UNPROTECT(2);
    SET_VECTOR_ELT(out, 28, integer(r.by_halves));
    for (int i = 0; i < len; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
    Rf_setAttrib(out, R_NamesSymbol, nms);
    UNPROTECT(2);
    return out;
}

// Validates one call's arguments and copies them into R_alloc memory: the
// counts and probabilities of `in`, the options and the shared request.  Only
// R-managed memory exists while this runs, so its R errors leave nothing
// behind.  `concurrent` runs of this size must fit in the machine's memory.
void prepare_call(SEXP x, SEXP prob, SEXP opts, int64_t concurrent, run_input& in,
                  run_options& o, shared_request& shared)
{
    if (!Rf_isReal(x) && !Rf_isInteger(x) && !Rf_isLogical(x))
        Rf_error("Pellandor: 'x' must be a numeric vector of counts");
    if (!Rf_isReal(prob) && !Rf_isInteger(prob) && !Rf_isLogical(prob))
        Rf_error("Pellandor: 'prob' must be a numeric vector of probabilities");
    R_xlen_t kx = XLENGTH(x);
    if (kx == 0) Rf_error("Pellandor: 'x' must hold at least one category");
    if (XLENGTH(prob) != kx)
        Rf_error("Pellandor: 'prob' has %lld elements but 'x' has %lld categories",
                 static_cast<long long>(XLENGTH(prob)), static_cast<long long>(kx));
    SEXP xr = PROTECT(Rf_coerceVector(x, REALSXP));
    SEXP pr = PROTECT(Rf_coerceVector(prob, REALSXP));
    const int64_t k = static_cast<int64_t>(kx);

    int64_t* counts = reinterpret_cast<int64_t*>(R_alloc(static_cast<size_t>(k), sizeof(int64_t)));
    double* probs = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(k), sizeof(double)));
    double total = 0.0;
    for (int64_t i = 0; i < k; ++i) {
        double v = REAL(xr)[i];
        if (!std::isfinite(v))
            Rf_error("Pellandor: count %lld of 'x' is not a finite number", static_cast<long long>(i + 1));
        if (v < 0)
            Rf_error("Pellandor: count %lld of 'x' is negative", static_cast<long long>(i + 1));
        double t = std::trunc(v);
        if (t > static_cast<double>(max_exact_count))
            Rf_error("Pellandor: count %lld of 'x' is above 2^53, beyond exact integer arithmetic",
                     static_cast<long long>(i + 1));
        counts[i] = static_cast<int64_t>(t);
        total += t;
        double p = REAL(pr)[i];
        if (std::isnan(p))
            Rf_error("Pellandor: probability %lld of 'prob' is NA or NaN", static_cast<long long>(i + 1));
        if (!std::isfinite(p))
            Rf_error("Pellandor: probability %lld of 'prob' is infinite", static_cast<long long>(i + 1));
        if (p < 0)
            Rf_error("Pellandor: probability %lld of 'prob' is negative", static_cast<long long>(i + 1));
        probs[i] = p;
    }
    UNPROTECT(2);
    // The scores and weights take the probabilities as they are, so a vector
    // that does not sum to 1 would give the p-value of another law.
    double psum = 0.0;
    for (int64_t i = 0; i < k; ++i) psum += probs[i];
    if (!(std::fabs(psum - 1.0) <= 1e-6))
        Rf_error("Pellandor: 'prob' must sum to 1 (it sums to %.10g)", psum);
    // n, and the sizes derived from it below (n + k + 1100 log-factorials,
    // k(n + 1) score cells in the memory estimate), must stay exact: the
    // counts are summed with an overflow check against 2^53, as in R.
    int64_t n = 0;
    for (int64_t i = 0; i < k; ++i)
        if (__builtin_add_overflow(n, counts[i], &n) || n > max_exact_count)
            Rf_error("Pellandor: the counts in 'x' sum to more than 2^53, beyond exact integer "
                     "arithmetic");
    warn_unknown_options(opts);
    read_options(opts, o);
    read_shared(opts, k, n, shared);
    o.shared = &shared;

    // Refuse sizes whose tables cannot fit: what the chosen method allocates
    // with its threads, estimated before anything is allocated.
    double table_bytes = run_memory_bytes(n, k, o, counts, probs) * static_cast<double>(concurrent);
    double mem = physical_memory_bytes();
    double cap = mem > 0 ? mem : 17592186044416.0;  // 16 TiB when unknown
    if (!(table_bytes <= cap))
        Rf_error("Pellandor: sample size n = %.0f with k = %lld categories needs %.3g GiB of tables "
                 "with this method and %lld threads, more than this machine's memory (%.3g GiB)",
                 total, static_cast<long long>(k), table_bytes / 1073741824.0,
                 static_cast<long long>(o.n_threads * concurrent), cap / 1073741824.0);
    in.x = counts;
    in.prob = probs;
    in.k = k;
    in.n = n;
}

}  // namespace

extern "C" SEXP c_run_pellandor(SEXP x, SEXP prob, SEXP opts)
{
    // The time limit counts from here: the log-factorial table is part of
    // the call.
    const wall_time entry = wall_clock_now();
    // Arguments.  Only R-managed memory exists until the core is called, so an
    // R error anywhere before that point leaves nothing behind.
    run_input in;
    run_options o;
    shared_request shared;
    prepare_call(x, prob, opts, 1, in, o, shared);

    trace_printer printer;
    printer.fn = console_print;
    o.printer = &printer;
    o.owner = std::this_thread::get_id();
    std::atomic<int> interrupted(0);
    std::atomic<int64_t> last_poll_ns(0);
    interrupt_catcher catcher;
    catcher.token = PROTECT(R_MakeUnwindCont());
    o.interrupt.poll = poll_user_interrupt;
    o.interrupt.ctx = &catcher;
    o.interrupted = &interrupted;
    o.last_poll_ns = &last_poll_ns;
    o.start_time = entry;

    run_result res;
    char message[512] = {0};
    int code = run_ok;
    // The log-factorial table is built under the run's time limit and
    // answers Ctrl-C like every stage; the closed forms of two and three
    // categories do without it.
    lgac_stop stop;
    stop.fn = [](void* ctx) { return time_limit_reached(*static_cast<const run_options*>(ctx)); };
    stop.ctx = &o;
    lgac_outcome built = lgac_ready;
    double lgac_seconds = 0.0;
    in.lgac = nullptr;
    if (run_needs_log_factorials(in, o)) {
        const wall_time before_table = wall_clock_now();
        built = lgac_grow(in.n + in.k + 100, stop);
        lgac_seconds = seconds_since(before_table);
        if (built == lgac_ready) in.lgac = lgac;
    }
    if (built == lgac_ready) {
        code = pellandor_run(in, o, res, message, sizeof message);
        res.stage_seconds[stage_log_factorials] += lgac_seconds;
        release_large_table();
    } else if (built == lgac_stopped) {
        time_limit_before_run(in.n, in.k, o, res);
    }
    // The core has joined its threads and released everything it allocated;
    // only plain records are left on this frame, so R may jump from here:
    // an interrupt caught during the run now takes its course.
    if (catcher.jumped) R_ContinueUnwind(catcher.token);
    if (built == lgac_no_memory) table_memory_error(in.n + in.k + 1100);
    if (code != run_ok) Rf_error("%s", message);

    SEXP out = PROTECT(build_result(res, shared, extended_result(opts)));
    UNPROTECT(2);
    return out;
}

// Many independent runs, each as c_run_pellandor(x, prob, opts) would do it
// (with its time limit counted from its own start, the log-factorial table's
// build included for the runs that start at once, and no trace lines), on up
// to `threads` threads at once, each run on one thread so that its result is
// the same whatever the number of threads.  `jobs` is a list of lists with
// elements x, prob and opts.  Every job is checked before any runs: a bad one
// is an error naming it.  Returns one element per job: the result list, or the
// error message of a run that failed (no memory, say) as a string.
extern "C" SEXP c_run_pellandor_many(SEXP jobs, SEXP threads)
{
    if (!Rf_isNewList(jobs)) Rf_error("Pellandor: 'jobs' must be a list");
    const int64_t m = static_cast<int64_t>(XLENGTH(jobs));
    const int th = Rf_asInteger(threads);
    if (th == NA_INTEGER || th < 1) Rf_error("Pellandor: 'threads' must be a positive whole number");
    const int64_t concurrent = std::min<int64_t>(th, std::max<int64_t>(m, 1));
    batch_job* job = reinterpret_cast<batch_job*>(R_alloc(static_cast<size_t>(m > 0 ? m : 1),
                                                          sizeof(batch_job)));
    int64_t largest = 0;
    for (int64_t i = 0; i < m; ++i) {
        new (&job[i]) batch_job();
        SEXP ji = VECTOR_ELT(jobs, i);
        SEXP xi = lookup(ji, "x"), pi = lookup(ji, "prob");
        if (xi == R_NilValue || pi == R_NilValue)
            Rf_error("Pellandor: job %lld needs elements 'x' and 'prob'", static_cast<long long>(i + 1));
        prepare_call(xi, pi, lookup(ji, "opts"), concurrent, job[i].in, job[i].opt, job[i].shared);
        // One thread per run, and no trace lines: they would come from
        // threads that may not print to R's console.
        job[i].opt.n_threads = 1;
        job[i].opt.verbose = 0;
        job[i].opt.printer = nullptr;
        largest = std::max(largest, job[i].in.n + job[i].in.k);
    }
    std::atomic<int> interrupted(0);
    interrupt_catcher catcher;
    catcher.token = PROTECT(R_MakeUnwindCont());
    interrupt_hook hook;
    hook.poll = poll_user_interrupt;
    hook.ctx = &catcher;
    // The table for the largest job, built in chunks that answer Ctrl-C (the
    // runs' time limits count from their own starts).
    lgac_stop stop;
    stop.fn = poll_user_interrupt;
    stop.ctx = &catcher;
    const wall_time before_table = wall_clock_now();
    const lgac_outcome built = lgac_grow(largest + 100, stop);
    if (built == lgac_ready) {
        // The runs that start at once waited for the table: its time counts
        // against their limits (a batch's max_time_total passes through them).
        const double table_seconds = seconds_since(before_table);
        for (int64_t i = 0; i < m; ++i) {
            job[i].in.lgac = lgac;
            double& limit = job[i].opt.max_time;
            if (i < concurrent && limit > 0 && std::isfinite(limit))
                limit = std::max(limit - table_seconds, 1e-9);
        }
        run_batch_jobs(job, m, th, hook, &interrupted);
        release_large_table();
    }
    if (catcher.jumped) R_ContinueUnwind(catcher.token);
    if (built == lgac_no_memory) table_memory_error(largest + 1100);

    SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(m)));
    for (int64_t i = 0; i < m; ++i)
        SET_VECTOR_ELT(out, i, job[i].code == run_ok
                                   ? build_result(job[i].res, job[i].shared,
                                                  extended_result(lookup(VECTOR_ELT(jobs, i), "opts")))
                                   : Rf_mkString(job[i].message));
    UNPROTECT(2);
    return out;
}

// The Monte Carlo p-value of x under prob: options as for c_run_pellandor
// (lambda, n_threads, max_time are read; the method is not), plus
// "mc_draws" (number of tables drawn, default 1e5) and "mc_seed" (a number
// whose 64-bit pattern, as a double, seeds the streams; default 0).
// Returns pval, log_pval, se, hits, draws, status (0 done, 1 stopped by the
// time limit), converged, method (2) and total_time.
extern "C" SEXP c_run_montecarlo(SEXP x, SEXP prob, SEXP opts)
{
    const wall_time entry = wall_clock_now();
    run_input in;
    run_options o;
    shared_request shared;
    prepare_call(x, prob, opts, 1, in, o, shared);
    mc_settings s;
    s.lambda = o.lambda;
    const raw_option draws = fetch(opts, "mc_draws", as_real);
    if (!draws.absent()) {
        if (!(draws.real >= 1 && draws.real <= 9007199254740992.0) ||
            draws.real != std::trunc(draws.real))
            Rf_error("Pellandor: 'mc_draws' must be a whole number of at least 1");
        s.draws = static_cast<int64_t>(draws.real);
    }
    const raw_option seed = fetch(opts, "mc_seed", as_real);
    if (!seed.absent()) {
        if (!std::isfinite(seed.real)) Rf_error("Pellandor: 'mc_seed' must be a finite number");
        double v = seed.real;
        std::memcpy(&s.seed, &v, sizeof v);
    }

    o.owner = std::this_thread::get_id();
    std::atomic<int> interrupted(0);
    std::atomic<int64_t> last_poll_ns(0);
    interrupt_catcher catcher;
    catcher.token = PROTECT(R_MakeUnwindCont());
    o.interrupt.poll = poll_user_interrupt;
    o.interrupt.ctx = &catcher;
    o.interrupted = &interrupted;
    o.last_poll_ns = &last_poll_ns;
    o.start_time = entry;

    mc_outcome res;
    res.status = 1;  // stopped before any draw unless the draws run
    char message[512] = {0};
    int code = run_ok;
    lgac_stop stop;
    stop.fn = [](void* ctx) { return time_limit_reached(*static_cast<const run_options*>(ctx)); };
    stop.ctx = &o;
    const lgac_outcome built = lgac_grow(in.n + in.k + 100, stop);
    if (built == lgac_ready) {
        in.lgac = lgac;
        code = montecarlo_run(in, s, o, res, message, sizeof message);
        release_large_table();
    }
    if (catcher.jumped) R_ContinueUnwind(catcher.token);
    if (built == lgac_no_memory) table_memory_error(in.n + in.k + 1100);
    if (code != run_ok) Rf_error("%s", message);

    const char* names[] = {"pval", "log_pval", "se", "hits", "draws", "status", "converged",
                           "method", "total_time"};
    const int len = 9;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, len));
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, len));
    const bool have = res.draws > 0;
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(have ? res.pval : NA_REAL));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(have ? std::log(res.pval) : NA_REAL));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(have ? res.se : NA_REAL));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(res.hits)));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(res.draws)));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(static_cast<int>(res.status)));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(res.status == 0 ? 1 : 0));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(2));
    SET_VECTOR_ELT(out, 8, Rf_ScalarReal(res.total_time));
    for (int i = 0; i < len; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
    Rf_setAttrib(out, R_NamesSymbol, nms);
    UNPROTECT(3);
    return out;
}

// Bytes a run of c_run_pellandor(x, prob, opts) would allocate at its peak
// (the R function's memory check; x and prob as valid as the R function
// leaves them).
extern "C" SEXP c_run_memory_bytes(SEXP x, SEXP prob, SEXP opts)
{
    if (!Rf_isReal(x) || !Rf_isReal(prob) || XLENGTH(x) != XLENGTH(prob) || XLENGTH(x) == 0)
        Rf_error("Pellandor: 'x' and 'prob' must be numeric vectors of the same positive length");
    const int64_t k = static_cast<int64_t>(XLENGTH(x));
    int64_t* counts = reinterpret_cast<int64_t*>(R_alloc(static_cast<size_t>(k), sizeof(int64_t)));
    int64_t n = 0;
    for (int64_t i = 0; i < k; ++i) {
        const double v = REAL(x)[i];
        if (!(v >= 0 && v <= static_cast<double>(max_exact_count)))
            Rf_error("Pellandor: the counts must be between 0 and 2^53");
        counts[i] = static_cast<int64_t>(v);
        if (__builtin_add_overflow(n, counts[i], &n) || n > max_exact_count)
            Rf_error("Pellandor: the counts in 'x' sum to more than 2^53, beyond exact integer "
                     "arithmetic");
    }
    run_options o;
    read_options(opts, o);
    return Rf_ScalarReal(run_memory_bytes(n, k, o, counts, REAL(prob)));
}

// Which FFT the Poisson terms use with fast_fft: "fftw" or "own".
extern "C" SEXP c_fft_backend() { return Rf_mkString(fft_backend()); }

// R's table takes every routine as DL_FUNC; the cast goes through
// void (*)(void), the function type compilers accept as matching any other.
template <typename F>
static DL_FUNC as_dl_func(F* f)
{
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

static const R_CallMethodDef call_methods[] = {
    {"c_run_pellandor", as_dl_func(&c_run_pellandor), 3},
    {"c_run_memory_bytes", as_dl_func(&c_run_memory_bytes), 3},
    {"c_run_pellandor_many", as_dl_func(&c_run_pellandor_many), 2},
    {"c_run_montecarlo", as_dl_func(&c_run_montecarlo), 3},
    {"c_fft_backend", as_dl_func(&c_fft_backend), 0},
    {nullptr, nullptr, 0}};

extern "C" PELLANDOR_EXPORT void R_init_Pellandor(DllInfo* dll)
{
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

extern "C" PELLANDOR_EXPORT void R_unload_Pellandor(DllInfo*) { free_ext(); }
