# How far past max_time each method and stage returns, on problems that take
# far longer than the limit when not stopped.
#
#   Rscript bench/bench_time_limit.R [--limit=2] [--cases=name1,name2]
#
# Every case calls the native routine once with max_time = limit and reports
# the wall time of the call, the overshoot (wall - limit), the status (1 =
# stopped by the limit) and whether the overshoot is within the promise
# max(1 s, 10% of the limit).  The problems are sized so that the stage named
# in the case is where the run spends its time.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
limit <- as.numeric(opt("limit", "2"))
only <- strsplit(opt("cases", ""), ",")[[1]]
suppressMessages(library(Pellandor))
source(file.path("bench", "bench_problems.R"))

equal <- function(x) list(x = x, p = rep(1 / length(x), length(x)))
cases <- list(
  list(name = "bounded walk, 1 thread", pr = equal(rep(c(7, 13), 15)),
       opts = list(method = "exhaustive", n_threads = 1)),
  list(name = "bounded walk, 2 threads", pr = equal(rep(c(7, 13), 15)),
       opts = list(method = "exhaustive", n_threads = 2)),
  list(name = "direct walk, 1 thread", pr = equal(c(24, 27, 30, 33, 36, 30, 30)),
       opts = list(method = "exhaustive", fast_exhaustive = FALSE, n_threads = 1)),
  list(name = "direct walk, 2 threads", pr = equal(c(24, 27, 30, 33, 36, 30, 30)),
       opts = list(method = "exhaustive", fast_exhaustive = FALSE, n_threads = 2)),
  list(name = "bound tables (min/max passes), k=3 n=3e5", pr = make_problem(3, 3e5, 1),
       opts = list(method = "exhaustive", n_threads = 1)),
  list(name = "bound + conditional tables, k=12 n=2500", pr = make_problem(12, 2500, 2),
       opts = list(method = "exhaustive", n_threads = 2)),
  list(name = "exact score range, k=3 n=2e5", pr = make_problem(3, 2e5, 3),
       opts = list(method = "fourier", fast_interval = FALSE)),
  list(name = "Newton damping search + Poisson plan, k=3 n=3e7", pr = make_problem(3, 3e7, 4),
       opts = list(method = "fourier")),
  list(name = "grid damping search, k=20 n=20000", pr = make_problem(20, 20000, 5),
       opts = list(method = "fourier", gamma_newton = FALSE, n_threads = 2)),
  list(name = "series (Poisson terms), k=200 n=20000, 2 threads", pr = make_problem(200, 20000, 6),
       opts = list(method = "fourier", n_threads = 2, rel_eps = 1e-30, max_terms = 1e6)),
  list(name = "series (exact terms), k=50 n=5000", pr = make_problem(50, 5000, 7),
       opts = list(method = "fourier", exact_terms = TRUE, rel_eps = 1e-30, max_terms = 1e6)),
  # The log-factorial table of 3e8 entries takes several seconds to build
  # (it is released after each call that grows it that far).
  list(name = "log-factorial table + closed forms, k=3 n=3e8", pr = make_problem(3, 3e8, 8),
       opts = list(method = "exhaustive", closed_forms = TRUE)),
  list(name = "log-factorial table + windows, k=10 n=3e8", pr = make_problem(10, 3e8, 9),
       opts = list(method = "fourier", windows = TRUE))
)
if (length(only)) cases <- cases[vapply(cases, function(cs) any(startsWith(cs$name, only)), TRUE)]

cat(sprintf("max_time = %g s; load average: %s\n", limit,
            paste(readLines("/proc/loadavg"), collapse = "")))
rows <- NULL
for (cs in cases) {
  gc()
  t0 <- Sys.time()
  r <- .Call(Pellandor:::c_run_pellandor, as.double(cs$pr$x), cs$pr$p,
             c(cs$opts, list(max_time = limit)))
  wall <- as.numeric(Sys.time() - t0, units = "secs")
  row <- data.frame(case = cs$name, wall_s = round(wall, 2), over_s = round(wall - limit, 2),
                    status = r$status, search_s = round(r$eval_time, 2), terms = r$terms,
                    within = wall - limit <= max(1, 0.1 * limit))
  print(row, row.names = FALSE)
  rows <- rbind(rows, row)
}
cat("\n")
print(rows, row.names = FALSE)
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
