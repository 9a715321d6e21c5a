# Fourier inversion on count windows (native option "windows").
run_pellandor <- function(x, p, ...) {
  .Call(Pellandor:::c_run_pellandor, as.numeric(x), as.numeric(p), list(...))
}
normalise <- function(v) v / sum(v)

test_that("windows give the p-value of the whole count range, for every statistic", {
  # The reference is the full-range series at a tight rel_eps, where it
  # converges to its p-value (at rel_eps 1e-3 its own error can exceed
  # rel_eps: its width, and so its number of terms, follows the whole score
  # range).
  problems <- list(
    list(x = c(52, 41, 55, 47, 60, 38, 49, 57, 44, 51, 53, 46, 58, 42, 50, 48, 55, 45, 59, 50),
         p = rep(0.05, 20)),
    list(x = c(53, 11, 21, 36, 105, 80, 54, 55, 55, 55, 29, 46),
         p = normalise(c(0.0733, 0.023, 0.0456, 0.0523, 0.17, 0.13, 0.0968, 0.0966, 0.0833,
                         0.0969, 0.0526, 0.0792))))
  rel_eps <- 1e-3
  for (pr in problems) for (lambda in list(0, 1, NA_real_, 2 / 3)) {
    full <- run_pellandor(pr$x, pr$p, lambda = lambda, rel_eps = 1e-7, max_terms = 30000,
                          windows = FALSE)
    win <- run_pellandor(pr$x, pr$p, lambda = lambda, rel_eps = rel_eps, windows = TRUE)
    info <- sprintf("k = %d, lambda = %s", length(pr$x), format(lambda))
    expect_identical(full$converged, 1L, info = info)
    expect_identical(win$converged, 1L, info = info)
    expect_lt(abs(win$pval / full$pval - 1), rel_eps / 2)
    expect_true(is.na(full$window_bound))
    expect_true(win$window_bound >= 0 && win$window_bound <= rel_eps / 100 * win$pval)
    # the width comes from the damped spread, far below the score range
    expect_lt(win$W, full$W / 5)
  }
})

test_that("Pearson with unequal probabilities on windows matches the exhaustive method", {
  cases <- list(
    list(x = c(34, 4, 15, 27, 17, 18, 14, 21),
         p = normalise(c(0.2068, 0.045, 0.124, 0.1837, 0.08313, 0.1208, 0.08256, 0.1539))),
    list(x = c(66, 54, 40, 62, 79, 99),
         p = normalise(c(0.179, 0.1672, 0.09614, 0.15, 0.1971, 0.2106))))
  rel_eps <- 1e-4
  for (cs in cases) {
    exact <- run_pellandor(cs$x, cs$p, lambda = 1, method = "exhaustive")$pval
    win <- run_pellandor(cs$x, cs$p, lambda = 1, rel_eps = rel_eps, windows = TRUE)
    expect_identical(win$converged, 1L)
    expect_lt(abs(win$pval / exact - 1), rel_eps)
  }
})

test_that("a deep tail on windows widens the windows to its own size", {
  # p-value about 4e-122: the windows drop far less than rel_eps/100 of it.
  x <- c(700, 150, 150)
  p <- rep(1 / 3, 3)
  exact <- run_pellandor(x, p, method = "exhaustive")$pval
  win <- run_pellandor(x, p, windows = TRUE, rel_eps = 1e-3)
  expect_lt(win$window_bound, 1e-5 * exact)
  expect_lt(abs(win$pval / exact - 1), 0.02)  # few categories: a lattice-like sum
})

test_that("windows refuse the exact term evaluators and the grid search; the R function knows", {
  x <- c(12, 9, 15, 4)
  p <- rep(0.25, 4)
  expect_error(run_pellandor(x, p, windows = TRUE, exact_terms = TRUE),
               "'windows' = TRUE needs the Poisson term evaluator", fixed = TRUE)
  expect_error(run_pellandor(x, p, windows = TRUE, gamma_newton = FALSE),
               "grid damping search", fixed = TRUE)
  # enumeration ignores windows
  expect_true(is.na(run_pellandor(x, p, windows = TRUE, method = "exhaustive")$window_bound))
  r <- multinomial_test(x, p, method = "fourier")
  expect_false(is.na(r$details$window_bound))
  r <- multinomial_test(x, p, method = "fourier", exact_terms = TRUE)
  expect_true(is.na(r$details$window_bound))
  r <- multinomial_test(x, p, method = "fourier", windows = FALSE)
  expect_true(is.na(r$details$window_bound))
})
