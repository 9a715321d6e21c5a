# The follow-up fields of chisq.test() and the natural log of the p-value,
# and the generic tidiers of broom on the result.

test_that("residuals and stdres are those of chisq.test(); log.p.value is always the log", {
  cases <- list(
    list(x = c(a = 12, b = 3, c = 9, d = 6), p = c(0.4, 0.1, 0.3, 0.2)),
    list(x = c(30, 5, 0, 1), p = c(0.25, 0.25, 0.25, 0.25)),
    list(x = c(2, 1898), p = c(0.45, 0.55)))
  for (cs in cases) {
    ref <- suppressWarnings(chisq.test(cs$x, p = cs$p))
    for (log.p in c(FALSE, TRUE)) {
      r <- multinomial_test(cs$x, cs$p, statistic = "Pearson", log.p = log.p)
      expect_equal(r$residuals, ref$residuals, tolerance = 1e-14)
      expect_equal(r$stdres, ref$stdres, tolerance = 1e-14)
      expect_equal(r$expected, ref$expected, tolerance = 1e-14)
      expect_equal(exp(r$log.p.value), r$details$pval, tolerance = 1e-9)
      if (log.p) expect_identical(r$p.value, r$log.p.value)
    }
  }
  # Far below the double range the p-value is 0 and its log is still there.
  deep <- multinomial_test(c(2, 1898), c(0.45, 0.55))
  expect_identical(deep$p.value, 0)
  expect_equal(deep$log.p.value, -1121.776, tolerance = 1e-6)
})

test_that("broom's tidy(), glance() and augment() work on the result", {
  skip_if_not_installed("broom")
  x <- c(a = 12, b = 3, c = 9, d = 6)
  p <- c(0.4, 0.1, 0.3, 0.2)
  r <- multinomial_test(x, p, statistic = "Pearson")
  td <- broom::tidy(r)
  expect_identical(nrow(td), 1L)
  expect_equal(td$p.value, r$p.value)
  expect_equal(unname(td$statistic), unname(r$statistic))
  expect_equal(broom::glance(r)$p.value, r$p.value)
  au <- broom::augment(r)
  ref <- broom::augment(suppressWarnings(chisq.test(x, p = p)))
  expect_equal(as.data.frame(au), as.data.frame(ref), ignore_attr = TRUE)
})
