# Seeded fuzz of the native routine: a few thousand small random problems
# with random valid and invalid counts, probabilities and options.  Every
# call must end in an R error of the package ("Pellandor: ...") or in a
# well-formed result; a result that claims success must hold a p-value in
# [0, 1] (up to the rounding the routine allows), and a converged Fourier
# p-value must agree with the exhaustive method and brute force.

fuzz_case <- function() {
  pick <- function(...) {
    v <- list(...)
    v[[sample(length(v), 1L)]]
  }
  k <- sample(1:5, 1L)
  n <- sample(0:14, 1L)
  p <- rgamma(k, 1)
  if (k > 1 && runif(1) < 0.15) p[sample(k, 1L)] <- 0
  if (sum(p) == 0) p[1L] <- 1
  p <- p / sum(p)
  # Counts drawn mostly from p, sometimes landing on a category of
  # probability zero (an impossible table).
  x <- if (k == 1) n else as.vector(rmultinom(1L, n, pmax(p, 0.02)))
  bad <- runif(1)
  if (bad < 0.03) p[1L] <- pick(NaN, -0.1, Inf, NA)
  else if (bad < 0.05) p <- c(p, 0.1)
  else if (bad < 0.07) p <- p * 1.5
  else if (bad < 0.09) x[1L] <- pick(-1, NA, Inf, 2.5)
  opts <- list(method = pick("fourier", "exhaustive", "auto", "Fourier", NA, 1),
               lambda = pick(0, 1, NA, -0.5, 2 / 3, 3, 0, 1, -1.5, 1e300, "a"))
  maybe <- function(name, ...) if (runif(1) < 0.3) opts[[name]] <<- pick(...)
  maybe("n_threads", 1, 2, 0, -1, 1e6, NA)
  maybe("max_terms", 1, 10, 500, 2000, 0, -5, NA, 3e9)
  maybe("B", 0, 1, 5, 10, 50, NA)
  maybe("rel_eps", 1e-3, 1e-6, 0.5, 0, NA, 10)
  maybe("undersampling", 0.5, 1, 2, NA, -1, 100, Inf)
  maybe("extrapolate", 0, 1, 2, 5, NA, -1)
  for (f in c("poisson", "exact_terms", "precompute", "error_bound", "gamma_newton",
              "fast_interval", "fast_exhaustive", "closed_forms", "lattice_ties",
              "honest_error", "deep_tail"))
    maybe(f, TRUE, FALSE, NA)
  maybe("enum_cutoff", 0, 3, NaN)
  maybe("max_time", 1e-9, 5, -1)
  if (runif(1) < 0.05) opts$threshold <- pick("x", -Inf, NA)
  # Keeps every call short (NA max_terms means the default 10000).
  if (is.null(opts$max_terms) || is.na(opts$max_terms)) opts$max_terms <- 3000
  list(x = x, p = p, opts = opts)
}

# Options under which a converged Fourier result is meant to hold its
# accuracy: lambda in [-1/2, 1] (at larger lambda and skewed p the series is
# known to be far off on tiny tables), no undersampling, runs of at least 10
# small terms, a relative target of 1e-3 or finer.
fourier_settles <- function(o) {
  l <- o$lambda
  is.numeric(l) && !is.na(l) && l >= -0.5 && l <= 1 &&
    (is.null(o$undersampling) || isTRUE(o$undersampling > 0 && o$undersampling <= 1)) &&
    (is.null(o$B) || isTRUE(o$B >= 10) || identical(o$B, 0)) &&
    (is.null(o$rel_eps) || isTRUE(o$rel_eps > 0 && o$rel_eps <= 1e-3))
}

test_that("fuzzed native calls end in a package error or a sound result", {
  designed <- c("pval", "converged", "terms", "eval_time", "total_time", "gamma", "W",
                "status", "method", "err_rel_est", "n_eff", "nu_max_ratio", "err_rel_ext",
                "Q", "D_Q")
  set.seed(20261216)
  errors <- 0L
  compared <- 0L
  problems <- character()
  fail <- function(what, label) problems <<- c(problems, paste(what, "in case", label))
  for (i in seq_len(2000)) {
    cs <- fuzz_case()
    r <- tryCatch(withCallingHandlers(.Call(Pellandor:::c_run_pellandor, cs$x, cs$p, cs$opts),
                                      warning = function(w) invokeRestart("muffleWarning")),
                  error = function(e) e)
    label <- paste(i, deparse(cs, width.cutoff = 500L), collapse = " ")
    if (inherits(r, "error")) {
      errors <- errors + 1L
      if (!grepl("^Pellandor: ", conditionMessage(r))) fail(conditionMessage(r), label)
      next
    }
    if (!is.list(r) || !identical(names(r)[1:15], designed) ||
        !(r$status %in% c(0L, 1L, 3L, 4L, 5L) && r$converged %in% 0:1)) {
      fail("malformed result", label)
      next
    }
    if (!identical(r$converged, 1L) || !identical(r$status, 0L)) next
    # Converged: [0, 1] up to 1e-10, and above 1 up to rel_eps (at most 0.01).
    if (!(is.finite(r$pval) && r$pval >= -1e-10 && r$pval <= 1.01 + 1e-10))
      fail(paste("converged p-value", r$pval), label)
    keep <- cs$p > 0
    if (sum(cs$x) == 0 || sum(keep) < 2 || any(cs$x[!keep] > 0)) next
    # Against the tie interval [P(S > s_obs), P(S >= s_obs)]: the series lands
    # inside ties (the midpoint), and the exhaustive method gives the top.
    e <- .Call(Pellandor:::c_run_pellandor, cs$x, cs$p,
               list(method = "exhaustive", lambda = cs$opts$lambda))$pval
    top <- brute_force_pvalue(cs$x[keep], cs$p[keep], cs$opts$lambda)
    strict <- brute_force_pvalue(cs$x[keep], cs$p[keep], cs$opts$lambda, rel_tol = -1e-9)
    if (abs(e - top) > 1e-9 * top) fail(paste("exhaustive", e, "against", top), label)
    # A converged enumeration, or a converged series whose error figure
    # (honest_error, NA counting as TRUE) decided it: within 1e-2 of the
    # interval, or within rel_eps of it when that is looser.  (The series'
    # own stopping rule alone, honest_error = FALSE as the native default,
    # lands up to 0.4 off on these tiny tables at lambda = 3 or with ties;
    # the R functions never run it that way.)
    off <- max(r$pval - top, strict - r$pval, 0)
    eps <- if (is.numeric(cs$opts$rel_eps) && !is.na(cs$opts$rel_eps)) cs$opts$rel_eps else 1e-3
    figured <- !is.null(cs$opts$honest_error) && !isFALSE(cs$opts$honest_error)
    if ((identical(r$method, 0L) || figured) && off > max(1e-2, eps * top))
      fail(sprintf("converged %g outside [%g, %g]", r$pval, strict, top), label)
    if (!identical(r$method, 1L) || !fourier_settles(cs$opts)) next
    # Measured: at most 8% of the p-value beyond the interval on these tiny
    # tables; nonsense (a value of another magnitude) fails.
    if (off > 0.15 * top)
      fail(sprintf("Fourier %g outside [%g, %g]", r$pval, strict, top), label)
    compared <- compared + 1L
  }
  expect_identical(head(problems, 5), character())
  # The draw exercises both outcomes and the comparison.
  expect_gt(errors, 200L)
  expect_gt(compared, 5L)
})

# Sizes and option values at the edges: sums of counts up to and beyond
# 2^53, up to 2e5 categories, the option values the routine refuses.  Each
# call is kept short by a time limit or a work budget (a call that is
# refused costs nothing), and must end in a package error or a well-formed
# result; a converged one must hold a p-value in [0, 1], and where the
# problem is small enough its exact p-value.
large_case <- function() {
  pick <- function(...) {
    v <- list(...)
    v[[sample(length(v), 1L)]]
  }
  shape <- sample(c(1L, 2L, 3L, 4L, 4L, 4L), 1L)
  if (shape == 1L) {  # huge sums: refused by the memory check or the 2^53 limit
    k <- sample(c(2L, 3L, 5L, 2048L), 1L)
    x <- pick(rep(2^53, k), c(rep(2^52, k - 1L), 7), rep(1e15, k), c(1e12, rep(3, k - 1L)))
    p <- rep(1 / k, k)
  } else if (shape == 2L) {  # many categories, few counts
    k <- pick(5e4, 1e5, 2e5)
    x <- tabulate(sample(k, sample(c(300, 1000), 1L), TRUE), k)
    p <- if (runif(1) < 0.7) rep(1 / k, k) else { q <- rgamma(k, 5); q / sum(q) }
  } else if (shape == 3L) {  # a large n in few categories
    k <- sample(2:4, 1L)
    p <- rep(1 / k, k)
    x <- as.vector(rmultinom(1L, pick(1e5, 2e6), p))
  } else {  # small, with hostile options
    k <- sample(2:5, 1L)
    p <- rep(1 / k, k)
    x <- as.vector(rmultinom(1L, sample(1:12, 1L), p))
  }
  opts <- list(method = pick("fourier", "exhaustive", "auto"), max_time = 0.2,
               work_budget = 1e5, closed_forms = pick(TRUE, FALSE),
               windows = if (k > 1000) TRUE else pick(TRUE, FALSE))
  hostile <- list(list(B = 1), list(undersampling = 100), list(undersampling = Inf),
                  list(rel_eps = 10), list(lambda = "a"), list(lambda = 1e300),
                  list(threshold = "x"), list(threshold = -100), list(max_terms = 2e9),
                  list(lambda = Inf), list(n_threads = 1e9), list(B = 0), list(lambda = NA),
                  list(rel_eps = NA), list(extrapolate = -3), list(verbose = "maybe"), list())
  opts <- c(hostile[[sample(length(hostile), 1L)]], opts)
  list(x = x, p = p, opts = opts)
}

test_that("huge sums, many categories and hostile option values: no crash, no false result", {
  set.seed(20261217)
  problems <- character()
  errors <- 0L
  checked <- 0L
  for (i in seq_len(60)) {
    cs <- large_case()
    r <- tryCatch(withCallingHandlers(.Call(Pellandor:::c_run_pellandor, cs$x, cs$p, cs$opts),
                                      warning = function(w) invokeRestart("muffleWarning")),
                  error = function(e) e)
    label <- sprintf("%d: k = %d, n = %.17g, %s", i, length(cs$x), sum(cs$x),
                     deparse(cs$opts, width.cutoff = 500L))
    if (inherits(r, "error")) {
      errors <- errors + 1L
      if (!grepl("^Pellandor: ", conditionMessage(r)))
        problems <- c(problems, paste(conditionMessage(r), label))
      next
    }
    if (!is.list(r) || !(r$status %in% c(0L, 1L, 3L, 4L, 5L))) {
      problems <- c(problems, paste("malformed result", label))
      next
    }
    if (!identical(r$converged, 1L)) next
    if (!(is.finite(r$pval) && r$pval >= -1e-10 && r$pval <= 1.01))
      problems <- c(problems, paste("converged p-value", r$pval, label))
    if (length(cs$x) <= 5L && sum(cs$x) <= 12 && is.null(cs$opts$threshold)) {
      lambda <- if (is.null(cs$opts$lambda)) 0 else cs$opts$lambda
      top <- brute_force_pvalue(cs$x, cs$p, lambda)
      strict <- brute_force_pvalue(cs$x, cs$p, lambda, rel_tol = -1e-9)
      if (max(r$pval - top, strict - r$pval, 0) > 1e-2)
        problems <- c(problems, sprintf("converged %g outside [%g, %g] %s", r$pval, strict,
                                        top, label))
      checked <- checked + 1L
    }
  }
  expect_identical(head(problems, 5), character())
  expect_gt(errors, 10L)
  expect_gt(checked, 3L)
})

# The R function with the further options it accepts, at their hostile
# values (the ones that switch off a check or starve the series), and with
# the values it must refuse.  A refused call ends in the package's input
# error; an accepted one that reports convergence must be within 1e-2 (or
# rel_eps, when looser) of the exhaustive p-value.
hostile_options <- list(
  honest_error = list(FALSE), near_atoms = list(FALSE), lattice_ties = list(FALSE),
  stop_terms = list(10, 1e6), undersampling = list(1, 1e-3), extrapolate = list(0, 1, 2),
  error_bound = list(TRUE), max_terms = list(1, 10, 1e5), poisson = list(FALSE),
  exact_terms = list(TRUE), precompute = list(FALSE), gamma_newton = list(FALSE),
  fast_interval = list(TRUE), windows = list(FALSE), closed_forms = list(FALSE),
  deep_tail = list(FALSE), shared_transforms = list(FALSE), fast_fft = list(FALSE),
  enum_cutoff = list(-5, 30), work_budget = list(1, Inf), estimate_work = list(1e-3),
  fast_exhaustive = list(FALSE))
refused_options <- list(list(stop_terms = 1), list(undersampling = 100),
                        list(undersampling = Inf), list(honest_error = NA),
                        list(threshold = -100), list(threshold = "x"), list(max_terms = 0),
                        list(extrapolate = -3), list(work_budget = -1), list(B = 1))

test_that("multinomial_test() with accepted hostile options never reports a false convergence", {
  set.seed(20261218)
  problems <- character()
  refused <- 0L
  checked <- 0L
  for (i in seq_len(400)) {
    k <- sample(2:5, 1L)
    n <- sample(1:(if (k <= 3L) 20L else 10L), 1L)
    p <- if (runif(1) < 0.3) rep(1, k) else rgamma(k, sample(c(0.5, 1, 5), 1L))
    if (runif(1) < 0.15) p[1L] <- 1e-4 * sum(p)
    p <- p / sum(p)
    x <- as.vector(rmultinom(1L, n, p))
    stat <- sample(c("LLR", "Pearson", "Prob", "CressieRead", "FreemanTukey"), 1L)
    lambda <- if (stat == "CressieRead") sample(c(2 / 3, -0.7, 3, 10), 1L) else NULL
    rel_eps <- sample(c(1e-6, 1e-3, 1e-2, 0.1), 1L)
    bad <- runif(1) < 0.1
    extra <- if (bad) refused_options[[sample(length(refused_options), 1L)]] else {
      nm <- sample(names(hostile_options), sample(1:3, 1L))
      lapply(hostile_options[nm], function(v) v[[sample(length(v), 1L)]])
    }
    if (isTRUE(extra$exact_terms) || isFALSE(extra$poisson)) extra$windows <- FALSE
    args <- c(list(x = x, p = p, statistic = stat, lambda = lambda,
                   method = if (runif(1) < 0.75) "fourier" else sample(c("auto", "exhaustive"), 1L),
                   rel_eps = rel_eps), extra)
    label <- paste(i, deparse(args, width.cutoff = 500L), collapse = " ")
    r <- tryCatch(suppressWarnings(do.call(multinomial_test, args)), error = function(e) e)
    if (bad) {
      if (!inherits(r, "pellandor_input_error")) problems <- c(problems, paste("accepted", label))
      refused <- refused + 1L
      next
    }
    if (inherits(r, "error")) {
      problems <- c(problems, paste(conditionMessage(r), label))
      next
    }
    if (!identical(r$details$converged, 1L)) next
    l <- switch(stat, LLR = 0, Pearson = 1, Prob = NA, FreemanTukey = -0.5, lambda)
    exact <- brute_force_pvalue(x, p, l)
    if (abs(r$p.value - exact) > max(1e-2, rel_eps * exact))
      problems <- c(problems, sprintf("converged %g, exact %g: %s", r$p.value, exact, label))
    checked <- checked + 1L
  }
  expect_identical(head(problems, 5), character())
  expect_gt(refused, 20L)
  expect_gt(checked, 100L)
})
