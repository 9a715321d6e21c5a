# Exact-term Fourier series end to end: the scaled evaluator
# (precompute = FALSE) against the scheduled one (precompute = TRUE), both
# with poisson = FALSE, over a grid of (k, n) and 1 and 2 threads.
#
#   Rscript bench/bench_series_terms.R [--reps=1] [--max-time=60]
#                                      [--cases=5x100,10x500,20x2000]
#
# For every (k, n, threads, evaluator) one row: wall time of the whole call
# (best of --reps), terms summed, converged, status, the damping-search time
# (eval_time), the time per term = (total_time - eval_time) / terms, which
# includes the schedule build and the pool set-up spread over the terms,
# and the p-value.  A second table puts the two evaluators side by side: the
# speed-up of the schedule per term and in wall time, and the relative
# difference of their p-values (they sum the same terms, so it should sit at
# rounding level).  --max-time caps each call (status 1 marks a capped run;
# its time per term is still meaningful).  Needs the package installed
# (R_LIBS).

suppressPackageStartupMessages(library(Pellandor))
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
opt_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub("^[^=]*=", "", hit[1])
}
reps <- as.numeric(opt_value("reps", 1))
max_time <- as.numeric(opt_value("max-time", 60))
grid <- opt_value("cases", "5x100,5x500,5x2000,10x100,10x500,10x2000,20x100,20x500,20x2000")
grid <- lapply(strsplit(strsplit(grid, ",")[[1]], "x"), as.numeric)
run <- get("c_run_pellandor", envir = asNamespace("Pellandor"))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench_problems.R"))

one <- function(pr, threads, precompute) {
  opts <- list(poisson = FALSE, precompute = precompute, n_threads = threads, max_time = max_time)
  best <- Inf
  res <- NULL
  for (r in seq_len(reps)) {
    t <- system.time(res <- .Call(run, pr$x, pr$p, opts))[["elapsed"]]
    if (t < best) {
      best <- t
      keep <- res
    }
    if (t > 10) break
  }
  series <- keep$total_time - keep$eval_time
  data.frame(wall_s = best, terms = keep$terms, conv = keep$converged, status = keep$status,
             search_s = signif(keep$eval_time, 3),
             ms_per_term = signif(1e3 * series / max(keep$terms, 1), 4),
             pval = keep$pval)
}

cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
rows <- list()
pairs <- list()
for (g in grid) {
  k <- g[1]; n <- g[2]
  pr <- make_problem(k, n, seed = 1000 * k + n)
  for (threads in c(1, 2)) {
    sc <- one(pr, threads, FALSE)
    sh <- one(pr, threads, TRUE)
    for (ev in list(list("scaled", sc), list("scheduled", sh))) {
      row <- cbind(data.frame(k = k, n = n, thr = threads, evaluator = ev[[1]]), ev[[2]])
      row$pval <- signif(row$pval, 8)
      rows[[length(rows) + 1]] <- row
      print(row, row.names = FALSE)
    }
    pairs[[length(pairs) + 1]] <- data.frame(
      k = k, n = n, thr = threads, terms_scaled = sc$terms, terms_sched = sh$terms,
      ms_term_scaled = sc$ms_per_term, ms_term_sched = sh$ms_per_term,
      speedup_term = signif(sc$ms_per_term / sh$ms_per_term, 3),
      speedup_wall = signif(sc$wall_s / sh$wall_s, 3),
      rel_diff_pval = signif(abs(sc$pval - sh$pval) / abs(sc$pval), 3))
  }
}
tab <- do.call(rbind, rows)
cat("\nExact-term series, poisson = FALSE; wall time best of", reps, "\n")
print(tab, row.names = FALSE)
ptab <- do.call(rbind, pairs)
# Two threads against one for each evaluator, on the time per term.
one_thr <- ptab[ptab$thr == 1, ]
ptab$thr2_speedup_scaled <- NA
ptab$thr2_speedup_sched <- NA
idx <- which(ptab$thr == 2)
ptab$thr2_speedup_scaled[idx] <- signif(one_thr$ms_term_scaled[match(paste(ptab$k[idx], ptab$n[idx]), paste(one_thr$k, one_thr$n))] /
                                          ptab$ms_term_scaled[idx], 3)
ptab$thr2_speedup_sched[idx] <- signif(one_thr$ms_term_sched[match(paste(ptab$k[idx], ptab$n[idx]), paste(one_thr$k, one_thr$n))] /
                                         ptab$ms_term_sched[idx], 3)
cat("\nSchedule against scaled (speed-up > 1: the schedule is faster); 2-thread speed-up per term\n")
print(ptab, row.names = FALSE)
cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
