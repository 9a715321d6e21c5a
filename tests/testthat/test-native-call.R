# The .Call routine itself: argument checks, option names, result list.
run_native <- function(x, p, opts = NULL) .Call(Pellandor:::c_run_pellandor, x, p, opts)

test_that("the result list starts with the 15 designed elements, extensions after them", {
  # (an extension option, at its default, asks for the longer list)
  r <- run_native(c(3, 5, 2), c(0.2, 0.5, 0.3), list(method = "fourier", max_time = 1e-12,
                                                    deep_tail = FALSE))
  expect_identical(names(r)[1:15],
                   c("pval", "converged", "terms", "eval_time", "total_time", "gamma", "W",
                     "status", "method", "err_rel_est", "n_eff", "nu_max_ratio", "err_rel_ext",
                     "Q", "D_Q"))
  expect_true(all(c("window_bound", "err_rel_total_est", "lattice_step", "tie_kernel", "work", "log_pval") %in%
                    names(r)[-(1:15)]))
  types <- vapply(r, typeof, "")
  ints <- c("converged", "terms", "status", "method", "Q", "tie_kernel", "shared_converged",
            "by_halves")
  expect_true(all(types[ints] == "integer"))
  expect_true(all(types[setdiff(names(r), ints)] == "double"))
  # one value each; the shared-run vectors are empty without shared tables,
  # and the stage times are one per stage
  shared <- grepl("^shared_", names(r))
  expect_identical(sum(shared), 4L)
  expect_true(all(lengths(r[!shared & names(r) != "stage_times"]) == 1L))
  expect_length(r$stage_times, 8L)
  expect_true(all(lengths(r[shared]) == 0L))
  expect_true(r$total_time >= 0)
})

test_that("unknown option names warn once each; known and empty names do not", {
  expect_warning(
    expect_warning(run_native(c(1, 2), c(0.5, 0.5), list(foo = 1, Lambda = 2, max_time = 1e-12)),
                   "Pellandor: unknown option ignored: 'foo' (check the name)", fixed = TRUE),
    "Pellandor: unknown option ignored: 'Lambda' (check the name)", fixed = TRUE)
  quiet <- list(
    NULL, list(), list(1, 2), setNames(list(1), ""),
    list(stat = 1, engine = "x", avg_window = 3, average_window = 1, avg_flat = 1,
         average_flat = 1, precision = 1, print_freq = 1, eps_gamma = 1, speedup = 1,
         max_time = 1e-12)
  )
  for (o in quiet) expect_silent(run_native(c(1, 2), c(0.5, 0.5), o))
  # an opts that is not a list means all defaults
  expect_silent(run_native(c(1, 2), c(0.5, 0.5), "method"))
})

test_that("lambda must be above -1; NA is allowed; the first duplicate wins", {
  msg <- "Pellandor: 'lambda' must be strictly greater than -1."
  expect_error(run_native(c(1, 2), c(0.5, 0.5), list(lambda = -1)), msg, fixed = TRUE)
  expect_error(run_native(c(1, 2), c(0.5, 0.5), list(lambda = -3, lambda = 0)), msg, fixed = TRUE)
  expect_silent(run_native(c(1, 2), c(0.5, 0.5), list(lambda = 0, lambda = -3, max_time = 1e-12)))
  expect_silent(run_native(c(1, 2), c(0.5, 0.5), list(lambda = NA, max_time = 1e-12)))
})

test_that("bad input gets a clear error instead of a crash", {
  cases <- list(
    list(x = numeric(0), p = numeric(0), msg = "at least one category"),
    list(x = c(1, 2, 3), p = c(0.5, 0.5), msg = "'prob' has 2 elements"),
    list(x = c(1, -2), p = c(0.5, 0.5), msg = "count 2 of 'x' is negative"),
    list(x = c(1, NA), p = c(0.5, 0.5), msg = "count 2 of 'x' is not a finite number"),
    list(x = c(Inf, 1), p = c(0.5, 0.5), msg = "count 1 of 'x' is not a finite number"),
    list(x = c("a", "b"), p = c(0.5, 0.5), msg = "'x' must be a numeric vector"),
    list(x = c(1, 2), p = list(0.5, 0.5), msg = "'prob' must be a numeric vector"),
    list(x = c(1e15, 1e15), p = c(0.5, 0.5), msg = "more than this machine's memory")
  )
  for (cs in cases) expect_error(run_native(cs$x, cs$p), cs$msg, fixed = TRUE)
})

test_that("integer and logical arguments are coerced, not read as raw memory", {
  opts <- list(method = "exhaustive")
  a <- run_native(c(3L, 5L, 2L), c(0.2, 0.5, 0.3), opts)
  b <- run_native(c(3, 5, 2), c(0.2, 0.5, 0.3), opts)
  expect_identical(a$pval, b$pval)
  c1 <- run_native(c(TRUE, FALSE), c(1L, 0L), opts)
  c2 <- run_native(c(1, 0), c(1, 0), opts)
  expect_identical(c1$pval, c2$pval)
})

test_that("the log-factorial table and its functions are exported with C linkage", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["Pellandor"]][["path"]]
  syms <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  exported <- sub("^.* ", "", syms)
  expect_true(all(c("init_ext", "free_ext", "lgac", "R_init_Pellandor") %in% exported))
})

test_that("the routine refuses unusable probabilities and lambdas before any work", {
  cases <- list(
    list(p = c(0.2, NaN, 0.8), msg = "Pellandor: probability 2 of 'prob' is NA or NaN"),
    list(p = c(0.2, NA, 0.8), msg = "Pellandor: probability 2 of 'prob' is NA or NaN"),
    list(p = c(0.2, Inf, 0.8), msg = "Pellandor: probability 2 of 'prob' is infinite"),
    list(p = c(0.2, -0.1, 0.9), msg = "Pellandor: probability 2 of 'prob' is negative"),
    list(p = c(0.2, 0.3, 0.4, 0.1), msg = "Pellandor: 'prob' has 4 elements but 'x' has 3"),
    list(p = c(2, 5, 3), msg = "Pellandor: 'prob' must sum to 1 (it sums to 10)"),
    list(p = c(0, 0, 0), msg = "Pellandor: 'prob' must sum to 1 (it sums to 0)"),
    list(p = c(0.2, 0.5, 0.3), lambda = 1e300,
         msg = "Pellandor: the statistic overflows a double for these counts at this 'lambda'"))
  for (cs in cases) for (method in c("fourier", "exhaustive")) {
    # The fuzz found NaN probabilities with a longer prob hanging the
    # Fourier set-up; every such call now ends at once with the error.
    opts <- list(method = method, lambda = if (is.null(cs$lambda)) NA else cs$lambda,
                 exact_terms = TRUE)
    expect_error(run_native(c(2, 5, 3), cs$p, opts), cs$msg, fixed = TRUE,
                 info = paste(method, cs$msg))
  }
})

test_that("an impossible observed table has p-value 0 on every path", {
  # A positive count where the probability is 0: no possible table is as
  # extreme.  These returned 44850.5, 116 and 20.7 as converged results.
  cases <- list(list(x = c(22, 2, 2), p = c(1, 0, 0), lambda = NA),
                list(x = c(2, 20), p = c(0, 1), lambda = 1),
                list(x = c(1, 3, 6, 5, 6), p = c(0, 0.1, 0.2, 0.3, 0.4), lambda = 0),
                list(x = c(3, 5, 2), p = c(0, 0.5, 0.5), lambda = 0))
  for (cs in cases) for (o in list(list(method = "fourier", exact_terms = TRUE),
                                   list(method = "fourier"), list(method = "exhaustive"),
                                   list(method = "exhaustive", fast_exhaustive = FALSE))) {
    r <- run_native(cs$x, cs$p, c(o, list(lambda = cs$lambda)))
    expect_identical(list(r$pval, r$converged, r$status), list(0, 1L, 0L),
                     info = paste(deparse(cs), deparse(o)))
  }
  # A category of probability zero and count zero is simply left out.
  expect_equal(run_native(c(3, 0, 2), c(0.4, 0, 0.6), list(method = "exhaustive"))$pval,
               run_native(c(3, 2), c(0.4, 0.6), list(method = "exhaustive"))$pval,
               tolerance = 1e-14)
})

test_that("option values that would make a run meaningless are refused by the routine", {
  # Each of these ran and reported a converged p-value far from the exact
  # 0.3669 (B = 1: 0.033, undersampling = 100: 0.517, rel_eps = 10: 0.34),
  # or silently became another statistic (lambda = "a": the probability
  # ordering).  The messages follow the R functions' limits.
  refused <- list(
    list(o = list(B = 1), msg = "option 'B' must be a whole number of at least 10"),
    list(o = list(B = 9.5), msg = "option 'B' must be a whole number of at least 10"),
    list(o = list(undersampling = 100), msg = "option 'undersampling' must be a number in (0, 1]"),
    list(o = list(undersampling = Inf), msg = "option 'undersampling' must be a number in (0, 1]"),
    list(o = list(undersampling = NaN), msg = "option 'undersampling' must be a number in (0, 1]"),
    list(o = list(rel_eps = 10), msg = "option 'rel_eps' must be a number between 0 and 1"),
    list(o = list(rel_eps = 0), msg = "option 'rel_eps' must be a number between 0 and 1"),
    list(o = list(rel_eps = NA), msg = "option 'rel_eps' must be a number between 0 and 1"),
    list(o = list(max_terms = 0), msg = "option 'max_terms' must be a whole number between 1"),
    list(o = list(max_terms = 3e9), msg = "option 'max_terms' must be a whole number between 1"),
    list(o = list(extrapolate = -1), msg = "option 'extrapolate' must be 0, 1 or 2"),
    list(o = list(lambda = "a"), msg = "option 'lambda' must be a finite number greater than -1"),
    list(o = list(lambda = Inf), msg = "option 'lambda' must be a finite number greater than -1"),
    list(o = list(threshold = "x"), msg = "option 'threshold' must be a finite number"),
    list(o = list(threshold = -Inf), msg = "option 'threshold' must be a finite number"),
    list(o = list(method = 1), msg = "option 'method' must be a character string"),
    list(o = list(verbose = "yes"), msg = "option 'verbose' must be TRUE or FALSE"),
    list(o = list(poisson = list(TRUE)), msg = "option 'poisson' must be TRUE or FALSE"),
    list(o = list(max_time = "1"), msg = "option 'max_time' must be a number"))
  for (cs in refused)
    expect_error(run_native(c(3, 5, 2, 7), rep(0.25, 4), cs$o), paste("Pellandor:", cs$msg),
                 fixed = TRUE, info = deparse(cs$o))
  # Values the reading rules map to a default stay accepted, with the
  # default's answer.
  exact <- run_native(c(3, 5, 2, 7), rep(0.25, 4), list(method = "exhaustive"))$pval
  for (o in list(list(B = 0), list(B = NA), list(undersampling = 0), list(undersampling = -3),
                 list(n_threads = 0), list(max_time = -1), list(extrapolate = 5),
                 list(verbose = "FALSE"), list(threshold = NA)))
    expect_equal(run_native(c(3, 5, 2, 7), rep(0.25, 4), o)$pval, exact, tolerance = 1e-3,
                 info = deparse(o))
})

test_that("sums of counts beyond 2^53 are refused, not wrapped", {
  # 2048 counts of 2^53 wrapped n to 5, passed the memory check and crashed
  # (every method, and through the batch routine); 1024 of them gave an
  # unreadable allocation error.
  msg <- "Pellandor: the counts in 'x' sum to more than 2^53"
  for (method in c("exhaustive", "fourier"))
    expect_error(run_native(c(rep(2^53, 2048), 5), rep(1 / 2049, 2049), list(method = method)),
                 msg, fixed = TRUE)
  expect_error(run_native(rep(2^53, 1024), rep(1 / 1024, 1024)), msg, fixed = TRUE)
  expect_error(run_native(c(2^53, 1), c(0.5, 0.5)), msg, fixed = TRUE)
  expect_error(.Call(Pellandor:::c_run_pellandor_many,
                     list(list(x = c(rep(2^53, 2048), 5), prob = rep(1 / 2049, 2049))), 1L),
               msg, fixed = TRUE)
  # Below the limit the memory check answers.
  expect_error(run_native(c(2^52, 2^52), c(0.5, 0.5), list(method = "exhaustive")),
               "more than this machine's memory", fixed = TRUE)
})

test_that("a table far in the tail is estimated with the windows its later rounds use", {
  # The windows start with budgets for a p-value of 1e-30 and widen once the
  # run finds a far smaller one: k = 10, n = 3e6 used 648 MB where the
  # estimate said 121 MiB (and n = 3e8 grew past 15 GB before it was
  # stopped).  The estimate now sizes them for the p-value's guess.
  p <- (1 + (1:10 %% 7)) / sum(1 + (1:10 %% 7))
  o <- list(method = "fourier", windows = TRUE, shared_transforms = TRUE, honest_error = TRUE,
            lattice_ties = TRUE, near_atoms = TRUE)
  est <- function(x) .Call(Pellandor:::c_run_memory_bytes, as.double(x), p, o)
  typical <- round(3e6 * p)
  typical[10] <- typical[10] + 3e6 - sum(typical)
  far <- rev(typical)
  expect_gt(est(far), 3 * est(typical))
  # Beyond the machine's memory the Fourier run is refused before it starts
  # (about 60 GiB of windows).
  skip_if(isTRUE(Pellandor:::physical_memory() > 50 * 2^30), "more than 50 GiB of memory")
  expect_error(multinomial_test(rev(round(3e8 * p)), p, method = "fourier"),
               "too large for this machine's memory", class = "pellandor_input_error")
})

test_that("the designed options give the designed 15-element list; extensions the longer one", {
  designed <- list(NULL, list(method = "exhaustive"),
                   list(method = "fourier", lambda = 1, max_terms = 500L, B = 20L),
                   list(method = "auto", enum_cutoff = 1, n_threads = 2L, verbose = FALSE))
  for (o in designed) {
    r <- run_native(c(3, 5, 2), c(0.2, 0.5, 0.3), o)
    expect_length(r, 15L)
  }
  for (o in list(list(windows = TRUE), list(deep_tail = FALSE), list(closed_forms = TRUE)))
    expect_gt(length(run_native(c(3, 5, 2), c(0.2, 0.5, 0.3), o)), 15L)
  many <- .Call(Pellandor:::c_run_pellandor_many,
                list(list(x = c(3, 5, 2), prob = c(0.2, 0.5, 0.3)),
                     list(x = c(3, 5, 2), prob = c(0.2, 0.5, 0.3), opts = list(windows = TRUE))), 1L)
  expect_identical(lengths(many) > 15L, c(FALSE, TRUE))
})

test_that("no counts at all give p-value 1 on every path", {
  for (o in list(list(method = "fourier"), list(method = "exhaustive"),
                 list(method = "exhaustive", closed_forms = TRUE), list(method = "auto"),
                 list(method = "fourier", windows = TRUE)))
    for (k in c(1, 3, 6)) {
      r <- run_native(rep(0, k), rep(1 / k, k), o)
      expect_identical(list(r$pval, r$converged, r$status), list(1, 1L, 0L),
                       info = paste(k, deparse(o)))
    }
})

test_that("a lambda whose statistic overflows is refused on the closed forms and multiset paths", {
  # The closed forms printed "CR = NaN" with p-value 1.
  msg <- "Pellandor: the statistic overflows a double for these counts at this 'lambda'"
  for (cs in list(list(x = c(3, 5, 2), p = rep(1 / 3, 3)), list(x = c(3, 5), p = c(0.3, 0.7)),
                  list(x = c(3, 5, 2, 4), p = rep(0.25, 4))))
    for (o in list(list(method = "exhaustive", closed_forms = TRUE), list(method = "fourier")))
      expect_error(run_native(cs$x, cs$p, c(o, list(lambda = 1e300))), msg, fixed = TRUE)
  expect_error(multinomial_test(c(3, 5, 2), lambda = 1e300), "overflows", fixed = TRUE)
})

test_that("the equal-probability multiset walk runs at 10^5 categories without deep recursion", {
  # It recursed once per category and overflowed the C stack at k = 10^5
  # (the default call's first, budgeted attempt goes through it).
  set.seed(1)
  k <- 1e5
  x <- tabulate(sample(k, 1000, TRUE), k)
  r <- run_native(x, rep(1 / k, k), list(method = "exhaustive", closed_forms = TRUE,
                                          work_budget = 1e6))
  expect_true(r$status %in% c(0L, 5L))
  # 2 * 10^5 categories: every path of the walk is that deep.
  x <- c(2, rep(1, 498), rep(0, 2e5 - 499))
  r <- run_native(x, rep(1 / 2e5, 2e5), list(method = "exhaustive", closed_forms = TRUE,
                                             work_budget = 1e8))
  expect_true(r$status %in% c(0L, 5L))
})
