# method = "montecarlo": an estimate within its standard error of the exact
# p-value, the same for any number of threads at a given seed, never chosen
# by "auto", and its arguments refused with the other methods.

test_that("Monte Carlo estimates lie within 4 standard errors of the exhaustive method", {
  cases <- list(
    list(x = c(3, 5, 2), p = c(0.2, 0.5, 0.3), statistic = "LLR"),
    list(x = c(8, 12, 9, 11, 6, 14), p = rep(1 / 6, 6), statistic = "Pearson"),
    list(x = c(1, 6, 1, 0, 2), p = c(0.2, 0.3, 0.4, 0.05, 0.05), statistic = "FT"),
    list(x = c(4, 4, 0, 3), p = c(0.1, 0.2, 0.3, 0.4), statistic = "Prob"),
    list(x = c(12, 1, 2, 1), p = c(0.4, 0.2, 0.2, 0.2), statistic = "CressieRead"))
  for (cs in cases) {
    exact <- multinomial_test(cs$x, cs$p, statistic = cs$statistic, method = "exhaustive")
    mc <- multinomial_test(cs$x, cs$p, statistic = cs$statistic, method = "montecarlo",
                           B = 4e4, seed = 11, threads = 2)
    se <- sqrt(exact$p.value * (1 - exact$p.value) / 4e4)
    info <- paste(cs$statistic, exact$p.value, mc$p.value)
    expect_lte(abs(mc$p.value - exact$p.value), 4 * se + 1e-12, label = info)
    expect_equal(mc$details$se, sqrt(mc$p.value * (1 - mc$p.value) / 4e4))
    expect_identical(unname(mc$statistic), unname(exact$statistic))
    expect_match(mc$method, "Monte Carlo p-value (40,000 draws, standard error", fixed = TRUE)
    expect_equal(mc$log.p.value, log(mc$p.value))
  }
})

test_that("a seed gives the same draws on any number of threads; set.seed() sets the seed", {
  x <- c(30, 22, 18, 15, 9, 6)
  p <- c(0.3, 0.2, 0.2, 0.15, 0.1, 0.05)
  one <- multinomial_test(x, p, method = "montecarlo", B = 5000, seed = 3, threads = 1)
  two <- multinomial_test(x, p, method = "montecarlo", B = 5000, seed = 3, threads = 2)
  expect_identical(one$p.value, two$p.value)
  expect_false(identical(
    one$p.value, multinomial_test(x, p, method = "montecarlo", B = 5000, seed = 4)$p.value))
  set.seed(1)
  a <- multinomial_test(x, p, method = "montecarlo", B = 5000)
  set.seed(1)
  b <- multinomial_test(x, p, method = "montecarlo", B = 5000)
  expect_identical(a$p.value, b$p.value)
})

test_that("Monte Carlo is never chosen by auto, and B and seed belong to it", {
  x <- c(3, 5, 2)
  expect_false(identical(multinomial_test(x)$details$choice, "montecarlo"))
  expect_error(multinomial_test(x, B = 2000), "only method = \"montecarlo\" uses",
               fixed = TRUE, class = "pellandor_input_error")
  expect_error(multinomial_test(x, seed = 1), "'seed' sets", class = "pellandor_input_error")
  for (bad in list(0, 1.5, NA, "a", Inf))
    expect_error(multinomial_test(x, method = "montecarlo", B = bad),
                 "'B' must be a whole number of draws", class = "pellandor_input_error")
  # An impossible table needs no draws; a time limit keeps the draws made.
  expect_identical(multinomial_test(c(1, 2), c(0, 1), method = "montecarlo")$p.value, 0)
  expect_warning(r <- multinomial_test(rep(50, 200), method = "montecarlo", B = 2^50,
                                       max_time = 0.2),
                 "time limit", class = "pellandor_outcome_warning")
  expect_identical(r$details$status, 1L)
})
