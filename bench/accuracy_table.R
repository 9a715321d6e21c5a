# Accuracy of the Fourier p-value against the exact enumeration, printed as a
# markdown table: every case at rel_eps 1e-3 and 1e-6, with exact terms
# (poisson = FALSE, scheduled evaluator) and with the default configuration
# (terms through the Poisson plan).  Then the ties that are not symmetric
# (Pearson's statistic on a lattice, ordering by probability under uniform
# probabilities), where the series' midpoint rule costs part of the tied mass.
#
#   Rscript bench/accuracy_table.R [--max-terms=100000] [--max-time=60]
#                                  [--threads=1] [--ties-only]
#
# The exact p-value comes from the package's exhaustive method and, for the
# small cases, is checked against the brute force of the test helpers (plain
# R, every table listed).  A Fourier run that hits --max-time is reported with
# status 1 and the partial sum it had.  Needs the package installed (R_LIBS).

args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[1])) else default
}
max_terms <- arg_value("max-terms", 1e5)
max_time <- arg_value("max-time", 60)
threads <- arg_value("threads", 1)
ties_only <- "--ties-only" %in% args

suppressPackageStartupMessages(library(Pellandor))
helper <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                    "..", "tests", "testthat", "helper-bruteforce.R")
if (file.exists(helper)) source(helper) else brute_force_pvalue <- NULL

run <- function(x, p, ...) {
  .Call(Pellandor:::c_run_pellandor, as.numeric(x), as.numeric(p), list(...))
}
nz <- function(v) v / sum(v)

# Skewed probabilities with no two equal and no simple ratios between them.
p3 <- nz(c(sqrt(2), pi, exp(1)))
p4 <- nz(c(1 / sqrt(3), log(5), 0.3 * pi, sqrt(7) / 2))
p5 <- nz(c(0.05 + 1 / pi, sqrt(0.11), log(1.7), exp(-1.3), 0.61))

case <- function(x, p, lambda) list(x = x, p = p, lambda = lambda)
cases <- list(
  # medium (n >= 100)
  case(c(21, 43, 36), p3, 0),
  case(c(35, 30, 35), p3, 1),
  case(c(45, 20, 35), p3, 2 / 3),
  case(c(60, 15, 25), p3, NA),
  case(c(2, 95, 3), p3, 0),
  case(c(100, 30, 70), p3, 1),
  case(c(12, 30, 28, 30), p4, 0),
  case(c(30, 20, 20, 30), p4, 2 / 3),
  case(c(3, 50, 5, 42), p4, NA),
  case(c(20, 60, 50, 70), p4, 0),
  case(c(25, 17, 20, 22, 16), p5, 1),
  case(c(40, 10, 10, 30, 10), p5, 0),
  case(c(70, 5, 5, 10, 10), p5, 2 / 3),
  # small
  case(c(3, 5, 4), p3, 0),
  case(c(1, 9, 2), p3, 1),
  case(c(2, 3, 1, 6), p4, NA),
  case(c(9, 1, 0, 2, 3), p5, 2 / 3)
)

# Ties that are not symmetric: rational probabilities make Pearson's
# statistic a lattice; equal probabilities with ordering by probability tie
# tables that are not rearrangements of each other.
tie_cases <- list(
  case(c(4, 9, 17), c(0.2, 0.3, 0.5), 1),
  case(c(3, 12, 5, 10), c(0.1, 0.4, 0.2, 0.3), 1),
  case(c(1, 7, 12), rep(1 / 3, 3), 1),
  case(c(0, 5, 5, 10), rep(0.25, 4), 1),
  case(c(2, 2, 2, 6), rep(0.25, 4), NA),
  case(c(0, 4, 5, 11), rep(0.25, 4), NA),
  # control: equal probabilities, but only rearrangements tie
  case(c(8, 2, 6, 4), rep(0.25, 4), NA)
)

fmt_lambda <- function(l) {
  if (is.na(l)) "NA" else if (abs(l - 2 / 3) < 1e-12) "2/3" else format(l)
}
fmt <- function(v, d = 3) ifelse(is.na(v), "NA", formatC(v, format = "e", digits = d))

exact_pvalue <- function(cs) {
  e <- run(cs$x, cs$p, lambda = cs$lambda, method = "exhaustive")$pval
  if (!is.null(brute_force_pvalue) && sum(cs$x) <= 30 && length(cs$x) <= 5) {
    b <- brute_force_pvalue(cs$x, cs$p, cs$lambda)
    if (abs(b / e - 1) > 1e-9) warning("exhaustive and brute force differ on ", paste(cs$x, collapse = ","))
  }
  e
}

# Mass of the tables tied with the observed one that are not rearrangements
# of it within groups of equal probability, relative to the exact p-value
# (brute force, small cases only).  The series counts ties at half weight and
# the mend restores only the rearrangements, so the expected shortfall of the
# Fourier p-value is about half this figure.
other_tie_share <- function(cs, exact) {
  if (is.null(brute_force_pvalue) || sum(cs$x) > 40 || length(cs$x) > 5) return(NA_real_)
  y <- all_count_tables(sum(cs$x), length(cs$x))
  s <- power_divergence_score(y, cs$p, cs$lambda)
  s_obs <- power_divergence_score(matrix(cs$x, ncol = 1), cs$p, cs$lambda)
  tied <- abs(s - s_obs) <= 1e-9 * max(1, abs(s_obs))
  tied_mass <- sum(exp(multinomial_log_prob(y[, tied, drop = FALSE], cs$p)))
  log_m <- 0
  for (g in unique(cs$p)) {
    counts <- cs$x[cs$p == g]
    log_m <- log_m + lgamma(length(counts) + 1) - sum(lgamma(table(counts) + 1))
  }
  rearranged <- stats::dmultinom(cs$x, prob = cs$p) * exp(log_m)
  (tied_mass - rearranged) / exact
}

print_table <- function(cases, title) {
  cat("\n###", title, "\n\n")
  cat("| x | lambda | config | rel_eps | exact p | Fourier p | rel. error | err_rel_est | err_rel_ext |",
      "terms | conv | status | Q | D_Q | secs | error above |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
  worst <- list()
  for (cs in cases) {
    exact <- exact_pvalue(cs)
    for (config in c("exact terms", "default")) {
      for (eps in c(1e-3, 1e-6)) {
        opts <- list(lambda = cs$lambda, rel_eps = eps, max_terms = max_terms,
                     max_time = max_time, n_threads = threads)
        if (config == "exact terms") opts$poisson <- FALSE
        t <- system.time(r <- do.call(run, c(list(cs$x, cs$p), opts)))[["elapsed"]]
        rel <- r$pval / exact - 1
        over <- c(est = !isTRUE(abs(rel) <= r$err_rel_est), ext = !isTRUE(abs(rel) <= r$err_rel_ext))
        flag <- if (any(over)) paste0("**", paste(names(over)[over], collapse = "+"), "**") else "no"
        cat(sprintf("| %s | %s | %s | %.0e | %s | %s | %s | %s | %s | %d | %d | %d | %s | %s | %.2f | %s |\n",
                    paste(cs$x, collapse = ","), fmt_lambda(cs$lambda), config, eps,
                    fmt(exact, 4), fmt(r$pval, 4), fmt(rel, 2), fmt(r$err_rel_est, 2),
                    fmt(r$err_rel_ext, 2), r$terms, r$converged, r$status,
                    ifelse(is.na(r$Q), "NA", r$Q), fmt(r$D_Q, 1), t, flag))
      }
    }
  }
}

cat(sprintf("max_terms = %g, max_time = %g s, n_threads = %d\n", max_terms, max_time, threads))
cat("p3 =", format(p3, digits = 6), "\np4 =", format(p4, digits = 6), "\np5 =", format(p5, digits = 6), "\n")
total <- system.time({
  if (!ties_only) print_table(cases, "Cases without ties")
  print_table(tie_cases, "Ties that are not symmetric")
  cat("\nTied tables that are not rearrangements of the observed one (brute force):\n\n")
  cat("| x | lambda | exact p | their mass / p | expected shortfall (half) |\n|---|---|---|---|---|\n")
  for (cs in tie_cases) {
    exact <- exact_pvalue(cs)
    share <- other_tie_share(cs, exact)
    cat(sprintf("| %s | %s | %s | %s | %s |\n", paste(cs$x, collapse = ","), fmt_lambda(cs$lambda),
                fmt(exact, 4), fmt(share, 2), fmt(-0.5 * share, 2)))
  }
})[["elapsed"]]
cat(sprintf("\ntotal %.0f s\n", total))
