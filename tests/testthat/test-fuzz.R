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
  maybe("max_terms", 1, 10, 500, 2000, 0, -5, NA)
  maybe("B", 0, 1, 5, 50, NA)
  maybe("rel_eps", 1e-3, 1e-6, 0.5, 0, NA)
  maybe("undersampling", 0.5, 1, 2, NA, -1)
  maybe("extrapolate", 0, 1, 2, 5, NA)
  for (f in c("poisson", "exact_terms", "precompute", "error_bound", "gamma_newton",
              "fast_interval", "fast_exhaustive"))
    maybe(f, TRUE, FALSE, NA)
  maybe("enum_cutoff", 0, 3, NaN)
  maybe("max_time", 1e-9, 5, -1)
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
        !(r$status %in% c(0L, 1L, 3L, 4L) && r$converged %in% 0:1)) {
      fail("malformed result", label)
      next
    }
    if (!identical(r$converged, 1L) || !identical(r$status, 0L)) next
    # Converged: [0, 1] up to 1e-10, and above 1 up to rel_eps (at most 0.01).
    if (!(is.finite(r$pval) && r$pval >= -1e-10 && r$pval <= 1.01 + 1e-10))
      fail(paste("converged p-value", r$pval), label)
    keep <- cs$p > 0
    if (!identical(r$method, 1L) || !fourier_settles(cs$opts) || sum(cs$x) == 0 ||
        sum(keep) < 2 || any(cs$x[!keep] > 0)) next
    # Against the tie interval [P(S > s_obs), P(S >= s_obs)]: the series lands
    # inside ties (the midpoint), and the exhaustive method gives the top.
    e <- .Call(Pellandor:::c_run_pellandor, cs$x, cs$p,
               list(method = "exhaustive", lambda = cs$opts$lambda))$pval
    top <- brute_force_pvalue(cs$x[keep], cs$p[keep], cs$opts$lambda)
    strict <- brute_force_pvalue(cs$x[keep], cs$p[keep], cs$opts$lambda, rel_tol = -1e-9)
    if (abs(e - top) > 1e-9 * top) fail(paste("exhaustive", e, "against", top), label)
    # Measured: at most 8% of the p-value beyond the interval on these tiny
    # tables; nonsense (a value of another magnitude) fails.
    if (max(r$pval - top, strict - r$pval, 0) > 0.15 * top)
      fail(sprintf("Fourier %g outside [%g, %g]", r$pval, strict, top), label)
    compared <- compared + 1L
  }
  expect_identical(head(problems, 5), character())
  # The draw exercises both outcomes and the comparison.
  expect_gt(errors, 200L)
  expect_gt(compared, 40L)
})
