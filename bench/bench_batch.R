# Many tables in one call: multinomial_tests() over whole tables per worker.
#   Rscript bench/bench_batch.R [--small=10000] [--large=100] [--check=300] [--parts=ABC]
# A: --small tables of k = 10, n = 200 sharing one probability vector, on 2
#    forked workers (target: under 10 s), and a 1-worker run of the first
#    --check tables for the time per table.
# B: --large tables of k = 100, n = 10^4 (shared probabilities), 1 against 2
#    forked workers (target: 2 workers at least 1.8 times faster).
# C: a multisession future plan of 2 workers against sequential calls on the
#    first --check tables of A and 10 of B: the data frames must be identical
#    apart from the time column.
# Every figure is printed with the load average of the moment: the machine
# may be shared, and two workers only help when two cores are idle.
suppressPackageStartupMessages(library(Pellandor))
source(file.path("bench", "bench_problems.R"))

arg <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), commandArgs(TRUE), value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[1])) else default
}
n_small <- arg("small", 10000)
n_large <- arg("large", 100)
n_check <- arg("check", 300)
parts <- sub("^--parts=", "", c(grep("^--parts=", commandArgs(TRUE), value = TRUE), "ABC")[1])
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
a1 <- timed(sprintf("A: %d tables k=10 n=200, 1 worker", n_check),
            multinomial_tests(A$x[seq_len(n_check), , drop = FALSE], A$p))
a2 <- timed(sprintf("A: %d tables k=10 n=200, 2 workers", n_small),
            multinomial_tests(A$x, A$p, threads = 2))
cat(sprintf("A: %.2f ms per table on 1 worker; %d tables on 2 workers in %.1f s (target < 10 s); methods: %s\n",
            1000 * a1$wall / n_check, n_small, a2$wall,
            paste(names(table(a2$res$method)), table(a2$res$method), collapse = ", ")))
stopifnot(identical(stable(a2$res[seq_len(n_check), ]), stable(a1$res)))
}

B <- tables(100, 10000, max(n_large, 10), 12)
if (part("B")) {
b1 <- timed(sprintf("B: %d tables k=100 n=1e4, 1 worker", n_large), multinomial_tests(B$x, B$p))
b2 <- timed(sprintf("B: %d tables k=100 n=1e4, 2 workers", n_large),
            multinomial_tests(B$x, B$p, threads = 2))
cat(sprintf("B: speed-up of 2 workers over 1: %.2f (target >= 1.8)\n", b1$wall / b2$wall))
stopifnot(identical(stable(b1$res), stable(b2$res)))
}

if (!part("C")) {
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
