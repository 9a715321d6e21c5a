# Benchmark of the default configuration (Fourier inversion, terms through
# the Poisson plan) on a grid of (k, n), with 1 and 2 threads.
#
#   Rscript bench/bench_default.R [--reps=3] [--exact-seconds=60]
#                                 [--exact-max-log10=14] [--cases=5x100,20x1000]
#
# Every run happens in a child Rscript so that its peak memory (VmHWM of the
# child, which includes R itself; the R baseline is printed separately) is
# that of one call.  Wall time is the best of --reps calls of the same problem
# (a single call when one takes more than 10 s).  Where the exact enumeration
# finishes within --exact-seconds (and the number of tables is at most
# 10^exact-max-log10) the relative difference of the p-value from it is shown.
# cpu_s is the CPU time of the best call (all threads; near 2 * wall_s when
# two threads really run in parallel), ms_term = (total_time - eval_time) /
# terms spreads the plan build and the series over the terms, and search_s is
# the damping search (eval_time).  The load average is printed before and
# after: on a shared machine it explains most of the spread of wall times.
# Needs the package installed (R_LIBS) and Linux for /proc/self/status.

args <- commandArgs(trailingOnly = TRUE)
options(width = 200)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench_problems.R"))

child <- function(k, n, threads, method, reps, max_time) {
  suppressPackageStartupMessages(library(Pellandor))
  run <- get("c_run_pellandor", envir = asNamespace("Pellandor"))
  pr <- make_problem(k, n, seed = 1000 * k + n)
  base <- peak_mib()
  opts <- list(n_threads = threads)
  if (method != "default") opts$method <- method
  if (max_time > 0) opts$max_time <- max_time
  best <- Inf
  cpu <- NA_real_
  res <- NULL
  for (r in seq_len(reps)) {
    st <- system.time(out <- .Call(run, pr$x, pr$p, opts))
    t <- st[["elapsed"]]
    if (t < best) {
      best <- t
      cpu <- st[["user.self"]] + st[["sys.self"]]
      res <- out
    }
    if (t > 10) break
  }
  num <- function(v) if (is.null(v) || length(v) == 0) NA_real_ else as.numeric(v)
  out <- c(wall = best, cpu = cpu, pval = num(res$pval), terms = num(res$terms), Q = num(res$Q),
           D_Q = num(res$D_Q), err_rel_est = num(res$err_rel_est), status = num(res$status),
           converged = num(res$converged), eval_time = num(res$eval_time),
           total_time = num(res$total_time), W = num(res$W), gamma = num(res$gamma),
           peak = peak_mib(), base = base)
  cat("RESULT", paste(names(out), format(out, digits = 10), sep = "=", collapse = "\t"), "\n", sep = "\t")
}

if (length(args) >= 1 && args[1] == "--child") {
  a <- suppressWarnings(as.numeric(args[2:7]))
  child(a[1], a[2], a[3], args[5], a[5], a[6])
  quit(save = "no")
}

opt_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub("^[^=]*=", "", hit[1])
}
reps <- as.numeric(opt_value("reps", 3))
exact_seconds <- as.numeric(opt_value("exact-seconds", 60))
exact_max_log10 <- as.numeric(opt_value("exact-max-log10", 14))
grid <- opt_value("cases", "5x100,5x1000,20x200,20x1000,50x5000,100x10000,200x20000")
grid <- lapply(strsplit(strsplit(grid, ",")[[1]], "x"), as.numeric)

self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])

run_child <- function(k, n, threads, method, reps, max_time)
  run_child_script(self, k, n, threads, method, reps, max_time)

log10_tables <- function(k, n) (lgamma(n + k) - lgamma(n + 1) - lgamma(k)) / log(10)

load_line <- function() paste(readLines("/proc/loadavg"), collapse = "")
cat("load:", load_line(), "\n")
rows <- list()
for (g in grid) {
  k <- g[1]; n <- g[2]
  exact <- NA_real_
  if (log10_tables(k, n) <= exact_max_log10) {
    e <- run_child(k, n, 2, "exhaustive", 1, exact_seconds)
    if (!is.null(e) && e[["status"]] == 0) exact <- e[["pval"]]
  }
  for (threads in c(1, 2)) {
    r <- run_child(k, n, threads, "default", reps, 0)
    if (is.null(r)) next
    rows[[length(rows) + 1]] <- data.frame(
      k = k, n = n, thr = threads, wall_s = r[["wall"]], cpu_s = r[["cpu"]], terms = r[["terms"]],
      Q = r[["Q"]], D_Q = signif(r[["D_Q"]], 3), err_rel_est = signif(r[["err_rel_est"]], 3),
      pval = signif(r[["pval"]], 6), conv = r[["converged"]], status = r[["status"]],
      search_s = signif(r[["eval_time"]], 3),
      ms_term = signif(1e3 * (r[["total_time"]] - r[["eval_time"]]) / max(r[["terms"]], 1), 3),
      W = signif(r[["W"]], 4), peak_MiB = round(r[["peak"]]), R_base_MiB = round(r[["base"]]),
      rel_diff_exact = if (is.na(exact)) NA else signif(abs(r[["pval"]] - exact) / exact, 3))
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
tab <- do.call(rbind, rows)
cat("\nDefault configuration (poisson = TRUE), wall time best of", reps, "\n")
print(tab, row.names = FALSE)
cat("load:", load_line(), "\n")

pick <- function(k, n, thr) tab[tab$k == k & tab$n == n & tab$thr == thr, , drop = FALSE]
cat("\nTargets\n")
t1 <- pick(20, 1000, 1); if (nrow(t1)) cat(sprintf("k = 20, n = 1000, 1 thread: %.3f s (target < 0.1 s)\n", t1$wall_s))
t2 <- pick(100, 10000, 1); if (nrow(t2)) cat(sprintf("k = 100, n = 10000, 1 thread: %.3f s (target < 2 s)\n", t2$wall_s))
m1 <- pick(200, 20000, 1); m2 <- pick(200, 20000, 2)
if (nrow(m1)) cat(sprintf("k = 200, n = 20000: peak %d MiB with 1 thread (target < 1024 MiB)\n", as.integer(m1$peak_MiB)))
if (nrow(m2)) cat(sprintf("k = 200, n = 20000: peak %d MiB with 2 threads\n", as.integer(m2$peak_MiB)))
if (nrow(m1) && nrow(m2))
  cat(sprintf("k = 200, n = 20000: speed-up of 2 threads %.2f (target >= 1.6)\n", m1$wall_s / m2$wall_s))
