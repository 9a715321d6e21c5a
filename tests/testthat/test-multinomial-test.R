# multinomial_test(): the htest it returns, the statistics, the p-values
# against a brute-force enumeration, validation, zero probabilities and the
# warnings for unfinished runs.

# Exact p-value by listing every count table (small n and k only); written
# independently of the package: dmultinom for the probabilities, the
# statistics from their textbook formulas.
all_tables <- function(n, k) {
  if (k == 1L) return(matrix(n, 1L, 1L))
  do.call(rbind, lapply(0:n, function(a) cbind(a, all_tables(n - a, k - 1L))))
}

textbook_statistic <- function(t, p, statistic, lambda = 2 / 3) {
  e <- sum(t) * p
  pos <- t > 0
  switch(statistic,
         Pearson = sum((t - e)^2 / e),
         LLR = 2 * sum(t[pos] * log(t[pos] / e[pos])),
         FreemanTukey = 4 * sum((sqrt(t) - sqrt(e))^2),
         CressieRead = 2 / (lambda * (lambda + 1)) * sum(t * ((t / e)^lambda - 1)),
         Prob = -dmultinom(t, prob = p, log = TRUE))
}

enumerated_pvalue <- function(x, p, statistic, lambda = 2 / 3) {
  tabs <- all_tables(sum(x), length(x))
  prob <- apply(tabs, 1L, dmultinom, prob = p)
  stat <- apply(tabs, 1L, textbook_statistic, p = p, statistic = statistic, lambda = lambda)
  obs <- textbook_statistic(x, p, statistic, lambda)
  sum(prob[stat >= obs - 1e-9 * max(1, abs(obs))])
}

# The methods are filled in step by step; tests that need real p-values wait
# for the method they use.
method_ready <- function(method) {
  r <- .Call(Pellandor:::c_run_pellandor, c(3, 5, 2), c(0.2, 0.5, 0.3),
             list(method = method))
  !is.na(r$pval) && identical(r$status, 0L)
}

# Runs the test; while the engine still returns placeholders, the warning
# about the unfinished run is not what these tests look at.
mt <- function(...) {
  placeholders <- !(method_ready("exhaustive") && method_ready("fourier"))
  withCallingHandlers(multinomial_test(...), pellandor_outcome_warning = function(w) {
    if (placeholders) invokeRestart("muffleWarning")
  })
}

test_that("the result is an htest with the fields of each statistic", {
  x <- c(a = 4, b = 9, c = 2, d = 5)
  p <- c(0.2, 0.4, 0.1, 0.3)
  cases <- list(
    list(stat = "LLR", name = "G-squared", desc = "likelihood ratio", df = TRUE),
    list(stat = "Pearson", name = "X-squared", desc = "Pearson chi-squared", df = TRUE),
    list(stat = "Prob", name = "-log P(x)", desc = "table probability", df = FALSE),
    list(stat = "CressieRead", name = "CR", desc = "Cressie-Read, lambda = 0.6667", df = TRUE),
    list(stat = "FreemanTukey", name = "FT", desc = "Freeman-Tukey", df = TRUE))
  for (cs in cases) {
    r <- mt(x, p, statistic = cs$stat)
    expect_s3_class(r, "htest")
    expect_named(r$statistic, cs$name)
    if (cs$df) expect_identical(r$parameter, c(df = 3L)) else expect_null(r$parameter)
    expect_true(grepl(cs$desc, r$method, fixed = TRUE), info = r$method)
    expect_match(r$method, "enumeration|Fourier inversion")
    expect_identical(r$data.name, "x")
    expect_identical(r$observed, x)
    expect_equal(r$expected, c(a = 4, b = 8, c = 2, d = 6))
    expect_identical(names(r$details)[1:15],
                     c("pval", "converged", "terms", "eval_time", "total_time",
                       "gamma", "W", "status", "method", "err_rel_est", "n_eff",
                       "nu_max_ratio", "err_rel_ext", "Q", "D_Q"))
    expect_output(print(r), paste0(cs$name, " = "), fixed = TRUE)
  }
  # a one-way table keeps its category names; p defaults to equal probabilities
  tab <- table(factor(c("u", "v", "v", "w", "w", "w")))
  r <- mt(tab)
  expect_identical(r$observed, c(u = 1, v = 2, w = 3))
  expect_equal(r$expected, c(u = 2, v = 2, w = 2))
})

test_that("the statistics agree with chisq.test, G-squared by hand and their textbook forms", {
  tables <- list(
    list(x = c(3, 5, 2), p = c(0.2, 0.5, 0.3)),
    list(x = c(0, 7, 1, 0, 12), p = c(0.1, 0.3, 0.2, 0.15, 0.25)),
    list(x = c(40, 10), p = c(0.5, 0.5)))
  for (tb in tables) {
    x <- tb$x
    p <- tb$p
    e <- sum(x) * p
    pearson <- mt(x, p, statistic = "Pearson")$statistic
    expect_equal(unname(pearson),
                 unname(suppressWarnings(chisq.test(x, p = p))$statistic), tolerance = 1e-12)
    g2 <- 2 * sum(ifelse(x > 0, x * log(x / e), 0))
    expect_equal(unname(mt(x, p)$statistic), g2, tolerance = 1e-12)
    expect_equal(unname(mt(x, p, statistic = "FreemanTukey")$statistic),
                 4 * sum((sqrt(x) - sqrt(e))^2), tolerance = 1e-12)
    expect_equal(unname(mt(x, p, statistic = "Prob")$statistic),
                 -dmultinom(x, prob = p, log = TRUE), tolerance = 1e-12)
    # the family is continuous in lambda: a tiny lambda gives G-squared
    expect_equal(unname(mt(x, p, lambda = 1e-7)$statistic), g2, tolerance = 1e-5)
    expect_equal(unname(mt(x, p, lambda = 1)$statistic), unname(pearson), tolerance = 1e-12)
  }
})

test_that("statistic and lambda select the power-divergence member passed to the engine", {
  r <- mt(c(3, 5, 2), c(0.2, 0.5, 0.3), lambda = 0.25)
  expect_named(r$statistic, "CR")
  expect_match(r$method, "lambda = 0.25", fixed = TRUE)
  r <- mt(c(3, 5, 2), c(0.2, 0.5, 0.3), statistic = "CressieRead", lambda = -0.5)
  expect_match(r$method, "lambda = -0.5", fixed = TRUE)
  # lambda = NA is the engine's convention for ordering by probability
  expect_named(mt(c(3, 5, 2), c(0.2, 0.5, 0.3), lambda = NA)$statistic, "-log P(x)")
  expect_error(multinomial_test(c(3, 5, 2), statistic = "Pearson", lambda = 2),
               "'lambda' can only be given with statistic = \"CressieRead\"", fixed = TRUE)
})

test_that("exact p-values match a brute-force enumeration for every statistic", {
  skip_if_not(method_ready("exhaustive"), "exhaustive enumeration has not landed yet")
  tables <- list(
    list(x = c(3, 5, 2), p = c(0.2, 0.5, 0.3)),
    list(x = c(0, 6, 1, 1), p = c(0.4, 0.3, 0.2, 0.1)),
    list(x = c(5, 5, 5), p = c(1, 1, 1) / 3),          # many tied tables
    list(x = c(9, 0), p = c(0.3, 0.7)))
  for (tb in tables) {
    for (s in c("LLR", "Pearson", "Prob", "CressieRead", "FreemanTukey")) {
      want <- enumerated_pvalue(tb$x, tb$p, s)
      info <- paste(s, deparse(tb$x))
      exact <- multinomial_test(tb$x, tb$p, statistic = s, method = "exhaustive")
      expect_match(exact$method, "exact p-value by enumeration", fixed = TRUE)
      expect_equal(exact$p.value, want, tolerance = 1e-9, info = info)
      # the automatic choice enumerates tables this small, here on two threads
      expect_equal(multinomial_test(tb$x, tb$p, statistic = s, threads = 2L)$p.value,
                   want, tolerance = 1e-9, info = info)
    }
  }
})

test_that("Fourier inversion agrees with the enumeration on moderate tables", {
  skip_if_not(method_ready("exhaustive"), "exhaustive enumeration has not landed yet")
  skip_if_not(method_ready("fourier"), "Fourier inversion has not landed yet")
  # Statistics with few ties: Pearson's X-squared and the table probability
  # put large masses on single values in tables this small, which a Fourier
  # series only resolves to about half such an atom.
  tables <- list(
    list(x = c(40, 10, 22, 28), p = c(0.35, 0.15, 0.2, 0.3)),
    list(x = c(8, 12, 9, 11, 6, 14), p = rep(1 / 6, 6)),
    list(x = c(7, 8, 9, 10, 10, 11, 12, 13), p = rep(1 / 8, 8)))
  for (tb in tables) {
    for (s in c("LLR", "CressieRead", "FreemanTukey")) {
      info <- paste(s, deparse(tb$x))
      exact <- multinomial_test(tb$x, tb$p, statistic = s, method = "exhaustive")$p.value
      four <- withCallingHandlers(
        multinomial_test(tb$x, tb$p, statistic = s, method = "fourier", threads = 2L),
        pellandor_outcome_warning = function(w) invokeRestart("muffleWarning"))
      expect_match(four$method, "p-value by Fourier inversion", fixed = TRUE)
      expect_equal(four$p.value, exact, tolerance = 1e-2, info = info)
    }
  }
})

test_that("categories of probability zero are dropped or make the table impossible", {
  # zero count and zero probability: dropped, so df counts only the others
  r <- mt(c(3, 0, 2, 4), c(0.3, 0, 0.3, 0.4))
  expect_identical(r$parameter, c(df = 2L))
  expect_equal(r$expected, c(2.7, 0, 2.7, 3.6))
  expect_identical(r$observed, c(3, 0, 2, 4))
  if (method_ready("exhaustive"))
    expect_equal(r$p.value, enumerated_pvalue(c(3, 2, 4), c(0.3, 0.3, 0.4), "LLR"),
                 tolerance = 1e-9)
  # a positive count there: impossible under p, decided without the engine
  # (a table this large would exceed the memory if the engine were asked)
  for (s in c("LLR", "Pearson", "Prob", "FreemanTukey")) {
    r <- expect_silent(multinomial_test(c(1e15, 1, 0), c(0.5, 0, 0.5), statistic = s))
    expect_identical(r$p.value, 0)
    expect_identical(unname(r$statistic), Inf)
    expect_null(r$details)
    expect_match(r$method, "impossible", fixed = TRUE)
  }
})

test_that("bad arguments give errors that name the argument", {
  cases <- list(
    list(args = list(x = c("1", "2")), msg = "'x' must be a numeric vector of counts, not an object of class \"character\""),
    list(args = list(x = factor(c("a", "b"))), msg = "'x' must be a numeric vector of counts, not a factor"),
    list(args = list(x = NULL), msg = "'x' must be a numeric vector of counts, not NULL"),
    list(args = list(x = array(1:8, c(2, 2, 2))), msg = "'x' must be a vector of counts (a one-way table)"),
    list(args = list(x = numeric(0)), msg = "'x' is empty; it must hold at least one count"),
    list(args = list(x = c(1, NA, 2)), msg = "'x' must not contain missing values (x[2] is NA)"),
    list(args = list(x = c(1, 2, -1)), msg = "'x' must hold non-negative counts (x[3] = -1)"),
    list(args = list(x = c(1, Inf)), msg = "'x' must hold finite counts (x[2] = Inf)"),
    list(args = list(x = c(1, 2.5)), msg = "'x' must hold whole-number counts (x[2] = 2.5)"),
    list(args = list(x = c(2^53, 2^53)), msg = "'x' sums to more than 2^53"),
    # (four categories: the closed forms of two or three need no table)
    list(args = list(x = rep(1e15, 4), p = rep(0.25, 4)), msg = "'x' is too large for this machine's memory"),
    list(args = list(x = 1:3, p = c("a", "b", "c")), msg = "'p' must be a numeric vector of probabilities"),
    list(args = list(x = 1:3, p = c(0.5, 0.5)), msg = "'p' must have one probability per category of 'x': length(p) is 2 but length(x) is 3"),
    list(args = list(x = 1:3, p = c(0.5, NA, 0.5)), msg = "'p' must not contain missing values (p[2] is NA)"),
    list(args = list(x = 1:3, p = c(0.5, -0.1, 0.6)), msg = "'p' must be non-negative (p[2] = -0.1)"),
    list(args = list(x = 1:3, p = c(0.5, Inf, 0.5)), msg = "'p' must be finite (p[2] = Inf)"),
    list(args = list(x = 1:3, p = c(0, 0, 0), rescale.p = TRUE), msg = "'p' sums to zero"),
    list(args = list(x = 1:3, p = c(0.5, 0.5, 0.5)), msg = "'p' must sum to 1, but it sums to 1.5; use rescale.p = TRUE"),
    list(args = list(x = 1:3, rescale.p = NA), msg = "'rescale.p' must be TRUE or FALSE"),
    list(args = list(x = 1:3, lambda = -1), msg = "'lambda' must be greater than -1, not -1"),
    list(args = list(x = 1:3, lambda = -3), msg = "'lambda' must be greater than -1, not -3"),
    list(args = list(x = 1:3, lambda = c(1, 2)), msg = "'lambda' must be a single finite number"),
    list(args = list(x = 1:3, statistic = "G3"), msg = "'statistic' must be one of \"LLR\", \"Pearson\", \"Prob\", \"CressieRead\", \"FreemanTukey\" (or an alias: \"chisq\", \"X2\", \"G\", \"LR\", \"G2\", \"FT\"), not \"G3\""),
    list(args = list(x = 1:3, method = "Fourier"), msg = "'method' must be one of \"auto\", \"fourier\", \"exhaustive\", \"montecarlo\", not \"Fourier\""),
    list(args = list(x = 1:3, threads = 0), msg = "'threads' must be a whole number of at least 1, not 0"),
    list(args = list(x = 1:3, threads = 1.5), msg = "'threads' must be a whole number of at least 1, not 1.5"),
    list(args = list(x = 1:3, threads = NA), msg = "'threads' must be a whole number of at least 1, not NA"),
    list(args = list(x = 1:3, rel_eps = 0), msg = "'rel_eps' must be a number between 0 and 1"),
    list(args = list(x = 1:3, max_time = -1), msg = "'max_time' must be a positive number of seconds (Inf for no limit), not -1"),
    list(args = list(x = 1:3, verbose = "yes"), msg = "'verbose' must be TRUE or FALSE"),
    list(args = list(x = 1:3, n_threads = 2), msg = "option 'n_threads' cannot be passed through ..."),
    list(args = list(x = 1:3, max_terms = 0), msg = "option 'max_terms' must be a whole number between 1 and 2147483647, not 0"),
    # Further options: type and range, including values that make the result
    # meaningless (convergence after a single small term, an aliased series).
    list(args = list(x = 1:3, undersampling = "a"), msg = "option 'undersampling' must be a number in (0, 1] (above 1 the Fourier series aliases), not a"),
    list(args = list(x = 1:3, undersampling = 2), msg = "option 'undersampling' must be a number in (0, 1]"),
    list(args = list(x = 1:3, stop_terms = function(x) x), msg = "option 'stop_terms' must be a whole number of at least 10 (shorter runs of small terms stop the series early), not a function"),
    list(args = list(x = 1:3, stop_terms = 1), msg = "option 'stop_terms' must be a whole number of at least 10"),
    list(args = list(x = 1:3, extrapolate = 99), msg = "option 'extrapolate' must be 0, 1 or 2, not 99"),
    list(args = list(x = 1:3, precompute = "yes"), msg = "option 'precompute' must be TRUE or FALSE, not yes"),
    list(args = list(x = 1:3, fast_exhaustive = NA), msg = "option 'fast_exhaustive' must be TRUE or FALSE, not NA"),
    list(args = list(x = 1:3, enum_cutoff = "5"), msg = "option 'enum_cutoff' must be a number"))
  for (cs in cases)
    expect_error(do.call("multinomial_test", cs$args), cs$msg, fixed = TRUE,
                 class = "pellandor_input_error", info = cs$msg)
  # rescale.p = TRUE accepts any positive weights
  expect_equal(mt(c(3, 5, 2), c(2, 5, 3), rescale.p = TRUE)$expected, c(2, 5, 3))
})

test_that("a thread count beyond a few per core is reduced, not started", {
  # threads = 1e6 once started threads until the process ids ran out.
  r <- multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), threads = 1e6, method = "fourier")
  expect_equal(r$p.value, multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), method = "fourier")$p.value,
               tolerance = 1e-3)
  expect_lte(Pellandor:::check_threads(1e6, NULL), Pellandor:::max_threads())
})

test_that("further options reach the engine by their own names", {
  skip_if_not(method_ready("exhaustive"), "exhaustive enumeration has not landed yet")
  # enum_cutoff steers the automatic choice; verbose prints the engine's trace
  r <- multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), enum_cutoff = Inf)
  expect_identical(r$details$method, 0L)
  expect_output(multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), method = "exhaustive",
                                 verbose = TRUE), "exhaustive")
  expect_equal(r$p.value,
               multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), fast_exhaustive = FALSE,
                                enum_cutoff = Inf)$p.value, tolerance = 1e-12)
})

test_that("unfinished runs return with a warning that says what to try", {
  base <- list(pval = 0.3, converged = 1L, terms = 120L, status = 0L, method = 1L)
  with <- function(...) modifyList(base, list(...))
  msg <- function(d, max_time = Inf) Pellandor:::outcome_message(d, max_time)
  expect_null(msg(base))
  expect_null(msg(with(method = 0L, terms = -1L)))
  cases <- list(
    list(d = with(status = 1L, converged = 0L), mt = 2,
         want = c("time limit (max_time = 2 s)", "the p-value is NA", "Raise 'max_time'")),
    list(d = with(status = 1L, converged = 0L, pval = NA_real_, method = 0L), mt = 0.5,
         want = c("before the enumeration finished", "the p-value is NA",
                  "Raise 'max_time' or use method = \"fourier\"")),
    list(d = with(status = 3L, converged = 0L, pval = NA_real_), mt = Inf,
         want = c("no finite damping parameter", "method = \"exhaustive\"")),
    list(d = with(status = 4L, converged = 0L), mt = Inf,
         want = c("broke down numerically", "the p-value is NA", "exact_terms = TRUE")),
    list(d = with(converged = 0L, terms = 10000L), mt = Inf,
         want = c("did not converge (10000 terms summed)", "Raise 'max_terms'",
                  "method = \"exhaustive\"")))
  for (cs in cases) {
    m <- msg(cs$d, cs$mt)
    for (w in cs$want) expect_true(grepl(w, m, fixed = TRUE), info = paste(w, "in:", m))
  }

  skip_if_not(method_ready("exhaustive"), "exhaustive enumeration has not landed yet")
  expect_warning(r <- multinomial_test(c(30, 50, 20), c(0.2, 0.5, 0.3), method = "exhaustive",
                                       max_time = 1e-9),
                 "time limit", class = "pellandor_outcome_warning")
  expect_true(is.na(r$p.value))
  expect_identical(r$details$status, 1L)
  skip_if_not(method_ready("fourier"), "Fourier inversion has not landed yet")
  # A series stopped by the time limit has no p-value either, whatever
  # partial sum it reached (that stays in details).
  expect_warning(r <- multinomial_test(c(100, 30, 70), c(0.2, 0.5, 0.3), method = "fourier",
                                       max_time = 1e-9),
                 "time limit", class = "pellandor_outcome_warning")
  expect_true(is.na(r$p.value))
  expect_identical(r$details$status, 1L)
  expect_warning(r <- multinomial_test(c(30, 50, 20), c(0.2, 0.5, 0.3), method = "fourier",
                                       max_terms = 2),
                 "did not converge", class = "pellandor_outcome_warning")
  expect_identical(r$details$converged, 0L)
  # n = 0 (refused by multinomial_test()): in the native routine the empty
  # table is the only one, p-value 1
  d <- .Call(Pellandor:::c_run_pellandor, c(0, 0, 0), rep(1 / 3, 3), list(method = "fourier"))
  expect_identical(c(d$pval, d$status), c(1, 0L))
})
