# The Poisson terms' transforms: the radix-2 kernel of the designed path
# (split arrays, bit-reversed input) against the FFT seam of src/fft.h
# (interleaved complex, natural order; FFTW 3 when the package was built with
# it, else the same radix-2 kernel behind the seam), on the same problems in
# one process, calls alternated.
#
#   Rscript bench/bench_fft.R [--reps=3] [--rows=1000x1e5,200x2e4,20x2000]
#
# Per row: the median `terms` stage time (details$stage_times: the series,
# almost all of it transforms at these sizes) and the median CPU seconds of
# the whole call with fast_fft = FALSE and TRUE (block_transforms = FALSE
# both), their ratios, Q, and the largest relative difference of the
# p-values; then the seam with block_transforms = TRUE (the default of
# multinomial_test()) against it.  The backend in use is printed first.
# Gamma(5) probabilities, one thread.
suppressPackageStartupMessages(library(Pellandor))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench_problems.R"))
args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(opt_value("reps", "3", args))
rows <- strsplit(opt_value("rows", "1000x1e5,200x2e4,20x2000", args), ",")[[1]]
cat(sprintf("backend: %s; load before: %s\n", Pellandor:::fft_backend(),
            paste(readLines("/proc/loadavg"), collapse = "")))
one <- function(pr, fast, blocks = FALSE) {
  t0 <- proc.time()
  r <- multinomial_test(pr$x, pr$p, method = "fourier", fast_fft = fast, block_transforms = blocks)
  el <- proc.time() - t0
  c(terms = r$details$stage_times[["terms"]], cpu = el[["user.self"]] + el[["sys.self"]],
    pval = r$details$pval, Q = r$details$Q)
}
for (row in rows) {
  kn <- as.numeric(strsplit(row, "x")[[1]])
  pr <- make_problem_kind(kn[1], kn[2], "gamma", seed = 11)
  res <- lapply(seq_len(reps), function(i) rbind(kernel = one(pr, FALSE), seam = one(pr, TRUE),
                                                 blocks = one(pr, TRUE, TRUE)))
  med <- function(what, v) median(vapply(res, function(m) m[what, v], 0))
  cat(sprintf(paste("%-10s Q = %5d  terms: kernel %.3f s, seam %.3f s (ratio %.2f);",
                    "cpu: kernel %.3f s, seam %.3f s (ratio %.2f); p-values differ by %.1e\n"),
              row, as.integer(res[[1]]["kernel", "Q"]), med("kernel", "terms"), med("seam", "terms"),
              med("kernel", "terms") / med("seam", "terms"), med("kernel", "cpu"), med("seam", "cpu"),
              med("kernel", "cpu") / med("seam", "cpu"),
              max(abs(res[[1]]["seam", "pval"] / res[[1]]["kernel", "pval"] - 1))))
  cat(sprintf(paste("%-10s blocks: terms %.3f s (seam / blocks %.2f); cpu %.3f s (seam / blocks %.2f);",
                    "p-values differ from the seam's by %.1e\n"),
              row, med("blocks", "terms"), med("seam", "terms") / med("blocks", "terms"),
              med("blocks", "cpu"), med("seam", "cpu") / med("blocks", "cpu"),
              max(abs(res[[1]]["blocks", "pval"] / res[[1]]["seam", "pval"] - 1))))
}
cat(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
