# Ties and error figures of the Fourier path (options lattice_ties and
# honest_error, on in multinomial_test()), against the plain-R brute force of
# helper-bruteforce.R and the package's exhaustive enumeration.

run_pellandor <- function(x, p, ...) {
  .Call(Pellandor:::c_run_pellandor, as.numeric(x), as.numeric(p), list(...))
}

# Tables with ties that are not rearrangements of the observed one: Pearson's
# statistic on a lattice (equal or rational p), the probability ordering with
# equal p (0! = 1!, 1!2!4!5! = 2!2!2!6!).  With the designed midpoint kernel
# these p-values are 1-17% low.
tie_cases <- list(
  list(x = c(1, 7, 12), p = rep(1 / 3, 3), lambda = 1, kernel = 2L),
  list(x = c(0, 5, 5, 10), p = rep(0.25, 4), lambda = 1, kernel = 2L),
  list(x = c(3, 12, 5, 10), p = c(0.1, 0.4, 0.2, 0.3), lambda = 1, kernel = 2L),
  list(x = c(4, 9, 17), p = c(0.2, 0.3, 0.5), lambda = 1, kernel = 2L),
  # the same with a period (5402 terms) beyond max_terms: step between points
  list(x = c(4, 9, 17), p = c(0.2, 0.3, 0.5), lambda = 1, kernel = 1L, max_terms = 3000L),
  list(x = c(2, 2, 2, 6), p = rep(0.25, 4), lambda = NA, kernel = 0L),
  list(x = c(0, 4, 5, 11), p = rep(0.25, 4), lambda = NA, kernel = 0L)
)

test_that("ties count whole with the Fourier path forced", {
  for (cs in tie_cases) {
    info <- paste(c(cs$x, cs$lambda), collapse = " ")
    exact <- brute_force_pvalue(cs$x, cs$p, cs$lambda)
    expect_equal(run_pellandor(cs$x, cs$p, lambda = cs$lambda, method = "exhaustive")$pval,
                 exact, tolerance = 1e-10, info = info)
    designed <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, method = "fourier")
    expect_length(designed, 15L)  # the original list: no extension option set
    expect_gt(abs(designed$pval / exact - 1), 5e-3)  # half-weight ties
    r <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, method = "fourier", lattice_ties = TRUE,
                       honest_error = TRUE, max_terms = if (is.null(cs$max_terms)) 10000L
                                                         else cs$max_terms)
    expect_identical(r$tie_kernel, cs$kernel, info = info)
    # One lattice period summed: exact up to rounding.  Directly found tied
    # tables: the series' own error remains.  Step between lattice points
    # with too few terms: unconverged, and the figure says how far off.
    err <- abs(r$pval / exact - 1)
    if (cs$kernel == 2L) expect_lt(err, 1e-9, label = info)
    if (cs$kernel == 0L) expect_lt(err, 2e-3, label = info)
    if (cs$kernel == 1L) expect_identical(r$converged, 0L)
    expect_gte(r$err_rel_total_est, err, label = info)
    if (cs$kernel > 0L) expect_gt(r$lattice_step, 0) else expect_true(is.na(r$lattice_step))
  }
})

test_that("one huge cell score does not hide the other cells' differences from the lattice", {
  # lambda = 3 and a category of p below 1e-5: one count there scores about
  # 1e13.  A tolerance taken from that value, or the linear term taken from
  # that row, put every other table on one lattice point: p-value 1,
  # converged, where it is 0.649 and 0.811.
  cases <- list(list(x = c(0, 4, 2, 2), p = c(8.122e-06, 0.3781, 0.4299, 0.192)),
                list(x = c(0, 2, 1, 0), p = c(6.384e-06, 0.4856, 0.2922, 0.2222)))
  for (cs in cases) {
    p <- cs$p / sum(cs$p)
    exact <- brute_force_pvalue(cs$x, p, 3)
    r <- run_pellandor(cs$x, p, lambda = 3, method = "fourier", lattice_ties = TRUE,
                       honest_error = TRUE, near_atoms = TRUE, rel_eps = 0.1)
    expect_identical(r$tie_kernel, 0L)
    expect_gte(r$err_rel_total_est, abs(r$pval / exact - 1))
  }
})

test_that("the lattice is that of equal-p Pearson scores, k/n", {
  r <- run_pellandor(c(35, 30, 35), rep(1 / 3, 3), lambda = 1, method = "fourier",
                     lattice_ties = TRUE)
  expect_equal(r$lattice_step, 3 / 100, tolerance = 1e-9)
  expect_equal(r$pval, brute_force_pvalue(c(35, 30, 35), rep(1 / 3, 3), 1), tolerance = 1e-9)
  # A statistic off any lattice keeps the designed kernel.
  r <- run_pellandor(c(35, 30, 35), c(0.3, 0.3, 0.4) + c(1e-3, -1e-3, 0) * pi, lambda = 0,
                     method = "fourier", lattice_ties = TRUE)
  expect_identical(r$tie_kernel, 0L)
  expect_true(is.na(r$lattice_step))
})

nz <- function(v) v / sum(v)
p3 <- nz(c(sqrt(2), pi, exp(1)))
p4 <- nz(c(1 / sqrt(3), log(5), 0.3 * pi, sqrt(7) / 2))
p5 <- nz(c(0.05 + 1 / pi, sqrt(0.11), log(1.7), exp(-1.3), 0.61))

test_that("the error figure covers the actual error, and converged means within rel_eps", {
  # Medium problems where the designed run reports convergence with
  # err_rel_est 1e-3 while 4-5e-3 off (the first three).
  cases <- list(list(c(12, 30, 28, 30), p4, 0), list(c(3, 5, 4), p3, 0),
                list(c(20, 60, 50, 70), p4, 0), list(c(25, 17, 20, 22, 16), p5, 1),
                list(c(40, 10, 10, 30, 10), p5, 0))
  n_conv <- 0
  for (cs in cases) {
    info <- paste(c(cs[[1]], cs[[3]]), collapse = " ")
    exact <- run_pellandor(cs[[1]], cs[[2]], lambda = cs[[3]], method = "exhaustive")$pval
    r <- run_pellandor(cs[[1]], cs[[2]], lambda = cs[[3]], method = "fourier",
                       lattice_ties = TRUE, honest_error = TRUE)
    err <- abs(r$pval / exact - 1)
    expect_gte(r$err_rel_total_est, err, label = info)
    expect_identical(r$converged, as.integer(r$err_rel_total_est <= 1e-3), info = info)
    if (r$converged == 1L) {
      n_conv <- n_conv + 1
      expect_lt(err, 1e-3, label = info)
    }
  }
  expect_gt(n_conv, 0)
})

test_that("multinomial_test() warns with the error figure when the series cannot reach rel_eps", {
  x <- c(12, 30, 28, 30)
  w <- expect_warning(r <- multinomial_test(x, p4, method = "fourier", rel_eps = 1e-6,
                                            max_terms = 400),
                      "did not converge \\(400 terms summed, estimated relative error [0-9.e-]+\\)")
  expect_s3_class(w, "pellandor_outcome_warning")
  expect_identical(r$details$converged, 0L)
  expect_gt(r$details$err_rel_total_est, 1e-6)
  # The designed native defaults stay reachable: no figure, ties at half
  # weight, and the designed list without the extensions' elements.
  d <- run_pellandor(x, p4, method = "fourier")
  expect_length(d, 15L)
  e <- run_pellandor(x, p4, method = "fourier", lattice_ties = FALSE, honest_error = FALSE)
  expect_true(is.na(e$err_rel_total_est))
  expect_identical(e$tie_kernel, 0L)
  expect_identical(e$pval, d$pval)
})

test_that("a Fourier run without the whole error figure is never reported converged", {
  # Either switch off lets the native routine call a tiny table converged
  # 0.02-0.5 off the exact p-value: the series' own stop (honest_error), the
  # weight smeared near the threshold (near_atoms).
  cases <- list(list(x = c(0, 1, 3, 0), p = nz(c(3.333e-05, 1, 1, 1)), lambda = 1,
                     off = "honest_error"),
                list(x = c(0, 3, 6), p = nz(c(7.935e-06, 0.5063, 0.4937)), lambda = 1,
                     off = "honest_error"),
                list(x = c(1, 0, 1, 3, 1), p = nz(c(0.1514, 0.1088, 0.2875, 0.2809, 0.1714)),
                     lambda = 2 / 3, off = "honest_error"),
                list(x = c(0, 4, 2, 2), p = nz(c(8.122e-06, 0.3781, 0.4299, 0.192)),
                     lambda = 3, off = "near_atoms"))
  for (cs in cases) {
    info <- paste(c(cs$x, cs$off), collapse = " ")
    exact <- brute_force_pvalue(cs$x, cs$p, cs$lambda)
    args <- c(list(cs$x, cs$p, statistic = "CressieRead", lambda = cs$lambda,
                   method = "fourier", rel_eps = 0.01), stats::setNames(list(FALSE), cs$off))
    w <- expect_warning(r <- do.call(multinomial_test, args),
                        sprintf("with %s = FALSE its error is not bounded", cs$off), info = info)
    expect_s3_class(w, "pellandor_outcome_warning")
    expect_identical(r$details$converged, 0L, info = info)
    expect_identical(r$details$uncertified, cs$off, info = info)
    expect_gt(abs(r$details$pval - exact), 0.02, label = info)
    # The native routine with the same options keeps its designed flag.
    native <- .Call(Pellandor:::c_run_pellandor, cs$x, cs$p, r$engine$opts)
    expect_identical(native$converged, 1L, info = info)
    expect_identical(r$details$native_converged, 1L, info = info)
    expect_identical(native$pval, r$details$pval, info = info)
  }
  # One lattice period summed is exact without the series' figure.
  r <- multinomial_test(c(1, 7, 12), statistic = "Pearson", method = "fourier",
                        honest_error = FALSE, near_atoms = FALSE)
  expect_identical(r$details$converged, 1L)
  expect_equal(r$p.value, brute_force_pvalue(c(1, 7, 12), rep(1 / 3, 3), 1), tolerance = 1e-9)
})

test_that("equal probabilities: the weight the series smears near the threshold joins the figure", {
  # The law is made of heavy atoms (a table and its rearrangements); those
  # within a few W/L of the threshold get a weight the oscillation figure
  # does not see.  Without near_atoms the first run reports convergence
  # while 3.5e-3 off.
  x <- c(28, 27, 24, 20, 22, 29)
  p <- rep(1 / 6, 6)
  exact <- run_pellandor(x, p, lambda = 0, method = "exhaustive")$pval
  plain <- run_pellandor(x, p, lambda = 0, method = "fourier", lattice_ties = TRUE,
                         honest_error = TRUE, windows = TRUE)
  expect_identical(plain$converged, 1L)
  expect_gt(abs(plain$pval / exact - 1), 2e-3)
  expect_true(is.na(plain$near_atom_err))
  w <- expect_warning(r <- multinomial_test(x, p, method = "fourier"), "did not converge")
  expect_identical(r$details$converged, 0L)
  expect_gte(r$details$near_atom_err, abs(plain$pval / exact - 1) / 2)
  expect_gte(r$details$err_rel_total_est, abs(r$details$pval / exact - 1))
})

test_that("unequal probabilities: the tables near the threshold get their own weight", {
  # A large lambda or a category of tiny probability spreads the scores over
  # a range the series cannot resolve near the threshold; the oscillation
  # figure alone reported convergence on each of these (0.50 against 0.94 on
  # the first).  The tables within 6 W/L are found and given the weight they
  # are owed instead of the kernel's, and the figure still covers the error.
  cases <- list(
    list(c(8, 5, 3, 8, 0, 1), c(.2821, .2348, .1066, .2586, .0141, .1038), 10),
    list(c(0, 0, 0, 4, 0), c(0.1872, 0.1701, 0.2633, 0.3794 - 1.545e-07, 1.545e-07), 1),
    list(c(3, 0, 5), nz(c(0.2463, 9.275e-05, 0.7536)), 10),
    list(c(0, 4, 0, 2, 6), nz(c(0.05404, 0.465, 0.0001055, 0.149, 0.3318)), 10))
  for (cs in cases) {
    info <- paste(c(cs[[1]], cs[[3]]), collapse = " ")
    exact <- brute_force_pvalue(cs[[1]], cs[[2]], cs[[3]])
    plain <- run_pellandor(cs[[1]], cs[[2]], lambda = cs[[3]], method = "fourier",
                           lattice_ties = TRUE, honest_error = TRUE, windows = TRUE)
    expect_identical(plain$converged, 1L, info = info)
    d <- suppressWarnings(multinomial_test(cs[[1]], cs[[2]], statistic = "CressieRead",
                                           lambda = cs[[3]], method = "fourier"))$details
    err <- abs(d$pval / exact - 1)
    expect_lt(err, abs(plain$pval / exact - 1) / 10, label = info)
    expect_gte(d$err_rel_total_est, err, label = info)
    if (identical(d$converged, 1L)) expect_lte(err, 1e-3, label = info)
  }
})

test_that("a Fourier value whose error figure is unbounded is not shown", {
  # k = 8, n = 50 with a category of p = 3e-5: the series' partial sums swing
  # far beyond the p-value (its figure is infinite); the value stays in
  # details, the p-value is NA and the warning says so.
  x <- c(8, 19, 1, 2, 11, 1, 2, 6)
  p <- nz(c(0.15, 0.35, 0.05, 0.05, 0.2, 3e-5, 0.05, 0.15))
  expect_warning(r <- multinomial_test(x, p, statistic = "Pearson", method = "fourier"),
                 "relative error unbounded.*p-value is NA")
  expect_identical(r$details$err_rel_total_est, Inf)
  expect_true(is.na(r$p.value))
  expect_true(is.finite(r$details$pval))
  # Far beyond the quad range (G-squared about 1e5, log p about -5e4): the
  # series stops at its first term with no figure and a sum of 0, which is
  # not a p-value either (log p would read -Inf).
  far <- c(12034, 22352, 9398, 42759, 33502, 37322, 64380, 49252, 19376, 9625)
  expect_warning(r <- multinomial_test(far, log.p = TRUE), "did not converge.*p-value is NA")
  expect_identical(r$details$method, 1L)
  expect_true(is.na(r$p.value))
})

test_that("forced Fourier with equal probabilities converges only within rel_eps", {
  # Tables (k = 6-8, n = 60-150, three statistics) that the oscillation
  # figure alone reported converged while 1.2-3.2e-3 off; the fifth needs
  # the narrow band (the atoms within 6 W/L are too many to search).
  cases <- list(list(c(21, 24, 17, 10, 13, 15), NA), list(c(13, 13, 13, 22, 16, 16, 7), 0),
                list(c(13, 1, 28, 1, 28, 1, 28), NA), list(c(7, 10, 6, 6, 5, 14, 8, 4), 2 / 3),
                list(c(25, 27, 26, 26, 25, 21), 2 / 3))
  for (cs in cases) {
    x <- cs[[1]]
    p <- rep(1 / length(x), length(x))
    info <- paste(c(x, cs[[2]]), collapse = " ")
    exact <- run_pellandor(x, p, lambda = cs[[2]], method = "exhaustive")$pval
    plain <- run_pellandor(x, p, lambda = cs[[2]], method = "fourier", lattice_ties = TRUE,
                           honest_error = TRUE, windows = TRUE)
    expect_identical(plain$converged, 1L, info = info)
    expect_gt(abs(plain$pval / exact - 1), 1e-3, label = info)
    d <- suppressWarnings(multinomial_test(x, p, lambda = cs[[2]], method = "fourier"))$details
    err <- abs(d$pval / exact - 1)
    expect_gte(d$err_rel_total_est, err, label = info)
    expect_identical(d$converged, 0L, info = info)
  }
})
