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

# Typical tables: counts within about one standard deviation of the expected
# ones, equal probabilities.
typical_table <- function(k, n)
  sprintf(paste("x <- round(%d / %d + sqrt(%d / %d) * seq(-1.2, 1.2, length.out = %d));",
                "x[%d] <- x[%d] + %d - sum(x)"), n, k, n, k, k, k, k, n)

want_after <- function()
  multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), method = "exhaustive")$p.value

# Interrupts `call_text` in a child process and checks the outcome.
expect_prompt_interrupt <- function(name, call_text, want) {
  res <- interrupt_child(call_text)
  if (identical(res$outcome, "finished"))
    skip(paste(name, "finished before the signal arrived"))
  expect_identical(res$outcome, "interrupted", info = name)
  expect_lt(res$latency, 2, label = paste(name, "seconds from SIGINT to the R prompt"))
  expect_equal(res$after, want, tolerance = 1e-12, info = name)
}

interrupt_cases <- list(
  # k = 10, n = 200: about 1e15 tables, minutes with bounds (equal
  # probabilities: without closed_forms, whose multiset walk settles it fast)
  list(name = "bounded enumeration, 1 thread", k = 10, n = 200,
       call = "multinomial_test(x, method = 'exhaustive', threads = 1, closed_forms = FALSE)"),
  list(name = "bounded enumeration, 2 threads", k = 10, n = 200,
       call = "multinomial_test(x, method = 'exhaustive', threads = 2, closed_forms = FALSE)"),
  # k = 7, n = 150: about 1.5e10 tables, minutes one by one
  list(name = "direct enumeration, 1 thread", k = 7, n = 150,
       call = "multinomial_test(x, method = 'exhaustive', threads = 1, fast_exhaustive = FALSE)"),
  list(name = "direct enumeration, 2 threads", k = 7, n = 150,
       call = "multinomial_test(x, method = 'exhaustive', threads = 2, fast_exhaustive = FALSE)"),
  # k = 20, n = 2000: the damping search takes a tenth of a second, then the
  # series is asked for an accuracy it cannot reach and runs for minutes
  list(name = "Fourier series, 1 thread", k = 20, n = 2000, fourier = TRUE,
       call = "multinomial_test(x, method = 'fourier', threads = 1, rel_eps = 1e-14, max_terms = 1e6, stop_terms = 1e6)"),
  list(name = "Fourier series, 2 threads", k = 20, n = 2000, fourier = TRUE,
       call = "multinomial_test(x, method = 'fourier', threads = 2, rel_eps = 1e-14, max_terms = 1e6, stop_terms = 1e6)"),
  # sixteen such tables of distinct probabilities: two shared blocks whose
  # runs go side by side on two threads
  list(name = "batch of shared Fourier runs, 2 threads", k = 20, n = 2000, fourier = TRUE,
       call = paste("p <- (1:20) / 210; set.seed(1); X <- t(rmultinom(16, 2000, p));",
                    "multinomial_tests(X, p, threads = 2, rel_eps = 1e-14, max_terms = 1e6, stop_terms = 1e6)")))

for (cs in interrupt_cases) {
  test_that(paste("SIGINT stops a long run promptly and leaves R usable:", cs$name), {
    skip_on_cran()
    skip_on_os("windows")
    skip_if_not(method_ready("exhaustive"), "exhaustive enumeration has not landed yet")
    if (isTRUE(cs$fourier))
      skip_if_not(method_ready("fourier"), "Fourier inversion has not landed yet")
    expect_prompt_interrupt(cs$name, paste(typical_table(cs$k, cs$n), cs$call, sep = "; "),
                            want_after())
  })
}
