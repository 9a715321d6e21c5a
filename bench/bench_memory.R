# Memory estimates against measured peaks.  For each case, a fresh R process
# (so that the log-factorial table is built inside the call) asks the native
# estimate (the one multinomial_test() checks against the machine's memory)
# and then runs the call with the same options, measuring the peak resident
# memory the call adds: the kernel's high-water mark is reset just before it
# (/proc/self/clear_refs, Linux) and read after it, less the resident memory
# before.  The Fourier runs get the options multinomial_test() gives the
# native routine.  Usage: Rscript bench/bench_memory.R [case numbers]
# (R_LIBS pointing at the installed package).
cases <- list(
  list(k = 2, n = 1e9, method = "exhaustive", note = "closed forms"),
  list(k = 3, n = 1e8, method = "exhaustive", note = "closed forms"),
  list(k = 3, n = 1e8, method = "fourier", note = "windows"),
  list(k = 10, n = 1e7, method = "fourier", note = "windows"),
  list(k = 10, n = 1e5, method = "fourier", note = "exact terms, no windows",
       opts = list(exact_terms = TRUE, windows = FALSE, max_terms = 300L)),
  list(k = 10, n = 1e4, method = "fourier", note = "Poisson terms, no windows",
       opts = list(windows = FALSE)),
  list(k = 1e3, n = 1e5, method = "fourier", note = "windows"),
  list(k = 1e4, n = 1e4, method = "fourier", note = "windows"),
  list(k = 1e5, n = 1e3, method = "fourier", note = "windows, equal p", equal = TRUE),
  list(k = 1e5, n = 1e3, method = "fourier", note = "windows"),
  list(k = 5, n = 2000, method = "exhaustive", note = "bounded enumeration",
       opts = list(closed_forms = FALSE)),
  list(k = 50, n = 2e5, method = "exhaustive", note = "direct enumeration",
       opts = list(fast_exhaustive = FALSE)),
  list(k = 10, n = 1e4, method = "fourier", note = "windows, max_terms = 2e8",
       opts = list(max_terms = 2e8)),
  list(k = 10, n = 1e4, method = "fourier", note = "windows, max_terms = 5e7, no error figure",
       opts = list(max_terms = 5e7, honest_error = FALSE)),
  list(k = 20, n = 1e6, method = "fourier", note = "windows, 2 threads",
       opts = list(n_threads = 2L)),
  list(k = 10, n = 3e6, method = "fourier", note = "windows, table far in the tail", tail = TRUE))

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

run_case <- function(cs) {
  library(Pellandor)
  set.seed(1)
  p <- if (isTRUE(cs$equal)) rep(1 / cs$k, cs$k) else { q <- 1 + (seq_len(cs$k) %% 7); q / sum(q) }
  # A table far in the tail: drawn from other probabilities.
  x <- as.vector(rmultinom(1L, cs$n, if (isTRUE(cs$tail)) rev(p) else p))
  # The options multinomial_test() gives the native routine for this method.
  opts <- c(cs$opts, list(method = cs$method, max_time = 120, rel_eps = 1e-3),
            if (cs$method == "fourier") c(list(windows = TRUE), Pellandor:::fourier_defaults)
            else list(closed_forms = TRUE, deep_tail = TRUE))
  opts <- opts[!duplicated(names(opts))]
  est <- .Call(Pellandor:::c_run_memory_bytes, as.double(x), p, opts)
  gc()
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  t <- system.time(r <- .Call(Pellandor:::c_run_pellandor, as.double(x), p, opts))[["elapsed"]]
  peak <- status_kb("VmHWM") - before
  # Below R's own resident memory (the floor) a difference is not worth
  # judging: the ratio compares max(estimate, floor) with max(peak, floor).
  est_mib <- est / 2^20
  peak_mib <- peak / 1024
  floor_mib <- before / 1024
  cat(sprintf("| %g | %g | %s | %s | %.1f | %.1f | %.2f | %.0f | %.2f | %d | %s | %.1f |\n",
              cs$k, cs$n, cs$method, cs$note, est_mib, peak_mib, est_mib / peak_mib, floor_mib,
              max(est_mib, floor_mib) / max(peak_mib, floor_mib), r$status,
              if (is.null(r$Q) || is.na(r$Q)) "-" else format(r$Q), t))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "--case") {
  run_case(cases[[as.integer(args[2])]])
} else {
  which <- if (length(args)) as.integer(args) else seq_along(cases)
  cat(paste("| k | n | method | path | estimate MiB | peak MiB | ratio | R floor MiB |",
            "ratio above floor | status | Q | s |\n"))
  cat("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (i in which) system2("Rscript", c(self, "--case", i))
}
