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
    "file.rename(paste0(started, '.tmp'), started)",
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
  if (!wait_for(report, 30)) {
    tools::pskill(pid, tools::SIGKILL)
    return(list(outcome = paste(c("no report within 30 s; child's output:",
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
  # k = 30 categories and n = 150 counts: about 1e32 tables, and bounds that
  # cannot settle most of them (counts far from the expected ones).
  big <- "x <- c(rep(1, 15), rep(9, 15)); p <- rep(1 / 30, 30)"
  runs <- c(
    enumeration_bounds_1 = "multinomial_test(x, p, method = 'exhaustive', threads = 1)",
    enumeration_bounds_2 = "multinomial_test(x, p, method = 'exhaustive', threads = 2)",
    enumeration_direct_1 = "multinomial_test(x, p, method = 'exhaustive', threads = 1, fast_exhaustive = FALSE)",
    enumeration_direct_2 = "multinomial_test(x, p, method = 'exhaustive', threads = 2, fast_exhaustive = FALSE)")
  if (method_ready("fourier")) {
    # A series that needs very many exact terms.
    fbig <- "x <- c(rep(100, 50), rep(900, 50)); p <- rep(1 / 100, 100)"
    runs <- c(runs,
      fourier_1 = paste(fbig, "; multinomial_test(x, p, method = 'fourier', threads = 1, rel_eps = 1e-14, max_terms = 1e9, exact_terms = TRUE, precompute = FALSE)"),
      fourier_2 = paste(fbig, "; multinomial_test(x, p, method = 'fourier', threads = 2, rel_eps = 1e-14, max_terms = 1e9, exact_terms = TRUE, precompute = FALSE)"))
  }
  finished <- 0L
  for (name in names(runs)) {
    call_text <- runs[[name]]
    if (startsWith(name, "enumeration")) call_text <- paste(big, ";", call_text)
    res <- interrupt_child(call_text)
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
