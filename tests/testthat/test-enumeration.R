run_exact <- function(x, p, ...) {
  .Call(Pellandor:::c_run_pellandor, x, p, list(method = "exhaustive", ...))
}

expect_rel <- function(got, want, rel = 1e-10) {
  expect_true(is.finite(got), info = paste("got", got))
  expect_lte(abs(got - want), rel * max(abs(got), abs(want)))
}

enum_cases <- list(
  list(x = c(3, 1, 4), p = c(0.3, 0.3, 0.4), lambda = 0),
  list(x = c(5, 0, 2, 1), p = rep(0.25, 4), lambda = 1),              # many ties
  list(x = c(2, 2, 2, 2, 2), p = rep(0.2, 5), lambda = 0),            # p-value 1
  list(x = c(9, 1, 0, 2), p = c(0.1, 0.5, 0.15, 0.25), lambda = NA),  # by probability
  list(x = c(7, 3, 1), p = c(0.6, 0.3, 0.1), lambda = 2 / 3),
  list(x = c(1, 6, 1, 0), p = c(0.2, 0.3, 0.4, 0.1), lambda = -1 / 2),
  list(x = c(4, 4, 0, 3), p = c(0.1, 0.2, 0.3, 0.4), lambda = 5),
  list(x = c(1, 12, 2, 0, 5), p = c(0.05, 0.35, 0.1, 0.2, 0.3), lambda = 1),
  list(x = c(6, 2, 0), p = c(0.5, 0.5, 0), lambda = 0),               # zero probability
  list(x = c(0, 3, 3, 0), p = c(0, 0.4, 0.6, 0), lambda = NA),
  list(x = c(12, 3), p = c(0.4, 0.6), lambda = 0),                    # k = 2
  list(x = c(40, 24), p = c(0.5, 0.5), lambda = 1),                   # k = 2, searched pair
  list(x = c(30, 20, 20), p = c(0.3, 0.4, 0.3), lambda = 2 / 3),
  list(x = c(0, 0, 0), p = c(0.2, 0.3, 0.5), lambda = 0),             # n = 0
  list(x = 5, p = 1, lambda = 1),                                     # k = 1: p-value 1
  list(x = c(2, 6, 8, 1, 3, 0), p = c(0.1, 0.2, 0.3, 0.05, 0.25, 0.1), lambda = 0),
  # Large lambda: the tie tolerance follows the observed cell scores, not the
  # largest score change (~(n/E)^lambda); these gave 0.00126 and 1 against
  # 0.00073, counting tables 1e-12 of the statistic apart as tied.
  list(x = c(30, 50, 20), p = rep(1 / 3, 3), lambda = 20),
  list(x = c(30, 50, 20), p = rep(1 / 3, 3), lambda = 50)
)

test_that("exact p-values match a brute-force enumeration in R", {
  for (cs in enum_cases) {
    want <- brute_force_pvalue(cs$x, cs$p, cs$lambda)
    for (fast in c(TRUE, FALSE)) for (threads in 1:2) {
      r <- run_exact(cs$x, cs$p, lambda = cs$lambda, fast_exhaustive = fast, n_threads = threads)
      info <- sprintf("x = (%s), lambda = %s, fast = %s, threads = %d",
                      paste(cs$x, collapse = ", "), cs$lambda, fast, threads)
      expect_rel(r$pval, want)
      expect_identical(c(r$status, r$method, r$converged, r$terms), c(0L, 0L, 1L, -1L), info = info)
    }
    # by halves
    for (threads in 1:2) {
      r <- run_exact(cs$x, cs$p, lambda = cs$lambda, split_walk = TRUE, n_threads = threads)
      expect_rel(r$pval, want)
      expect_identical(c(r$status, r$method, r$converged, r$terms), c(0L, 0L, 1L, -1L))
    }
  }
})

test_that("by halves: random tables and thresholds match the bounded walk, deep tails fall back", {
  set.seed(42)
  for (i in 1:40) {
    k <- sample(4:8, 1)
    n <- sample(0:25, 1)
    p <- rgamma(k, 0.7)
    p <- p / sum(p)
    x <- as.vector(rmultinom(1, n, p))
    lambda <- sample(list(NA, 0, 2 / 3, 1, -0.5, 5), 1)[[1]]
    more <- if (i %% 4 == 0) list(threshold = -runif(1, 0, 3)) else list()
    want <- do.call(run_exact, c(list(x, p, lambda = lambda), more))
    got <- do.call(run_exact, c(list(x, p, lambda = lambda, split_walk = TRUE), more))
    info <- sprintf("x = (%s), lambda = %s", paste(x, collapse = ", "), lambda)
    expect_equal(got$pval, want$pval, tolerance = 1e-12, info = info)
  }
  # A tail about 1e-480 below the heaviest table of its count split: the
  # halves leave it to the walks, which sum it in logs.
  x <- c(120, 0, 0, 0)
  p <- c(1e-4, 0.3333, 0.3333, 0.3333)
  r <- run_exact(x, p, lambda = 1, split_walk = TRUE, deep_tail = TRUE)
  expect_identical(r$status, 0L)
  expect_equal(r$log_pval, brute_force_pvalue(x, p, 1, log = TRUE), tolerance = 1e-10)
  # Within a work budget only: beyond it the walks run under it.
  b <- run_exact(c(12, 0, 0, 10, 6, 10, 0, 12, 0, 0), rep(0.1, 10), lambda = 1,
                 split_walk = TRUE, work_budget = 1e5)
  expect_identical(b$status, 5L)
})

test_that("equal probabilities: the multiset walk matches brute force, at any budget", {
  cases <- list(
    list(x = c(5, 0, 2, 1), lambda = 1),                 # ties that are no rearrangements
    list(x = c(2, 2, 2, 2, 2), lambda = 0),              # p-value 1
    list(x = c(0, 0, 0, 9, 1), lambda = NA),
    list(x = c(3, 1, 0, 0, 4, 2), lambda = 2 / 3),
    list(x = c(7, 0, 0, 0, 0), lambda = -1 / 2),         # the most extreme table
    list(x = c(30, 0, 0, 0), lambda = 1),                # 4e-18
    list(x = c(1, 1, 1, 1, 1, 1, 0, 5), lambda = 1)
  )
  for (cs in cases) {
    p <- rep(1 / length(cs$x), length(cs$x))
    want <- brute_force_pvalue(cs$x, p, cs$lambda)
    expect_output(r <- run_exact(cs$x, p, lambda = cs$lambda, closed_forms = TRUE, verbose = TRUE),
                  "exhaustive \\(multisets\\)")
    expect_rel(r$pval, want, rel = 1e-12)
    expect_identical(c(r$status, r$method, r$converged, r$terms), c(0L, 0L, 1L, -1L),
                     info = paste(cs$x, collapse = ","))
  }
  # far below the double range, in logs: the four tables with every count in
  # one category, 4 * 4^-600
  deep <- run_exact(c(600, 0, 0, 0), rep(0.25, 4), closed_forms = TRUE)
  expect_equal(deep$log_pval, log(4) - 600 * log(4), tolerance = 1e-12)
  # A budget stops the walk (status 5) or leaves the exact value; between the
  # two, the uncounted multisets are walked instead (less work than the
  # counted ones need here) and one minus their mass is exact as well.  (The
  # bound tables alone would need 965 units.)
  x <- c(4, 3, 2, 2, 1, 0, 3)
  p <- rep(1 / 7, 7)
  want <- brute_force_pvalue(x, p, 0)
  full <- run_exact(x, p, closed_forms = TRUE)
  for (budget in c(100, 200, 500, 1000, 1e4)) {
    r <- run_exact(x, p, closed_forms = TRUE, work_budget = budget)
    if (budget <= 200) {
      expect_identical(r$status, 5L)
      expect_true(is.na(r$pval))
    } else {
      expect_identical(r$status, 0L)
      expect_rel(r$pval, want, rel = 1e-12)
      if (budget == 500) expect_lt(r$work, full$work)
    }
  }
})

test_that("the enumeration rows leave the Fourier fields missing", {
  r <- run_exact(c(3, 1, 4), c(0.3, 0.3, 0.4))
  expect_true(all(is.na(unlist(r[c("eval_time", "gamma", "W", "err_rel_est", "n_eff",
                                   "nu_max_ratio", "err_rel_ext", "Q", "D_Q")]))))
})

test_that("tiny p-values are exact in logs, down to the subnormal range", {
  # Extreme tables: each term far below 1e-300.
  tiny <- list(
    list(x = c(60, 0, 0), p = c(1e-4, 0.5, 0.4999), lambda = 0),
    list(x = c(1060, 0), p = c(0.5, 0.5), lambda = 1),          # about 1e-319, subnormal
    list(x = c(600, 0), p = c(0.3, 0.7), lambda = 1),           # about 2e-314, subnormal
    list(x = c(0, 0, 90, 0), p = c(0.3, 0.3, 1e-3, 0.399), lambda = NA)
  )
  for (cs in tiny) {
    want_log <- brute_force_pvalue(cs$x, cs$p, cs$lambda, log = TRUE)
    for (fast in c(TRUE, FALSE)) {
      r <- run_exact(cs$x, cs$p, lambda = cs$lambda, fast_exhaustive = fast)
      expect_gt(r$pval, 0)
      # Subnormal results carry fewer significant bits.
      tol <- if (want_log < log(2.2e-308)) 1e-3 else 1e-10
      expect_lte(abs(log(r$pval) - want_log), tol * abs(want_log))
    }
  }
  # Below the smallest subnormal the p-value underflows to 0.
  expect_identical(run_exact(c(1100, 0), c(0.5, 0.5))$pval, 0)
})

test_that("method choice: exact strings, then the table count against enum_cutoff", {
  call <- function(...) .Call(Pellandor:::c_run_pellandor, c(2, 1, 2), c(0.2, 0.3, 0.5), list(...))
  expect_identical(call(method = "exhaustive")$method, 0L)
  expect_identical(call(method = "Fourier")$method, 0L)           # automatic: 21 tables
  expect_identical(call(method = "auto", enum_cutoff = 1)$method, 1L)
  expect_identical(call(method = "auto", enum_cutoff = NaN)$method, 0L)
  expect_identical(call(method = "fourier")$method, 1L)
  expect_equal(call(method = "auto")$pval, brute_force_pvalue(c(2, 1, 2), c(0.2, 0.3, 0.5)),
               tolerance = 1e-10)
})

test_that("verbose prints the enumeration result line", {
  expect_output(run_exact(c(3, 1, 4), c(0.3, 0.3, 0.4), verbose = TRUE),
                "exhaustive \\(bounds\\) = 6\\.73408000e-01")
  expect_output(run_exact(c(3, 1, 4), c(0.3, 0.3, 0.4), verbose = TRUE, fast_exhaustive = FALSE),
                "^exhaustive = 6\\.73408000e-01")
  expect_silent(run_exact(c(3, 1, 4), c(0.3, 0.3, 0.4)))
})

test_that("max_time ends the enumeration with status 1 and no p-value", {
  # Already past the limit before the enumeration starts.
  for (fast in c(TRUE, FALSE)) {
    r <- run_exact(c(3, 1, 4), c(0.3, 0.3, 0.4), max_time = 1e-9, fast_exhaustive = fast)
    expect_identical(c(r$status, r$method, r$converged, r$terms), c(1L, 0L, 0L, 0L))
    expect_true(is.na(r$pval))
  }
  # Stopped inside a run that takes far longer than the limit when not
  # stopped, on one thread and on two: the bounded walk reports terms 0, the
  # direct walk -1.  Both problems are hours of work at any speed: the direct
  # case visits all of its ~1e11 tables, and the bounded walk on 30
  # categories descends every node on the boundary of the counted region,
  # a surface in a space of ~1e40 tables.
  thirty <- rep(c(7, 13), 15)
  seven <- c(24, 27, 30, 33, 36, 30, 30)
  long_runs <- list(
    list(fast = TRUE, threads = 1, x = thirty, max_time = 0.1),
    list(fast = TRUE, threads = 2, x = thirty, max_time = 0.1),
    list(fast = FALSE, threads = 1, x = seven, max_time = 0.1),
    list(fast = FALSE, threads = 2, x = seven, max_time = 0.1)
  )
  for (lr in long_runs) {
    r <- run_exact(lr$x, rep(1 / length(lr$x), length(lr$x)), max_time = lr$max_time,
                   fast_exhaustive = lr$fast, n_threads = lr$threads)
    expect_identical(c(r$status, r$method, r$converged, r$terms),
                     c(1L, 0L, 0L, if (lr$fast) 0L else -1L))
    expect_true(is.na(r$pval))
  }
})
