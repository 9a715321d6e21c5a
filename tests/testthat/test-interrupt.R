# Ctrl-C during a long native run.  A separate R process starts a run that
# would take far longer than the test, gets SIGINT, and must: get control
# back within about a second, see the interrupt as R's usual "interrupt"
# condition, and still compute a correct p-value afterwards.

method_ready <- function(method) {
  r <- .Call(Pellandor:::c_run_pellandor, c(3, 5, 2), c(0.2, 0.5, 0.3),
             list(method = method))
  !is.na(r$pval) && identical(r$status, 0L)
}

# Runs `call_text` in a child Rscript, sends SIGINT `settle` seconds after the
# call started, and returns what the child reported.
interrupt_child <- function(call_text, settle = 1) {
  dir <- tempfile("pellandor-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  started <- file.path(dir, "started")
  report <- file.path(dir, "report")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(Pellandor))",
    sprintf("started <- %s; report <- %s", deparse(started), deparse(report)),
    "writeLines(as.character(Sys.getpid()), paste0(started, '.tmp'))",
    "invisible(file.rename(paste0(started, '.tmp'), started))",
    sprintf("outcome <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')",
            call_text),
    "back <- as.numeric(Sys.time())",
    "after <- multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), method = 'exhaustive')$p.value",
    "writeLines(c(outcome, format(back, digits = 17), format(after, digits = 17)), report)"),
    script)
  log <- file.path(dir, "log")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = log, stderr = log)
  wait_for <- function(path, seconds) {
    limit <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < limit) Sys.sleep(0.02)
    file.exists(path)
  }
  if (!wait_for(started, 60)) stop("the child R process did not start")
  pid <- as.integer(readLines(started))
  Sys.sleep(settle)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  if (!wait_for(report, 10)) {
    tools::pskill(pid, tools::SIGKILL)
    return(list(outcome = paste(c("no report within 10 s of SIGINT; child's output:",
                                  readLines(log)), collapse = "\n"),
                latency = Inf, after = NA_real_))
  }
  Sys.sleep(0.05)  # the report is written in one go; make sure it is complete
  r <- readLines(report)
  list(outcome = r[1], latency = as.numeric(r[2]) - sent, after = as.numeric(r[3]))
}

test_that("SIGINT stops a long run promptly and leaves R usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(method_ready("exhaustive"), "exhaustive enumeration has not landed yet")
  want_after <- multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), method = "exhaustive")$p.value
  # Typical tables (counts within about one standard deviation of the expected
  # ones) whose enumeration takes far longer than the test: k = 10, n = 200
  # (about 1e15 tables) with bounds, k = 7, n = 150 (about 1.5e10) directly.
  typical <- paste("x <- round(%d / %d + sqrt(%d / %d) * seq(-1.2, 1.2, length.out = %d));",
                   "x[%d] <- x[%d] + %d - sum(x)")
  table_of <- function(k, n) sprintf(typical, n, k, n, k, k, k, k, n)
  exhaustive <- "multinomial_test(x, method = 'exhaustive', threads = %d, fast_exhaustive = %s)"
  runs <- c(
    enumeration_bounds_1 = paste(table_of(10, 200), sprintf(exhaustive, 1L, "TRUE"), sep = "; "),
    enumeration_bounds_2 = paste(table_of(10, 200), sprintf(exhaustive, 2L, "TRUE"), sep = "; "),
    enumeration_direct_1 = paste(table_of(7, 150), sprintf(exhaustive, 1L, "FALSE"), sep = "; "),
    enumeration_direct_2 = paste(table_of(7, 150), sprintf(exhaustive, 2L, "FALSE"), sep = "; "))
  if (method_ready("fourier")) {
    # k = 20, n = 2000: the damping search takes a tenth of a second, then the
    # series is asked for an accuracy it cannot reach and runs for minutes.
    fourier <- paste("multinomial_test(x, method = 'fourier', threads = %d, rel_eps = 1e-14,",
                     "max_terms = 1e6, B = 1e6)")
    runs <- c(runs,
      fourier_1 = paste(table_of(20, 2000), sprintf(fourier, 1L), sep = "; "),
      fourier_2 = paste(table_of(20, 2000), sprintf(fourier, 2L), sep = "; "))
  }
  finished <- 0L
  for (name in names(runs)) {
    res <- interrupt_child(runs[[name]])
    if (identical(res$outcome, "finished")) {
      # the run beat the signal; nothing to learn about interrupts from it
      finished <- finished + 1L
      next
    }
    expect_identical(res$outcome, "interrupted", info = name)
    expect_lt(res$latency, 2, label = paste(name, "seconds from SIGINT to the R prompt"))
    expect_equal(res$after, want_after, tolerance = 1e-12, info = name)
  }
  if (finished == length(runs)) skip("every run finished before the signal arrived")
})
