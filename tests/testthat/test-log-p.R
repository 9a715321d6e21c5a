# Log p-values far below the double range, against an independent log-space
# computation: with two categories the extreme tables are the two binomial
# tails beyond the observed statistic, whose logs pbinom(log.p = TRUE) gives.

log_add <- function(a, b) {
  m <- max(a, b)
  if (m == -Inf) -Inf else m + log(exp(a - m) + exp(b - m))
}

# log P(G2 >= G2(x1)) for X1 ~ Binomial(n, p1), as a sum of two pbinom tails.
binomial_llr_log_tail <- function(x1, n, p1) {
  g2 <- function(a) {
    o <- c(a, n - a)
    e <- n * c(p1, 1 - p1)
    2 * sum(ifelse(o > 0, o * log(o / e), 0))
  }
  g <- vapply(0:n, g2, 0)
  counted <- which(g >= g2(x1) * (1 - 1e-12)) - 1L
  mode <- floor((n + 1) * p1)
  lower <- counted[counted <= mode]
  upper <- counted[counted > mode]
  lo <- if (length(lower)) pbinom(max(lower), n, p1, log.p = TRUE) else -Inf
  hi <- if (length(upper)) pbinom(min(upper) - 1, n, p1, lower.tail = FALSE, log.p = TRUE) else -Inf
  log_add(lo, hi)
}

test_that("exact log p-values of two categories match the binomial tails down to 1e-1000", {
  cases <- list(
    list(x1 = 70, n = 200, p1 = 0.3),       # log p about -1.9
    list(x1 = 5, n = 900, p1 = 0.4),        # about 1e-185
    list(x1 = 2, n = 1900, p1 = 0.45),      # about 1e-490: the single scaled sum fails here
    list(x1 = 3, n = 3400, p1 = 0.5 + 1e-3),  # about 1e-1016
    list(x1 = 1500, n = 1500, p1 = 0.05))   # about 1e-1950
  for (cs in cases) {
    ref <- binomial_llr_log_tail(cs$x1, cs$n, cs$p1)
    x <- c(cs$x1, cs$n - cs$x1)
    p <- c(cs$p1, 1 - cs$p1)
    for (fast in c(TRUE, FALSE)) {
      info <- sprintf("x1 = %d, n = %d, bounds = %s, reference %.6f", cs$x1, cs$n, fast, ref)
      r <- multinomial_test(x, p, method = "exhaustive", log.p = TRUE, fast_exhaustive = fast)
      expect_equal(r$p.value, ref, tolerance = 1e-12, info = info)
      expect_equal(r$details$log_pval, ref, tolerance = 1e-12, info = info)
      # the plain p-value is the same number, as far as a double reaches
      expect_equal(multinomial_test(x, p, method = "exhaustive", fast_exhaustive = fast)$p.value,
                   exp(ref), info = info)
    }
  }
  expect_lt(binomial_llr_log_tail(3, 3400, 0.5 + 1e-3), -1000 * log(10))
})

test_that("the rescaled sums reach past e^-1445 with three categories and many threads", {
  # Against brute force in log space: every table of n = 700 over three
  # categories, the counted ones (G2 at least the observed) summed with
  # their dmultinom logs.
  x <- c(700, 0, 0)
  p <- c(0.05, 0.35, 0.6)
  n <- sum(x)
  grid <- expand.grid(a = 0:n, b = 0:n)
  grid <- grid[grid$a + grid$b <= n, ]
  tabs <- cbind(grid$a, grid$b, n - grid$a - grid$b)
  g2 <- function(o) 2 * sum(ifelse(o > 0, o * log(o / (n * p)), 0))
  lp <- apply(tabs, 1, dmultinom, prob = p, log = TRUE)
  counted <- apply(tabs, 1, g2) >= g2(x) * (1 - 1e-12)
  ref <- max(lp[counted]) + log(sum(exp(lp[counted] - max(lp[counted]))))
  expect_lt(ref, -1445)
  for (th in c(1L, 2L)) {
    r <- multinomial_test(x, p, method = "exhaustive", threads = th, log.p = TRUE)
    expect_equal(r$p.value, ref, tolerance = 1e-12, info = paste("threads", th))
  }
})

test_that("Fourier log p-values follow the quad-precision sum below the double range", {
  x <- c(600, 10, 20, 30, 40)
  p <- c(0.11, 0.17, 0.23, 0.19, 0.3)
  exact <- multinomial_test(x, p, method = "exhaustive", log.p = TRUE)$p.value
  # rel_eps = 1e-2: the series' error figure reaches it within the term cap
  four <- multinomial_test(x, p, method = "fourier", log.p = TRUE, rel_eps = 1e-2)
  expect_lt(exact, -1000)  # about 1e-457
  expect_identical(four$details$converged, 1L)
  # a relative error of 1e-2 in p is 1e-2 in log p
  expect_lt(abs(four$p.value - exact), 1e-2)
  expect_equal(four$details$pval, 0)
})

test_that("log.p is validated and an impossible table has log p-value -Inf", {
  expect_error(multinomial_test(c(1, 2), log.p = NA), "'log.p' must be TRUE or FALSE",
               class = "pellandor_input_error")
  expect_identical(multinomial_test(c(1, 2, 0), c(0.5, 0, 0.5), log.p = TRUE)$p.value, -Inf)
  r <- multinomial_test(c(3, 4, 5), log.p = TRUE)
  expect_equal(exp(r$p.value), multinomial_test(c(3, 4, 5))$p.value, tolerance = 1e-12)
  expect_output(print(r), "log(p-value) = ", fixed = TRUE)
})
