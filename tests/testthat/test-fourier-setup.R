# Fourier set-up (score range, damping search, exits before the series)
# against brute force over every count table, with probabilities from
# dmultinom and the statistic written out from its definition.

run_pellandor <- function(x, p, ...) {
  .Call(Pellandor:::c_run_pellandor, as.numeric(x), as.numeric(p), list(...))
}

run_traced <- function(x, p, ...) {
  res <- NULL
  out <- capture.output(res <- run_pellandor(x, p, verbose = TRUE, ...))
  list(res = res, trace = out)
}

all_tables <- function(n, k) {
  if (k == 1) return(matrix(n, 1, 1))
  do.call(rbind, lapply(0:n, function(c) cbind(c, all_tables(n - c, k - 1))))
}

# Larger = less extreme: minus half the power divergence, or the
# log-probability (less log n!) when lambda is NA.
table_score <- function(y, p, lambda) {
  n <- sum(y)
  if (is.na(lambda)) return(sum(y * log(p) - lgamma(y + 1)))
  pos <- y > 0
  r <- y[pos] / (n * p[pos])
  if (lambda == 0) return(-sum(y[pos] * log(r)))
  -sum(y[pos] * (r^lambda - 1)) / (lambda * (lambda + 1))
}

brute_force <- function(x, p, lambda) {
  tabs <- all_tables(sum(x), length(x))
  s_prime <- apply(tabs, 1, table_score, p = p, lambda = lambda) - table_score(x, p, lambda)
  prob <- apply(tabs, 1, dmultinom, prob = p)
  list(s_prime = s_prime, prob = prob, lower = min(s_prime), upper = max(s_prime))
}

# log E[exp(-gamma S')] + log((1 - exp(-x))/x), x = gamma*W.
objective <- function(bf, gamma, W) {
  a <- log(bf$prob) - gamma * bf$s_prime
  m <- max(a)
  x <- gamma * W
  u <- if (abs(x) < 1e-8) -x / 2 else log(-expm1(-x) / x)
  m + log(sum(exp(a - m))) + u
}

search_line <- function(trace) {
  line <- grep("^\tgamma = ", trace, value = TRUE)
  expect_length(line, 1)
  m <- regmatches(line, regexec(
    "^\tgamma = (\\S+), (saddlepoint obj|log MGF\\(-gamma\\)) = (\\S+), PI\\*gamma/T = (\\S+)$", line))[[1]]
  expect_length(m, 5)
  list(gamma = as.numeric(m[2]), label = m[3], value = as.numeric(m[4]), x = as.numeric(m[5]))
}

evaluations <- function(trace) {
  line <- grep("^\t[0-9]+ evaluations in [0-9.]+ seconds$", trace, value = TRUE)
  expect_length(line, 1)
  as.integer(sub("^\t([0-9]+) evaluations.*", "\\1", line))
}

cases <- list(
  list(x = c(3, 1, 0, 2), p = c(0.4, 0.3, 0.2, 0.1), lambda = 0),
  list(x = c(5, 0, 1), p = c(0.2, 0.5, 0.3), lambda = 1),
  list(x = c(2, 2, 3, 0, 1), p = c(0.3, 0.2, 0.25, 0.15, 0.1), lambda = NA),
  list(x = c(9, 4, 8), p = c(0.5, 0.2, 0.3), lambda = 2 / 3)
)

test_that("score range: exact pass and fast interval against all tables", {
  for (cs in cases) {
    bf <- brute_force(cs$x, cs$p, cs$lambda)
    exact <- run_pellandor(cs$x, cs$p, method = "fourier", lambda = cs$lambda, fast_interval = FALSE)
    expect_equal(exact$W, max(bf$upper, -bf$lower), tolerance = 1e-12)
    expect_equal(exact$method, 1L)

    fast <- run_traced(cs$x, cs$p, method = "fourier", lambda = cs$lambda)
    m <- regmatches(fast$trace[1], regexec(
      "^\tS in (\\S+) \\+ \\[(\\S+), (\\S+)\\]  \\(fast interval\\)$", fast$trace[1]))[[1]]
    expect_length(m, 4)
    expect_equal(as.numeric(m[3]), bf$lower, tolerance = 6e-4)  # concave scores: same lower end
    if (is.na(cs$lambda)) expect_equal(as.numeric(m[4]), bf$upper, tolerance = 6e-4)
    else expect_gte(as.numeric(m[4]), bf$upper - 6e-4)
    expect_match(fast$trace[2], "^\tW = [0-9]+\\.[0-9]{3}, T = [0-9]+\\.[0-9]{6}$")

    wide <- run_pellandor(cs$x, cs$p, method = "fourier", lambda = cs$lambda, undersampling = 0.5)
    expect_equal(wide$W, fast$res$W * 2)
  }
})

test_that("grid search: printed objective and chosen gamma match brute force", {
  for (cs in cases) {
    bf <- brute_force(cs$x, cs$p, cs$lambda)
    for (threads in c(1, 2, 3, 8)) {
      run <- run_traced(cs$x, cs$p, method = "fourier", lambda = cs$lambda,
                        gamma_newton = FALSE, n_threads = threads)
      res <- run$res
      W <- res$W
      line <- search_line(run$trace)
      expect_equal(line$label, "log MGF(-gamma)")
      expect_equal(res$status, 0L)
      expect_lt(abs(line$value - objective(bf, res$gamma, W)), 1e-6)
      M <- c(8, 8, 9, 8)[match(threads, c(1, 2, 3, 8))]
      stages <- 5  # widths 4, 8/7, ... or 4, 1, ... fall below 0.01 after 5 stages
      expect_equal(evaluations(run$trace), stages * M)
      # One final grid spacing: width 4, shrunk by 2/(M - 1) per stage.
      spacing <- 4 / (M - 1) * (2 / (M - 1))^(stages - 1)
      best <- optimize(function(g) objective(bf, g, W), c(-2, 2), tol = 1e-10)$minimum
      expect_lte(abs(res$gamma - best), spacing * 1.0001)
      expect_true(is.finite(res$pval))   # the series runs after the search
      expect_gt(res$terms, 0L)
    }
  }
})

test_that("Newton search: saddlepoint bound lies above the exact objective", {
  for (cs in cases) {
    bf <- brute_force(cs$x, cs$p, cs$lambda)
    run <- run_traced(cs$x, cs$p, method = "fourier", lambda = cs$lambda)
    res <- run$res
    line <- search_line(run$trace)
    expect_equal(line$label, "saddlepoint obj")
    expect_equal(line$gamma, res$gamma, tolerance = 1e-6)
    expect_gte(line$value, objective(bf, res$gamma, res$W) - 1e-6)
    best <- optimize(function(g) objective(bf, g, res$W), c(-2, 2), tol = 1e-10)$minimum
    expect_lt(abs(res$gamma - best), 0.25)
    expect_lte(evaluations(run$trace), 40)
    expect_true(res$eval_time >= 0)
  }
})

test_that("Fourier exits before the series: n = 0 and the time limit", {
  # No counts: the empty table is the only one, so the p-value is 1 (no
  # damping search, no evaluation), with either method.
  for (method in c("fourier", "exhaustive", "auto")) {
    run <- run_traced(c(0, 0, 0), c(0.2, 0.3, 0.5), method = method)
    expect_equal(run$res$status, 0L)
    expect_true(is.na(run$res$gamma))
    expect_equal(run$res$pval, 1)
    expect_equal(run$res$converged, 1L)
    expect_equal(run$res$method, if (method == "fourier") 1L else 0L)
    expect_false(any(grepl("evaluations in", run$trace)))
  }

  # A limit that has passed before the run starts stops it at its first
  # stage, whichever damping search is chosen: no damping, no evaluation.
  for (newton in c(FALSE, TRUE)) {
    run <- run_traced(c(30, 12, 9, 20), c(0.4, 0.2, 0.1, 0.3), method = "fourier",
                      gamma_newton = newton, max_time = 1e-9)
    expect_equal(run$res$status, 1L)
    expect_equal(run$res$method, 1L)
    expect_true(is.na(run$res$gamma))
    expect_true(is.na(run$res$pval))
    expect_equal(run$res$terms, 0L)
    expect_false(any(grepl("evaluations in", run$trace)))
  }

  # One category: W = 0 and T = 1.
  run <- run_traced(5, 1, method = "fourier")
  expect_equal(run$res$W, 0)
  expect_match(run$trace[2], "T = 1.000000$")
})
