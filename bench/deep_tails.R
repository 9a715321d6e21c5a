# Deep tails on windows against the exhaustive method: few categories, large
# n, tables whose p-values run from about 1e-10 to 1e-300 (deviations from
# the expected counts scaled until the chi-squared approximation of LLR puts
# the table there).  Both Fourier modes run at rel_eps = 1e-6.
#
#   Rscript bench/deep_tails.R
suppressPackageStartupMessages(library(Pellandor))
options(width = 200)
run <- function(x, p, ...) .Call(Pellandor:::c_run_pellandor, as.numeric(x), p, list(...))
table_at <- function(p, n, target) {
  E <- n * p
  d <- c(1, -seq_along(p)[-1] / sum(seq_along(p)[-1]))  # away from the first category
  g2 <- function(y) 2 * sum(ifelse(y > 0, y * log(y / E), 0))
  make <- function(c) { y <- round(E + c * d); y[1] <- n - sum(y[-1]); y }
  want <- qchisq(target, length(p) - 1, lower.tail = FALSE)
  lo <- 0; hi <- min(E[-1] / -d[-1], (n - E[1]) / d[1])
  for (it in 1:60) { mid <- (lo + hi) / 2; if (g2(make(mid)) < want) lo <- mid else hi <- mid }
  make(hi)
}
cat("load:", readLines("/proc/loadavg"), "\n")
rows <- list()
for (cfg in list(list(p = c(0.5, 0.3, 0.2), n = 1000), list(p = c(0.4, 0.3, 0.2, 0.1), n = 500),
                 list(p = c(0.3, 0.25, 0.2, 0.15, 0.1), n = 300)))
  for (target in c(1e-10, 1e-50, 1e-100, 1e-300)) for (lambda in list(0, 1, NA_real_)) {
    x <- table_at(cfg$p, cfg$n, target)
    e <- run(x, cfg$p, lambda = lambda, method = "exhaustive")
    if (!(e$pval > 0)) next
    w <- run(x, cfg$p, lambda = lambda, windows = TRUE, rel_eps = 1e-6)
    f <- run(x, cfg$p, lambda = lambda, rel_eps = 1e-6)
    row <- data.frame(k = length(x), n = cfg$n, x = paste(x, collapse = ","), lambda = format(lambda),
                      exact = signif(e$pval, 5), rel_err_windows = signif(w$pval / e$pval - 1, 2),
                      terms_w = w$terms, conv_w = w$converged,
                      window_bound = signif(w$window_bound, 2),
                      rel_err_full = signif(f$pval / e$pval - 1, 2), terms_f = f$terms,
                      conv_f = f$converged)
    print(row, row.names = FALSE)
    rows[[length(rows) + 1]] <- row
  }
cat("\nload:", readLines("/proc/loadavg"), "\n")
print(do.call(rbind, rows), row.names = FALSE)
