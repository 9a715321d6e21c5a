# How the Poisson terms are transformed (options shared_transforms and
# fast_fft, on in multinomial_test()): the same p-values as one radix-2
# transform per category, and where a call spends its time.

# The raw p-value of a Fourier run (agreement between variants is the point,
# not convergence, so a run short of rel_eps is fine).
fourier_pval <- function(x, p, lambda, ...) {
  d <- suppressWarnings(multinomial_test(x, p, lambda = lambda, method = "fourier",
                                         rel_eps = 1e-6, ...))$details
  expect_identical(d$status, 0L)
  d$pval
}

test_that("shared transforms and the FFT seam give the p-values of one transform per category", {
  cases <- list(
    list(x = c(12, 7, 9, 15, 8, 11, 10, 6, 13, 9), p = rep(0.1, 10), lambda = 0),
    list(x = c(3, 9, 4, 12, 5, 8, 2, 7), p = rep(c(0.05, 0.2), 4), lambda = 1),
    list(x = c(20, 14, 9, 30, 11, 16), p = c(0.2, 0.1, 0.2, 0.2, 0.1, 0.2), lambda = NA),
    list(x = c(40, 55, 31, 62, 48, 51, 39, 44, 58, 72), p = c(rep(0.09, 5), rep(0.11, 5)),
         lambda = 2 / 3))
  for (cs in cases) {
    info <- paste(c(cs$x, cs$lambda), collapse = " ")
    each <- fourier_pval(cs$x, cs$p, cs$lambda, shared_transforms = FALSE, fast_fft = FALSE)
    expect_equal(fourier_pval(cs$x, cs$p, cs$lambda, fast_fft = FALSE), each,
                 tolerance = 1e-12, info = info)
    expect_equal(fourier_pval(cs$x, cs$p, cs$lambda), each, tolerance = 1e-12, info = info)
  }
  expect_true(Pellandor:::fft_backend() %in% c("fftw", "own"))
})

test_that("at n = 1e7 and 1e8 shared transforms converge to the p-values of one transform per category", {
  # Counts near 10^7 per category: the damping search's moments (count
  # variances of 10^6 taken as E[m^2] - E[m]^2) lost the variance of the
  # statistic given the total, so the search and the series width depended
  # on the order of the sums: p-values 1e-9 apart at n = 1e7, and at 1e8
  # one of the two calls took the whole score range as its width and ran
  # 10^4 terms to no answer.
  cases <- list(list(n = 1e7, p = rep(0.1, 10)),
                list(n = 1e7, p = rep(c(0.05, 0.15), 5)),
                list(n = 1e8, p = rep(0.1, 10)))
  for (cs in cases) {
    # n = 1e8: 0.8 GB of log-factorials and 20 s of CPU (the last case).
    if (cs$n > 1e7) skip_on_cran()
    set.seed(11)
    x <- as.vector(rmultinom(1, cs$n, cs$p))
    info <- paste(cs$n, paste(cs$p, collapse = " "))
    runs <- lapply(c(TRUE, FALSE), function(sh)
      multinomial_test(x, cs$p, shared_transforms = sh)$details)
    for (d in runs) {
      expect_identical(d$converged, 1L, info = info)
      expect_lt(d$terms, 1000, label = info)
      expect_true(is.finite(d$err_rel_total_est), info = info)
    }
    expect_equal(runs[[1]]$pval, runs[[2]]$pval, tolerance = 1e-12, info = info)
  }
})

test_that("blocks of categories multiplied at their own length give the p-values of one transform each", {
  # Enough categories with unequal probabilities for the plan to form blocks.
  set.seed(21)
  for (k in c(150, 400)) {
    g <- rgamma(k, 3)
    p <- g / sum(g)
    x <- as.vector(rmultinom(1, 60 * k, p))
    for (lambda in c(0, 1)) {
      info <- paste(k, lambda)
      flat <- fourier_pval(x, p, lambda, block_transforms = FALSE)
      expect_equal(fourier_pval(x, p, lambda), flat, tolerance = 1e-11, info = info)
    }
  }
})

test_that("details give the time of every stage of a call", {
  stages <- c("log_factorials", "scores", "windows", "damping", "plan", "terms", "near_atoms",
              "enumeration")
  runs <- list(fourier = multinomial_test(c(300, 220, 410, 270), c(0.2, 0.2, 0.35, 0.25),
                                          method = "fourier"),
               walk = multinomial_test(c(3, 5, 2, 6, 4), method = "exhaustive"),
               closed = multinomial_test(c(300, 220), method = "exhaustive"))
  for (nm in names(runs)) {
    d <- runs[[nm]]$details
    st <- d$stage_times
    expect_identical(names(st), stages, info = nm)
    expect_true(all(st >= 0), info = nm)
    expect_lte(sum(st[-1]), d$total_time + 1e-3)
  }
  st <- runs$fourier$details$stage_times
  expect_true(st[["terms"]] > 0 && st[["damping"]] > 0 && st[["plan"]] > 0)
  expect_identical(st[["enumeration"]], 0)
  expect_true(runs$walk$details$stage_times[["enumeration"]] > 0)
  # Two categories by the closed form: no log-factorial table.
  expect_identical(runs$closed$details$stage_times[["log_factorials"]], 0)
  # An enumeration whose work budget the bound tables alone exceed (the first
  # attempts of method = "auto" on a large table) stops before any table,
  # log-factorials included (2.4 GB and 10-25 s at n = 3e8, twice a call).
  d <- .Call(Pellandor:::c_run_pellandor, c(9000, 11000, 10000, 10000), c(0.2, 0.3, 0.25, 0.25),
             list(method = "exhaustive", closed_forms = TRUE, work_budget = 1e6))
  expect_identical(d$status, 5L)
  expect_identical(d$stage_times[["log_factorials"]], 0)
})
