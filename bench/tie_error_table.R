# Ties and error figures of the Fourier p-value on medium problems, against
# the exhaustive method: k = 3, 4, 5; n = 20 .. 1000; LLR, Pearson,
# probability ordering and Cressie-Read 2/3; equal and skewed p (gamma(3),
# drawn once per k); one table drawn under the hypothesis per cell.  Each
# case runs the Fourier path twice: with the native defaults ("before") and
# with lattice_ties and honest_error ("after", as multinomial_test() calls
# it).  Prints one markdown row per case, then a summary: the fraction of
# cases within rel_eps, and the fraction where each error figure is at least
# the actual error.
#
#   Rscript bench/tie_error_table.R [--rel-eps=1e-3] [--ns=20,50,100,200,500,1000]
#                                   [--ks=3,4,5] [--seed=11]
#
# Needs the package installed (R_LIBS).
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1]) else default
}
rel_eps <- as.numeric(arg_value("rel-eps", "1e-3"))
ns <- as.numeric(strsplit(arg_value("ns", "20,50,100,200,500,1000"), ",")[[1]])
ks <- as.numeric(strsplit(arg_value("ks", "3,4,5"), ",")[[1]])
seed <- as.numeric(arg_value("seed", "11"))

suppressPackageStartupMessages(library(Pellandor))
run <- function(x, p, ...) .Call(Pellandor:::c_run_pellandor, as.numeric(x), as.numeric(p), list(...))

stats <- list(LLR = 0, Pearson = 1, Prob = NA_real_, CR23 = 2 / 3)
rows <- list()
cat("| k | n | p | stat | x | exact p | rel. err before | err_rel_est | err_rel_ext | terms, conv | rel. err after | err_rel_total_est | terms, conv | kernel | s after |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (k in ks) {
  set.seed(seed + k)
  p_skew <- rgamma(k, 3)
  p_skew <- p_skew / sum(p_skew)
  for (n in ns) for (pk in c("equal", "skewed")) {
    p <- if (pk == "equal") rep(1 / k, k) else p_skew
    set.seed(seed * 1000 + k * 100 + n)
    x <- as.vector(rmultinom(1, n, p))
    for (sn in names(stats)) {
      lam <- stats[[sn]]
      ex <- run(x, p, lambda = lam, method = "exhaustive")$pval
      a <- run(x, p, lambda = lam, method = "fourier", rel_eps = rel_eps)
      t0 <- proc.time()[[3]]
      b <- run(x, p, lambda = lam, method = "fourier", rel_eps = rel_eps,
               lattice_ties = TRUE, honest_error = TRUE)
      tb <- proc.time()[[3]] - t0
      ea <- a$pval / ex - 1
      eb <- b$pval / ex - 1
      rows[[length(rows) + 1]] <- data.frame(k = k, n = n, p = pk, stat = sn, exact = ex,
        err_before = ea, est = a$err_rel_est, ext = a$err_rel_ext, conv_before = a$converged,
        terms_before = a$terms, err_after = eb, fig = b$err_rel_total_est,
        conv_after = b$converged, terms_after = b$terms, kernel = b$tie_kernel, secs = tb)
      cat(sprintf("| %d | %d | %s | %s | %s | %.4e | %+.2e | %.1e | %.1e | %d, %d | %+.2e | %.1e | %d, %d | %d | %.2f |\n",
                  k, n, pk, sn, paste(x, collapse = ","), ex, ea, a$err_rel_est, a$err_rel_ext,
                  a$terms, a$converged, eb, b$err_rel_total_est, b$terms, b$converged,
                  b$tie_kernel, tb))
    }
  }
}
d <- do.call(rbind, rows)
frac <- function(v) sprintf("%d/%d (%.0f%%)", sum(v, na.rm = TRUE), length(v), 100 * mean(v, na.rm = TRUE))
cat("\nSummary (rel_eps = ", rel_eps, "; load: ", paste(readLines("/proc/loadavg"), collapse = ""), ")\n", sep = "")
cat("within rel_eps, before:", frac(abs(d$err_before) <= rel_eps), "\n")
cat("within rel_eps, after: ", frac(abs(d$err_after) <= rel_eps), "\n")
cat("within rel_eps, after, among converged:", frac(abs(d$err_after[d$conv_after == 1]) <= rel_eps), "\n")
cat("converged after:", frac(d$conv_after == 1), "\n")
cat("err_rel_est >= actual (before):", frac(d$est >= abs(d$err_before)), "\n")
cat("err_rel_ext >= actual (before):", frac(d$ext >= abs(d$err_before)), "\n")
cat("max(est, ext) >= actual (before):", frac(pmax(d$est, d$ext) >= abs(d$err_before)), "\n")
cat("err_rel_total_est >= actual (after):", frac(d$fig >= abs(d$err_after)), "\n")
cat("median terms before / after:", median(d$terms_before), "/", median(d$terms_after), "\n")
cat("worst |error| before:", format(max(abs(d$err_before)), digits = 3),
    " after:", format(max(abs(d$err_after)), digits = 3), "\n")
saveRDS(d, file.path(tempdir(), "tie_error_table.rds"))
