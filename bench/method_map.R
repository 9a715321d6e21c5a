# Map of the automatic method choice of multinomial_test(): for each problem
# of a grid the method the default call used, its time, its p-value and its
# relative error against the exhaustive method (where that finishes within a
# work budget).  Resumable and shardable: rows run in a fixed random order
# (so whatever has finished is a uniform subsample of the grid), each worker
# appends finished rows to its own CSV and skips rows already there.
#
#   Rscript bench/method_map.R [--out=bench/method_map] [--worker=1] [--workers=1]
#                              [--ref-work=1.5e8] [--stop-at=HH:MM] [--summary]
#   Rscript bench/method_map.R --long-refs [--ref-work=1e9] [--stop-at=HH:MM]
#                              [--worker=1] [--workers=1]
#
# --ref-work: work budget of the reference enumeration (about 60 ns a unit on
# a loaded two-core machine, so 1.5e8 is about 10 s); rows whose reference
# runs out of it have no relative error.  With closed forms (two and three
# categories) the reference is the bounded enumeration without them; where
# the default call enumerated with the bound tables, the reference is the
# same computation and is not repeated (relative error 0 by construction),
# except for equal probabilities, which the default call walks by multisets.
# Two categories are checked against a sum of binomial densities in R.
# References do not depend on the default call, so they are kept apart in
# references*.csv (keyed by row id) and reused: a change of the default call
# only needs its rows_*.csv deleted and the map run again.
# --summary prints the summary of every CSV in --out and exits.
# --long-refs retries the references that ran out of a smaller budget with
# --ref-work (default 1e9, about a minute), smallest n first within each
# family (k, statistic, p, table); a family whose row ran out of this budget
# skips its larger n (the walk's work grows with n).  Found and failed rows go
# to references_long.csv, which takes precedence over the shorter runs.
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
# The next time the clock shows --stop-at (UTC), also past midnight.
stop_time <- if (nzchar(stop_at)) {
  t <- as.POSIXct(paste(format(Sys.time(), "%Y-%m-%d", tz = "UTC"), stop_at), tz = "UTC")
  if (t <= Sys.time()) t + 86400 else t
}
time_up <- function() !is.null(stop_time) && Sys.time() >= stop_time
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

# The stored references, by row id (every references*.csv in --out).
read_references <- function() {
  files <- list.files(out_dir, pattern = "^references.*\\.csv$", full.names = TRUE)
  if (!length(files)) return(NULL)
  d <- do.call(rbind, lapply(files, read.csv))
  # A found reference first, then the run with the largest budget.
  d <- d[order(d$ref_how != "bounded enumeration", -d$ref_work), ]
  d[!duplicated(d$id), ]
}

# The reference p-value of a row: stored, else the bounded enumeration under
# the reference budget (stored for the next run), else the default call's own
# enumeration when it enumerated.
reference_of <- function(r, x, d, refs) {
  if (r$k == 2) return(binomial_reference(x, make_p_of(r), unname(lambda_of[r$stat])))
  hit <- if (is.null(refs)) integer() else which(refs$id == r$id)
  if (length(hit)) return(refs[hit[1], c("ref_pval", "ref_how", "ref_time_s")])
  # The default call's enumeration is the reference itself, except for equal
  # probabilities with four or more categories, which it walks by multisets.
  if (identical(d$choice, "enumeration") && !(r$pk == "equal" && r$k >= 4))
    return(data.frame(ref_pval = d$pval, ref_how = "same enumeration", ref_time_s = NA))
  if (r$k == 3 && r$n > 1e4)
    return(data.frame(ref_pval = NA, ref_how = "none", ref_time_s = NA))
  t1 <- proc.time()[["elapsed"]]
  rr <- tryCatch(.Call(Pellandor:::c_run_pellandor, as.numeric(x), make_p_of(r),
                       list(method = "exhaustive", lambda = unname(lambda_of[r$stat]),
                            work_budget = ref_work, closed_forms = FALSE)),
                 error = function(e) NULL)
  ref <- data.frame(ref_pval = NA, ref_how = "none", ref_time_s = proc.time()[["elapsed"]] - t1)
  if (!is.null(rr) && identical(rr$status, 0L)) {
    ref$ref_pval <- rr$pval
    ref$ref_how <- "bounded enumeration"
  } else if (!is.null(rr) && identical(rr$status, 5L)) {
    ref$ref_how <- "over budget"
  }
  if (ref$ref_how != "none") {
    out <- file.path(out_dir, "references.csv")
    write.table(cbind(r[c("id", "k", "n", "stat", "pk", "tab")], ref, ref_work = ref_work), out,
                sep = ",", row.names = FALSE, col.names = !file.exists(out), append = TRUE)
  }
  ref
}

# Two categories: the p-value as a sum of binomial densities in R, over the
# first counts whose statistic is at least the observed one (ties within a
# relative 1e-9; distinct tables differ by far more at every n of the map).
binomial_reference <- function(x, p, lambda) {
  t1 <- proc.time()[["elapsed"]]
  n <- sum(x)
  a <- 0:n
  ld <- dbinom(a, n, p[1], log = TRUE)
  stat <- if (is.na(lambda)) -ld else {
    b <- n - a
    e1 <- n * p[1]
    e2 <- n * p[2]
    xlogx <- function(y, e) { v <- y * log(y / e); v[y == 0] <- 0; v }
    if (lambda == 0) 2 * (xlogx(a, e1) + xlogx(b, e2))
    else 2 / (lambda * (lambda + 1)) * (a * ((a / e1)^lambda - 1) + b * ((b / e2)^lambda - 1))
  }
  obs <- stat[x[1] + 1]
  counted <- stat >= obs - 1e-9 * max(1, abs(obs))
  m <- max(ld[counted])
  data.frame(ref_pval = exp(m) * sum(exp(ld[counted] - m)), ref_how = "binomial sum in R",
             ref_time_s = proc.time()[["elapsed"]] - t1)
}

make_p_of <- function(r) make_p(r$k, r$pk, 1000 * r$k + match(r$pk, c("equal", "gamma5", "gamma0.7")))

num_or_na <- function(v) if (is.numeric(v) && length(v) == 1L) v else NA_real_

run_row <- function(r, refs) {
  p <- make_p_of(r)
  x <- make_x(r$n, p, r$tab, r$id)
  x[length(x)] <- r$n - sum(x[-length(x)])
  stat <- if (r$stat == "CR") "CressieRead" else r$stat
  warned <- FALSE
  c0 <- proc.time()
  res <- tryCatch(withCallingHandlers(multinomial_test(x, p, statistic = stat, max_time = 120),
                                      warning = function(w) {
                                        warned <<- TRUE
                                        invokeRestart("muffleWarning")
                                      }),
                  error = function(e) NULL)
  c1 <- proc.time()
  t_default <- c1[["elapsed"]] - c0[["elapsed"]]
  cpu_default <- sum(c1[c("user.self", "sys.self")]) - sum(c0[c("user.self", "sys.self")])
  d <- if (is.null(res)) list(choice = "error", pval = NA) else res$details
  ref <- reference_of(r, x, d, refs)
  pv <- num_or_na(d$pval)
  rv <- ref$ref_pval
  rel <- if (is.finite(rv) && is.finite(pv)) {
    if (rv == 0 && pv == 0) 0 else abs(pv - rv) / max(rv, .Machine$double.xmin)
  } else NA
  data.frame(id = r$id, k = r$k, n = r$n, stat = r$stat, pk = r$pk, tab = r$tab,
             choice = d$choice, time_s = t_default, cpu_s = cpu_default, pval = pv,
             status = num_or_na(d$status), converged = num_or_na(d$converged),
             warned = warned, err_rel_est = num_or_na(d$err_rel_est),
             err_rel_total_est = num_or_na(d$err_rel_total_est),
             work = num_or_na(if (is.null(d$enum_work)) d$work else d$enum_work),
             ref_pval = rv, ref_how = ref$ref_how, ref_time_s = ref$ref_time_s, rel_err = rel,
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
  # References found after the rows ran (--long-refs) fill their gaps.
  refs <- read_references()
  if (!is.null(refs)) {
    i <- match(d$id, refs$id)
    late <- !is.finite(d$ref_pval) & !is.na(i) & refs$ref_how[i] == "bounded enumeration"
    late[is.na(late)] <- FALSE
    d$ref_pval[late] <- refs$ref_pval[i[late]]
    d$ref_how[late] <- "bounded enumeration (long budget)"
    d$rel_err[late] <- ifelse(d$ref_pval[late] == 0 & d$pval[late] == 0, 0,
                              abs(d$pval[late] - d$ref_pval[late]) /
                                pmax(d$ref_pval[late], .Machine$double.xmin))
  }
  total <- nrow(grid_rows())
  cat(sprintf("rows done: %d of %d (uniform random subsample); load average during the runs: median %.1f, max %.1f\n",
              nrow(d), total, median(d$load1, na.rm = TRUE), max(d$load1, na.rm = TRUE)))
  cat("\nWhere each method answered (rows, by k):\n")
  print(table(d$choice, d$k))
  chk <- d[is.finite(d$rel_err), ]
  cat(sprintf("\nRows checked against the exhaustive method: %d; within rel_eps = 1e-3: %d (%.1f%%)\n",
              nrow(chk), sum(chk$rel_err <= 1e-3), 100 * mean(chk$rel_err <= 1e-3)))
  for (ch in unique(chk$choice)) {
    s <- chk[chk$choice == ch, ]
    cat(sprintf("  %-26s checked %4d, within 1e-3 %4d, max rel err %.3g\n", ch, nrow(s),
                sum(s$rel_err <= 1e-3), max(s$rel_err)))
  }
  cat("\nUnchecked rows by reason (over budget: the reference enumeration ran out of its work budget):\n")
  print(table(d$ref_how[!is.finite(d$rel_err)], d$choice[!is.finite(d$rel_err)]))
  cols <- c("id", "k", "n", "stat", "pk", "tab", "choice", "time_s", "pval", "ref_pval", "rel_err",
            "converged", "warned", "err_rel_total_est")
  cat("\nWorst checked rows:\n")
  w <- chk[order(-chk$rel_err), ][seq_len(min(15, nrow(chk))), ]
  print(w[, cols], row.names = FALSE)
  bad <- chk[chk$rel_err > 1e-3, ]
  if (nrow(bad)) {
    cat("\nChecked rows beyond rel_eps, by k and n:\n")
    print(table(bad$k, bad$n))
  }
  cat("\nTime of the default call, one thread (wall s; CPU s in brackets), quantiles by choice:\n")
  for (ch in unique(d$choice)) {
    s <- d$time_s[d$choice == ch]
    cp <- d$cpu_s[d$choice == ch]
    q <- quantile(s, c(0, 0.5, 0.9, 0.99, 1))
    qc <- quantile(cp, c(0.5, 1))
    cat(sprintf("  %-26s n=%4d  min %.3f  median %.3f (%.3f)  p90 %.3f  p99 %.3f  max %.3f (%.3f)  over 1 s: %d (CPU: %d)\n",
                ch, length(s), q[1], q[2], qc[1], q[3], q[4], q[5], qc[2], sum(s > 1), sum(cp > 1)))
  }
  slow <- d[d$time_s > 1 | d$cpu_s > 1, ]
  if (nrow(slow)) {
    cat("\nRows over 1 s (wall or CPU), by k and path:\n")
    print(table(slow$choice, slow$k))
    cat("\nThe 25 slowest rows:\n")
    print(head(slow[order(-slow$time_s), c("id", "k", "n", "stat", "pk", "tab", "choice", "time_s",
                                           "cpu_s", "rel_err", "load1")], 25), row.names = FALSE)
  }
  cpu_slow <- d[d$cpu_s > 1, ]
  if (nrow(cpu_slow)) {
    cat("\nRows over 1 s of CPU time (the wall times above include the machine's load):\n")
    print(cpu_slow[order(-cpu_slow$cpu_s), c("id", "k", "n", "stat", "pk", "tab", "choice", "time_s",
                                             "cpu_s", "converged", "err_rel_total_est", "rel_err",
                                             "ref_how")], row.names = FALSE)
  }
  f <- d[grepl("fourier", d$choice), ]
  if (any(f$converged == 0, na.rm = TRUE)) {
    cat("\nFourier rows that did not reach rel_eps (warned; the enumeration ran out of its budget):\n")
    print(f[f$converged == 0, c("id", "k", "n", "stat", "pk", "tab", "time_s", "cpu_s", "pval",
                                "err_rel_total_est", "rel_err", "ref_how")], row.names = FALSE)
  }
  if (nrow(f)) {
    cat(sprintf("\nFourier rows: %d; converged %d, warned %d\n", nrow(f),
                sum(f$converged == 1, na.rm = TRUE), sum(f$warned)))
    fc <- f[is.finite(f$rel_err) & is.finite(f$err_rel_total_est), ]
    if (nrow(fc))
      cat(sprintf("Fourier rows checked: %d; err_rel_total_est >= actual error on %d (%.1f%%; target 95%%)\n",
                  nrow(fc), sum(fc$err_rel_total_est >= fc$rel_err),
                  100 * mean(fc$err_rel_total_est >= fc$rel_err)))
  }
}

if ("--summary" %in% args) {
  summarise()
  quit(save = "no")
}

if ("--long-refs" %in% args) {
  ref_work <- as.numeric(arg("ref-work", "1e9"))
  refs <- read_references()
  todo <- refs[refs$ref_how == "over budget" & refs$ref_work < ref_work, ]
  # Families (k, statistic, p, table) in the order of their promise: the
  # row next to the largest n a shorter run settled, whose time was the
  # nearest to that budget, first; families with none settled last.
  fam_of <- function(d) paste(d$k, d$stat, d$pk, d$tab)
  found <- refs[refs$ref_how == "bounded enumeration", ]
  last_time <- tapply(found$ref_time_s, fam_of(found), function(v) max(v, na.rm = TRUE))
  todo$promise <- suppressWarnings(as.numeric(last_time[fam_of(todo)]))
  todo$promise[!is.finite(todo$promise)] <- -1
  todo <- todo[order(-todo$promise, fam_of(todo), todo$n), ]
  rows <- grid_rows()
  failed <- unique(fam_of(refs[refs$ref_how == "over budget" & refs$ref_work >= ref_work, ]))
  # With --workers = m, worker w takes every m-th family (in the order of
  # promise) and writes a file of its own, so shards never share a family.
  fams <- unique(fam_of(todo))
  todo <- todo[fam_of(todo) %in% fams[seq_along(fams) %% workers == (worker - 1L) %% workers], ]
  out <- file.path(out_dir, if (workers > 1L) sprintf("references_long_%d.csv", worker)
                            else "references_long.csv")
  for (i in seq_len(nrow(todo))) {
    if (time_up()) break
    r <- rows[rows$id == todo$id[i], ]
    fam <- fam_of(r)
    if (fam %in% failed) next
    p <- make_p_of(r)
    x <- make_x(r$n, p, r$tab, r$id)
    x[length(x)] <- r$n - sum(x[-length(x)])
    t1 <- proc.time()[["elapsed"]]
    rr <- tryCatch(.Call(Pellandor:::c_run_pellandor, as.numeric(x), p,
                         list(method = "exhaustive", lambda = unname(lambda_of[r$stat]),
                              work_budget = ref_work, closed_forms = FALSE)),
                   error = function(e) NULL)
    if (is.null(rr) || !(rr$status %in% c(0L, 5L))) next
    ok <- identical(rr$status, 0L)
    if (!ok) failed <- c(failed, fam)
    ref <- data.frame(ref_pval = if (ok) rr$pval else NA,
                      ref_how = if (ok) "bounded enumeration" else "over budget",
                      ref_time_s = proc.time()[["elapsed"]] - t1)
    write.table(cbind(r[c("id", "k", "n", "stat", "pk", "tab")], ref, ref_work = ref_work), out,
                sep = ",", row.names = FALSE, col.names = !file.exists(out), append = TRUE)
  }
  quit(save = "no")
}

rows <- grid_rows()
rows <- rows[seq_len(nrow(rows)) %% workers == (worker - 1L) %% workers, ]
out <- file.path(out_dir, sprintf("rows_%d.csv", worker))
# Rows already in any rows_*.csv of --out are skipped (so a partial re-run
# can keep the rows a change does not touch in a file of their own).
done <- unlist(lapply(list.files(out_dir, pattern = "^rows_.*\\.csv$", full.names = TRUE),
                      function(f) read.csv(f)$id))
refs <- read_references()
for (i in seq_len(nrow(rows))) {
  r <- rows[i, ]
  if (r$id %in% done) next
  if (time_up()) break
  row <- run_row(r, refs)
  write.table(row, out, sep = ",", row.names = FALSE, col.names = !file.exists(out), append = TRUE)
}
