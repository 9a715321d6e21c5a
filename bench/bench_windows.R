# Fourier inversion with and without count windows ("windows" option), one
# call per child Rscript so that the peak memory (VmHWM, R included) is that
# of one call.
#
#   Rscript bench/bench_windows.R [--rows=20x1000,100x10000,200x20000,1000x100000]
#          [--before-max-time=30] [--before-rows=20x1000,100x10000]
#
# For every row, statistic (LLR, Pearson, Prob, CR 2/3) and probability kind
# (equal, gamma(5)) it runs multinomial_test()'s configuration with windows
# ("after", one thread; on the largest row also two threads) and, on the
# --before-rows, the full count range ("before", windows = FALSE, stopped by
# --before-max-time seconds).  Columns: wall and CPU seconds, terms, W, total
# window length (cells), damping search seconds, peak MiB, p-value, converged.
# The load average is printed before and after.

args <- commandArgs(trailingOnly = TRUE)
options(width = 220)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "bench_problems.R"))
lambdas <- list(LLR = 0, Pearson = 1, Prob = NA_real_, CR23 = 2 / 3)

if (length(args) >= 1 && args[1] == "--child") {
  k <- as.numeric(args[2]); n <- as.numeric(args[3]); stat <- args[4]; kind <- args[5]
  windows <- as.logical(args[6]); threads <- as.numeric(args[7]); max_time <- as.numeric(args[8])
  suppressPackageStartupMessages(library(Pellandor))
  pr <- make_problem_kind(k, n, kind, seed = k + n)
  opts <- list(method = "fourier", lambda = lambdas[[stat]], windows = windows,
               n_threads = threads, verbose = TRUE)
  if (max_time > 0) opts$max_time <- max_time
  trace <- NULL
  st <- system.time(trace <- capture.output(
    r <- .Call(Pellandor:::c_run_pellandor, pr$x, pr$p, opts)))
  cells <- grep("windows: [0-9]+ cells", trace, value = TRUE)
  cells <- if (length(cells)) as.numeric(sub(".*windows: ([0-9]+) cells.*", "\\1", tail(cells, 1)))
           else k * (n + 1)
  out <- c(wall = st[["elapsed"]], cpu = st[["user.self"]] + st[["sys.self"]], terms = r$terms,
           W = r$W, cells = cells, search = r$eval_time, peak = peak_mib(), pval = r$pval,
           conv = r$converged, status = r$status)
  cat("RESULT", paste(names(out), format(out, digits = 10), sep = "=", collapse = "\t"), "\n", sep = "\t")
  quit(save = "no")
}

opt_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub("^[^=]*=", "", hit[1])
}
parse_rows <- function(s) lapply(strsplit(strsplit(s, ",")[[1]], "x"), as.numeric)
rows <- parse_rows(opt_value("rows", "20x1000,100x10000,200x20000,1000x100000"))
before_rows <- vapply(parse_rows(opt_value("before-rows", "20x1000,100x10000")),
                      paste, "", collapse = "x")
before_max <- as.numeric(opt_value("before-max-time", 30))
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
run_child <- function(...) run_child_script(self, ...)

load_line <- function() paste(readLines("/proc/loadavg"), collapse = "")
cat("load:", load_line(), "\n")
tab <- list()
largest <- rows[[length(rows)]]
for (g in rows) for (kind in c("equal", "gamma")) for (stat in names(lambdas)) {
  k <- g[1]; n <- g[2]
  modes <- list(list(win = TRUE, thr = 1, mt = 0))
  if (identical(g, largest) && stat == "LLR") modes[[2]] <- list(win = TRUE, thr = 2, mt = 0)
  if (paste(g, collapse = "x") %in% before_rows)
    modes[[length(modes) + 1]] <- list(win = FALSE, thr = 1, mt = before_max)
  for (m in modes) {
    r <- run_child(k, n, stat, kind, m$win, m$thr, m$mt)
    if (is.null(r)) next
    row <- data.frame(k = k, n = n, p = kind, stat = stat,
                      mode = if (m$win) "windows" else "full", thr = m$thr,
                      wall_s = round(r[["wall"]], 3), cpu_s = round(r[["cpu"]], 3),
                      terms = r[["terms"]], W = signif(r[["W"]], 4), cells = r[["cells"]],
                      search_s = signif(r[["search"]], 3), peak_MiB = round(r[["peak"]]),
                      pval = signif(r[["pval"]], 7), conv = r[["conv"]], status = r[["status"]])
    print(row, row.names = FALSE)
    tab[[length(tab) + 1]] <- row
  }
}
tab <- do.call(rbind, tab)
cat("\nload:", load_line(), "\n")
print(tab, row.names = FALSE)
