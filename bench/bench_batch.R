# Many tables in one call: multinomial_tests() over whole tables per worker.
#   Rscript bench/bench_batch.R [--small=10000] [--large=100] [--check=300] [--parts=ABCDE]
# A: --small tables of k = 10, n = 200 sharing one probability vector, on 1
#    and 2 forked workers (target: under 10 s on 2; the data frames must be
#    identical), and the first --check tables as separate calls
#    (shared = FALSE) for the time per table and the agreement.
# B: --large tables of k = 100, n = 10^4 (shared probabilities), 1 against 2
#    forked workers, with shared runs (the default) and with shared = FALSE
#    (target: 2 workers at least 1.8 times faster).
# C: a multisession future plan of 2 workers against sequential calls on the
#    first --check tables of A and 10 of B: the data frames must be identical
#    apart from the time column.
# D: the tail of plot() at 25 points for k = 100, n = 10^4 (a Fourier
#    answer): points answered by shared runs against one run per point.
# E: the tail of plot() at 25 points after an enumeration (k = 6, n = 100;
#    k = 10, n = 40) and after the closed forms (k = 3, n = 1e5): time, and
#    for k = 6 the largest relative difference from one exact run per point.
# Every figure is printed with the load average of the moment: the machine
# may be shared, and two workers only help when two cores are idle.
suppressPackageStartupMessages(library(Pellandor))
source(file.path("bench", "bench_problems.R"))

n_small <- as.numeric(opt_value("small", 10000))
n_large <- as.numeric(opt_value("large", 100))
n_check <- as.numeric(opt_value("check", 300))
parts <- opt_value("parts", "ABCDE")
part <- function(p) grepl(p, parts, fixed = TRUE)

load_avg <- function() {
  l <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) "NA")
  paste(strsplit(l, " ")[[1]][1:3], collapse = " ")
}
# Tables drawn under the shared probabilities of make_problem().
tables <- function(k, n, count, seed) {
  pr <- make_problem(k, n, seed)
  set.seed(seed + 1)
  list(x = t(rmultinom(count, n, pr$p)), p = pr$p)
}
timed <- function(label, expr) {
  before <- load_avg()
  t <- system.time(res <- expr)
  cat(sprintf("%-44s wall %8.2f s  cpu(self+children) %8.2f s  load before %s, after %s\n",
              label, t[["elapsed"]], sum(t[c("user.self", "sys.self", "user.child", "sys.child")]),
              before, load_avg()))
  flush.console()
  list(res = res, wall = t[["elapsed"]])
}
stable <- function(d) d[setdiff(names(d), "time")]

cat("cores:", parallel::detectCores(), "\n")
A <- tables(10, 200, max(n_small, n_check), 11)
if (part("A")) {
a1 <- timed(sprintf("A: %d tables k=10 n=200, 1 worker", n_small),
            multinomial_tests(A$x, A$p))
a2 <- timed(sprintf("A: %d tables k=10 n=200, 2 workers", n_small),
            multinomial_tests(A$x, A$p, threads = 2))
a0 <- timed(sprintf("A: %d tables k=10 n=200, 1 worker, shared = FALSE", n_check),
            multinomial_tests(A$x[seq_len(n_check), , drop = FALSE], A$p, shared = FALSE))
cat(sprintf(paste0("A: %.2f ms per table on 1 worker (%.2f ms with shared = FALSE); %d tables on ",
                   "2 workers in %.1f s (target < 10 s); methods: %s\n"),
            1000 * a1$wall / n_small, 1000 * a0$wall / n_check, n_small, a2$wall,
            paste(names(table(a2$res$method)), table(a2$res$method), collapse = ", ")))
stopifnot(identical(stable(a2$res), stable(a1$res)))
# Shared answers against separate calls: within the error figures.
rel <- abs(a1$res$p.value[seq_len(n_check)] / a0$res$p.value - 1)
cat(sprintf("A: shared against separate calls on %d tables: largest relative difference %.2e, largest error figure %.2e\n",
            n_check, max(rel), max(a1$res$error)))
}

B <- tables(100, 10000, max(n_large, 10), 12)
if (part("B")) {
# The host's speed drifts from minute to minute, so 1 and 2 workers run in
# interleaved pairs (after one warm-up call) and the median of the pairs'
# ratios is the figure.
invisible(multinomial_tests(B$x[1:3, ], B$p))
pairs <- function(label, reps, ...) {
  r <- t(vapply(seq_len(reps), function(i) {
    b1 <- timed(sprintf("B: %d tables k=100 n=1e4, 1 worker%s", n_large, label),
                multinomial_tests(B$x, B$p, ...))
    b2 <- timed(sprintf("B: %d tables k=100 n=1e4, 2 workers%s", n_large, label),
                multinomial_tests(B$x, B$p, threads = 2, ...))
    stopifnot(identical(stable(b1$res), stable(b2$res)))
    c(b1$wall, b2$wall)
  }, c(0, 0)))
  cat(sprintf("B%s: 1 worker %.2f s, 2 workers %.2f s (medians); median speed-up of the pairs %.2f (target >= 1.8)\n",
              label, median(r[, 1]), median(r[, 2]), median(r[, 1] / r[, 2])))
}
pairs("", 5)
pairs(", shared = FALSE", 2, shared = FALSE)
}

if (!part("C")) {
  invisible()
} else if (requireNamespace("future.apply", quietly = TRUE)) {
  xs <- c(lapply(seq_len(n_check), function(i) A$x[i, ]), lapply(1:10, function(i) B$x[i, ]))
  ps <- c(rep(list(A$p), n_check), rep(list(B$p), 10))
  s <- timed("C: sequential", multinomial_tests(xs, ps))
  future::plan(future::multisession, workers = 2)
  f <- timed("C: multisession plan, 2 workers", multinomial_tests(xs, ps))
  future::plan(future::sequential)
  cat("C: future plan gives the sequential data frame (time column aside):",
      identical(stable(s$res), stable(f$res)), "\n")
} else {
  cat("C: skipped (future.apply is not installed)\n")
}

if (part("D")) {
  pr <- make_problem(100, 10000, 3)
  r <- multinomial_test(pr$x, pr$p)
  eng <- r$engine
  th <- -seq(0.5, 2, length.out = 25) * unname(r$statistic) / 2
  d1 <- timed("D: plot tail, 25 points, shared runs", Pellandor:::tail_points(eng, th))
  d2 <- timed("D: plot tail, 25 points, one run each", vapply(th, function(t) {
    d <- .Call(Pellandor:::c_run_pellandor, eng$x, eng$p, c(list(threshold = t), eng$opts))
    log(d$pval)
  }, 0))
  cat(sprintf("D: %s answered; largest difference of the log tails %.2e; speed-up %.1f\n",
              r$details$choice, max(abs(d1$res - d2$res)), d2$wall / d1$wall))
}

if (part("E")) {
  set.seed(5)
  for (cs in list(list(k = 6, n = 100), list(k = 10, n = 40), list(k = 3, n = 1e5))) {
    p <- rgamma(cs$k, 5)
    p <- p / sum(p)
    x <- as.vector(rmultinom(1, cs$n, p))
    r <- multinomial_test(x, p, statistic = "Pearson")
    e <- timed(sprintf("E: plot tail, 25 points, k=%d n=%g (%s)", cs$k, cs$n, r$details$choice),
               Pellandor:::tail_curve(r, 25, NULL))
    if (cs$k == 6) {
      eng <- r$engine
      alone <- vapply(-e$res$statistic / 2, function(t) log(.Call(Pellandor:::c_run_pellandor,
        eng$x, eng$p, c(list(threshold = t), eng$opts))$pval), 0)
      cat(sprintf("E: k=6: largest relative difference from one exact run per point %.2e\n",
                  max(abs(expm1(e$res$log_p - alone)))))
    }
  }
}
