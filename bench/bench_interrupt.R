# Ctrl-C and max_time, stage by stage, on problems of n = 3e8 counts.
#
#   Rscript bench/bench_interrupt.R [--cases=prefix1,prefix2] [--min-stage=0.5] [--repeat=1]
#
# For each case, a first run without a limit (in a child R process) gives the
# time of every stage of the call (details$stage_times; the stages follow one
# another in the order log-factorials, scores, windows, damping, plan, terms,
# near atoms, enumeration, apart from a second round of windows and damping).
# Then, for every stage of at least --min-stage seconds, at the middle of that
# stage (t = R set-up + the stages before + half of it):
#   - a run with max_time = t: wall seconds of the call, the overshoot
#     wall - t, and whether it is within max(1 s, 10% of t);
#   - a run without a limit that gets SIGINT t seconds after the call
#     started: seconds from the signal until the call has returned to R
#     (an "interrupt" condition), the Ctrl-C target being 1 s.  With
#     --repeat=N that run is made N times and the largest latency shown
#     (wall time: it varies with the load).
# Every run is a fresh Rscript (the log-factorial table of a large n is
# released after each call, so every call builds it).  Wall times: note the
# load printed with them.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
only <- strsplit(opt("cases", ""), ",")[[1]]
min_stage <- as.numeric(opt("min-stage", "0.5"))
repeats <- max(1L, as.integer(opt("repeat", "1")))

gamma_table <- function(k, n, seed)
  sprintf("set.seed(%d); p <- rgamma(%d, 5); p <- p / sum(p); x <- as.vector(rmultinom(1, %.0f, p))",
          seed, k, n)
cases <- list(
  list(name = "default call, k=10 n=3e8", setup = gamma_table(10, 3e8, 9),
       call = "multinomial_test(x, p, max_time = LIMIT)"),
  list(name = "default call, k=1e4 n=3e8", setup = gamma_table(1e4, 3e8, 10),
       call = "multinomial_test(x, p, max_time = LIMIT)"),
  list(name = "equal p, k=10 n=3e8",
       setup = "set.seed(11); x <- as.vector(rmultinom(1, 3e8, rep(0.1, 10)))",
       call = "multinomial_test(x, max_time = LIMIT)"),
  list(name = "closed form, k=3 n=3e8", setup = gamma_table(3, 3e8, 12),
       call = "multinomial_test(x, p, max_time = LIMIT)"),
  # Monte Carlo keeps a score table of k (n + 1) cells: at n = 3e8 it is
  # refused (159 GiB); n = 1e7 takes 5 GiB.
  list(name = "Monte Carlo, k=10 n=1e7", setup = gamma_table(10, 1e7, 13),
       call = "multinomial_test(x, p, method = 'montecarlo', B = 5e5, seed = 1, max_time = LIMIT)"),
  # The bounded walk cannot run at n = 3e8 (its bound tables grow like n^2).
  list(name = "bounded walk, k=10 n=200",
       setup = "x <- round(20 + sqrt(20) * seq(-1.2, 1.2, length.out = 10)); x[10] <- x[10] + 200 - sum(x)",
       call = "multinomial_test(x, method = 'exhaustive', closed_forms = FALSE, max_time = LIMIT)",
       full_limit = 20),
  list(name = "batch of 3, k=10 n=3e8, 1 thread",
       setup = paste(gamma_table(10, 3e8, 14), "; X <- t(rmultinom(3, 3e8, p))"),
       call = "multinomial_tests(X, p, max_time_total = LIMIT)"),
  list(name = "batch of 3, k=10 n=3e8, 2 threads (fork)",
       setup = paste(gamma_table(10, 3e8, 15), "; X <- t(rmultinom(3, 3e8, p))"),
       call = "multinomial_tests(X, p, threads = 2, max_time_total = LIMIT)"))
if (length(only)) cases <- cases[vapply(cases, function(cs) any(startsWith(cs$name, only)), TRUE)]

stage_order <- c("log_factorials", "scores", "windows", "damping", "plan", "terms", "near_atoms",
                 "enumeration")

# Runs one call in a child Rscript.  limit: max_time (Inf: none); signal_at:
# seconds after the call started to send SIGINT (NA: none).  Returns the
# child's report: outcome, wall seconds of the call, seconds from the signal
# to the return, and the stage times.
run_child <- function(cs, limit = Inf, signal_at = NA) {
  dir <- tempfile("pellandor-bench-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  started <- file.path(dir, "started")
  report <- file.path(dir, "report")
  call_text <- gsub("LIMIT", if (is.finite(limit)) format(limit, digits = 17) else "Inf", cs$call)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(Pellandor))",
    cs$setup,
    sprintf("started <- %s; report <- %s", deparse(started), deparse(report)),
    "t0 <- as.numeric(Sys.time())",
    "writeLines(c(format(t0, digits = 17), Sys.getpid()), paste0(started, '.tmp'))",
    "invisible(file.rename(paste0(started, '.tmp'), started))",
    sprintf(paste("r <- tryCatch(suppressWarnings(%s), interrupt = function(e) 'interrupted',",
                  "error = function(e) 'error')"), call_text),
    "back <- as.numeric(Sys.time())",
    "st <- if (is.list(r) && !is.null(r$details$stage_times)) r$details$stage_times else numeric()",
    "if (is.data.frame(r)) st <- c(batch_total = back - t0)",
    "outcome <- if (is.character(r) && length(r) == 1) r else 'finished'",
    "status <- if (is.list(r) && !is.null(r$details$status)) r$details$status else NA",
    "if (is.data.frame(r)) status <- paste(unique(r$status), collapse = '/')",
    paste0("writeLines(c(outcome, format(back, digits = 17), format(back - t0, digits = 17), ",
           "status, paste(names(st), collapse = ','), paste(format(st, digits = 6), collapse = ',')), report)")),
    file.path(dir, "child.R"))
  log <- file.path(dir, "log")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(file.path(dir, "child.R"))),
          wait = FALSE, stdout = log, stderr = log)
  wait_for <- function(path, seconds) {
    until <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < until) Sys.sleep(0.01)
    file.exists(path)
  }
  if (!wait_for(started, 600)) stop("the child did not start: ", paste(readLines(log), collapse = "\n"))
  Sys.sleep(0.02)
  got <- readLines(started)
  t0 <- as.numeric(got[1])
  pid <- as.integer(got[2])
  sent <- NA_real_
  if (!is.na(signal_at)) {
    wait <- t0 + signal_at - as.numeric(Sys.time())
    if (wait > 0) Sys.sleep(wait)
    sent <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
  }
  if (!wait_for(report, 1200)) stop("no report from the child: ", paste(readLines(log), collapse = "\n"))
  Sys.sleep(0.05)
  r <- readLines(report)
  st <- if (nzchar(r[5])) stats::setNames(as.numeric(strsplit(r[6], ",")[[1]]),
                                           strsplit(r[5], ",")[[1]]) else numeric()
  list(outcome = r[1], wall = as.numeric(r[3]), latency = as.numeric(r[2]) - sent,
       status = r[4], stages = st)
}

load <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
cat(sprintf("load average at start: %s\n\n", load()))
cat("| case | stage | t s | max_time: wall s | over s | within | status | SIGINT: latency s | outcome | load |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
for (cs in cases) {
  # (A case whose whole run takes minutes is cut at full_limit seconds.)
  full <- run_child(cs, limit = if (is.null(cs$full_limit)) 1200 else cs$full_limit)
  st <- full$stages
  # Points to stop at: the middle of every stage of at least min_stage s;
  # without stage times (Monte Carlo, batches), the middle of the call.
  known <- intersect(stage_order, names(st))
  setup <- full$wall - sum(st[known])
  points <- list()
  if (length(known) && !("batch_total" %in% names(st))) {
    # The R side (method choice, first attempts) comes before the stages.
    before <- max(0, setup)
    for (s in known) {
      if (st[[s]] >= min_stage) points[[s]] <- before + st[[s]] / 2
      before <- before + st[[s]]
    }
  }
  if (!length(points)) points[["whole call"]] <- full$wall / 2
  cat(sprintf("| %s | whole call, no limit | - | %.2f | - | - | %s | - | %s | %s |\n", cs$name,
              full$wall, full$status, full$outcome, load()))
  for (s in names(points)) {
    t <- points[[s]]
    a <- run_child(cs, limit = t)
    runs <- lapply(seq_len(repeats), function(i) run_child(cs, signal_at = t))
    b <- runs[[which.max(vapply(runs, function(r) r$latency, 0))]]
    if (any(vapply(runs, function(r) r$outcome != "interrupted", TRUE))) b$outcome <- "finished"
    over <- a$wall - t
    cat(sprintf("| %s | %s | %.2f | %.2f | %.2f | %s | %s | %.2f | %s | %s |\n", cs$name, s, t,
                a$wall, over, over <= max(1, 0.1 * t), a$status, b$latency, b$outcome, load()))
  }
}
