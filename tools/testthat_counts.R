# Runs the testthat suite against the installed package and writes
# "passed failed skipped" (counted per test block) to the file in argv[1];
# argv[2], when given, is a regular expression choosing the test files.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(testthat))
options(testthat.progress.max_fails = 100000L)
res <- testthat::test_dir("tests/testthat", package = "Pellandor",
                          filter = if (length(args) > 1) args[2] else NULL,
                          load_package = "installed", stop_on_failure = FALSE,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
writeLines(paste(passed, failed, skipped), args[1])
