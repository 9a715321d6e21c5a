# The tables saved by mc_reference.R --save (or several such files), their
# four p-values recomputed with the installed build's multinomial_test()
# defaults, and the relative difference from the saved p-values.
#
#   Rscript bench/mc_recheck.R [bench/mc_reference_tables.rds ...]

suppressPackageStartupMessages(library(Pellandor))
options(width = 200)
files <- commandArgs(trailingOnly = TRUE)
if (length(files) == 0) {
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  files <- file.path(here, "mc_reference_tables.rds")
}
stats <- c(LLR = "LLR", Pearson = "Pearson", Prob = "Prob", CR23 = "CressieRead")
rows <- list()
for (e in unlist(lapply(files, readRDS), recursive = FALSE)) for (st in names(stats)) {
  now <- multinomial_test(e$x, e$p, statistic = stats[[st]])$p.value
  was <- e$p.value[[st]]
  rows[[length(rows) + 1]] <- data.frame(k = e$k, n = e$n, p = e$kind, table = e$table,
                                         tail_p = e$tail_p, stat = st,
                                         saved = sprintf("%.15g", was), now = sprintf("%.15g", now),
                                         rel_diff = signif(abs(now - was) / abs(was), 3))
}
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
cat(sprintf("largest relative difference: %.3g (of %d p-values)\n", max(tab$rel_diff), nrow(tab)))
