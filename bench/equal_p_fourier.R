# Forced Fourier inversion with equal probabilities against the exhaustive
# method: the law of the statistic is made of heavy atoms (a table and its
# rearrangements), and the error figure must still cover the actual error.
# k = 5-8, n = 20-150, the four statistics, three tables drawn under the
# hypothesis and one tail table per cell; each table with near_atoms off
# (the oscillation figure alone) and on (the default of multinomial_test()).
# References (the bounded enumeration) are kept in --refs and reused.
#   Rscript bench/equal_p_fourier.R [--out=FILE.csv] [--refs=FILE.csv] [--ks=5,6,7,8]
#                                   [--ns=20,40,60,100,150]
suppressPackageStartupMessages(library(Pellandor))
source(file.path("bench", "bench_problems.R"))
arg <- opt_value
out <- arg("out", "")
ref_file <- arg("refs", "bench/equal_p_references.csv")
refs <- if (file.exists(ref_file)) read.csv(ref_file, colClasses = c(key = "character")) else
  data.frame(key = character(), ref = numeric())
ks <- as.integer(strsplit(arg("ks", "5,6,7,8"), ",")[[1]])
ns <- as.integer(strsplit(arg("ns", "20,40,60,100,150"), ",")[[1]])
lambdas <- c(LLR = 0, Pearson = 1, Prob = NA, CR = 2 / 3)
rows <- list()
for (k in ks) for (n in ns) for (st in names(lambdas)) {
  set.seed(1000 * k + n)
  p <- rep(1 / k, k)
  tabs <- c(lapply(1:3, function(i) as.vector(rmultinom(1, n, p))), list({
    y <- pmax(0, round(n / k + 3.5 * sqrt(n / k) * rep(c(1, -1), length.out = k)))
    y[1] <- y[1] + n - sum(y)
    if (y[1] < 0) { y <- rep(n %/% k, k); y[1] <- y[1] + n - sum(y) }
    y
  }))
  lam <- unname(lambdas[st])
  for (ti in seq_along(tabs)) {
    x <- tabs[[ti]]
    key <- paste(st, paste(x, collapse = " "))
    if (key %in% refs$key) ref <- refs$ref[match(key, refs$key)] else {
      ref <- .Call(Pellandor:::c_run_pellandor, as.numeric(x), p,
                   list(method = "exhaustive", lambda = lam, closed_forms = FALSE))$pval
      refs <- rbind(refs, data.frame(key = key, ref = ref))
      write.csv(refs, ref_file, row.names = FALSE)
    }
    for (na in c(FALSE, TRUE)) {
      warned <- FALSE
      t0 <- proc.time()
      d <- withCallingHandlers(
        multinomial_test(x, p, lambda = lam, method = "fourier", near_atoms = na)$details,
        warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") })
      t1 <- proc.time()
      rows[[length(rows) + 1L]] <- data.frame(
        k = k, n = n, stat = st, table = ti, near_atoms = na, pval = d$pval, ref = ref,
        rel_err = abs(d$pval - ref) / ref, converged = d$converged, warned = warned,
        figure = d$err_rel_total_est, near_atom_err = d$near_atom_err, terms = d$terms,
        cpu_s = sum((t1 - t0)[c("user.self", "sys.self")]))
    }
  }
}
d <- do.call(rbind, rows)
if (nzchar(out)) write.csv(d, out, row.names = FALSE)
for (na in c(FALSE, TRUE)) {
  s <- d[d$near_atoms == na, ]
  cat(sprintf(paste0("near_atoms = %s: %d runs; max rel err %.2e; converged %d, converged beyond 1e-3: %d ",
                     "(worst %.2e); figure >= actual error on %.1f%%; warned %d; CPU median %.3f s, max %.3f s\n"),
              na, nrow(s), max(s$rel_err), sum(s$converged == 1),
              sum(s$converged == 1 & s$rel_err > 1e-3),
              max(c(0, s$rel_err[s$converged == 1])), 100 * mean(s$figure >= s$rel_err),
              sum(s$warned), median(s$cpu_s), max(s$cpu_s)))
}
bad <- d[d$converged == 1 & d$rel_err > 1e-3, ]
if (nrow(bad)) print(bad, row.names = FALSE)
