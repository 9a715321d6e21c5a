# Several tables or thresholds answered by one Fourier run (native options
# "shared_tables" and "shared_thresholds"), and the batch blocks built on it.

shared_fixture <- function() {
  p <- c(0.05, 0.1, 0.15, 0.19, 0.21, 0.3)
  set.seed(5)
  x <- t(rmultinom(16, 300, p))
  # a tail table (p-value about 8e-5)
  list(x = rbind(x, c(30, 45, 30, 60, 60, 75)), p = p)
}

fourier_opts <- list(method = "fourier", windows = TRUE, lattice_ties = TRUE,
                     honest_error = TRUE, rel_eps = 1e-3)

exhaustive <- function(x, p, ...) multinomial_test(x, p, method = "exhaustive", ...)$p.value

test_that("one run answers further tables and thresholds, certified ones within rel_eps", {
  f <- shared_fixture()
  others <- f$x[-1, ]
  # thresholds in score units: minus half the statistic, at values no table
  # attains (so the tail is the same with or without ties)
  s <- c(3.1, 7.3, 12.9, 21.7)
  r <- .Call(Pellandor:::c_run_pellandor, f$x[1, ], f$p,
             modifyList(fourier_opts, list(rel_eps = 2.5e-4, shared_tables = as.numeric(t(others)),
                                           shared_thresholds = -s / 2)))
  m <- nrow(others)
  expect_length(r$shared_pval, m + length(s))
  ref <- c(apply(others, 1, exhaustive, p = f$p),
           vapply(s, function(v) {
             d <- .Call(Pellandor:::c_run_pellandor, f$x[1, ], f$p,
                        list(method = "exhaustive", threshold = -v / 2))
             d$pval
           }, 0))
  rel <- abs(r$shared_pval / ref - 1)
  ok <- r$shared_converged == 1L
  expect_true(any(ok))
  expect_true(all(rel[ok] <= 2.5e-4))
  expect_gt(sum(r$shared_err <= 5e-4), m / 2)
  # the error figure covers the actual error on every answer, certified or not
  expect_true(all(rel <= r$shared_err))
  expect_equal(r$shared_log_pval[ok], log(r$shared_pval[ok]), tolerance = 1e-12)
  # without the options the vectors are empty; with the full-range series
  # nothing is computed
  d <- .Call(Pellandor:::c_run_pellandor, f$x[1, ], f$p, list(method = "fourier"))
  expect_length(d$shared_pval, 0L)
  d <- .Call(Pellandor:::c_run_pellandor, f$x[1, ], f$p,
             list(method = "fourier", shared_tables = as.numeric(others[1, ])))
  expect_identical(d$shared_converged, 0L)
  expect_identical(d$shared_pval, NA_real_)
})

test_that("shared tables must be whole tables of the same sample size", {
  f <- shared_fixture()
  call <- function(tab) .Call(Pellandor:::c_run_pellandor, f$x[1, ], f$p,
                              c(fourier_opts, list(shared_tables = tab)))
  expect_error(call(c(1, 2, 3)), "Pellandor: 'shared_tables' must hold 6 counts per table")
  expect_error(call(c(f$x[2, 1:5], f$x[2, 6] + 1)), "table 1 has 301 counts, not n = 300")
  expect_error(call(c(f$x[2, 1:5] + 0.5, f$x[2, 6])), "not a whole number")
  expect_error(call("a"), "must be a numeric vector of counts")
  expect_error(.Call(Pellandor:::c_run_pellandor, f$x[1, ], f$p,
                     c(fourier_opts, list(shared_thresholds = c(1, NA)))),
               "'shared_thresholds' must be finite numbers")
})

test_that("a batch answers tables of shared probabilities in blocks, each within rel_eps", {
  f <- shared_fixture()
  d <- multinomial_tests(f$x, f$p)
  ref <- apply(f$x, 1, exhaustive, p = f$p)
  expect_gt(sum(d$method == "fourier (shared)"), nrow(f$x) / 2)
  expect_true(all(d$status == "ok"))
  expect_true(all(abs(d$p.value / ref - 1) <= 1e-3))
  expect_true(all(d$error[d$method == "fourier (shared)"] <= 5e-4))
  # the blocks do not depend on the workers: runs side by side on two
  # threads, or whole blocks sent to the workers of a future plan
  if (.Platform$OS.type == "unix")
    expect_identical(d[names(d) != "time"],
                     multinomial_tests(f$x, f$p, threads = 2L)[names(d) != "time"])
  if (requireNamespace("future.apply", quietly = TRUE)) {
    old <- future::plan(future::multisession, workers = 2L)
    d2 <- multinomial_tests(f$x, f$p)
    future::plan(old)
    expect_identical(d[names(d) != "time"], d2[names(d) != "time"])
  }
  # blocks of another size in the same call keep their own degrees of freedom
  p5 <- c(0.1, 0.15, 0.2, 0.25, 0.3)
  set.seed(6)
  x5 <- t(rmultinom(3, 300, p5))
  both <- c(lapply(1:3, function(i) x5[i, ]), lapply(seq_len(nrow(f$x)), function(i) f$x[i, ]))
  d5 <- multinomial_tests(both, c(rep(list(p5), 3), rep(list(f$p), nrow(f$x))))
  expect_identical(d5$df, rep(c(4L, 5L), c(3L, nrow(f$x))))
  expect_true(all(d5$method[1:3] == "fourier (shared)"))
  expect_identical(d5$p.value[-(1:3)], d$p.value)
  # shared = FALSE: every table by its own call
  d1 <- multinomial_tests(f$x[1:3, ], f$p, shared = FALSE)
  for (i in 1:3) expect_identical(d1$p.value[i], multinomial_test(f$x[i, ], f$p)$p.value)
  expect_error(multinomial_tests(f$x, f$p, shared = NA), "'shared' must be TRUE or FALSE")
  # equal probabilities: every table on its own (its law has heavy atoms that
  # a series summed for another threshold blurs), within rel_eps
  x <- rbind(c(60, 75, 58, 70, 66, 71), c(80, 52, 61, 77, 70, 60), c(66, 66, 67, 67, 67, 67))
  d <- multinomial_tests(x, rep(1 / 6, 6))
  expect_false(any(d$method == "fourier (shared)"))
  expect_true(all(abs(d$p.value / apply(x, 1, exhaustive, p = rep(1 / 6, 6)) - 1) <= 1e-3))
})
