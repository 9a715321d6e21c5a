# The automatic choice of multinomial_test(): enumeration under a work budget
# with Fourier inversion as the fallback, and the closed forms for two and
# three categories.
native <- function(x, p, ...) .Call(Pellandor:::c_run_pellandor, as.numeric(x), p, list(...))

# Power-divergence statistic (lambda NA: minus the log-probability of the
# table) of the tables given as columns of y; larger is more extreme.
statistic_of <- function(y, p, lambda) -power_divergence_score(y, p, lambda)

test_that("the work budget decides at its border, the same way on any number of threads", {
  x <- c(21, 30, 9, 25, 15)
  p <- c(0.2, 0.3, 0.1, 0.25, 0.15)
  # (deep_tail = FALSE, the native default, asks for the list with "work")
  full <- native(x, p, method = "exhaustive", deep_tail = FALSE)
  expect_identical(full$status, 0L)
  expect_gt(full$work, 1000)
  for (threads in 1:2) {
    at <- native(x, p, method = "exhaustive", work_budget = full$work, n_threads = threads)
    over <- native(x, p, method = "exhaustive", work_budget = full$work - 1, n_threads = threads)
    expect_identical(at$status, 0L)
    expect_equal(at$pval, full$pval, tolerance = 1e-12)
    expect_identical(at$work, full$work)
    expect_identical(c(over$status, over$converged), c(5L, 0L))
    expect_true(is.na(over$pval))
  }
  # multinomial_test(): enumeration at the border, Fourier inversion beyond it
  mt <- function(budget) multinomial_test(x, p, work_budget = budget)
  expect_identical(mt(full$work)$details$choice, "enumeration")
  expect_equal(mt(full$work)$p.value, full$pval, tolerance = 1e-12)
  fb <- mt(full$work - 1)
  expect_identical(fb$details$choice, "fourier after work budget")
  expect_identical(fb$details$method, 1L)
  expect_equal(fb$p.value, full$pval, tolerance = 0.05)
  expect_match(fb$method, "Fourier inversion")
  # a build beyond the budget stops before any table is built
  big <- native(c(900, 700, 600, 800), rep(0.25, 4), method = "exhaustive", work_budget = 1e5)
  expect_identical(big$status, 5L)
  expect_gt(big$work, 1e5)
  expect_warning(r <- multinomial_test(x, p, method = "exhaustive", work_budget = 10),
                 "work budget", class = "pellandor_outcome_warning")
  expect_true(is.na(r$p.value))
})

test_that("the second attempt of auto skips a walk estimated far beyond its budget", {
  # Ten equal categories at n = 500, ordering by probability: the walk needs
  # more than 3e8 units (it ran out of that budget), and the Fourier answer
  # is not certified at rel_eps/2 (its near-atom figure), so before the
  # estimate the whole 2e7 budget was spent for nothing.
  x <- c(58, 51, 51, 54, 50, 50, 41, 50, 48, 47)
  r <- multinomial_test(x, lambda = NA)
  expect_identical(r$details$choice, "fourier after work budget")
  expect_gt(r$details$work_estimate, 4 * 2e7)
  expect_lt(r$details$enum_work, 2e7 / 4)
  # the estimate only stops walks: with it, a walk within reach gives the
  # same answer
  y <- c(21, 30, 9, 25, 15)
  q <- c(0.2, 0.3, 0.1, 0.25, 0.15)
  with_est <- native(y, q, method = "exhaustive", work_budget = 1e8, estimate_work = 4)
  expect_identical(with_est$pval, native(y, q, method = "exhaustive")$pval)
  expect_true(with_est$work_estimate > 0)
  expect_true(is.na(native(y, q, method = "exhaustive", work_budget = 1e8)$work_estimate))
})

test_that("a series short of its target gets ten times the terms when they are cheap", {
  # Ten categories, n = 50, Pearson, skewed p, a tail table: the walk needs
  # 4.2e8 units (21 s), and 10^4 terms of the series are 2e-3 off.  The
  # reference is that walk's p-value (method = "exhaustive", no budget).
  p <- c(0.011822332068068597, 0.059825018848148212, 0.041634684571395686,
         0.11323140704435301, 0.38083396046310264, 0.11201098561210573,
         0.1323181065466765, 0.0046639867993530856, 0.091580919449070389,
         0.052078598597726081)
  x <- c(4, 0, 0, 15, 9, 0, 0, 0, 13, 9)
  ref <- native(x, p, method = "exhaustive", lambda = 1, closed_forms = TRUE, work_budget = 2e7)
  expect_identical(ref$status, 5L)
  # (Without the enumeration by halves, which answers it exactly.)
  r <- suppressWarnings(multinomial_test(x, p, statistic = "Pearson", split_walk = FALSE))
  expect_identical(r$details$choice, "fourier after work budget")
  expect_identical(r$details$terms, 100000L)
  short <- suppressWarnings(multinomial_test(x, p, statistic = "Pearson", max_terms = 10000,
                                             split_walk = FALSE))
  expect_identical(short$details$terms, 10000L)
  exact <- 4.221902937e-06
  expect_lt(abs(r$p.value / exact - 1), 1e-4)
  expect_gt(abs(short$p.value / exact - 1), 1e-3)
  halves <- multinomial_test(x, p, statistic = "Pearson")
  expect_identical(halves$details$choice, "enumeration by halves")
  expect_equal(halves$p.value, exact, tolerance = 1e-9)
})

test_that("the designed native rule is unchanged: table count against enum_cutoff, no budget", {
  x <- c(200, 210, 190, 205, 195)  # log10 of the table count: 10.6
  p <- rep(0.2, 5)
  auto <- native(x, p, method = "auto", max_terms = 50)
  expect_identical(auto$method, 1L)
  expect_identical(native(round(x / 10), p, method = "auto")$method, 0L)
  r <- native(x, p, method = "auto", enum_cutoff = 11)
  expect_identical(c(r$method, r$status), c(0L, 0L))
  # no option: the native default method is Fourier inversion
  expect_identical(native(c(3, 5, 2), c(0.2, 0.5, 0.3))$method, 1L)
})

test_that("closed forms for two and three categories agree with the bounded enumeration", {
  cases <- list(
    list(x = c(12, 3), p = c(0.4, 0.6), lambda = 0),
    list(x = c(40, 24), p = c(0.5, 0.5), lambda = 1),           # symmetric ties
    list(x = c(30, 20, 20), p = c(0.3, 0.4, 0.3), lambda = 2 / 3),
    list(x = c(7, 7, 6), p = rep(1 / 3, 3), lambda = 1),        # lattice ties
    list(x = c(10, 5, 5), p = rep(1 / 3, 3), lambda = NA),
    list(x = c(0, 0, 90), p = c(0.2, 0.3, 0.5), lambda = 0),    # deep tail
    list(x = c(150, 30, 20), p = c(0.05, 0.15, 0.8), lambda = -0.5),
    list(x = c(0, 0, 0), p = c(0.2, 0.3, 0.5), lambda = 0),
    list(x = c(60, 0), p = c(0.999, 0.001), lambda = 1)
  )
  for (cs in cases) {
    ref <- native(cs$x, cs$p, method = "exhaustive", lambda = cs$lambda)$pval
    got <- native(cs$x, cs$p, method = "exhaustive", lambda = cs$lambda, closed_forms = TRUE)
    info <- paste(cs$x, collapse = ",")
    expect_identical(c(got$status, got$method, got$converged), c(0L, 0L, 1L), info = info)
    expect_lte(abs(got$pval - ref), 1e-11 * ref, label = info)
  }
})

test_that("two categories at n = 1e7 match pbinom tails, in logs", {
  n <- 1e7
  p <- c(0.3, 0.7)
  log_sum_exp <- function(v) { m <- max(v); m + log(sum(exp(v - m))) }
  # the statistic is convex in the first count: both crossings of the observed
  # value lie in this window around the expectation for these tables
  sd <- sqrt(n * p[1] * p[2])
  a <- round(n * p[1] - 45 * sd):round(n * p[1] + 45 * sd)
  y <- rbind(a, n - a)
  # x1 = 3002000 under the probability ordering: the nearest table on the other
  # side of the mode is 1.4e-4 away in log-probability, no tie (a tolerance of
  # 1e-11 of the largest cell score, 3e-3 here, counted it: 0.3% too high)
  for (cs in list(list(x1 = 3001000, lambda = 0), list(x1 = 2960000, lambda = 1),
                  list(x1 = 3055000, lambda = NA), list(x1 = 3002000, lambda = NA))) {
    stat <- statistic_of(y, p, cs$lambda)
    obs <- stat[a == cs$x1]
    counted <- stat >= obs - 1e-6  # neighbours differ by more than 1e-4 here
    lo <- max(a[counted & a < n * p[1]])   # last count of the lower tail
    hi <- min(a[counted & a > n * p[1]])   # first count of the upper tail
    want <- log_sum_exp(c(pbinom(lo, n, p[1], log.p = TRUE),
                          pbinom(hi - 1, n, p[1], lower.tail = FALSE, log.p = TRUE)))
    stat_name <- if (is.na(cs$lambda)) "Prob" else "CressieRead"
    r <- if (is.na(cs$lambda)) multinomial_test(c(cs$x1, n - cs$x1), p, statistic = "Prob")
         else multinomial_test(c(cs$x1, n - cs$x1), p, statistic = "CressieRead", lambda = cs$lambda)
    expect_identical(r$details$choice, "closed form")
    expect_match(r$method, "exact p-value by enumeration")
    expect_equal(log(r$p.value), want, tolerance = 1e-9)
  }
  # below the double range the p-value underflows to 0, as the enumeration's does
  deep <- native(c(2900000, n - 2900000), p, method = "exhaustive", closed_forms = TRUE)
  expect_identical(c(deep$status, deep$pval), c(0, 0))
})

test_that("three categories at n = 1e4 match a direct sum of binomial densities in R", {
  n <- 1e4
  p <- c(0.23, 0.33, 0.44)
  for (cs in list(list(x = c(2310, 3270, 4420), lambda = 0),
                  list(x = c(2150, 3500, 4350), lambda = 1))) {
    obs <- statistic_of(matrix(cs$x), p, cs$lambda)
    lp0 <- dmultinom(cs$x, prob = p, log = TRUE)
    # every first count whose probability can matter, each with all its tables
    a_all <- 0:n
    la <- dbinom(a_all, n, p[1], log = TRUE)
    terms <- numeric()
    for (a in a_all[la > lp0 - 60]) {
      b <- 0:(n - a)
      lb <- la[a + 1] + dbinom(b, n - a, p[2] / (p[2] + p[3]), log = TRUE)
      near <- lb > lp0 - 60  # the tables that can matter
      if (!any(near)) next
      y <- rbind(a, b[near], n - a - b[near])
      keep <- statistic_of(y, p, cs$lambda) >= obs - 1e-6
      terms <- c(terms, lb[near][keep])
    }
    m <- max(terms)
    want <- m + log(sum(exp(terms - m)))
    r <- multinomial_test(cs$x, p, statistic = "CressieRead", lambda = cs$lambda)
    expect_identical(r$details$choice, "closed form")
    expect_equal(log(r$p.value), want, tolerance = 1e-9)
  }
})

test_that("a category of tiny expected count is conditioned on, and the sum is exact", {
  # One count more in the tiny category moves the statistic by thousands of
  # the others' standard deviations; the default call sums over its counts,
  # each a problem of one category fewer with its own threshold (the
  # observed count, counts above and below it, and the dropped tail).
  p <- c(0.3, 0.25, 0.2, 0.15, 0.1 - 2e-5, 2e-5)
  cases <- list(list(c(3, 2, 2, 1, 0, 1), 1), list(c(3, 2, 2, 1, 1, 0), 1),
                list(c(1, 4, 0, 0, 2, 2), 2 / 3), list(c(2, 2, 2, 2, 0, 1), 2),
                list(c(0, 0, 0, 8, 0, 1), 1),
                # n = 4 at lambda = 10: the counts summed over reach n, where
                # the rest of the table is empty
                list(c(1, 0, 0, 3, 0), 10, c(0.0964, 0.1436, 0.2270, 0.4896, 0.0434)),
                list(c(1, 1, 0, 0, 0, 4), 10, c(0.2084, 0.0623, 0.1414, 0.1359, 0.1760, 0.2760)))
  for (cs in cases) {
    x <- cs[[1]]
    q <- if (length(cs) > 2) cs[[3]] else p
    info <- paste(c(x, cs[[2]]), collapse = " ")
    exact <- brute_force_pvalue(x, q, cs[[2]])
    r <- multinomial_test(x, q, statistic = "CressieRead", lambda = cs[[2]])
    expect_match(r$details$choice, if (length(cs) > 2) "^conditioned on category"
                                   else "^conditioned on category 6", info = info)
    expect_identical(r$details$converged, 1L, info = info)
    # Exact up to the dropped counts, at most rel_eps/100 of the p-value.
    expect_equal(r$p.value, exact, tolerance = 1e-5, info = info)
  }
  # The statistics without such jumps, and a forced method, are left alone.
  x <- c(3, 2, 2, 1, 0, 1)
  expect_false(grepl("conditioned", multinomial_test(x, p)$details$choice))
  expect_false(grepl("conditioned", multinomial_test(x, p, statistic = "Pearson",
                                                     method = "exhaustive")$details$choice))
})

test_that("an enumeration estimated within reach is run to the end when the series falls short", {
  # k = 6, n = 300, Pearson, a tail table near 1e-13: the series stops 1e-2
  # short of rel_eps after 10^5 terms, the 2e7-unit walk stops just short
  # of the end, and its estimate (about 2.2e7 units) is within reach: the
  # answer is the walk's exact p-value, without a warning.
  x <- c(81, 0, 0, 52, 14, 153)
  p <- c(0.13159329209510426, 0.010175828283746989, 0.036841859128189998,
         0.40646292555567409, 0.072174083322273083, 0.34275201161501162)
  ref <- native(x, p, method = "exhaustive", lambda = 1, closed_forms = TRUE)
  expect_identical(ref$status, 0L)
  # (Without the enumeration by halves, which would answer it first.)
  expect_warning(r <- multinomial_test(x, p, statistic = "Pearson", split_walk = FALSE), NA)
  expect_identical(r$details$choice, "enumeration after estimate")
  expect_identical(r$details$converged, 1L)
  expect_equal(r$p.value, ref$pval, tolerance = 1e-12)
  expect_equal(multinomial_test(x, p, statistic = "Pearson")$p.value, ref$pval, tolerance = 1e-12)
  # a budget given by the caller is the whole budget
  b <- suppressWarnings(multinomial_test(x, p, statistic = "Pearson", work_budget = 2e7))
  expect_identical(b$details$choice, "fourier after work budget")
})

test_that("a deep Pearson tail the series cannot certify is enumerated by halves", {
  # k = 10, n = 50, p-value 2.9e-10: 10^5 terms leave the series' figure at
  # 3e-3, and the walks need about 3e8 units (several seconds); the halves
  # list 7e6 tables.  The reference is the bounded walk's, run to its end
  # (54 s on a loaded machine).
  x <- c(12, 0, 0, 10, 6, 10, 0, 12, 0, 0)
  p <- c(0.074139677767359982, 0.089612448526068353, 0.028633810222512462,
         0.034261220122136879, 0.12014962502261564, 0.082749419300633925,
         0.15194809010869717, 0.099726609654672407, 0.19012022055616382,
         0.12865887871913931)
  expect_warning(r <- multinomial_test(x, p, statistic = "Pearson"), NA)
  expect_identical(r$details$choice, "enumeration by halves")
  expect_identical(r$details$converged, 1L)
  expect_equal(r$p.value, 2.86998556864869e-10, tolerance = 1e-12)
  # The exhaustive method asked for: the walks give way to the halves once
  # they have run for about as long as those take.
  e <- multinomial_test(x, p, statistic = "Pearson", method = "exhaustive")
  expect_identical(e$details$choice, "enumeration by halves")
  expect_equal(e$p.value, 2.86998556864869e-10, tolerance = 1e-12)
  expect_identical(multinomial_test(c(3, 5, 2, 4, 6), method = "exhaustive")$details$choice,
                   "enumeration")
  # A series that certifies its answer: the halves are not run.
  easy <- multinomial_test(c(8, 5, 3, 9, 4, 6, 2, 7, 3, 3), p, statistic = "Pearson")
  expect_false(identical(easy$details$choice, "enumeration by halves"))
})
