# Two threads against one on the largest Fourier row, with the default
# multinomial_test() call (method choice, count windows, everything at its
# default but `threads`).
#
#   Rscript bench/bench_threads.R [--reps=5] [--k=1000] [--n=1e5]
#                                 [--stats=LLR,Pearson,Prob,CR23] [--kinds=equal,gamma]
#
# For every statistic and kind of probabilities (equal; drawn from a gamma(5)
# law and normalised; a table drawn under the hypothesis, as in
# bench_windows.R) the calls alternate one and two threads --reps times in
# one R process (after one call to warm it up), so a change of the machine's
# load touches both alike.  Prints the wall seconds of every call, their
# medians, the ratio of the medians, the median of the per-pair ratios (call
# r on one thread over call r on two), the CPU seconds (all threads) of the
# median two-thread call, the largest relative difference between the
# p-values of all the calls (two workers multiply the categories' transforms
# in blocks and one worker in one run, so the two agree to rounding), and
# the load average before and after each row.  The ratio means something
# only when two cores are free: with other work on the machine it
# understates the speed-up.
args <- commandArgs(trailingOnly = TRUE)
options(width = 200)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "bench_problems.R"))
suppressPackageStartupMessages(library(Pellandor))
reps <- as.integer(opt_value("reps", 5))
k <- as.numeric(opt_value("k", 1000)); n <- as.numeric(opt_value("n", 1e5))
stats <- strsplit(opt_value("stats", "LLR,Pearson,Prob,CR23"), ",")[[1]]
kinds <- strsplit(opt_value("kinds", "equal,gamma"), ",")[[1]]
lambdas <- list(LLR = 0, Pearson = 1, Prob = NA_real_, CR23 = 2 / 3)
load1 <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
call_once <- function(pr, stat, threads) {
  st <- system.time(r <- multinomial_test(pr$x, pr$p, statistic = "CressieRead",
                                          lambda = lambdas[[stat]], threads = threads))
  list(wall = st[["elapsed"]], cpu = st[["user.self"]] + st[["sys.self"]], p = r$p.value,
       terms = r$details$terms)
}
out <- list()
for (kind in kinds) for (stat in stats) {
  pr <- make_problem_kind(k, n, kind, seed = k + n)
  before <- load1()
  invisible(call_once(pr, stat, 1L))
  runs <- list(`1` = list(), `2` = list())
  for (r in seq_len(reps)) for (thr in c(1L, 2L))
    runs[[as.character(thr)]][[r]] <- call_once(pr, stat, thr)
  wall <- lapply(runs, function(rs) vapply(rs, `[[`, 0, "wall"))
  mid2 <- runs$`2`[[order(wall$`2`)[ceiling(reps / 2)]]]
  row <- data.frame(k = k, n = n, p = kind, stat = stat, terms = mid2$terms,
                    wall1 = median(wall$`1`), wall2 = median(wall$`2`),
                    speedup = round(median(wall$`1`) / median(wall$`2`), 3),
                    pair_ratio = round(median(wall$`1` / wall$`2`), 3),
                    cpu2 = round(mid2$cpu, 2),
                    p_diff = signif(max(abs(vapply(c(runs$`1`, runs$`2`), `[[`, 0, "p") /
                                        runs$`1`[[1]]$p - 1)), 2),
                    load = paste(before, load1(), sep = "-"))
  cat(sprintf("%s %s  1 thread: %s  2 threads: %s\n", kind, stat,
              paste(sprintf("%.2f", wall$`1`), collapse = " "),
              paste(sprintf("%.2f", wall$`2`), collapse = " ")))
  print(row, row.names = FALSE)
  out[[length(out) + 1]] <- row
}
tab <- do.call(rbind, out)
cat("\n")
print(tab, row.names = FALSE)
cat(sprintf("median speed-up over the rows: %.3f; median of the rows' per-pair ratios: %.3f (target 1.6)\n",
            median(tab$speedup), median(tab$pair_ratio)))
