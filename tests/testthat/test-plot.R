# plot() of a result: the tail it draws is the package's own P(S >= s), here
# against brute force over every table, and the picture renders.

brute_tail <- function(x, p, s, lambda) {
  y <- all_count_tables(sum(x), length(x))
  lp <- multinomial_log_prob(y, p)
  n <- sum(x)
  stat <- if (is.na(lambda)) -(power_divergence_score(y, p, lambda) + lgamma(n + 1))
          else -2 * power_divergence_score(y, p, lambda)
  vapply(s, function(v) {
    keep <- stat >= v - 1e-9 * max(1, abs(v))
    if (!any(keep)) return(-Inf)
    m <- max(lp[keep])
    m + log(sum(exp(lp[keep] - m)))
  }, 0)
}

test_that("the plotted tail is P(S >= s) at every point, exact by enumeration", {
  skip_if_not(capabilities("png"), "no png device")
  cases <- list(
    list(x = c(9, 2, 3, 1, 5), p = c(0.3, 0.1, 0.2, 0.15, 0.25), stat = "LLR", lambda = 0),
    list(x = c(9, 2, 3, 1, 5), p = c(0.3, 0.1, 0.2, 0.15, 0.25), stat = "Pearson", lambda = 1),
    list(x = c(7, 0, 1, 4), p = c(0.4, 0.3, 0.2, 0.1), stat = "Prob", lambda = NA))
  for (cs in cases) {
    r <- multinomial_test(cs$x, cs$p, statistic = cs$stat, method = "exhaustive")
    file <- tempfile(fileext = ".png")
    png(file, width = 700, height = 500)
    tail <- plot(r, points = 9)
    dev.off()
    expect_gt(file.size(file), 5000)
    unlink(file)
    # Few tables: the points drawn are the attainable values in the range.
    y <- all_count_tables(sum(cs$x), length(cs$x))
    stat <- if (is.na(cs$lambda)) -(power_divergence_score(y, cs$p, NA) + lgamma(sum(cs$x) + 1))
            else -2 * power_divergence_score(y, cs$p, cs$lambda)
    inside <- stat >= min(tail$statistic) - 1e-9 & stat <= max(tail$statistic) + 1e-9
    st <- sort(stat[inside])
    expect_equal(1 + sum(diff(st) > 1e-9 * pmax(1, abs(st[-1L]))), nrow(tail), info = cs$stat)
    expect_equal(tail$tail, exp(tail$log_p))
    ref <- brute_tail(cs$x, cs$p, tail$statistic, cs$lambda)
    expect_equal(tail$log_p, ref, tolerance = 1e-9, info = cs$stat)
    expect_true(all(diff(tail$log_p) <= 1e-12), info = cs$stat)
    if (is.na(cs$lambda)) {
      expect_true(all(is.na(tail$log_p_chisq)))
    } else {
      expect_equal(tail$log_p_chisq, pchisq(tail$statistic, length(cs$x) - 1,
                                            lower.tail = FALSE, log.p = TRUE))
    }
  }
  # the observed value itself gives the test's own p-value
  r <- multinomial_test(cases[[1]]$x, cases[[1]]$p, method = "exhaustive")
  obs <- unname(r$statistic)
  at_obs <- Pellandor:::tail_curve(r, 2, c(obs, obs + 1))$log_p[1]
  expect_equal(at_obs, log(r$p.value), tolerance = 1e-9)
})

test_that("Fourier tails at several points agree with the enumeration", {
  skip_if_not(capabilities("png"), "no png device")
  x <- c(30, 12, 25, 33)
  p <- c(0.35, 0.15, 0.2, 0.3)
  four <- multinomial_test(x, p, method = "fourier")
  exact <- multinomial_test(x, p, method = "exhaustive")
  file <- tempfile(fileext = ".png")
  png(file)
  tf <- plot(four, points = 6, range = c(2, 30))
  te <- plot(exact, points = 6, range = c(2, 30))
  dev.off()
  unlink(file)
  expect_equal(tf$log_p, te$log_p, tolerance = 1e-2)
  expect_error(plot(multinomial_test(c(3, 1, 2), c(0.5, 0, 0.5))), "impossible")
  expect_error(plot(exact, points = 1), "'points' must be")
})

test_that("points answered by a shared Fourier run agree with runs of their own", {
  p <- c(0.05, 0.1, 0.15, 0.19, 0.21, 0.3)
  x <- c(20, 25, 50, 58, 61, 86)
  r <- multinomial_test(x, p, method = "fourier")
  s <- seq(2, 30, length.out = 8)
  eng <- r$engine
  shared <- Pellandor:::tail_points(eng, -s / 2)
  alone <- vapply(-s / 2, function(t) {
    d <- .Call(Pellandor:::c_run_pellandor, eng$x, eng$p, c(list(threshold = t), eng$opts))
    log(d$pval)
  }, 0)
  # both within rel_eps (1e-3) of the true tail
  expect_equal(shared, alone, tolerance = 2e-3)
  exact <- vapply(-s / 2, function(t)
    log(.Call(Pellandor:::c_run_pellandor, x, p, list(method = "exhaustive", threshold = t))$pval), 0)
  expect_true(all(abs(exp(shared - exact) - 1) <= 1e-3))
})

test_that("two and three categories at large n plot exact tails (closed forms at any threshold)", {
  # k = 2: the tail of the statistic is two binomial tails, summed in R in
  # log space; the points reach far below the double range.
  n <- 20000
  p <- c(0.3, 0.7)
  r <- multinomial_test(c(6300, 13700), p)
  tl <- Pellandor:::tail_curve(r, 4, c(1, 4000))
  all_a <- 0:n
  stat_a <- -2 * power_divergence_score(rbind(all_a, n - all_a), p, 0)
  log_tail <- function(lp) {
    m <- max(lp)
    m + log(sum(exp(lp - m)))
  }
  ref <- vapply(tl$statistic, function(v)
    log_tail(dbinom(all_a[stat_a >= v - 1e-9 * v], n, p[1], log = TRUE)), 0)
  expect_equal(tl$log_p, ref, tolerance = 1e-9)
  expect_lt(min(tl$log_p), -1000)
  # k = 3 at n = 3e4 (the bounded walk needs seconds a point): the observed
  # point is the test's own p-value, and a point beyond it agrees with a
  # direct sum, over the first count, of binomial tails of the other two.
  x <- c(9200, 9000, 11800)
  p3 <- c(0.3, 0.3, 0.4)
  r3 <- multinomial_test(x, p3, statistic = "Pearson")
  obs <- unname(r3$statistic)
  t3 <- Pellandor:::tail_curve(r3, 3, c(obs, 2 * obs))
  expect_equal(t3$log_p[1], log(r3$p.value), tolerance = 1e-9)
  n3 <- sum(x)
  e3 <- n3 * p3
  direct <- function(v) {
    # counts beyond 9 standard deviations carry nothing at this precision
    parts <- vapply(8300:9700, function(a) {
      b <- 8300:min(9700, n3 - a)
      chi <- (a - e3[1])^2 / e3[1] + (b - e3[2])^2 / e3[2] + (n3 - a - b - e3[3])^2 / e3[3]
      keep <- chi >= v - 1e-9 * v
      if (!any(keep)) return(-Inf)
      dbinom(a, n3, p3[1], log = TRUE) +
        log_tail(dbinom(b[keep], n3 - a, p3[2] / (p3[2] + p3[3]), log = TRUE))
    }, 0)
    log_tail(parts[is.finite(parts)])
  }
  expect_equal(t3$log_p[3], direct(t3$statistic[3]), tolerance = 1e-6)
})

test_that("one enumeration walk counts many thresholds, ties included", {
  run <- Pellandor:::c_run_pellandor
  # closed_forms: the closed forms for k = 3 and the multiset walk for equal
  # probabilities count the thresholds; without it, the bounded walk
  cases <- list(list(p = rep(0.25, 4), n = 16, lambda = 1),       # Pearson lattice
                list(p = rep(1 / 6, 6), n = 11, lambda = NA),     # probability ties
                list(p = c(0.3, 0.1, 0.2, 0.15, 0.25), n = 14, lambda = 0),
                list(p = c(0.5, 0.2, 0.3), n = 25, lambda = 2 / 3))
  for (cs in cases) {
    k <- length(cs$p)
    y <- all_count_tables(cs$n, k)
    score <- power_divergence_score(y, cs$p, cs$lambda)
    # thresholds at attained scores (exact ties), between them, and beyond
    # every table on both sides
    th <- c(sample(unique(score), 6), max(score) + 1, min(score) - 1, median(score) + 1e-3)
    x <- y[, 1]
    lp <- multinomial_log_prob(y, cs$p)
    ref <- vapply(th, function(t) {
      keep <- score <= t + 1e-9 * max(1, abs(t))
      if (!any(keep)) return(0)
      sum(exp(lp[keep]))
    }, 0)
    for (cf in c(FALSE, TRUE)) {
      d <- .Call(run, x, cs$p, list(method = "exhaustive", lambda = cs$lambda,
                                    shared_thresholds = th, closed_forms = cf))
      expect_true(all(d$shared_converged == 1L))
      expect_equal(d$shared_pval, ref, tolerance = 1e-10, info = paste(k, cs$lambda, cf))
    }
  }
})

test_that("the tail is 0 beyond the largest attainable statistic and exact in the corner", {
  # All counts in one category: the observed value is the largest there is.
  r <- multinomial_test(c(500, 0, 0, 0, 0, 0))
  top <- 2 * 500 * log(6)
  expect_equal(unname(r$statistic), top)
  tl <- Pellandor:::tail_curve(r, 5, c(top - 40, top + 40))
  beyond <- tl$statistic > top
  expect_true(all(tl$log_p[beyond] == -Inf))
  # Just below the top only the six corners reach (one count moved gives
  # 2 (499 log(499 * 6 / 500) + log(6 / 500)), about 40 less).
  second <- 2 * (499 * log(499 * 6 / 500) + log(6 / 500))
  below <- tl$statistic > second & !beyond
  expect_true(any(below))
  expect_equal(tl$log_p[below], rep(log(6) - 500 * log(6), sum(below)), tolerance = 1e-12)
  # The default picture draws nothing beyond the top, and its points below
  # the corner agree with the exhaustive method's own runs.
  file <- tempfile(fileext = ".png")
  png(file)
  drawn <- plot(r, points = 8)
  dev.off()
  unlink(file)
  expect_lte(max(drawn$statistic), top * (1 + 1e-12))
  expect_true(all(is.finite(drawn$log_p)))
  expect_true(all(diff(drawn$log_p) <= 1e-12))
})

test_that("the law of the statistic: atoms summing to 1, or bins between computed points", {
  x <- c(4, 1, 2, 0)
  p <- c(0.4, 0.3, 0.2, 0.1)
  r <- multinomial_test(x, p, statistic = "Pearson")
  file <- tempfile(fileext = ".png")
  png(file)
  d <- plot(r, type = "density", range = c(0, 1e6))
  # Larger problems: bins between the tail's points.
  big <- multinomial_test(c(30, 12, 25, 33), c(0.35, 0.15, 0.2, 0.3), method = "fourier",
                          rel_eps = 1e-2)
  b <- plot(big, type = "density", points = 6, range = c(2, 30))
  tl <- plot(big, points = 6, range = c(2, 30))
  dev.off()
  unlink(file)
  expect_equal(sum(d$prob), 1, tolerance = 1e-12)
  y <- all_count_tables(sum(x), length(x))
  stat <- -2 * power_divergence_score(y, p, 1)
  at <- d$statistic[which.max(d$prob)]
  expect_equal(max(d$prob), sum(exp(multinomial_log_prob(y, p))[abs(stat - at) < 1e-9]))
  expect_equal(b$prob, tl$tail[-6] - tl$tail[-1], tolerance = 1e-9)
  expect_equal(b$chisq_prob, tl$chisq_tail[-6] - tl$chisq_tail[-1], tolerance = 1e-9)
})

test_that("axis ticks are whole powers of ten and p is written as format.pval writes it", {
  for (ylim in list(c(-0.7, 0), c(-3.2, 0), c(-320, 0), c(-1300, -900), c(-12, -11.2)))
    expect_true(all(Pellandor:::power_ticks(ylim) == round(Pellandor:::power_ticks(ylim))),
                info = paste(ylim, collapse = ","))
  expect_lte(length(Pellandor:::power_ticks(c(-320, 0))), 7L)
  expect_identical(Pellandor:::format_p(0.5237, log(0.5237)), format.pval(0.5237, digits = 2))
  expect_identical(Pellandor:::format_p(0, -3000), "1.3e-1303")
  r <- multinomial_test(c(30, 12, 25, 33), c(0.35, 0.15, 0.2, 0.3), method = "fourier",
                        rel_eps = 1e-2)
  expect_identical(attr(Pellandor:::tail_curve(r, 3, c(2, 30)), "method"), "Fourier inversion")
  e <- multinomial_test(c(30, 12, 25, 33), c(0.35, 0.15, 0.2, 0.3), method = "exhaustive")
  expect_identical(attr(Pellandor:::tail_curve(e, 3, c(2, 30)), "method"), "exact")
})
