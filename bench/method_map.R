# Map of the automatic method choice of multinomial_test(): for each problem
# of a grid the method the default call used, its time, its p-value and its
# relative error against the exhaustive method (where that finishes within a
# work budget).  Resumable and shardable: rows run in a fixed random order
# (so whatever has finished is a uniform subsample of the grid), each worker
# appends finished rows to its own CSV and skips rows already there.
#
#   Rscript bench/method_map.R [--out=bench/method_map] [--worker=1] [--workers=1]
#                              [--ref-work=1.5e8] [--stop-at=HH:MM] [--summary]
#
# --ref-work: work budget of the reference enumeration (about 60 ns a unit on
# a loaded two-core machine, so 1.5e8 is about 10 s); rows whose reference
# runs out of it have no relative error.  With closed forms (two and three
# categories) the reference is the bounded enumeration without them; where
# the default call enumerated with the bound tables, the reference is the
# same computation and is not repeated (relative error 0 by construction).
# --summary prints the summary of every CSV in --out and exits.
suppressPackageStartupMessages(library(Pellandor))

args <- commandArgs(trailingOnly = TRUE)
arg <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
out_dir <- arg("out", "bench/method_map")
worker <- as.integer(arg("worker", "1"))
workers <- as.integer(arg("workers", "1"))
ref_work <- as.numeric(arg("ref-work", "1.5e8"))
stop_at <- arg("stop-at", "")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

grid_rows <- function() {
  ns <- c(20, 50, 100, 200, 500, 1000, 2000)
  g <- list()
  for (k in c(2, 3, 4, 5, 6, 8, 10, 15, 20)) {
    kn <- ns
    if (k %in% 4:6) kn <- c(kn, 5000, 10000)
    if (k %in% 2:3) kn <- c(kn, 1e4, 1e5, 1e6, 1e7)
    for (n in kn) for (stat in c("LLR", "Pearson", "Prob", "CR")) for (pk in c("equal", "gamma5", "gamma0.7"))
      for (tab in c("typical", "tail")) g[[length(g) + 1L]] <- list(k = k, n = n, stat = stat, pk = pk, tab = tab)
  }
  d <- do.call(rbind, lapply(g, as.data.frame))
  d$id <- seq_len(nrow(d))
  set.seed(20261216)
  d[sample(nrow(d)), ]
}

make_p <- function(k, pk, seed) {
  set.seed(seed)
  if (pk == "equal") return(rep(1 / k, k))
  shape <- if (pk == "gamma5") 5 else 0.7
  repeat {
    p <- rgamma(k, shape)
    p <- p / sum(p)
    if (min(p) >= 1e-3) return(p)
  }
}

# Typical: drawn under the hypothesis.  Tail: every count pushed about 4
# standard deviations (alternating signs, larger categories first), then
# the counts are made to sum to n.
make_x <- function(n, p, tab, seed) {
  set.seed(seed)
  if (tab == "typical") return(as.vector(rmultinom(1, n, p)))
  k <- length(p)
  s <- rep(c(1, -1), length.out = k)[order(order(-p))]
  x <- pmax(0, round(n * p + 4 * s * sqrt(n * p * (1 - p))))
  d <- n - sum(x)
  i <- which.max(p)
  if (x[i] + d >= 0) x[i] <- x[i] + d else { x <- round(x * n / sum(x)); x[i] <- x[i] + n - sum(x) }
  pmax(x, 0)
}

lambda_of <- c(LLR = 0, Pearson = 1, Prob = NA, CR = 2 / 3)

run_row <- function(r) {
  p <- make_p(r$k, r$pk, 1000 * r$k + match(r$pk, c("equal", "gamma5", "gamma0.7")))
  x <- make_x(r$n, p, r$tab, r$id)
  x[length(x)] <- r$n - sum(x[-length(x)])
  stat <- if (r$stat == "CR") "CressieRead" else r$stat
  t0 <- proc.time()[["elapsed"]]
  res <- tryCatch(withCallingHandlers(multinomial_test(x, p, statistic = stat, max_time = 120),
                                      warning = function(w) invokeRestart("muffleWarning")),
                  error = function(e) NULL)
  t_default <- proc.time()[["elapsed"]] - t0
  if (is.null(res)) {
    return(data.frame(id = r$id, k = r$k, n = r$n, stat = r$stat, pk = r$pk, tab = r$tab,
                      choice = "error", time_s = t_default, pval = NA, converged = NA,
                      err_rel_est = NA, work = NA, ref_pval = NA, ref_how = "none",
                      ref_time_s = NA, rel_err = NA, load1 = load1()))
  }
  d <- res$details
  ref <- NA_real_
  ref_how <- "none"
  ref_time <- NA_real_
  if (identical(d$choice, "enumeration")) {
    ref <- d$pval
    ref_how <- "same enumeration"
  } else if (!(r$k == 3 && r$n > 1e4)) {
    t1 <- proc.time()[["elapsed"]]
    rr <- tryCatch(.Call(Pellandor:::c_run_pellandor, as.numeric(x), p,
                         list(method = "exhaustive", lambda = unname(lambda_of[r$stat]),
                              work_budget = ref_work, closed_forms = FALSE)),
                   error = function(e) NULL)
    ref_time <- proc.time()[["elapsed"]] - t1
    if (!is.null(rr) && identical(rr$status, 0L)) {
      ref <- rr$pval
      ref_how <- "bounded enumeration"
    } else if (!is.null(rr) && identical(rr$status, 5L)) {
      ref_how <- "over budget"
    }
  }
  pv <- d$pval
  rel <- if (is.finite(ref) && is.finite(pv)) {
    if (ref == 0 && pv == 0) 0 else abs(pv - ref) / max(ref, .Machine$double.xmin)
  } else NA
  data.frame(id = r$id, k = r$k, n = r$n, stat = r$stat, pk = r$pk, tab = r$tab,
             choice = d$choice, time_s = t_default, pval = pv, converged = d$converged,
             err_rel_est = d$err_rel_est, work = if (is.null(d$enum_work)) d$work else d$enum_work,
             ref_pval = ref, ref_how = ref_how, ref_time_s = ref_time, rel_err = rel,
             load1 = load1())
}

load1 <- function() {
  v <- tryCatch(scan("/proc/loadavg", quiet = TRUE, n = 1), error = function(e) NA)
  v[1]
}

summarise <- function() {
  files <- list.files(out_dir, pattern = "^rows_.*\\.csv$", full.names = TRUE)
  if (!length(files)) { cat("no rows yet\n"); return(invisible()) }
  d <- do.call(rbind, lapply(files, read.csv))
  total <- nrow(grid_rows())
  cat(sprintf("rows done: %d of %d (uniform random subsample); load average during the runs: median %.1f, max %.1f\n",
              nrow(d), total, median(d$load1, na.rm = TRUE), max(d$load1, na.rm = TRUE)))
  cat("\nWhere each method answered (rows):\n")
  print(table(d$choice, d$k))
  chk <- d[is.finite(d$rel_err), ]
  cat(sprintf("\nRows checked against the exhaustive method: %d; within rel_eps = 1e-3: %d (%.1f%%)\n",
              nrow(chk), sum(chk$rel_err <= 1e-3), 100 * mean(chk$rel_err <= 1e-3)))
  for (ch in unique(chk$choice)) {
    s <- chk[chk$choice == ch, ]
    cat(sprintf("  %-26s checked %4d, within 1e-3 %4d, max rel err %.3g\n", ch, nrow(s),
                sum(s$rel_err <= 1e-3), max(s$rel_err)))
  }
  cat("\nUnchecked rows by reason:\n")
  print(table(d$ref_how[!is.finite(d$rel_err)], d$choice[!is.finite(d$rel_err)]))
  cat("\nWorst checked rows:\n")
  w <- chk[order(-chk$rel_err), ][seq_len(min(15, nrow(chk))), ]
  print(w[, c("k", "n", "stat", "pk", "tab", "choice", "time_s", "pval", "ref_pval", "rel_err",
              "err_rel_est")], row.names = FALSE)
  cat("\nChecked rows beyond rel_eps, by k and n:\n")
  bad <- chk[chk$rel_err > 1e-3, ]
  print(table(bad$k, bad$n))
  cat("\nTime of the default call (s), quantiles by choice:\n")
  for (ch in unique(d$choice)) {
    s <- d$time_s[d$choice == ch]
    q <- quantile(s, c(0, 0.5, 0.9, 0.99, 1))
    cat(sprintf("  %-26s n=%4d  min %.3f  median %.3f  p90 %.3f  p99 %.3f  max %.3f  over 1 s: %d\n",
                ch, length(s), q[1], q[2], q[3], q[4], q[5], sum(s > 1)))
  }
  slow <- d[d$time_s > 1, ]
  if (nrow(slow)) {
    cat("\nRows over 1 s, by k and path:\n")
    print(table(slow$choice, slow$k))
    cat("\nThe 25 slowest rows:\n")
    print(head(slow[order(-slow$time_s), c("k", "n", "stat", "pk", "tab", "choice", "time_s",
                                           "rel_err")], 25), row.names = FALSE)
  }
  if (any(d$choice != "enumeration" & d$choice != "closed form")) {
    f <- chk[grepl("fourier", chk$choice) & is.finite(chk$err_rel_est), ]
    if (nrow(f))
      cat(sprintf("\nFourier rows checked: %d; err_rel_est >= actual error on %d (%.1f%%)\n",
                  nrow(f), sum(f$err_rel_est >= f$rel_err), 100 * mean(f$err_rel_est >= f$rel_err)))
  }
}

if ("--summary" %in% args) {
  summarise()
  quit(save = "no")
}

rows <- grid_rows()
rows <- rows[seq_len(nrow(rows)) %% workers == (worker - 1L) %% workers, ]
out <- file.path(out_dir, sprintf("rows_%d.csv", worker))
done <- if (file.exists(out)) read.csv(out)$id else integer()
for (i in seq_len(nrow(rows))) {
  r <- rows[i, ]
  if (r$id %in% done) next
  if (nzchar(stop_at) && format(Sys.time(), "%H:%M", tz = "UTC") >= stop_at) break
  row <- run_row(r)
  write.table(row, out, sep = ",", row.names = FALSE, col.names = !file.exists(out), append = TRUE)
}
