# Time and memory of the default call on the rows that show how close the
# engine gets to the cost of its own arithmetic: large k and n with unequal
# and equal probabilities, small k with equal against gamma probabilities
# (and against chisq.test's Monte Carlo p-value), two threads against one,
# and two or three categories at n = 10^8.
#
#   Rscript bench/bench_floor.R [--rows=all|name1,name2] [--reps=3] [--max-time=300]
#
# Every row runs in a child Rscript, so its peak memory is that of its own
# calls (mib = VmHWM of the child less that of R with the package loaded) and
# its first call pays for the log-factorial table.  wall_s is the best of
# --reps calls (one call when a call takes more than 10 s); cpu_s the CPU
# time of that call (on a loaded machine the better measure of one thread's
# work); the stage times come from `details$stage_times` when the
# engine reports them.  The load average is printed before and after: on a
# shared machine compare ratios measured in the same run.
# Needs the package installed (R_LIBS) and Linux for /proc/self/status.

args <- commandArgs(trailingOnly = TRUE)
options(width = 200)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench_problems.R"))

rows <- list(
  big_gamma   = list(k = 1e4, n = 1e6, kind = "gamma", threads = 1),
  big_equal   = list(k = 1e4, n = 1e6, kind = "equal", threads = 1),
  huge_gamma  = list(k = 1e5, n = 1e7, kind = "gamma", threads = 1),
  k1000_1t    = list(k = 1000, n = 1e5, kind = "gamma", threads = 1),
  k1000_2t    = list(k = 1000, n = 1e5, kind = "gamma", threads = 2),
  k10_equal   = list(k = 10, n = 1000, kind = "equal", threads = 1),
  k10_gamma   = list(k = 10, n = 1000, kind = "gamma", threads = 1),
  k10_chisq   = list(k = 10, n = 1000, kind = "equal", threads = 1, chisq = TRUE),
  k20_equal   = list(k = 20, n = 2000, kind = "equal", threads = 1),
  k20_gamma   = list(k = 20, n = 2000, kind = "gamma", threads = 1),
  k20_chisq   = list(k = 20, n = 2000, kind = "equal", threads = 1, chisq = TRUE),
  k2_1e8      = list(k = 2, n = 1e8, kind = "gamma", threads = 1),
  k3_1e8      = list(k = 3, n = 1e8, kind = "gamma", threads = 1)
)

child <- function(name, reps, max_time) {
  r <- rows[[name]]
  pr <- make_problem_kind(r$k, r$n, r$kind, seed = 7 * r$k + r$n %% 1000)
  if (isTRUE(r$chisq)) {
    base <- peak_mib()
    best <- Inf
    for (i in seq_len(reps)) {
      t0 <- proc.time()
      res <- suppressWarnings(chisq.test(pr$x, p = pr$p, simulate.p.value = TRUE, B = 2000))
      el <- proc.time() - t0
      if (el[["elapsed"]] < best) {
        best <- el[["elapsed"]]
        cpu <- el[["user.self"]] + el[["sys.self"]]
      }
    }
    cat(sprintf("RESULT\twall_s=%.4f\tcpu_s=%.3f\tmib=%.1f\tpval=%.6g\terr=NA\n", best, cpu,
                peak_mib() - base, res$p.value))
    return(invisible())
  }
  suppressPackageStartupMessages(library(Pellandor))
  base <- peak_mib()
  best <- Inf
  for (i in seq_len(reps)) {
    t0 <- proc.time()
    res <- multinomial_test(pr$x, pr$p, threads = r$threads, max_time = max_time)
    el <- proc.time() - t0
    if (el[["elapsed"]] < best) {
      best <- el[["elapsed"]]
      cpu <- el[["user.self"]] + el[["sys.self"]]
      keep <- res
    }
    if (el[["elapsed"]] > 10) break
  }
  d <- keep$details
  st <- d$stage_times
  stages <- if (is.null(st)) "" else
    paste0("\t", paste(sprintf("%s=%.3f", names(st), unlist(st)), collapse = "\t"))
  err <- if (is.null(d$err_rel_total_est)) NA else d$err_rel_total_est
  cat(sprintf("RESULT\twall_s=%.4f\tcpu_s=%.3f\tmib=%.1f\tpval=%.10g\terr=%.2g\tterms=%s\tQ=%s%s\n",
              best, cpu, peak_mib() - base, keep$p.value, err,
              format(d$terms), format(d$Q), stages))
}

if (length(args) >= 1 && args[1] == "--child") {
  child(args[2], as.integer(args[3]), as.numeric(args[4]))
  quit(save = "no")
}

want <- opt_value("rows", "all", args)
reps <- as.integer(opt_value("reps", "3", args))
max_time <- as.numeric(opt_value("max-time", "300", args))
names_run <- if (want == "all") names(rows) else strsplit(want, ",")[[1]]
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
cat(sprintf("load before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
for (nm in names_run) {
  v <- run_child_script(script, nm, reps, max_time)
  if (is.null(v)) next
  cat(sprintf("%-11s %s\n", nm, paste(sprintf("%s=%s", names(v), format(v, digits = 4)),
                                      collapse = " ")))
}
cat(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
