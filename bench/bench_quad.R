# Cost of the portable quad type: the same calls with the package built with
# __float128 (libquadmath) and with the portable binary128 type forced (same
# compiler and flags), side by side.
#
#   bash bench/bench_quad.sh [reps]      builds both, then runs this script
#   Rscript bench/bench_quad.R LIB_FLOAT128 LIB_PORTABLE [reps]
#
# Every measurement is a child Rscript loading the package from one library;
# the two builds alternate case by case, and each child reports the best CPU
# time (user + system; one thread, so a busy machine slows it less than wall
# time) of `reps` calls.  Prints one row per case with both times, their
# ratio and the target, and checks that the two builds' p-values agree.

args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "bench_problems.R"))

cases <- list(
  list(id = "default call, k = 100, n = 1e4", k = 100, n = 1e4, kind = "skewed",
       args = list(), target = 1.5),
  list(id = "default call, k = 1000, n = 1e5", k = 1000, n = 1e5, kind = "skewed",
       args = list(), target = 1.5),
  list(id = "enumeration, k = 10, n = 60, equal p", k = 10, n = 60, kind = "equal",
       args = list(method = "exhaustive"), target = 2),
  list(id = "enumeration, k = 12, n = 100, equal p", k = 12, n = 100, kind = "equal",
       args = list(method = "exhaustive"), target = 2),
  list(id = "enumeration, k = 7, n = 80, gamma p", k = 7, n = 80, kind = "gamma",
       args = list(method = "exhaustive"), target = 2),
  list(id = "fourier, k = 10, n = 50, Pearson, 1e5 terms", k = 10, n = 50, kind = "skewed",
       args = list(method = "fourier", statistic = "Pearson", rel_eps = 1e-12, max_terms = 1e5),
       target = NA))

problem_of <- function(cs) {
  if (cs$kind == "skewed") make_problem(cs$k, cs$n, seed = 1000 * cs$k + cs$n)
  else make_problem_kind(cs$k, cs$n, cs$kind, seed = 7 * cs$k + cs$n)
}

if (length(args) >= 1 && args[1] == "--child") {
  cs <- cases[[as.integer(args[2])]]
  reps <- as.integer(args[3])
  suppressPackageStartupMessages(library(Pellandor))
  pr <- problem_of(cs)
  best <- Inf
  for (r in seq_len(reps)) {
    st <- system.time(res <- suppressWarnings(
      do.call(multinomial_test, c(list(pr$x, pr$p), cs$args))))
    best <- min(best, st[["user.self"]] + st[["sys.self"]])
  }
  cat(sprintf("RESULT %.6f %.17g %s\n", best, res$p.value, res$details$method))
  quit(save = "no")
}

lib_f128 <- args[1]
lib_port <- args[2]
reps <- if (length(args) >= 3) as.integer(args[3]) else 3L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
measure <- function(lib, i) {
  old <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(c(lib, if (nzchar(old)) old), collapse = ":"))
  on.exit(Sys.setenv(R_LIBS = old))
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child", i, reps),
                 stdout = TRUE, stderr = TRUE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (!length(line)) stop(paste(out, collapse = "\n"))
  f <- strsplit(line, " ")[[1]]
  list(cpu = as.numeric(f[2]), p = as.numeric(f[3]))
}

cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
rows <- list()
for (i in seq_along(cases)) {
  a <- measure(lib_f128, i)
  b <- measure(lib_port, i)
  rows[[i]] <- data.frame(case = cases[[i]]$id, float128_s = round(a$cpu, 3),
                          portable_s = round(b$cpu, 3), ratio = round(b$cpu / a$cpu, 2),
                          target = cases[[i]]$target,
                          p_rel_diff = signif(abs(a$p - b$p) / max(abs(a$p), 1e-300), 2))
  print(rows[[i]], row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
