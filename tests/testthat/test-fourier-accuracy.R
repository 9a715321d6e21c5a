# Accuracy of the Fourier p-value, end to end through the .Call routine,
# against the package's exhaustive enumeration and, for small tables, the
# plain-R brute force of helper-bruteforce.R.  Configurations: the default
# (terms through the Poisson plan) and exact terms with and without the
# precomputed rescaling schedule.

run_pellandor <- function(x, p, ...) {
  .Call(Pellandor:::c_run_pellandor, as.numeric(x), as.numeric(p), list(...))
}
normalise <- function(v) v / sum(v)
rel_diff <- function(a, b) abs(a / b - 1)

# Skewed probabilities, no two equal and no simple ratios between them, so
# that no two count tables tie.
p3 <- normalise(c(sqrt(2), pi, exp(1)))
p4 <- normalise(c(1 / sqrt(3), log(5), 0.3 * pi, sqrt(7) / 2))
p5 <- normalise(c(0.05 + 1 / pi, sqrt(0.11), log(1.7), exp(-1.3), 0.61))

# tol: relative error allowed at the default rel_eps and max_terms, about
# twice the error measured, never below the 2e-3 target.  Cases above the
# target are kept with the tolerance they achieve: these series are sums over
# a discrete distribution whose terms decay slowly, and the run-length rule
# stops them before the partial sums have settled.
no_tie_cases <- list(
  # medium (n >= 100), exact p from the exhaustive method
  list(x = c(21, 43, 36), p = p3, lambda = 0, tol = 2e-3),         # p ~ 0.92
  list(x = c(35, 30, 35), p = p3, lambda = 1, tol = 2e-3),         # p ~ 2.5e-4
  list(x = c(45, 20, 35), p = p3, lambda = 2 / 3, tol = 5e-3),     # p ~ 7e-10; cap of 10000 terms, error 2.5e-3
  list(x = c(60, 15, 25), p = p3, lambda = NA, tol = 2e-3),        # p ~ 4e-19
  list(x = c(2, 95, 3), p = p3, lambda = 0, tol = 2.5e-3),         # p ~ 5e-28; error 1.2e-3
  list(x = c(12, 30, 28, 30), p = p4, lambda = 0, tol = 1e-2),     # p ~ 0.37; stops early, error 5.1e-3
  list(x = c(30, 20, 20, 30), p = p4, lambda = 2 / 3, tol = 2e-3), # p ~ 4.7e-6
  list(x = c(3, 50, 5, 42), p = p4, lambda = NA, tol = 5e-3),      # p ~ 5e-8; stops early, error 2.4e-3
  list(x = c(20, 60, 50, 70), p = p4, lambda = 0, tol = 8e-3),     # p ~ 0.08; stops early, error 3.8e-3
  list(x = c(25, 17, 20, 22, 16), p = p5, lambda = 1, tol = 2e-3), # p ~ 2.4e-3
  list(x = c(40, 10, 10, 30, 10), p = p5, lambda = 0, tol = 2e-3), # p ~ 7e-14
  list(x = c(70, 5, 5, 10, 10), p = p5, lambda = 2 / 3, tol = 2e-3), # p ~ 3e-29
  # small, exact p from the brute force as well
  list(x = c(3, 5, 4), p = p3, lambda = 0, tol = 1e-2),            # p ~ 0.86; error 5.5e-3
  list(x = c(1, 9, 2), p = p3, lambda = 1, tol = 2e-3),            # p ~ 0.078
  list(x = c(2, 3, 1, 6), p = p4, lambda = NA, tol = 2e-3),        # p ~ 0.39
  list(x = c(9, 1, 0, 2, 3), p = p5, lambda = 2 / 3, tol = 2e-3)   # p ~ 6.5e-4
)

exact_pvalue <- function(cs) {
  e <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, method = "exhaustive")
  expect_equal(e$method, 0L)
  if (sum(cs$x) <= 20) {
    expect_lt(rel_diff(e$pval, brute_force_pvalue(cs$x, cs$p, cs$lambda)), 1e-10)
  }
  e$pval
}

test_that("the Fourier p-value matches the exact one on tables without ties", {
  for (cs in no_tie_cases) {
    label <- sprintf("x = %s, lambda = %s", paste(cs$x, collapse = ","), cs$lambda)
    exact <- exact_pvalue(cs)
    def <- run_pellandor(cs$x, cs$p, lambda = cs$lambda)
    sched <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, poisson = FALSE)
    for (r in list(def, sched)) {
      expect_equal(r$method, 1L, label = label)
      expect_equal(r$status, 0L, label = label)
      expect_lt(rel_diff(r$pval, exact), cs$tol, label = label)
    }
    # the Poisson plan and the exact terms agree far inside the target here
    expect_lt(rel_diff(def$pval, sched$pval), 1e-6, label = label)
    expect_true(is.integer(def$Q) && def$Q >= 16L && is.double(def$D_Q) && !is.na(def$D_Q),
                label = label)
    expect_true(is.na(sched$Q) && is.integer(sched$Q) && is.na(sched$D_Q) && is.double(sched$D_Q),
                label = label)
  }
})

test_that("a p-value the series cannot reach within the term cap is flagged, not hidden", {
  # Pearson's statistic at p ~ 1.3e-24 needs far more than 10000 terms: the
  # partial sum is still off by most of the p-value, and the run says so.
  x <- c(100, 30, 70)
  exact <- run_pellandor(x, p3, lambda = 1, method = "exhaustive")$pval
  r <- run_pellandor(x, p3, lambda = 1)
  expect_equal(r$converged, 0L)
  expect_equal(r$terms, 10000L)
  expect_gt(rel_diff(r$pval, exact), 0.1)
  expect_gt(r$err_rel_est, 1)
  expect_gt(r$err_rel_ext, 1)
})

test_that("the schedule and the scaled evaluator give the same series", {
  for (cs in no_tie_cases[c(1, 8, 10, 11)]) {
    label <- sprintf("x = %s", paste(cs$x, collapse = ","))
    a <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, poisson = FALSE, precompute = TRUE)
    b <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, poisson = FALSE, precompute = FALSE)
    expect_lt(rel_diff(a$pval, b$pval), 1e-12, label = label)
    expect_identical(a$terms, b$terms, label = label)
    expect_identical(a$converged, b$converged, label = label)
  }
})

test_that("one, two and four threads give the same p-value", {
  # The partial sums agree to rounding (the phases advance by P steps at a
  # time); the extrapolated p-value divides by differences of partial sums
  # and magnifies that rounding (4e-7 measured on the second case), still far
  # inside the accuracy target.
  for (cs in no_tie_cases[c(8, 9, 11)]) {
    for (poisson in c(TRUE, FALSE)) {
      for (extrapolate in c(0, 2)) {
        label <- sprintf("x = %s, poisson = %s, extrapolate = %d",
                         paste(cs$x, collapse = ","), poisson, extrapolate)
        tol <- if (extrapolate == 0) 1e-12 else 2e-6
        one <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, poisson = poisson,
                             extrapolate = extrapolate, n_threads = 1)
        for (P in c(2, 4)) {
          r <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, poisson = poisson,
                             extrapolate = extrapolate, n_threads = P)
          expect_lt(rel_diff(r$pval, one$pval), tol, label = label)
          expect_identical(r$terms, one$terms, label = label)
        }
      }
    }
  }
})

test_that("equal probabilities: the tied rearrangements of the observed table are counted in full", {
  # Without the mend the series counts every rearrangement of the observed
  # counts among equal-probability categories at half weight (about 5% of the
  # p-value for the first case).  tol as measured, about twice the error.
  cases <- list(
    list(x = c(8, 2, 6, 4), p = rep(0.25, 4), lambda = 0, tol = 1e-3),
    list(x = c(8, 2, 6, 4), p = rep(0.25, 4), lambda = 2 / 3, tol = 2e-3),
    list(x = c(14, 6, 10), p = rep(1 / 3, 3), lambda = 0, tol = 1e-3),
    list(x = c(1, 2, 12, 5), p = c(0.2, 0.2, 0.3, 0.3), lambda = 2 / 3, tol = 1e-3),
    # two groups, n = 100: the series stops early here (error 7.7e-3 at the
    # default rel_eps, 3e-4 at rel_eps 1e-6), as on the untied medium cases
    list(x = c(10, 25, 25, 40), p = c(0.2, 0.2, 0.3, 0.3), lambda = 0, tol = 1.5e-2)
  )
  for (cs in cases) {
    label <- sprintf("x = %s, lambda = %s", paste(cs$x, collapse = ","), cs$lambda)
    exact <- exact_pvalue(cs)
    for (poisson in c(TRUE, FALSE)) {
      r <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, poisson = poisson)
      expect_lt(rel_diff(r$pval, exact), cs$tol, label = label)
    }
  }
})

test_that("ties that are not rearrangements are counted at half weight", {
  # Known limit of the method: the series converges to the midpoint of its
  # step, so tables tied with the observed one that are not rearrangements
  # of it (Pearson's statistic and the probability ordering under equal
  # probabilities tie such tables often) lose half their mass.  The p-value
  # lands on exact - half of that mass; the shortfall is 15-17% here, and
  # neither error estimate reports it.
  cases <- list(
    list(x = c(1, 7, 12), p = rep(1 / 3, 3), lambda = 1),
    list(x = c(2, 2, 2, 6), p = rep(0.25, 4), lambda = NA)
  )
  for (cs in cases) {
    label <- sprintf("x = %s, lambda = %s", paste(cs$x, collapse = ","), cs$lambda)
    exact <- exact_pvalue(cs)
    y <- all_count_tables(sum(cs$x), length(cs$x))
    s <- power_divergence_score(y, cs$p, cs$lambda)
    s_obs <- power_divergence_score(matrix(cs$x, ncol = 1), cs$p, cs$lambda)
    tied <- abs(s - s_obs) <= 1e-9 * max(1, abs(s_obs))
    rearranged <- apply(y, 2, function(v) all(sort(v) == sort(cs$x)))
    other <- sum(exp(multinomial_log_prob(y[, tied & !rearranged, drop = FALSE], cs$p)))
    expect_gt(other / exact, 0.1, label = label)
    r <- run_pellandor(cs$x, cs$p, lambda = cs$lambda)
    expect_lt(rel_diff(r$pval, exact - 0.5 * other), 2e-3, label = label)
  }
})

test_that("the term cap, the run length and the time limit end the series as documented", {
  cs <- no_tie_cases[[3]]
  # max_terms = 7 with 4 workers: two batches are evaluated, seven terms summed
  capped <- lapply(c(1, 4), function(P) {
    run_pellandor(cs$x, cs$p, lambda = cs$lambda, max_terms = 7, n_threads = P)
  })
  for (r in capped) {
    expect_equal(r$terms, 7L)
    expect_equal(r$converged, 0L)
  }
  expect_lt(rel_diff(capped[[2]]$pval, capped[[1]]$pval), 1e-9)

  # B = 0 means runs of 50
  b0 <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, B = 0, max_terms = 3000)
  b50 <- run_pellandor(cs$x, cs$p, lambda = cs$lambda, B = 50, max_terms = 3000)
  expect_identical(b0$pval, b50$pval)
  expect_identical(b0$terms, b50$terms)

  # A time limit that passes mid-series: status 1, not converged, and the
  # partial sum still turned into a finite p-value.  The limit is raised
  # until the damping search finishes inside it, so a loaded machine only
  # takes more rounds.  The term array grows as the series is summed, so a
  # large cap costs nothing up front.
  x <- c(100, 30, 70)
  mid <- NULL
  for (limit in c(0.05, 0.1, 0.2, 0.5, 1, 2)) {
    r <- run_pellandor(x, p3, lambda = 1, max_time = limit, max_terms = 1e6,
                       rel_eps = 1e-30, extrapolate = 0)
    expect_equal(r$status, 1L)
    if (r$terms > 1) {
      mid <- r
      break
    }
  }
  expect_false(is.null(mid))
  expect_equal(mid$converged, 0L)
  expect_true(is.finite(mid$pval))
  expect_lt(mid$terms, 1e6)
})
