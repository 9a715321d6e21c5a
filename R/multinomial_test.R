# The test users call (documented in man/multinomial_test.Rd).  Everything
# is validated here, in R, so the native routine only ever sees finite
# non-negative whole counts, probabilities summing to 1 and sane options.
# Categories of probability zero are settled here as well: a positive count
# there makes the table impossible (p-value 0 without running the engine);
# with a zero count the category is dropped.
multinomial_test <- function(x, p = rep(1 / length(x), length(x)),
                             statistic = c("LLR", "Pearson", "Prob", "CressieRead",
                                           "FreemanTukey"),
                             lambda = NULL,
                             method = c("auto", "fourier", "exhaustive", "montecarlo"),
                             rel_eps = 1e-3, threads = 1L, max_time = Inf,
                             verbose = FALSE, rescale.p = FALSE, log.p = FALSE,
                             B = 1e5, seed = NULL, ...)
{
  call <- match.call()
  data_name <- paste(deparse(substitute(x), width.cutoff = 500L), collapse = " ")
  x <- check_counts(x, call)
  p <- check_probabilities(p, length(x), rescale.p, call)
  stat <- choose_statistic(statistic, missing(statistic), lambda, call)
  method <- match_choice(method, method_choices, "method", call)
  mc <- check_montecarlo(method, B, seed, missing(B), call)
  rel_eps <- check_number(rel_eps, "rel_eps", call, lower = 0, upper = 1,
                          what = "a number between 0 and 1 (exclusive)")
  threads <- check_threads(threads, call)
  max_time <- check_number(max_time, "max_time", call, lower = 0, upper = Inf,
                           allow_inf = TRUE,
                           what = "a positive number of seconds (Inf for no limit)")
  verbose <- check_flag(verbose, "verbose", call)
  log.p <- check_flag(log.p, "log.p", call)
  extra <- check_extra_options(list(...), call)
  extra <- check_native_options(extra, call)

  n <- sum(x)
  expected <- n * p
  names(expected) <- names(x)
  impossible <- p == 0 & x > 0
  keep <- p > 0
  k_kept <- sum(keep)
  if (!any(impossible) && method != "montecarlo")
    check_memory(x[keep], p[keep],
                 c(list(method = memory_method(method, k_kept), n_threads = threads,
                        rel_eps = rel_eps),
                   if (k_kept <= 3L && is.null(extra[["closed_forms"]])) list(closed_forms = TRUE),
                   if (is.null(extra[["windows"]])) list(windows = windows_by_default(extra)),
                   fourier_defaults[setdiff(names(fourier_defaults), names(extra))],
                   native_names(extra)), call)

  if (any(impossible)) {
    # A positive count in a category of probability zero cannot happen under
    # the hypothesis, which is rejected with certainty.  The likelihood ratio
    # is infinite; the statistic is reported as Inf whichever was chosen.
    value <- Inf
    p_value <- 0
    log_p_value <- -Inf
    details <- NULL
    opts <- NULL
    how <- "the observed table is impossible under 'p'"
  } else if (method == "montecarlo") {
    details <- run_montecarlo(x[keep], p[keep], stat$lambda, mc, threads, max_time)
    # plot() draws the exact or Fourier tail beside the estimate.
    opts <- native_options("exhaustive", stat$lambda, rel_eps, threads, max_time, max_time,
                           FALSE, extra, list(closed_forms = TRUE))
    montecarlo_warning(details, mc$B, call)
    value <- observed_statistic(x[keep], p[keep], stat$lambda)
    p_value <- details$pval
    log_p_value <- if (is.na(p_value)) NA_real_ else details$log_pval
    how <- montecarlo_line(details)
  } else {
    details <- run_chosen_method(x[keep], p[keep], method, stat$lambda, rel_eps, threads,
                                 max_time, verbose, extra)
    # The options of the run that answered, kept for plot().
    opts <- attr(details, "native_opts")
    attr(details, "native_opts") <- NULL
    outcome_warning(details, max_time, call)
    value <- observed_statistic(x[keep], p[keep], stat$lambda)
    p_value <- details$pval
    # A run stopped by the time limit or broken down, or a series whose error
    # figure does not bound its error below the p-value itself, has no
    # p-value worth showing; the raw partial sum stays in `details`.
    void <- details$status %in% c(1L, 4L) || figure_void(details)
    if (void) p_value <- NA_real_
    # A Fourier sum can stray a rounding error outside [0, 1]; the raw value
    # stays in `details`.
    if (!is.na(p_value)) p_value <- min(1, max(0, p_value))
    log_p_value <- if (void) NA_real_ else log_p_value_of(details, p_value)
    how <- method_line(details)
  }

  names(value) <- stat$name
  parameter <- if (is.na(stat$lambda)) NULL else c(df = k_kept - 1L)
  structure(list(statistic = value,
                 parameter = parameter,
                 p.value = if (log.p) log_p_value else p_value,
                 log.p.value = log_p_value,
                 method = sprintf("Multinomial goodness-of-fit test (%s), %s",
                                  stat$description, how),
                 data.name = data_name,
                 observed = x,
                 expected = expected,
                 # As chisq.test() gives them: Pearson residuals and their
                 # standardised form (each cell's count has variance n p (1 - p)).
                 residuals = (x - expected) / sqrt(expected),
                 stdres = (x - expected) / sqrt(expected * (1 - p)),
                 details = details,
                 log.p = log.p,
                 engine = list(x = x[keep], p = p[keep], lambda = stat$lambda, opts = opts)),
            class = c("pellandor_htest", "htest"))
}

method_choices <- c("auto", "fourier", "exhaustive", "montecarlo")

# B and seed of method = "montecarlo": the number of tables drawn and the
# seed of their streams.  Without a seed one is taken from R's random number
# generator, so set.seed() makes a run reproducible as for chisq.test().
# Given with another method they would be ignored, so that is an error.
check_montecarlo <- function(method, B, seed, B_missing, call)
{
  if (method != "montecarlo") {
    if (!B_missing || !is.null(seed))
      input_error(sprintf(paste0("'%s' sets the number of Monte Carlo draws or their seed, ",
                                 "which only method = \"montecarlo\" uses"),
                          if (!B_missing) "B" else "seed"), call)
    return(NULL)
  }
  ok <- is.numeric(B) && length(B) == 1L && !is.na(B) && is.finite(B) && B >= 1 &&
    B == round(B) && B <= 2^53
  if (!ok)
    input_error(sprintf("'B' must be a whole number of draws of at least 1, not %s",
                        describe_value(B)), call)
  if (is.null(seed)) {
    seed <- floor(stats::runif(1L) * 2^31)
  } else if (!(is.numeric(seed) && length(seed) == 1L && !is.na(seed) && is.finite(seed) &&
               seed == round(seed) && abs(seed) <= 2^53)) {
    input_error(sprintf("'seed' must be a whole number (or NULL), not %s", describe_value(seed)),
                call)
  }
  list(B = as.double(B), seed = as.double(seed))
}

# Monte Carlo draws in the native routine, on `threads` threads (the same
# draws for any number of them).
run_montecarlo <- function(x, p, lambda, mc, threads, max_time)
{
  opts <- c(list(lambda = lambda, n_threads = threads, mc_draws = mc$B, mc_seed = mc$seed),
            if (is.finite(max_time)) list(max_time = max_time))
  details <- .Call(c_run_montecarlo, x, p, opts)
  details$choice <- "montecarlo"
  details$seed <- mc$seed
  details
}

montecarlo_line <- function(details)
{
  if (identical(details$hits, 0) && details$draws > 0)
    return(sprintf("Monte Carlo p-value (%s draws, none as extreme: p below about %s)",
                   format(details$draws, big.mark = ",", scientific = FALSE),
                   format(signif(3 / details$draws, 2))))
  sprintf("Monte Carlo p-value (%s draws, standard error %s)",
          format(details$draws, big.mark = ",", scientific = FALSE),
          format(signif(details$se, 2)))
}

montecarlo_warning <- function(details, B, call)
{
  if (identical(details$status, 0L)) return(invisible(NULL))
  msg <- if (details$draws > 0)
    sprintf(paste0("the time limit was reached after %s of %s draws; the p-value is the ",
                   "estimate from those draws. Raise 'max_time' or use more 'threads'."),
            format(details$draws, scientific = FALSE), format(B, scientific = FALSE))
  else "the time limit was reached before any draws were made; the p-value is NA."
  warning(warningCondition(msg, class = "pellandor_outcome_warning", call = call))
}

# A Fourier answer whose error figure is above 1 or not finite: the series
# cannot tell its value from 0 or from twice itself, so it is not shown;
# nor is an unconverged one without any figure (a table so far in the tail
# that the series stops at its first term, showing 0).
figure_void <- function(details)
{
  fig <- details$err_rel_total_est
  identical(details$method, 1L) && is.numeric(fig) && length(fig) == 1L &&
    (is.nan(fig) || (!is.na(fig) && !(fig <= 1)) ||
       (is.na(fig) && !identical(details$converged, 1L)))
}

# The natural log of the p-value: the engine's own (kept far below the double
# range), else the log of the reported value; never above 0.
log_p_value_of <- function(details, p_value)
{
  lp <- details$log_pval
  if (is.null(lp) || is.na(lp)) lp <- log(p_value)
  min(0, lp)
}

# The native method whose tables bound the memory of a call: "auto" with more
# than three categories enumerates only under a work budget that is checked
# before any large table is built, so its tables are those of Fourier
# inversion; with up to three it uses the closed forms, which need only the
# log-factorials (the estimate is told so through closed_forms).
memory_method <- function(method, k)
  if (method == "auto") (if (k > 3L) "fourier" else "exhaustive") else method

# Fourier runs use count windows (see "Methods" in the documentation) unless
# the options ask for an exact term evaluator or the grid damping search,
# which work on every count and refuse windows.
windows_by_default <- function(extra)
  !(isTRUE(as.logical(extra[["exact_terms"]])) || isFALSE(as.logical(extra[["poisson"]])) ||
      isFALSE(as.logical(extra[["gamma_newton"]])))

# Work budget of the bounded enumeration under method = "auto", per thread,
# in the native routine's work units (one unit is about one table value
# visited; 50 to 80 ns on a loaded 2-core machine, so about 1 s at most).  It is a
# count, not a time, so the choice does not depend on the machine's speed.
auto_work_budget <- 2e7
# The first, short attempt (about 50 ms of work).
auto_pilot_budget <- 1e6
# The full attempt starts its walk only when random paths through the walk's
# tree do not put its work above this many budgets (the estimate rarely
# overestimates; a walk it wrongly stops would have needed the whole budget).
auto_estimate_factor <- 4
# When the series falls short of rel_eps, an enumeration whose estimated work
# is at most this many units per thread (a few seconds) is run to the end
# with twice its estimate: an exact answer where the estimate is right.
auto_estimated_budget <- 1.5e8
# When the series falls short, the exhaustive method by halves (the two
# halves' tables listed and paired through sorted scores) runs if its halves
# list at most this many tables per thread (about 50-80 ns each, so about
# 1 s at most).
# Its work is known before it starts, and it does not depend on how deep the
# tail is, where the walks' does.
auto_split_budget <- 2e7

# Tables the halves of the exhaustive method by halves list.
split_entries <- function(n, k)
  choose(n + k %/% 2, k %/% 2) + choose(n + k - k %/% 2, k - k %/% 2)

# The native routine's options for one run: the caller's further options
# win over `more`; `left` is what remains of max_time.
native_options <- function(native_method, lambda, target, threads, max_time, left, verbose,
                           extra, more = list())
  c(list(method = native_method, lambda = lambda, rel_eps = target,
         n_threads = threads, verbose = verbose),
    if (is.finite(max_time)) list(max_time = max(left, 1e-9)),
    more[setdiff(names(more), names(extra))],
    if (is.null(extra[["windows"]])) list(windows = windows_by_default(extra)),
    native_names(extra),
    # Fourier extensions on unless the caller set them: ties counted
    # whole, and an error figure the series must meet to converge.
    fourier_defaults[setdiff(names(fourier_defaults), names(extra))],
    # log p-values below the double range from the enumerations
    if (is.null(extra[["deep_tail"]])) list(deep_tail = TRUE))

# Runs the native routine for the method the user asked for.  "auto":
# categories beyond three are enumerated under a short work budget; beyond
# it Fourier inversion answers if its series certifies rel_eps, else the
# enumeration gets its whole budget, and Fourier inversion answers only a
# problem whose enumeration would exceed that; up to three categories always
# enumerate (closed forms, fast at any n).  The exhaustive method uses the
# closed forms for up to three categories too.
run_chosen_method <- function(x, p, method, lambda, rel_eps, threads, max_time, verbose,
                              extra)
{
  start <- proc.time()[["elapsed"]]
  call_native <- function(native_method, more = list(), target = rel_eps) {
    left <- max_time - (proc.time()[["elapsed"]] - start)
    opts <- native_options(native_method, lambda, target, threads, max_time, left, verbose,
                           extra, more)
    details <- run_native(x, p, opts)
    attr(details, "native_opts") <- opts[names(opts) != "work_budget"]
    details
  }
  if (method == "fourier") {
    details <- certified(call_native("fourier"), rel_eps)
    details$choice <- "fourier"
    return(details)
  }
  # A category whose every count moves the statistic by far more than the
  # others' spread: the p-value as a sum over its counts (R/conditioning.R).
  if (method == "auto" && is.null(extra[["threshold"]])) {
    i <- conditioned_category(x, p, lambda)
    if (i > 0L) {
      part <- function(y, q, threshold) {
        left <- max_time - (proc.time()[["elapsed"]] - start)
        more <- if (is.null(threshold)) extra else c(extra, list(threshold = threshold))
        run_chosen_method(y, q, "auto", lambda, rel_eps, threads, max(left, 1e-9), verbose, more)
      }
      details <- conditioned_run(x, p, i, lambda, rel_eps, part)
      if (!is.null(details)) return(details)
    }
  }
  closed <- list(closed_forms = TRUE)
  if (method == "exhaustive" && length(x) > 3L && is.null(extra[["work_budget"]]) &&
      !isFALSE(extra[["split_walk"]])) {
    # The walks first, for about as long as the method by halves would take
    # (a walk unit and a listed table cost about the same); a walk that
    # needs longer (a deep tail) leaves the rest to the halves, whose cost
    # does not grow with the depth of the tail.
    entries <- split_entries(sum(x), length(x))
    details <- call_native("exhaustive", c(closed, list(work_budget = max(auto_pilot_budget,
                                                                          2 * entries))))
    if (!identical(details$status, 5L)) {
      details$choice <- "enumeration"
      return(details)
    }
    details <- call_native("exhaustive", c(closed, list(split_walk = TRUE)))
    details$choice <- if (identical(details$by_halves, 1L)) "enumeration by halves" else "enumeration"
    return(details)
  }
  if (method == "exhaustive" || length(x) <= 3L) {
    details <- call_native("exhaustive", closed)
    details$choice <- if (length(x) <= 3L && !isFALSE(extra$closed_forms)) "closed form"
                      else "enumeration"
    return(details)
  }
  # A short attempt first: most problems the enumeration settles at all, it
  # settles within it.  Beyond it, Fourier inversion answers when its series
  # converged with an error figure of at most rel_eps/2; only when it did not
  # does the enumeration get its whole budget.  A budget given by the caller
  # is used as it is.
  budget <- auto_work_budget * threads
  user_budget <- !is.null(extra[["work_budget"]])
  pilot <- if (user_budget) budget else min(budget, auto_pilot_budget * threads)
  details <- call_native("exhaustive", c(closed, list(work_budget = pilot)))
  if (!identical(details$status, 5L)) {
    details$choice <- "enumeration"
    return(details)
  }
  work <- details$work
  # The series runs until its error figure (an estimate) is within half of
  # rel_eps, a margin of two: a run that stopped at rel_eps itself would
  # almost never be kept and the enumeration would get its whole budget.
  fourier <- call_native("fourier", target = rel_eps / 2)
  fourier$choice <- "fourier after work budget"
  certified <- identical(fourier$converged, 1L) && figure_within(fourier, rel_eps / 2)
  if (!user_budget && !certified && !isFALSE(extra[["split_walk"]]) &&
      split_entries(sum(x), length(x)) <= auto_split_budget * threads) {
    # An exact answer of known cost.  The budget also bounds the walk that
    # answers instead when the halves decline (a tail below their range).
    details <- call_native("exhaustive", c(closed, list(split_walk = TRUE,
                                                         work_budget = auto_split_budget * threads)))
    work <- work + details$work
    if (identical(details$status, 0L)) {
      details$choice <- if (identical(details$by_halves, 1L)) "enumeration by halves" else "enumeration"
      details$enum_work <- work
      return(details)
    }
  }
  if (!user_budget && !certified) {
    details <- call_native("exhaustive", c(closed, list(work_budget = budget,
                                                         estimate_work = auto_estimate_factor)))
    if (!identical(details$status, 5L)) {
      details$choice <- "enumeration"
      return(details)
    }
    work <- details$work
    estimate <- details$work_estimate
    # Beyond the budget but within reach by the walk's own estimate: an
    # exact answer in a few seconds.  Tried before a longer series when the
    # series is more than ten times rel_eps off (ten times the terms would
    # hardly close that gap), after it when the longer one is still short.
    in_reach <- is.numeric(estimate) && length(estimate) == 1L && is.finite(estimate) &&
      estimate <= auto_estimated_budget * threads
    walk_to_end <- function() {
      d <- call_native("exhaustive", c(closed, list(work_budget = min(2 * estimate,
                                                                   auto_estimated_budget * threads))))
      work <<- work + d$work
      if (identical(d$status, 5L)) return(NULL)
      d$choice <- "enumeration after estimate"
      d$enum_work <- work
      d
    }
    if (in_reach && !figure_within(fourier, 10 * rel_eps)) {
      d <- walk_to_end()
      if (!is.null(d)) return(d)
      in_reach <- FALSE
    }
    # The series ran out of terms short of its target: a longer series, when
    # it is cheap.
    longer <- longer_series(fourier, length(x), extra)
    if (!is.null(longer)) {
      again <- call_native("fourier", list(max_terms = longer), target = rel_eps / 2)
      if (identical(again$status, 0L)) {
        fourier <- again
        fourier$choice <- "fourier after work budget"
      }
    }
    if (in_reach && !figure_within(fourier, rel_eps)) {
      d <- walk_to_end()
      if (!is.null(d)) return(d)
    }
    fourier$work_estimate <- estimate
  }
  # Answered by the series after all: converged means within the caller's
  # rel_eps, as for a Fourier run asked for directly.
  if (figure_within(fourier, rel_eps)) fourier$converged <- 1L
  fourier <- certified(fourier, rel_eps)
  fourier$enum_work <- work
  fourier
}

# A Fourier answer is converged only when its error figure is within
# `limit` and the figure is the whole one: with honest_error = FALSE the
# series stops by its own rule (a run of small terms, or the extrapolation
# settling), and with near_atoms = FALSE the figure misses the weight the
# series smears over tables near the threshold; on tiny tables either lands
# up to 0.5 off the p-value while the native routine calls it converged.
# Such a run keeps its value and the native routine's flag
# (native_converged), with converged 0 and the switches in `uncertified`.
# One lattice period summed needs neither.  (lattice_ties = FALSE leaves ties
# that are not rearrangements of the observed table at half weight; the
# series then never settles within its figure: no converged run was found
# off by more than its figure in 700 tiny tables with ties.)
certification_switches <- c("honest_error", "near_atoms")
certified <- function(details, limit)
{
  if (!identical(details$method, 1L) || !identical(details$converged, 1L)) return(details)
  opts <- attr(details, "native_opts")
  off <- certification_switches[vapply(certification_switches,
                                       function(s) isFALSE(as.logical(opts[[s]])), TRUE)]
  if (identical(details$tie_kernel, 2L)) off <- character()
  if (length(off) || !figure_within(details, limit)) {
    details$native_converged <- details$converged
    details$converged <- 0L
    if (length(off)) details$uncertified <- off
  }
  details
}

# A finished Fourier run (status 0) whose error figure is at most `limit`.
figure_within <- function(details, limit)
{
  fig <- details$err_rel_total_est
  identical(details$status, 0L) && is.numeric(fig) && length(fig) == 1L && !is.na(fig) &&
    fig <= limit
}

# Terms for a second, longer series after one that summed all its terms
# (the native default max_terms) without reaching its error target, or
# NULL: ten times as many when the extra terms cost at most 5e9 butterflies
# of the Poisson plan's transforms (k Q/2 log2 Q a term; a few seconds at
# most), a count so that the choice is the same on every machine.  The
# series of small, discrete problems (a few tens of counts, skewed p)
# converge slowly: at k = 10, n = 50, Pearson, 10^4 terms were 2e-3 off and
# 10^5 terms 1e-7.
native_max_terms <- 10000L
longer_series_terms <- 1e5
longer_series_work <- 5e9
longer_series <- function(fourier, k, extra)
{
  if (!is.null(extra[["max_terms"]]) || !identical(fourier$status, 0L) ||
      !identical(fourier$terms, native_max_terms) || !is.numeric(fourier$Q) ||
      is.na(fourier$Q))
    return(NULL)
  Q <- as.numeric(fourier$Q)
  work <- (longer_series_terms - native_max_terms) * k * Q / 2 * log2(max(Q, 2))
  if (work <= longer_series_work) longer_series_terms else NULL
}

# What the method line says about the p-value.  An enumerated p-value is exact
# up to rounding: every table at least as extreme as the observed one (ties
# within a relative 1e-11) is summed.  A Fourier p-value is approximate.
method_line <- function(details)
{
  if (identical(details$method, 0L) && !is.null(details$conditioned_on))
    return(sprintf(paste0("p-value by enumeration over the counts of category %d ",
                          "(relative error below %s)"), details$conditioned_on,
                   format(signif(max(details$err_rel_total_est, 1e-16, na.rm = TRUE), 2))))
  if (identical(details$method, 0L)) return("exact p-value by enumeration")
  err <- details$err_rel_total_est
  if (!(is.numeric(err) && length(err) == 1L && is.finite(err))) err <- details$err_rel_est
  if (is.numeric(err) && length(err) == 1L && is.finite(err))
    return(sprintf("p-value by Fourier inversion (estimated relative error %s)",
                   format(signif(err, 2))))
  "p-value by Fourier inversion"
}

# The statistic: its Cressie-Read lambda (NA: ordering by table probability),
# the name it prints under and a description for the method line.
choose_statistic <- function(statistic, statistic_missing, lambda, call)
{
  if (!is.null(lambda)) {
    if (is.logical(lambda) && length(lambda) == 1L && is.na(lambda)) lambda <- NA_real_
    if (!is.numeric(lambda) || length(lambda) != 1L || (!is.na(lambda) && !is.finite(lambda)))
      input_error("'lambda' must be a single finite number greater than -1 (or NA)", call)
    lambda <- as.double(lambda)
    if (!is.na(lambda) && lambda <= -1)
      input_error(sprintf("'lambda' must be greater than -1, not %s", format(lambda)), call)
    if (!statistic_missing &&
        !identical(match_statistic(statistic, call), "CressieRead"))
      input_error("'lambda' can only be given with statistic = \"CressieRead\"", call)
    if (is.na(lambda)) return(statistic_info("Prob"))
    return(statistic_info("CressieRead", lambda))
  }
  statistic_info(match_statistic(statistic, call), 2 / 3)
}

statistic_choices <- c("LLR", "Pearson", "Prob", "CressieRead", "FreemanTukey")

# Other names of the statistics, as other functions and textbooks call them
# (matched without regard to case, like the names themselves).
statistic_aliases <- c(chisq = "Pearson", x2 = "Pearson", `x-squared` = "Pearson",
                       g = "LLR", lr = "LLR", g2 = "LLR", `g-squared` = "LLR",
                       ft = "FreemanTukey", cr = "CressieRead")

# The statistic's name from what the caller wrote: one of statistic_choices
# or an alias, in any case, a unique abbreviation of a name allowed.
match_statistic <- function(statistic, call)
{
  if (identical(statistic, statistic_choices)) return(statistic_choices[1L])
  if (is.character(statistic) && length(statistic) == 1L && !is.na(statistic)) {
    s <- tolower(statistic)
    if (s %in% names(statistic_aliases)) return(unname(statistic_aliases[s]))
    i <- pmatch(s, tolower(statistic_choices))
    if (!is.na(i)) return(statistic_choices[i])
  }
  input_error(sprintf(paste0("'statistic' must be one of %s (or an alias: %s), not %s"),
                      paste0("\"", statistic_choices, "\"", collapse = ", "),
                      paste0("\"", c("chisq", "X2", "G", "LR", "G2", "FT"), "\"",
                             collapse = ", "),
                      if (is.character(statistic) && length(statistic) == 1L)
                        dQuote(statistic, FALSE) else describe_value(statistic)), call)
}

statistic_info <- function(statistic, lambda = 2 / 3)
{
  switch(statistic,
    LLR = list(lambda = 0, name = "G-squared", description = "likelihood ratio"),
    Pearson = list(lambda = 1, name = "X-squared",
                   description = "Pearson chi-squared"),
    Prob = list(lambda = NA_real_, name = "-log P(x)",
                description = "table probability"),
    CressieRead = list(lambda = lambda, name = "CR",
                       description = sprintf("Cressie-Read, lambda = %s",
                                             format(lambda, digits = 4))),
    FreemanTukey = list(lambda = -0.5, name = "FT",
                        description = "Freeman-Tukey"))
}

# The observed value: 2/(lambda (lambda + 1)) * sum x ((x / E)^lambda - 1),
# its limit 2 sum x log(x / E) at lambda = 0, and minus the log-probability of
# the table for lambda = NA.  Only categories with p > 0 are passed in.
observed_statistic <- function(x, p, lambda)
{
  n <- sum(x)
  if (is.na(lambda))
    return(-(lgamma(n + 1) - sum(lgamma(x + 1)) + sum(x[x > 0] * log(p[x > 0]))))
  pos <- x > 0
  xs <- x[pos]
  e <- n * p[pos]
  if (abs(lambda) <= 1e-10)
    return(2 * sum(xs * log(xs / e)))
  2 / (lambda * (lambda + 1)) * sum(xs * ((xs / e)^lambda - 1))
}

# Says what happened when the engine did not finish normally, and what to try.
outcome_warning <- function(details, max_time, call)
{
  msg <- outcome_message(details, max_time)
  if (!is.null(msg))
    warning(warningCondition(msg, class = "pellandor_outcome_warning", call = call))
  invisible(msg)
}

outcome_message <- function(details, max_time)
{
  status <- details$status
  fourier <- identical(details$method, 1L)
  na_p <- is.na(details$pval) || figure_void(details)
  if (identical(status, 1L)) {
    limit <- if (is.finite(max_time)) sprintf("max_time = %s s", format(max_time)) else "max_time"
    return(paste0("the time limit (", limit, ") was reached before the ",
                  if (fourier) "Fourier series" else "enumeration", " finished; ",
                  "the p-value is NA. ",
                  "Raise 'max_time'",
                  if (!fourier) " or use method = \"fourier\"" else "",
                  ", or use more 'threads'."))
  }
  if (identical(status, 5L))
    return(paste0("the enumeration ran out of its work budget (option 'work_budget'), so ",
                  "the p-value is NA. Raise 'work_budget' or use method = \"auto\"."))
  if (identical(status, 3L))
    return(paste0("no finite damping parameter was found, so the Fourier series could not ",
                  "be summed and the p-value is NA. Use method = \"exhaustive\" if the ",
                  "number of count tables allows it."))
  if (identical(status, 4L))
    return(paste0("the Fourier series broke down numerically (its partial sum became ",
                  "infinite, NaN or huge, or its value left [0, 1]); the p-value is NA. Try ",
                  "method = \"exhaustive\" for a small problem, or exact terms ",
                  "(exact_terms = TRUE)."))
  if (length(details$uncertified))
    return(sprintf(paste0("the Fourier series stopped after %s terms, but with %s its error is ",
                          "not bounded; the p-value may be inaccurate. Leave %s at TRUE for a ",
                          "p-value within 'rel_eps'."), format(details$terms),
                   paste0(details$uncertified, " = FALSE", collapse = " and "),
                   paste0("'", details$uncertified, "'", collapse = " and ")))
  if (!identical(details$converged, 1L)) {
    if (fourier)
      return(sprintf(paste0("the Fourier series did not converge (%s terms summed%s); the ",
                            "p-value %s. Raise 'max_terms' (default 10000), ",
                            "loosen 'rel_eps', or use method = \"exhaustive\" for a small ",
                            "problem."), format(details$terms),
                     error_note(details),
                     if (na_p) "is NA" else "may be inaccurate"))
    return(paste0("the enumeration did not complete, so the p-value is NA. ",
                  "Try method = \"fourier\"."))
  }
  NULL
}

# ", estimated relative error E" when the engine reported a finite figure.
error_note <- function(details)
{
  e <- details$err_rel_total_est
  if (is.null(e) || length(e) != 1L || is.na(e)) return("")
  if (!is.finite(e)) return(", estimated relative error unbounded")
  sprintf(", estimated relative error %s", format(signif(e, 2)))
}

# match.arg() with an error that names the argument: the default (the whole
# vector of choices) gives the first, a single string may be abbreviated.
match_choice <- function(arg, choices, name, call)
{
  if (identical(arg, choices)) return(choices[1L])
  i <- if (is.character(arg) && length(arg) == 1L && !is.na(arg)) pmatch(arg, choices) else NA
  if (is.na(i))
    input_error(sprintf("'%s' must be one of %s, not %s", name,
                        paste0("\"", choices, "\"", collapse = ", "),
                        if (is.character(arg) && length(arg) == 1L) dQuote(arg, FALSE)
                        else describe_value(arg)), call)
  choices[i]
}

input_error <- function(msg, call)
  stop(errorCondition(msg, class = "pellandor_input_error", call = call))

# Position and value of the first offending element, e.g. "x[2] = -1".
first_bad <- function(v, bad, name)
{
  i <- which(bad)[1L]
  sprintf("%s[%d] = %s", name, i, format(v[i]))
}

check_counts <- function(x, call)
{
  several <- is.data.frame(x) || (is.matrix(x) && nrow(x) > 1L && ncol(x) > 1L)
  if (several)
    input_error(sprintf(paste0("'x' is a %s; multinomial_test() tests one table of counts. ",
                               "To test every row as a table, use multinomial_tests()"),
                        if (is.data.frame(x)) "data frame" else "matrix"), call)
  if (is.factor(x))
    input_error("'x' must be a numeric vector of counts, not a factor (count it with table())",
                call)
  if (!is.numeric(x))
    input_error(sprintf("'x' must be a numeric vector of counts, not %s", describe_type(x)),
                call)
  d <- dim(x)
  if (!is.null(d)) {
    if (sum(d > 1L) > 1L)
      input_error(paste0("'x' must be a vector of counts (a one-way table), not a matrix or ",
                         "a table with several dimensions"), call)
    along <- if (any(d > 1L)) which(d > 1L) else 1L
    nm <- dimnames(x)[[along]]
    x <- as.vector(x)
    names(x) <- nm
  } else {
    nm <- names(x)
    x <- as.vector(x)
    names(x) <- nm
  }
  if (length(x) == 0L)
    input_error("'x' is empty; it must hold at least one count", call)
  if (anyNA(x))
    input_error(sprintf("'x' must not contain missing values (x[%d] is NA)",
                        which(is.na(x))[1L]), call)
  if (any(is.infinite(x)))
    input_error(sprintf("'x' must hold finite counts (%s)", first_bad(x, is.infinite(x), "x")),
                call)
  if (any(x < 0))
    input_error(sprintf("'x' must hold non-negative counts (%s)", first_bad(x, x < 0, "x")), call)
  nonwhole <- abs(x - round(x)) > 1e-7 * pmax(1, abs(x))
  if (any(nonwhole))
    input_error(sprintf("'x' must hold whole-number counts (%s)", first_bad(x, nonwhole, "x")),
                call)
  if (sum(x) == 0)
    input_error(paste0("'x' holds no counts (every count is 0): a test needs at least one ",
                       "observation"), call)
  if (sum(x) > 2^53)
    input_error("'x' sums to more than 2^53, beyond exact integer arithmetic", call)
  x[] <- round(as.double(x))
  x
}

check_probabilities <- function(p, k, rescale, call)
{
  rescale <- check_flag(rescale, "rescale.p", call)
  if (!is.numeric(p) || is.factor(p))
    input_error(sprintf("'p' must be a numeric vector of probabilities, not %s",
                        describe_type(p)), call)
  p <- as.vector(p)
  if (length(p) != k)
    input_error(sprintf(paste0("'p' must have one probability per category of 'x': ",
                               "length(p) is %d but length(x) is %d"), length(p), k), call)
  if (anyNA(p))
    input_error(sprintf("'p' must not contain missing values (p[%d] is NA)",
                        which(is.na(p))[1L]), call)
  if (any(is.infinite(p)))
    input_error(sprintf("'p' must be finite (%s)", first_bad(p, is.infinite(p), "p")), call)
  if (any(p < 0))
    input_error(sprintf("'p' must be non-negative (%s)", first_bad(p, p < 0, "p")), call)
  p <- as.double(p)
  if (max(p) == 0)
    input_error("'p' sums to zero; at least one category needs a positive probability", call)
  if (rescale) {
    p <- p / max(p)
    p <- p / sum(p)
  } else if (abs(sum(p) - 1) > sqrt(.Machine$double.eps)) {
    input_error(sprintf(paste0("'p' must sum to 1, but it sums to %s; use rescale.p = TRUE ",
                               "to rescale it"), format(sum(p), digits = 10)), call)
  }
  p
}

check_number <- function(v, name, call, lower, upper, what, allow_inf = FALSE)
{
  ok <- is.numeric(v) && length(v) == 1L && !is.na(v) &&
    (is.finite(v) || (allow_inf && v == Inf)) && v > lower && (v < upper || allow_inf)
  if (!ok)
    input_error(sprintf("'%s' must be %s, not %s", name, what, describe_value(v)), call)
  as.double(v)
}

check_threads <- function(threads, call)
{
  ok <- is.numeric(threads) && length(threads) == 1L && !is.na(threads) &&
    is.finite(threads) && threads >= 1 && threads == round(threads)
  if (!ok)
    input_error(sprintf("'threads' must be a whole number of at least 1, not %s",
                        describe_value(threads)), call)
  # More threads than a few per core only compete for the same cores (and
  # every one costs memory); the native routine applies the same cap.
  as.integer(min(threads, max_threads()))
}

# Facts about the machine, looked up once a session: detectCores() starts a
# shell on some systems, which would cost more than a small test itself.
machine <- new.env(parent = emptyenv())

max_threads <- function()
{
  if (is.null(machine$max_threads)) {
    cores <- tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
    machine$max_threads <- if (is.na(cores) || cores < 1L) 64L else 4L * as.integer(cores)
  }
  machine$max_threads
}

check_flag <- function(v, name, call)
{
  if (!is.logical(v) || length(v) != 1L || is.na(v))
    input_error(sprintf("'%s' must be TRUE or FALSE, not %s", name, describe_value(v)), call)
  v
}

# Options the wrapper sets itself; passing them through ... as well would be
# ambiguous (the native routine reads the first of duplicate names).
fourier_defaults <- list(lattice_ties = TRUE, honest_error = TRUE, near_atoms = TRUE,
                         shared_transforms = TRUE, fast_fft = TRUE, block_transforms = TRUE)

reserved_options <- c("method", "lambda", "rel_eps", "n_threads", "threads", "max_time",
                      "verbose", "stat")

# Native options that move the tail away from the observed table: the test's
# statistic and p-value would then describe different tables (plot() uses
# them on the engine directly).
tail_options <- c("threshold", "shared_tables", "shared_thresholds")

# The engine options a caller may pass through `...` (see ?pellandor_options);
# "stop_terms" reaches the native routine as "B" (the argument B of the R
# functions counts Monte Carlo draws, as in chisq.test()).
engine_options <- c("enum_cutoff", "max_terms", "stop_terms", "extrapolate", "error_bound",
                    "poisson", "exact_terms", "precompute", "gamma_newton", "fast_interval",
                    "undersampling", "fast_exhaustive", "windows", "lattice_ties",
                    "honest_error", "work_budget", "estimate_work", "closed_forms",
                    "deep_tail", "near_atoms", "shared_transforms", "fast_fft",
                    "block_transforms", "split_walk")

# Names users bring from other functions, and what to use here instead.
argument_hints <- c(prob = "'p'", probs = "'p'", prob.p = "'p'",
                    simulate.p.value = "method = \"montecarlo\"",
                    nsim = "'B'", n_threads = "'threads'", cores = "'threads'",
                    n.threads = "'threads'", tol = "'rel_eps'", stat = "'statistic'")

# " (did you mean 'p'?)" for an unknown argument name: a known substitute,
# else the closest of `known` by edit distance when it is close (at most a
# third of the name's letters differ, or the name starts it).
did_you_mean <- function(name, known)
{
  if (name %in% names(argument_hints))
    return(sprintf(" (did you mean %s?)", argument_hints[[name]]))
  d <- drop(utils::adist(name, known, ignore.case = TRUE))
  close <- d <= max(1, floor(nchar(name) / 3)) | startsWith(tolower(known), tolower(name))
  if (!any(close)) return("")
  best <- known[close][which.min(d[close])]
  sprintf(" (did you mean '%s'?)", best)
}

# The further options passed through `...`: each named, each an engine
# option (an unknown name is an error naming it, so that a mistyped argument
# never runs a different test silently), none that an argument sets.
# `arguments` are the names of the caller's own arguments, offered as
# corrections.
check_extra_options <- function(extra, call, arguments = names(formals(multinomial_test)))
{
  if (length(extra) == 0L) return(list())
  nm <- names(extra)
  if (is.null(nm) || any(nm == ""))
    input_error("every further option passed through ... must be named", call)
  tail <- intersect(nm, tail_options)
  if (length(tail))
    input_error(sprintf(paste0("option '%s' cannot be passed through ...: the test's tail is ",
                               "set by the observed table (use plot() for the p-value at ",
                               "other values of the statistic)"), tail[1L]), call)
  clash <- intersect(nm, reserved_options)
  if (length(clash))
    input_error(sprintf(paste0("option '%s' cannot be passed through ...; use the ",
                               "argument of multinomial_test() that sets it"), clash[1L]), call)
  unknown <- setdiff(nm, engine_options)
  if (length(unknown))
    input_error(sprintf("unknown argument '%s'%s", unknown[1L],
                        did_you_mean(unknown[1L], c(setdiff(arguments, "..."), engine_options))),
                call)
  extra
}

# The options under the native routine's names ("stop_terms" is its "B").
native_names <- function(extra)
{
  names(extra)[names(extra) == "stop_terms"] <- "B"
  extra
}

# Refuse problems whose tables exceed the memory: the native routine
# estimates what the chosen method allocates at its peak with these options
# and threads (the score and log-factorial tables, the method's own arrays;
# the Fourier terms grow as they are summed).
check_memory <- function(x, p, opts, call)
{
  n <- sum(x)
  k <- length(x)
  need <- .Call(c_run_memory_bytes, as.double(x), as.double(p), opts)
  have <- physical_memory()
  if (!is.na(have) && need > have)
    input_error(sprintf(paste0("'x' is too large for this machine's memory: n = %s counts in ",
                               "%d categories need about %.3g GiB of tables with method ",
                               "\"%s\" and %d threads, and the machine has %.3g GiB"),
                        format(n, scientific = FALSE, big.mark = ","), k, need / 2^30,
                        opts$method, opts$n_threads, have / 2^30), call)
}

# Installed memory in bytes, NA when unknown (the native routine makes the
# same check from the operating system's page counts).
physical_memory <- function()
{
  if (is.null(machine$memory)) machine$memory <- read_physical_memory()
  machine$memory
}

read_physical_memory <- function()
{
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 5L)),
                   error = function(e) character())
  line <- grep("^MemTotal:", info, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  kib <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
  if (is.na(kib)) NA_real_ else kib * 1024
}

describe_type <- function(v)
{
  if (is.null(v)) return("NULL")
  sprintf("an object of class \"%s\"", class(v)[1L])
}

describe_value <- function(v)
{
  if (!is.atomic(v) || length(v) != 1L)
    return(if (is.atomic(v)) sprintf("a vector of length %d", length(v)) else describe_type(v))
  format(v)
}

# Type and range of the further options passed through `...` to the native
# routine, which would otherwise coerce a wrong type silently (to NA or a
# default) or run with a value that makes its result meaningless.  Returns
# the options unchanged; names the native routine does not know are left to
# its warning.
check_native_options <- function(extra, call)
{
  whole <- function(v, lo, hi)
    is.numeric(v) && length(v) == 1L && !is.na(v) && is.finite(v) && v == round(v) &&
      v >= lo && v <= hi
  flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)
  rules <- list(
    max_terms = list(function(v) whole(v, 1, .Machine$integer.max),
                     sprintf("a whole number between 1 and %d", .Machine$integer.max)),
    # The series stops after B successive terms that are small against the
    # partial sum; a short run stops on the first lull and reports
    # convergence it does not have.
    stop_terms = list(function(v) whole(v, 10, .Machine$integer.max),
             "a whole number of at least 10 (shorter runs of small terms stop the series early)"),
    extrapolate = list(function(v) whole(v, 0, 2), "0, 1 or 2"),
    # Above 1 the frequency step exceeds pi over the statistic's range, so
    # the series aliases distant tables onto the observed one.
    undersampling = list(function(v) is.numeric(v) && length(v) == 1L && !is.na(v) &&
                           is.finite(v) && v > 0 && v <= 1,
                         "a number in (0, 1] (above 1 the Fourier series aliases)"),
    enum_cutoff = list(function(v) is.numeric(v) && length(v) == 1L && !is.na(v),
                       "a number (decimal digits of the number of tables)"),
    work_budget = list(function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v > 0,
                       "a positive number of work units (Inf for no budget)"),
    estimate_work = list(function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v > 0,
                         "a positive number (of work budgets)"))
  for (f in c("precompute", "error_bound", "exact_terms", "poisson", "gamma_newton",
              "fast_interval", "fast_exhaustive", "windows", "lattice_ties", "honest_error",
              "closed_forms", "deep_tail", "shared_transforms", "fast_fft", "block_transforms",
              "split_walk"))
    rules[[f]] <- list(flag, "TRUE or FALSE")
  for (nm in intersect(names(extra), names(rules))) {
    rule <- rules[[nm]]
    v <- extra[[nm]]
    if (!rule[[1L]](v))
      input_error(sprintf("option '%s' must be %s, not %s", nm, rule[[2L]],
                          if (is.function(v)) "a function" else describe_value(v)), call)
  }
  extra
}

# Which FFT the Poisson terms run on with the option fast_fft: "fftw" when the
# package was built with FFTW 3, else "own".
fft_backend <- function() .Call(c_fft_backend)
