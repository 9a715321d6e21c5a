# What a caller used to other functions writes: a wrong name is an error
# naming it (never a different test run silently), the usual names of the
# statistics are understood.

test_that("an unknown argument is an error naming it and the closest known name", {
  x <- c(3, 5, 2)
  p <- c(0.2, 0.5, 0.3)
  cases <- list(
    list(args = list(x, prob = p), msg = "unknown argument 'prob' (did you mean 'p'?)"),
    list(args = list(x, simulate.p.value = TRUE),
         msg = "unknown argument 'simulate.p.value' (did you mean method = \"montecarlo\"?)"),
    list(args = list(x, p, max_term = 100), msg = "unknown argument 'max_term' (did you mean 'max_terms'?)"),
    list(args = list(x, p, lamda = 1), msg = "unknown argument 'lamda' (did you mean 'lambda'?)"),
    list(args = list(x, p, windws = FALSE), msg = "unknown argument 'windws' (did you mean 'windows'?)"),
    list(args = list(x, p, rescale_p = TRUE), msg = "unknown argument 'rescale_p' (did you mean 'rescale.p'?)"),
    list(args = list(x, p, zzzz = 1), msg = "unknown argument 'zzzz'"))
  for (cs in cases) {
    expect_error(do.call(multinomial_test, cs$args), cs$msg, fixed = TRUE,
                 class = "pellandor_input_error", info = cs$msg)
    expect_error(do.call(multinomial_tests, c(list(rbind(x, x)), cs$args[-1L])), cs$msg,
                 fixed = TRUE, class = "pellandor_input_error", info = cs$msg)
  }
  # A name with no close match gets no suggestion.
  expect_error(multinomial_test(x, p, zzzz = 1), "'zzzz'$", class = "pellandor_input_error")
})

test_that("statistic names match in any case, with the usual aliases", {
  x <- c(4, 9, 2, 5)
  ref <- vapply(c("LLR", "Pearson", "FreemanTukey", "Prob"),
                function(s) multinomial_test(x, statistic = s)$p.value, 0)
  aliases <- list(LLR = c("G", "LR", "G2", "llr", "g-squared"),
                  Pearson = c("chisq", "X2", "pearson", "PEARSON", "pear"),
                  FreemanTukey = c("FT", "ft", "freemantukey"),
                  Prob = c("prob"))
  for (s in names(aliases)) for (a in aliases[[s]]) {
    expect_identical(multinomial_test(x, statistic = a)$p.value, ref[[s]], info = a)
    expect_identical(multinomial_tests(rbind(x), statistic = a)$p.value, ref[[s]], info = a)
  }
})

test_that("a table without counts, and many tables given to the one-table test, are errors", {
  expect_error(multinomial_test(c(0, 0, 0)), "'x' holds no counts", class = "pellandor_input_error")
  expect_error(multinomial_tests(rbind(c(1, 2), c(0, 0))), "table 2: 'x' holds no counts",
               class = "pellandor_input_error")
  m <- rbind(c(1, 2, 3), c(4, 5, 6))
  for (x in list(m, as.data.frame(m)))
    expect_error(multinomial_test(x), "use multinomial_tests()", fixed = TRUE,
                 class = "pellandor_input_error")
  # A one-row matrix or a one-way table is still one table.
  expect_identical(multinomial_test(rbind(c(1, 2, 3)))$p.value, multinomial_test(1:3)$p.value)
})
