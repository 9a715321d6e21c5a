# The exhaustive method by halves (split_walk) against the bounded walk on
# deep tails: CPU seconds of each, the tables the halves list, and the
# relative difference of the two p-values where both finish.
#
#   Rscript bench/bench_halves.R [--walk-budget=3e8]
#
# The walk runs under --walk-budget work units (about 30-60 ns each); a walk
# that runs out shows "over budget".  The halves run on one and on two
# threads (the two-thread figure is CPU of the whole process; wall time is
# printed beside it).
suppressPackageStartupMessages(library(Pellandor))
args <- commandArgs(trailingOnly = TRUE)
opt_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub("^[^=]*=", "", hit[1])
}
walk_budget <- as.numeric(opt_value("walk-budget", "3e8"))

native <- function(x, p, ...) .Call(Pellandor:::c_run_pellandor, as.numeric(x), p, list(...))
timed <- function(expr) {
  t <- system.time(v <- expr)
  list(value = v, cpu = t[["user.self"]] + t[["sys.self"]], wall = t[["elapsed"]])
}

# gamma(3) probabilities of ten categories, drawn once
p10 <- c(0.074139677767359982, 0.089612448526068353, 0.028633810222512462,
         0.034261220122136879, 0.12014962502261564, 0.082749419300633925,
         0.15194809010869717, 0.099726609654672407, 0.19012022055616382,
         0.12865887871913931)
cases <- list(
  list(name = "k = 10, n = 50, Pearson, p = 2.9e-10", lambda = 1,
       x = c(12, 0, 0, 10, 6, 10, 0, 12, 0, 0),
       p = p10),
  list(name = "k = 10, n = 50, LLR, p = 4e-5", lambda = 0,
       x = c(8, 5, 3, 9, 4, 6, 2, 7, 3, 3),
       p = p10),
  list(name = "k = 6, n = 300, Pearson, p near 1e-13", lambda = 1,
       x = c(81, 0, 0, 52, 14, 153),
       p = c(0.13159329209510426, 0.010175828283746989, 0.036841859128189998,
             0.40646292555567409, 0.072174083322273083, 0.34275201161501162)),
  list(name = "k = 8, n = 120, Pearson, deep", lambda = 1,
       x = c(10, 0, 27, 0, 11, 7, 10, 55),
       p = c(0.0299080284452213, 0.0704372387849305, 0.226257600396524, 0.103181812037809,
             0.213313380109879, 0.0696798787135303, 0.0604403, 0.2269817)),
  list(name = "k = 12, n = 40, LLR, equal p", lambda = 0,
       x = c(9, 0, 7, 0, 0, 6, 0, 8, 0, 0, 10, 0), p = rep(1 / 12, 12))
)

cat("load:", readLines("/proc/loadavg"), "\n")
rows <- list()
for (cs in cases) {
  cs$p <- cs$p / sum(cs$p)
  n <- sum(cs$x); k <- length(cs$x)
  entries <- choose(n + k %/% 2, k %/% 2) + choose(n + k - k %/% 2, k - k %/% 2)
  w <- timed(native(cs$x, cs$p, method = "exhaustive", lambda = cs$lambda,
                    work_budget = walk_budget))
  h1 <- timed(native(cs$x, cs$p, method = "exhaustive", lambda = cs$lambda, split_walk = TRUE))
  h2 <- timed(native(cs$x, cs$p, method = "exhaustive", lambda = cs$lambda, split_walk = TRUE,
                     n_threads = 2))
  walk_ok <- identical(w$value$status, 0L)
  rows[[length(rows) + 1L]] <- data.frame(
    case = cs$name, tables_listed = signif(entries, 3),
    p_value = signif(h1$value$pval, 4),
    walk_cpu = if (walk_ok) round(w$cpu, 3) else NA, walk = if (walk_ok) "done" else "over budget",
    halves_cpu = round(h1$cpu, 3), halves_2_threads_wall = round(h2$wall, 3),
    rel_diff = if (walk_ok) signif(abs(h1$value$pval / w$value$pval - 1), 2) else NA)
}
print(do.call(rbind, rows), row.names = FALSE)
cat("load:", readLines("/proc/loadavg"), "\n")
