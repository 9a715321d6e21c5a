# multinomial_tests(): one row per table with the answers of separate
# multinomial_test() calls, whatever runs the tables.

batch_fixture <- function() {
  p <- c(0.1, 0.2, 0.3, 0.4)
  x <- rbind(c(3, 5, 9, 13), c(12, 2, 8, 8), c(0, 0, 10, 20), c(1, 6, 9, 14),
             c(9, 9, 6, 6), c(2, 4, 11, 13))
  rownames(x) <- paste0("sample", seq_len(nrow(x)))
  list(x = x, p = p)
}

# The columns that do not depend on timing.
stable <- function(d) d[setdiff(names(d), "time")]

test_that("a batch gives the rows of separate calls, in input order with the input's row names", {
  f <- batch_fixture()
  for (s in c("LLR", "Pearson", "Prob")) {
    d <- multinomial_tests(f$x, f$p, statistic = s)
    expect_identical(rownames(d), rownames(f$x))
    expect_named(d, c("statistic", "df", "p.value", "log.p.value", "method", "converged",
                      "error", "time", "status", "message"))
    for (i in seq_len(nrow(f$x))) {
      r <- multinomial_test(f$x[i, ], f$p, statistic = s)
      expect_identical(d$p.value[i], r$p.value, info = paste(s, i))
      expect_identical(d$statistic[i], unname(r$statistic), info = paste(s, i))
      expect_identical(d$log.p.value[i], r$details$log_pval, info = paste(s, i))
    }
    expect_true(all(d$status == "ok"))
    expect_identical(is.na(d$df), rep(s == "Prob", nrow(f$x)))
  }
  # a list of tables of different sizes, each with its own probabilities, and
  # options passed through to every call
  tabs <- list(a = c(3, 1, 6), b = c(10, 0), c = c(2, 2, 2, 9, 1))
  probs <- list(c(0.2, 0.3, 0.5), c(0.5, 0.5), rep(0.2, 5))
  d <- suppressWarnings(multinomial_tests(tabs, probs, lambda = 0.3, method = "fourier",
                                          max_terms = 3000, log.p = TRUE))
  expect_identical(rownames(d), names(tabs))
  for (i in seq_along(tabs)) {
    r <- suppressWarnings(multinomial_test(tabs[[i]], probs[[i]], lambda = 0.3,
                                           method = "fourier", max_terms = 3000, log.p = TRUE))
    expect_identical(d$p.value[i], r$p.value, info = names(tabs)[i])
  }
  expect_identical(d$method, rep("fourier", 3))
  # one table, and an impossible one
  d <- multinomial_tests(rbind(c(3, 1, 2)), c(0.5, 0, 0.5))
  expect_identical(d$p.value, 0)
  expect_identical(d$method, "none")
  expect_identical(nrow(multinomial_tests(list())), 0L)
})

test_that("two forked workers and a two-worker future plan give the sequential data frame", {
  f <- batch_fixture()
  x <- f$x[rep(seq_len(nrow(f$x)), 3), ]
  rownames(x) <- paste0("t", seq_len(nrow(x)))
  seq_run <- multinomial_tests(x, f$p, statistic = "Pearson")
  if (.Platform$OS.type == "unix")
    expect_identical(stable(multinomial_tests(x, f$p, statistic = "Pearson", threads = 2L)),
                     stable(seq_run))
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(stable(multinomial_tests(x, f$p, statistic = "Pearson")), stable(seq_run))
})

test_that("without fork, tables run side by side on native threads with the sequential answers", {
  # options(Pellandor.fork = FALSE) takes the path of Windows.  The tables
  # make one native call (k = 4, exact), several (k = 12, n = 300: the
  # enumeration's short attempt, then a series) or none (impossible).
  f <- batch_fixture()
  tabs <- c(lapply(seq_len(nrow(f$x)), function(i) f$x[i, ]),
            list(c(30, 20, 25, 35, 22, 28, 18, 22, 31, 27, 24, 18), c(0, 3, 2, 5)))
  probs <- c(rep(list(f$p), nrow(f$x)), list(c(10, 7, 8, 12, 7, 9, 6, 7, 10, 9, 8, 7) / 100),
             list(c(0.5, 0, 0.25, 0.25)))
  seq_run <- multinomial_tests(tabs, probs)
  old <- options(Pellandor.fork = FALSE)
  on.exit(options(old), add = TRUE)
  expect_identical(stable(multinomial_tests(tabs, probs, threads = 2L)), stable(seq_run))
  expect_true("fourier" %in% seq_run$method)
  # a run stopped by its time limit (30 categories take hours to enumerate)
  tabs <- list(small = c(3, 4, 5), big = rep(c(7, 13), 15))
  expect_warning(d <- multinomial_tests(tabs, method = "exhaustive", max_time = 1, threads = 2L),
                 "1 of 2 tables have no reliable p-value", class = "pellandor_outcome_warning")
  expect_identical(d$status, c("ok", "time limit"))
})

test_that("progress is reported for every table when progressr is there", {
  skip_if_not_installed("progressr")
  f <- batch_fixture()
  # in this session, and shared with a forked worker
  for (threads in if (.Platform$OS.type == "unix") 1:2 else 1L) {
    steps <- 0
    progressr::with_progress(withCallingHandlers(
      multinomial_tests(f$x, f$p, threads = threads),
      progression = function(cond) {
        if (identical(cond$type, "update")) steps <<- steps + cond$amount
      }), handlers = progressr::handler_void(), enable = TRUE)
    expect_equal(steps, nrow(f$x), info = paste("threads =", threads))
  }
})

test_that("a bad row stops the call before any work, naming the row", {
  f <- batch_fixture()
  x <- f$x
  x[4, 2] <- -1
  expect_error(multinomial_tests(x, f$p), "table 4 ('sample4'): 'x' must hold non-negative counts",
               fixed = TRUE, class = "pellandor_input_error")
  expect_error(multinomial_tests(list(c(1, 2), c(1, 2, 3)), c(0.5, 0.5)),
               "table 2: 'p' must have one probability per category", fixed = TRUE)
  expect_error(multinomial_tests(f$x, rbind(f$p, f$p)), "'p' has 2 rows but there are 6 tables",
               fixed = TRUE)
  expect_error(multinomial_tests(data.frame(a = 1:2, b = c("x", "y"))),
               "column 'b' of 'x' is not numeric", fixed = TRUE)
  expect_error(multinomial_tests(f$x, f$p, rel_eps = 2), "'rel_eps' must be", fixed = TRUE)
  expect_error(multinomial_tests("abc"), "'x' must be a matrix or data frame", fixed = TRUE)
  # A bad option in ... is one error before any work, not an error row per
  # table.
  expect_error(multinomial_tests(f$x, f$p, stop_terms = 1), "option 'stop_terms' must be a whole number",
               fixed = TRUE, class = "pellandor_input_error")
  expect_error(multinomial_tests(f$x, f$p, threshold = -100), "option 'threshold' cannot be passed",
               fixed = TRUE)
  expect_error(multinomial_tests(f$x, f$p, max_time_total = -1), "'max_time_total' must be",
               fixed = TRUE)
})

test_that("max_time_total limits the whole batch; max_time each table", {
  # Four tables of about 1e40 tables each: each would take its whole
  # max_time of an hour; the whole call stops after about a second.
  big <- rep(c(7, 13), 15)
  tabs <- list(big, big + 1, big + 2, big + 3)
  expect_warning(d <- multinomial_tests(tabs, method = "exhaustive", max_time = 3600,
                                        max_time_total = 1),
                 "4 of 4 tables have no reliable p-value", class = "pellandor_outcome_warning")
  expect_identical(d$status, rep("time limit", 4))
  expect_true(any(grepl("not run: 'max_time_total' reached", d$message, fixed = TRUE)))
})

test_that("threshold cannot move the test's tail through ...", {
  # It replaced the observed statistic unvalidated: threshold = -100 gave
  # p = 0 "converged" next to the observed G-squared.
  expect_error(multinomial_test(c(3, 5, 2), threshold = -100), "option 'threshold' cannot be",
               fixed = TRUE, class = "pellandor_input_error")
  expect_error(multinomial_test(c(3, 5, 2), threshold = "x"), "option 'threshold' cannot be",
               fixed = TRUE)
})

test_that("a table that hits the time limit gets NA and a status; the others are kept", {
  # Thirty categories of 7 and 13 counts (about 1e40 tables) take hours by
  # enumeration on any machine; the small table takes a millisecond.
  tabs <- list(small = c(3, 4, 5), big = rep(c(7, 13), 15))
  expect_warning(d <- multinomial_tests(tabs, method = "exhaustive", max_time = 1),
                 "1 of 2 tables have no reliable p-value", class = "pellandor_outcome_warning")
  expect_identical(d$status, c("ok", "time limit"))
  expect_equal(d$p.value[1], multinomial_test(c(3, 4, 5), method = "exhaustive")$p.value)
  expect_true(is.na(d$p.value[2]) && is.na(d$log.p.value[2]) && !d$converged[2])
  expect_match(d$message[2], "time limit")
  expect_true(is.na(d$message[1]))
})
