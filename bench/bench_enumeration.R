# Bounded against direct exact enumeration on one thread, over a grid of
# (k, n).  Prints the number of count tables, the time of each walk (CPU
# seconds of the R process, which on one thread is the walk's own time even
# on a busy machine; elapsed seconds in parentheses) and their ratio.  Direct walks above `max_direct_tables` tables are not run;
# their time is estimated from the slowest measured direct rate and marked
# with "~".
#
# Run from the package root with the package installed:
#   Rscript bench/bench_enumeration.R [max_direct_tables]
suppressPackageStartupMessages(library(Pellandor))

args <- commandArgs(trailingOnly = TRUE)
max_direct_tables <- if (length(args)) as.numeric(args[1]) else 1e8

grid <- data.frame(k = c(3, 4, 5, 6, 7, 8, 10), n = c(1000, 300, 150, 100, 80, 70, 60))

# A typical observed table: uniform probabilities, counts spread around the
# expected value by about one standard deviation.
observed <- function(k, n) {
  z <- seq(-1.2, 1.2, length.out = k)
  x <- round(n / k + sqrt(n / k) * z)
  x[k] <- x[k] + n - sum(x)
  x
}

run <- function(x, p, fast) {
  t <- system.time(r <- .Call(Pellandor:::c_run_pellandor, x, p,
                              list(method = "exhaustive", fast_exhaustive = fast, n_threads = 1)))
  list(time = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]], pval = r$pval)
}

rows <- list()
rate <- NA  # direct tables per second, from the largest direct run so far
for (i in seq_len(nrow(grid))) {
  k <- grid$k[i]
  n <- grid$n[i]
  tables <- choose(n + k - 1, k - 1)
  x <- observed(k, n)
  p <- rep(1 / k, k)
  b <- run(x, p, TRUE)
  if (tables <= max_direct_tables) {
    d <- run(x, p, FALSE)
    if (d$time > 0) rate <- tables / d$time
    dtime <- sprintf("%.3f (%.3f)", d$time, d$elapsed)
    agree <- sprintf("%.1e", abs(d$pval - b$pval) / max(d$pval, b$pval))
    ratio <- d$time / max(b$time, 1e-3)
  } else {
    est <- tables / rate
    dtime <- sprintf("~%.3g (estimate)", est)
    agree <- "-"
    ratio <- est / max(b$time, 1e-3)
  }
  rows[[i]] <- data.frame(k = k, n = n, tables = sprintf("%.3g", tables),
                          pval = sprintf("%.4g", b$pval),
                          bounded_s = sprintf("%.3f (%.3f)", b$time, b$elapsed), direct_s = dtime,
                          ratio = sprintf("%.3g", ratio), rel_diff = agree)
  print(rows[[i]], row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
