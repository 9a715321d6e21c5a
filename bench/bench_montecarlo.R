# Throughput of method = "montecarlo" against chisq.test(simulate.p.value =
# TRUE), per draw, measured in one run (so the ratio holds whatever the load).
#
#   Rscript bench/bench_montecarlo.R [--k=100] [--n=10000] [--B=1e5] [--chisq-B=2000]
#
# Both draw tables under p and compute Pearson's statistic for each; the
# package does it in C++ by conditional binomials, chisq.test() by sampling
# n category labels per table and tabulating them in R.  chisq.test() gets
# fewer draws (its time per draw is what matters).  One and two threads.
# Needs the package installed (R_LIBS).

args <- commandArgs(trailingOnly = TRUE)
arg <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[1L])) else default
}
k <- arg("k", 100)
n <- arg("n", 1e4)
B <- arg("B", 1e5)
chisq_B <- arg("chisq-B", 2000)
suppressPackageStartupMessages(library(Pellandor))

set.seed(1)
p <- rgamma(k, 5)
p <- p / sum(p)
x <- as.vector(rmultinom(1, n, p))
cat(sprintf("k = %d, n = %d; load average %s\n", k, n,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

best <- function(f, reps = 3) min(replicate(reps, system.time(f())[["elapsed"]]))
t_chisq <- best(function() chisq.test(x, p = p, simulate.p.value = TRUE, B = chisq_B), 2)
per_chisq <- t_chisq / chisq_B
rows <- list()
for (threads in c(1, 2)) {
  t_mc <- best(function() multinomial_test(x, p, statistic = "Pearson", method = "montecarlo",
                                           B = B, seed = 1, threads = threads))
  rows[[length(rows) + 1L]] <- data.frame(
    threads = threads, mc_us_per_draw = 1e6 * t_mc / B,
    chisq_us_per_draw = 1e6 * per_chisq, ratio = per_chisq / (t_mc / B))
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
# The two estimates, for the record.
r <- multinomial_test(x, p, statistic = "Pearson", method = "montecarlo", B = B, seed = 1)
cat(sprintf("p-value: Monte Carlo %.4f (se %.4f), chisq.test simulated %.4f, chi-squared %.4f\n",
            r$p.value, r$details$se,
            chisq.test(x, p = p, simulate.p.value = TRUE, B = chisq_B)$p.value,
            chisq.test(x, p = p)$p.value))
