# The tables on which the default call used to give up or a forced Fourier
# run used to claim an accuracy it did not have, against the exhaustive
# method:
#
#   tiny     categories of tiny probability (1e-4 to 2e-7) under Pearson and
#            Cressie-Read statistics with lambda > 0, k = 5-8, n = 20-50
#   deep     deep tails (1e-12 to 1e-60) with Pearson and lambda = 2/3,
#            k = 6-10, n = 50-120
#   skewed   k = 6, n = 300, skewed p, Pearson and Freeman-Tukey, deep tails
#   fuzz     small tables (k = 3-6, n = 4-30), random p with some tiny ones,
#            lambda in {NA, -1/2, 0, 2/3, 1, 2, 10}
#   twothree k = 2 at n = 1e5-1e7 and k = 3 at n = 1e3-1e4, probability
#            ordering, LLR and Pearson
#   twelve   deep tails (1e-12, 1e-30) at k = 12, n = 40-60, Pearson and
#            lambda = 2/3
#
#   Rscript bench/hard_tables.R --refs     [--ref-work=3e8] [--stop-at=HH:MM] [--families=a,b]
#                                          [--ref-method=halves]
#   Rscript bench/hard_tables.R --run      [--out=FILE.csv] [--rel-eps=1e-3] [--max-time=60]
#                                          [--families=a,b]
#   Rscript bench/hard_tables.R --summary  [--out=FILE.csv] [--before=FILE.csv]
#
# --refs computes the exhaustive references (the bounded walk, closed forms
# for two and three categories, deep tails on) under a work budget per table
# and appends them to bench/hard_tables_refs.csv (a restart skips the tables
# done; run it niced).  With --ref-method=halves it computes them, for the
# tables still without one, by the exhaustive method by halves (split_walk,
# no budget; an algorithm of its own, checked against brute force and the
# walks in the tests) into bench/hard_tables_refs_halves.csv; the run's
# ref_by column says which reference a row used.  --run runs, for every table with a reference, the
# default multinomial_test() call and the call with method = "fourier", and
# writes one row per table: relative error, warning, convergence, error
# figure and time of each (a restart skips the tables done; --max-time
# caps every call, whose p-value is then NA).  --summary prints the shares asked of the
# default call (within rel_eps and without a warning, median and largest
# time) and of forced Fourier runs (off by more than 2 rel_eps while
# claiming convergence), by family, for one or two result files.
suppressPackageStartupMessages(library(Pellandor))
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
opt_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub("^[^=]*=", "", hit[1])
}
refs_file <- "bench/hard_tables_refs.csv"
halves_file <- "bench/hard_tables_refs_halves.csv"

nz <- function(v) v / sum(v)

# Pushes a table along the direction of its deviations (or, when it has
# none to speak of, towards the least probable category) until the
# chi-squared approximation of Pearson's statistic puts it near `target`.
push_to <- function(x, p, target)
{
  n <- sum(x)
  E <- n * p
  d <- x - E
  if (sum(d^2 / E) < 1) d <- c(-p[-length(p)], 1 - p[length(p)])
  want <- qchisq(target, length(p) - 1, lower.tail = FALSE)
  make <- function(c) {
    y <- pmax(0, round(E + c * d))
    i <- which.max(p)
    y[i] <- y[i] + n - sum(y)
    if (y[i] < 0) return(NULL)
    y
  }
  stat <- function(y) sum((y - E)^2 / E)
  lo <- 0; hi <- 1
  while (!is.null(make(hi)) && stat(make(hi)) < want && hi < 1e6) hi <- hi * 2
  for (it in 1:60) {
    mid <- (lo + hi) / 2
    y <- make(mid)
    if (is.null(y) || stat(y) >= want) hi <- mid else lo <- mid
  }
  y <- make(lo)
  if (is.null(y)) x else y
}

tables <- function()
{
  out <- list()
  add <- function(family, x, p, lambda)
    out[[length(out) + 1L]] <<- list(family = family, x = x, p = p, lambda = lambda)
  set.seed(22)
  # tiny: one (or two) categories of tiny probability
  for (k in c(5, 6, 8)) for (n in c(20, 50)) for (tiny in c(1e-4, 3e-5, 1e-6, 2e-7))
    for (lambda in c(1, 2 / 3, 2)) {
      p <- nz(rgamma(k, 5))
      j <- sample.int(k, 1)
      p[j] <- 0
      p <- p / sum(p) * (1 - tiny)
      p[j] <- tiny
      x <- as.vector(rmultinom(1, n, p))
      x[j] <- sample(c(0, 1, 1, 2), 1)
      m <- which.max(x)
      x[m] <- x[m] + n - sum(x)
      add("tiny", x, p, lambda)
    }
  # deep: Pearson and lambda = 2/3 tails at k = 6-10
  for (k in c(6, 8, 10)) for (n in c(50, 80, 120)) for (target in c(1e-12, 1e-30, 1e-60))
    for (lambda in c(1, 2 / 3)) {
      p <- nz(rgamma(k, 3))
      x <- push_to(as.vector(rmultinom(1, n, p)), p, target)
      add("deep", x, p, lambda)
    }
  # skewed: k = 6, n = 300
  for (target in c(1e-15, 1e-25, 1e-33)) for (lambda in c(1, -0.5)) for (r in 1:2) {
    p <- nz(rgamma(6, 0.8) + 0.01)
    x <- push_to(as.vector(rmultinom(1, 300, p)), p, target)
    add("skewed", x, p, lambda)
  }
  # fuzz: small tables
  for (i in 1:60) {
    k <- sample(3:6, 1)
    n <- sample(c(4:12, 15, 20, 25, 30), 1)
    p <- nz(rgamma(k, 2))
    if (runif(1) < 0.4) { j <- sample.int(k, 1); p[j] <- 10^runif(1, -7, -3); p <- nz(p) }
    lambda <- sample(list(NA_real_, -0.5, 0, 2 / 3, 1, 2, 10), 1)[[1]]
    add("fuzz", as.vector(rmultinom(1, n, p)), p, lambda)
  }
  # twothree: huge n
  for (n in c(1e5, 1e6, 1e7)) for (lambda in c(NA, 0, 1)) {
    p <- nz(c(0.3, 0.7) + runif(2, 0, 0.1))
    x <- as.vector(rmultinom(1, n, p))
    add("twothree", x, p, lambda)
  }
  for (n in c(1e3, 1e4)) for (lambda in c(NA, 0, 1)) for (r in 1:2) {
    p <- nz(rgamma(3, 3))
    x <- as.vector(rmultinom(1, n, p))
    add("twothree", x, p, lambda)
  }
  # twelve: deep tails at k = 12
  for (n in c(40, 60)) for (target in c(1e-12, 1e-30)) for (lambda in c(1, 2 / 3)) {
    p <- nz(rgamma(12, 3))
    x <- push_to(as.vector(rmultinom(1, n, p)), p, target)
    add("twelve", x, p, lambda)
  }
  out
}

key <- function(t) paste(t$family, paste(t$x, collapse = " "), paste(signif(t$p, 15), collapse = " "),
                         format(t$lambda, digits = 15))

run_native <- function(x, p, ...) .Call(Pellandor:::c_run_pellandor, as.numeric(x), as.numeric(p), list(...))

mode <- if ("--refs" %in% args) "refs" else if ("--run" %in% args) "run" else "summary"
all <- tables()

walk_refs <- function()
  if (file.exists(refs_file)) read.csv(refs_file, stringsAsFactors = FALSE) else NULL

if (mode == "refs" && opt_value("ref-method", "walk") == "halves") {
  walked <- walk_refs()
  have <- c(walked$key[walked$ref_status == 0],
            if (file.exists(halves_file)) read.csv(halves_file, stringsAsFactors = FALSE)$key)
  families <- strsplit(opt_value("families", "tiny,deep,skewed,fuzz,twothree,twelve"), ",")[[1]]
  for (t in all) {
    kk <- key(t)
    if (!(t$family %in% families) || kk %in% have) next
    t0 <- proc.time()[["elapsed"]]
    r <- run_native(t$x, t$p, method = "exhaustive", lambda = t$lambda, split_walk = TRUE,
                    deep_tail = TRUE)
    row <- data.frame(key = kk, family = t$family, ref_pval = r$pval, ref_log_pval = r$log_pval,
                      ref_status = r$status, ref_s = proc.time()[["elapsed"]] - t0)
    write.table(row, halves_file, sep = ",", append = file.exists(halves_file),
                col.names = !file.exists(halves_file), row.names = FALSE)
    cat(kk, r$pval, row$ref_s, "\n")
  }
  quit(save = "no")
}

if (mode == "refs") {
  ref_work <- as.numeric(opt_value("ref-work", "3e8"))
  stop_at <- opt_value("stop-at", "")
  done <- if (file.exists(refs_file)) read.csv(refs_file, stringsAsFactors = FALSE)$key else character()
  families <- strsplit(opt_value("families", "tiny,deep,skewed,fuzz,twothree,twelve"), ",")[[1]]
  for (t in all) {
    if (nzchar(stop_at) && format(Sys.time(), "%H:%M", tz = "UTC") >= stop_at) break
    if (!(t$family %in% families)) next
    kk <- key(t)
    if (kk %in% done) next
    t0 <- proc.time()[["elapsed"]]
    r <- run_native(t$x, t$p, method = "exhaustive", lambda = t$lambda, closed_forms = TRUE,
                    deep_tail = TRUE, work_budget = ref_work)
    row <- data.frame(key = kk, family = t$family, ref_pval = r$pval, ref_log_pval = r$log_pval,
                      ref_status = r$status, ref_s = proc.time()[["elapsed"]] - t0)
    write.table(row, refs_file, sep = ",", append = file.exists(refs_file),
                col.names = !file.exists(refs_file), row.names = FALSE)
    done <- c(done, kk)
  }
  quit(save = "no")
}

rel_err <- function(lp, ref_lp, p, ref_p)
{
  if (is.na(lp) && is.na(p)) return(NA_real_)
  if (is.finite(ref_lp) && is.finite(lp)) return(abs(expm1(lp - ref_lp)))
  if (ref_p == 0) return(if (isTRUE(p == 0)) 0 else Inf)
  abs(p - ref_p) / ref_p
}

call_one <- function(t, rel_eps, ...)
{
  warned <- FALSE
  t0 <- proc.time()
  r <- withCallingHandlers(
    multinomial_test(t$x, t$p, statistic = "CressieRead", lambda = t$lambda, rel_eps = rel_eps,
                     log.p = TRUE, ...),
    warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") })
  used <- proc.time() - t0
  list(time = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]],
       lp = r$p.value, warned = warned,
       converged = r$details$converged, figure = r$details$err_rel_total_est,
       choice = if (is.null(r$details$choice)) NA_character_ else r$details$choice)
}

if (mode == "run") {
  out_file <- opt_value("out", "bench/hard_tables_after.csv")
  rel_eps <- as.numeric(opt_value("rel-eps", "1e-3"))
  max_time <- as.numeric(opt_value("max-time", "60"))
  refs <- walk_refs()
  refs <- refs[refs$ref_status == 0, ]
  refs$ref_by <- rep("walk", nrow(refs))
  if (file.exists(halves_file)) {
    h <- read.csv(halves_file, stringsAsFactors = FALSE)
    h <- h[h$ref_status == 0 & !(h$key %in% refs$key), ]
    if (nrow(h) > 0) refs <- rbind(refs, cbind(h, ref_by = "halves"))
  }
  done <- if (file.exists(out_file)) read.csv(out_file)$id else integer()
  families <- strsplit(opt_value("families", "tiny,deep,skewed,fuzz,twothree,twelve"), ",")[[1]]
  cat("load:", readLines("/proc/loadavg"), "\n")
  for (i in seq_along(all)) {
    t <- all[[i]]
    if (!(t$family %in% families)) next
    ref <- refs[refs$key == key(t), ]
    if (nrow(ref) != 1 || i %in% done) next
    d <- call_one(t, rel_eps, max_time = max_time)
    f <- call_one(t, rel_eps, method = "fourier", max_time = max_time)
    row <- data.frame(id = i, family = t$family, k = length(t$x), n = sum(t$x), lambda = t$lambda,
                      ref_pval = ref$ref_pval, ref_log_pval = ref$ref_log_pval, ref_by = ref$ref_by,
                      def_err = rel_err(d$lp, ref$ref_log_pval, exp(d$lp), ref$ref_pval),
                      def_warned = d$warned, def_choice = d$choice, def_s = d$time, def_cpu = d$cpu,
                      four_err = rel_err(f$lp, ref$ref_log_pval, exp(f$lp), ref$ref_pval),
                      four_conv = f$converged, four_fig = f$figure, four_warned = f$warned,
                      four_s = f$time, four_cpu = f$cpu, load = as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]))
    write.table(row, out_file, sep = ",", append = file.exists(out_file),
                col.names = !file.exists(out_file), row.names = FALSE)
    cat(sprintf("%3d %-8s k=%2d n=%8g lambda=%5.3g ref=%.3e default %.2e%s %.2fs | fourier %.2e conv=%s\n",
                i, t$family, length(t$x), sum(t$x), t$lambda, ref$ref_pval, row$def_err,
                if (d$warned) " W" else "", d$time, row$four_err, f$converged))
  }
  cat("load:", readLines("/proc/loadavg"), "\n")
  quit(save = "no")
}

summarise <- function(file, rel_eps = 1e-3)
{
  r <- read.csv(file, stringsAsFactors = FALSE)
  ok <- !is.na(r$def_err) & r$def_err <= rel_eps & !r$def_warned
  bad_four <- r$four_conv == 1 & (is.na(r$four_err) | r$four_err > 2 * rel_eps)
  by <- function(v) tapply(v, r$family, sum)
  tab <- data.frame(tables = as.vector(table(r$family)),
                    default_ok = as.vector(by(ok)),
                    default_median_s = as.vector(tapply(r$def_s, r$family, median)),
                    default_max_s = as.vector(tapply(r$def_s, r$family, max)),
                    fourier_claims_wrongly = as.vector(by(bad_four)),
                    fourier_converged = as.vector(by(r$four_conv == 1)),
                    row.names = names(table(r$family)))
  tab["all", ] <- c(nrow(r), sum(ok), median(r$def_s), max(r$def_s), sum(bad_four),
                    sum(r$four_conv == 1))
  cat(file, "\n")
  print(tab)
  invisible(tab)
}
if (mode == "summary") {
  for (f in c(opt_value("before", ""), opt_value("out", "bench/hard_tables_after.csv")))
    if (nzchar(f) && file.exists(f)) summarise(f)
}
