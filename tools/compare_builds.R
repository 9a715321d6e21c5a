# Agreement between two builds of the package (the default quad type and
# the portable one built with clang).
#   Rscript tools/compare_builds.R run FILE       p-values of a fixed set of
#       problems from the Pellandor found first on the library path, to FILE
#   Rscript tools/compare_builds.R compare A B OUT   compares two such files;
#       writes "passed failed" to OUT and names every disagreement
# Enumerations must agree to a relative 1e-12 (p and log p); Fourier runs
# within the larger of their two error figures.  Several answers lie below
# 1e-320, where only the log p-value holds them.
args <- commandArgs(trailingOnly = TRUE)

problems <- list(
  list(id = "enum k=3 LLR", x = c(3, 5, 2), p = c(0.2, 0.5, 0.3), method = "exhaustive"),
  list(id = "enum k=3 Pearson", x = c(3, 5, 2), p = c(0.2, 0.5, 0.3), method = "exhaustive",
       statistic = "Pearson"),
  list(id = "enum k=6 Prob", x = c(9, 2, 7, 4, 11, 7), p = c(0.1, 0.1, 0.2, 0.2, 0.25, 0.15),
       method = "exhaustive", statistic = "Prob"),
  list(id = "enum k=8 CressieRead", x = c(5, 3, 0, 8, 2, 6, 1, 5), p = rep(1 / 8, 8),
       method = "exhaustive", statistic = "CressieRead"),
  list(id = "enum binomial 1e-490", x = c(2, 1898), p = c(0.45, 0.55), method = "exhaustive"),
  list(id = "enum k=3 e^-1445", x = c(700, 0, 0), p = c(0.05, 0.35, 0.6), method = "exhaustive"),
  list(id = "enum k=5 1e-457", x = c(600, 10, 20, 30, 40), p = c(0.11, 0.17, 0.23, 0.19, 0.3),
       method = "exhaustive"),
  list(id = "auto k=12", x = c(4, 8, 3, 9, 6, 5, 7, 2, 10, 5, 6, 5), p = rep(1 / 12, 12)),
  list(id = "fourier k=5 1e-457", x = c(600, 10, 20, 30, 40), p = c(0.11, 0.17, 0.23, 0.19, 0.3),
       method = "fourier", rel_eps = 1e-2),
  list(id = "fourier k=10 LLR", x = c(25, 18, 30, 22, 15, 28, 20, 17, 12, 13),
       p = c(0.12, 0.1, 0.13, 0.1, 0.08, 0.12, 0.1, 0.09, 0.08, 0.08), method = "fourier"),
  list(id = "fourier k=20 Pearson", x = rep(c(20, 30, 25, 25), 5), p = rep(1 / 20, 20),
       method = "fourier", statistic = "Pearson"),
  list(id = "fourier k=100 n=1e4", x = 100 + rep(c(-12, 7, 3, -5, 11, -4, 0, 9, -8, -1), 10),
       p = rep(1 / 100, 100), method = "fourier"))

run_one <- function(pr) {
  a <- c(list(x = pr$x, p = pr$p, log.p = TRUE), pr[setdiff(names(pr), c("id", "x", "p"))])
  r <- do.call(Pellandor::multinomial_test, a)
  d <- r$details
  list(id = pr$id, method = d$method, pval = d$pval, log_pval = r$p.value,
       err = if (identical(d$method, 0L)) 0 else d$err_rel_total_est)
}

compare <- function(a, b) {
  bad <- character()
  for (i in seq_along(a)) {
    u <- a[[i]]
    v <- b[[i]]
    why <- NULL
    if (!identical(u$method, v$method)) {
      why <- sprintf("method %s vs %s", u$method, v$method)
    } else {
      tol <- if (identical(u$method, 0L)) 1e-12 else max(u$err, v$err, 1e-12)
      if (!is.finite(tol)) tol <- 1e-12
      rel <- function(s, t) if (s == t) 0 else abs(s - t) / max(abs(s), abs(t))
      # a relative error e in p is an absolute error of about e in log p
      if (rel(u$pval, v$pval) > tol || abs(u$log_pval - v$log_pval) > tol * 1.01)
        why <- sprintf("p %.17g vs %.17g, log p %.17g vs %.17g (tolerance %.3g)",
                       u$pval, v$pval, u$log_pval, v$log_pval, tol)
    }
    if (!is.null(why)) bad <- c(bad, paste0(u$id, ": ", why))
  }
  bad
}

if (length(args) >= 2 && args[1] == "run") {
  suppressPackageStartupMessages(library(Pellandor))
  saveRDS(lapply(problems, run_one), args[2])
} else if (length(args) >= 4 && args[1] == "compare") {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  bad <- if (length(a) == length(b)) compare(a, b) else "different numbers of results"
  for (m in bad) cat("DISAGREE:", m, "\n")
  cat(sprintf("builds agree on %d of %d problems\n", length(a) - length(bad), length(a)))
  writeLines(paste(length(a) - length(bad), length(bad)), args[4])
} else {
  stop("usage: compare_builds.R run FILE | compare A B OUT")
}
