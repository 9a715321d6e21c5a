# Shared transforms against one transform per category at large n: the
# default call and the same call with shared_transforms = FALSE on one table
# per n (k categories, equal probabilities unless --p is given), in one
# process.  Calls of one term before anything is timed build the
# log-factorial table and the transform plans.
#
#   Rscript bench/bench_shared_huge_n.R [--n=1e6,1e7,1e8] [--k=10]
#                                       [--p="rep(c(0.05, 0.15), 5)"] [--seed=11]
#
# Prints per n and mode: CPU seconds, terms, converged, the error figure and
# the p-value, then the relative difference of the two p-values and of their
# dampings (gamma) and half-widths (W).  n = 3e8 needs about 2.4 GB for the
# log-factorial table.

args <- commandArgs(trailingOnly = TRUE)
arg <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
ns <- as.numeric(strsplit(arg("n", "1e6,1e7,1e8"), ",")[[1]])
k <- as.integer(arg("k", "10"))
p <- eval(parse(text = arg("p", sprintf("rep(1 / %d, %d)", k, k))))
seed <- as.integer(arg("seed", "11"))
stopifnot(length(p) == k)
suppressPackageStartupMessages(library(Pellandor))

table_for <- function(n) {
  set.seed(seed)
  as.vector(rmultinom(1, n, p))
}
cat(sprintf("load before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
for (n in ns) {
  x <- table_for(n)
  # The transform plans of this n's lengths are made once, here, not in the
  # first timed call.
  for (sh in c(TRUE, FALSE))
    invisible(suppressWarnings(multinomial_test(x, p, shared_transforms = sh, max_terms = 1)))
  runs <- lapply(c(shared = TRUE, each = FALSE), function(sh) {
    t <- system.time(r <- suppressWarnings(multinomial_test(x, p, shared_transforms = sh)))
    c(cpu = t[["user.self"]] + t[["sys.self"]], r$details$pval, r$details$terms,
      r$details$converged, r$details$err_rel_total_est, r$details$gamma, r$details$W)
  })
  for (m in names(runs)) {
    v <- runs[[m]]
    cat(sprintf("n = %-6g %-6s cpu %7.2f s  terms %5d  converged %d  err %.2g  p = %.15g\n",
                n, m, v[1], as.integer(v[3]), as.integer(v[4]), v[5], v[2]))
  }
  rel <- function(i) abs(runs$shared[i] - runs$each[i]) / abs(runs$each[i])
  cat(sprintf("n = %-6g relative difference: p %.2e, gamma %.2e, W %.2e\n", n, rel(2), rel(6),
              rel(7)))
}
cat(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
