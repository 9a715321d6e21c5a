# Deep tails against the exhaustive method: few categories, large n, tables
# whose p-values run from about 1e-10 to 1e-300 (deviations from the
# expected counts scaled until the chi-squared approximation of LLR puts the
# table there; away from the first category, which at these n stops near
# 1e-150 for three categories and 1e-37 for four or five, and towards the
# last, least probable one for the deepest targets).  A table met twice is
# run once.  The reference is the native exhaustive method (the bounded
# walk).
#
#   Rscript bench/deep_tails.R [--rel-eps=1e-3,1e-6] [--native]
#
# For every rel_eps: the default multinomial_test() call (its method choice:
# closed forms for up to three categories, else the enumeration when it fits
# its work budget, else Fourier inversion) and the call with
# method = "fourier".  Columns: the relative error of each, the path the
# default call took, and for the Fourier call its `converged`, its error
# figure (`err_rel_total_est`), whether it warned, and `flagged`: TRUE when
# the call does not claim rel_eps that it misses (within rel_eps, or
# converged = 0 with a warning, or an error figure at least the actual
# error).  With --native also the two native Fourier modes (count windows and
# the full count range) at rel_eps = 1e-6.
suppressPackageStartupMessages(library(Pellandor))
options(width = 250)
args <- commandArgs(trailingOnly = TRUE)
opt_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub("^[^=]*=", "", hit[1])
}
rel_epss <- as.numeric(strsplit(opt_value("rel-eps", "1e-3,1e-6"), ",")[[1]])
native <- "--native" %in% args
run <- function(x, p, ...) .Call(Pellandor:::c_run_pellandor, as.numeric(x), p, list(...))
table_at <- function(p, n, target, toward_last = FALSE) {
  E <- n * p
  k <- length(p)
  d <- if (toward_last) c(-p[-k] / sum(p[-k]), 1)
       else c(1, -seq_along(p)[-1] / sum(seq_along(p)[-1]))  # away from the first category
  g2 <- function(y) 2 * sum(ifelse(y > 0, y * log(y / E), 0))
  make <- function(c) { y <- round(E + c * d); y[1] <- n - sum(y[-1]); y }
  want <- qchisq(target, length(p) - 1, lower.tail = FALSE)
  lo <- 0; hi <- min(E[d < 0] / -d[d < 0], (n - E[d > 0]) / d[d > 0])
  for (it in 1:60) { mid <- (lo + hi) / 2; if (g2(make(mid)) < want) lo <- mid else hi <- mid }
  make(hi)
}
# multinomial_test() with its warnings collected.
user_call <- function(x, p, lambda, ...) {
  warned <- character()
  r <- withCallingHandlers(
    multinomial_test(x, p, statistic = "CressieRead", lambda = lambda, ...),
    warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
  list(r = r, warned = length(warned) > 0)
}
cat("load:", readLines("/proc/loadavg"), "\n")
rows <- list()
seen <- character()
for (cfg in list(list(p = c(0.5, 0.3, 0.2), n = 1000), list(p = c(0.4, 0.3, 0.2, 0.1), n = 500),
                 list(p = c(0.3, 0.25, 0.2, 0.15, 0.1), n = 300)))
  for (tgt in list(list(1e-10, FALSE), list(1e-50, FALSE), list(1e-100, FALSE), list(1e-300, FALSE),
                   list(1e-200, TRUE), list(1e-300, TRUE)))
    for (lambda in list(0, 1, NA_real_)) {
    x <- table_at(cfg$p, cfg$n, tgt[[1]], tgt[[2]])
    key <- paste(c(x, format(lambda)), collapse = ",")
    if (key %in% seen) next
    seen <- c(seen, key)
    e <- run(x, cfg$p, lambda = lambda, method = "exhaustive")
    if (!(e$pval > 0)) next
    for (eps in rel_epss) {
      d <- user_call(x, cfg$p, lambda, rel_eps = eps)
      f <- user_call(x, cfg$p, lambda, rel_eps = eps, method = "fourier")
      err_d <- d$r$p.value / e$pval - 1
      err_f <- f$r$p.value / e$pval - 1
      fig <- f$r$details$err_rel_total_est
      conv <- f$r$details$converged
      flagged <- abs(err_f) <= eps || (identical(conv, 0L) && f$warned) ||
        (is.numeric(fig) && !is.na(fig) && fig >= abs(err_f))
      row <- data.frame(k = length(x), n = cfg$n, x = paste(x, collapse = ","),
                        lambda = format(lambda), rel_eps = eps, exact = signif(e$pval, 5),
                        err_default = signif(err_d, 2), choice = d$r$details$choice,
                        err_fourier = signif(err_f, 2), terms = f$r$details$terms, conv = conv,
                        figure = signif(fig, 2), warned = f$warned, flagged = flagged)
      if (native) {
        w <- run(x, cfg$p, lambda = lambda, windows = TRUE, rel_eps = 1e-6)
        g <- run(x, cfg$p, lambda = lambda, rel_eps = 1e-6)
        row$native_windows <- signif(w$pval / e$pval - 1, 2)
        row$native_full <- signif(g$pval / e$pval - 1, 2)
      }
      print(row, row.names = FALSE)
      rows[[length(rows) + 1]] <- row
    }
  }
cat("\nload:", readLines("/proc/loadavg"), "\n")
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
for (eps in rel_epss) {
  t <- tab[tab$rel_eps == eps, ]
  # A forced Fourier call may answer NA (not converged, with a warning):
  # counted apart, not as a miss.
  cat(sprintf(paste("rel_eps %g: default call within rel_eps on %d of %d rows (worst %.2g);",
                    "Fourier call within rel_eps on %d, beyond it and flagged on %d, NA on %d,",
                    "beyond it and not flagged on %d\n"),
              eps, sum(abs(t$err_default) <= eps), nrow(t), max(abs(t$err_default)),
              sum(abs(t$err_fourier) <= eps, na.rm = TRUE),
              sum(abs(t$err_fourier) > eps & t$flagged, na.rm = TRUE), sum(is.na(t$err_fourier)),
              sum(!t$flagged)))
}
