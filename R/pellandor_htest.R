# Methods for the result of multinomial_test(): an "htest" with the inputs the
# engine saw, so that the tail can be drawn around the observed value.


print.pellandor_htest <- function(x, ...)
{
  if (!isTRUE(x$log.p)) return(NextMethod())
  # print.htest formats a p-value as a probability; a log p-value is shown on
  # its own line instead.
  y <- x
  y$p.value <- NULL
  class(y) <- "htest"
  print(y, ...)
  cat("log(p-value) =", format(x$p.value, digits = max(1L, getOption("digits") - 2L)), "\n\n")
  invisible(x)
}

# The upper tail P(S >= s) of the statistic under the hypothesis at `points`
# values s around the observed one, each computed by the package (the
# observed table's own run settles the observed point), beside the
# chi-squared approximation with k - 1 degrees of freedom.  The points are
# runs of the engine with the tail threshold moved to s; a Fourier run also
# answers the neighbouring points its error figures certify.

plot.pellandor_htest <- function(x, points = 25L, range = NULL, main = NULL, ...)
{
  tail <- tail_curve(x, points, range)
  lp10 <- tail$log_p / log(10)
  chi10 <- tail$log_p_chisq / log(10)
  obs <- unname(x$statistic)
  obs_lp10 <- (if (isTRUE(x$log.p)) x$p.value else log_p_value_of(x$details, x$p.value)) / log(10)
  ylim <- range(c(lp10, chi10, obs_lp10, 0), finite = TRUE)
  if (is.null(main)) main <- sprintf("Upper tail of %s under the hypothesis", names(x$statistic))
  graphics::plot(tail$statistic, lp10, type = "n", ylim = ylim, yaxt = "n",
                 xlab = names(x$statistic), ylab = "P(S >= s)", main = main, ...)
  ticks <- pretty(ylim)
  graphics::axis(2, at = ticks, labels = parse(text = paste0("10^", ticks)), las = 1)
  graphics::abline(h = ticks, col = "grey90")
  have_chisq <- any(is.finite(chi10))
  if (have_chisq) graphics::lines(tail$statistic, chi10, col = "grey45", lty = 2, lwd = 2)
  graphics::lines(tail$statistic, lp10, col = "navy", lwd = 2)
  graphics::points(tail$statistic, lp10, col = "navy", pch = 20, cex = 0.7)
  graphics::abline(v = obs, col = "firebrick", lty = 3)
  graphics::points(obs, obs_lp10, col = "firebrick", pch = 19)
  graphics::legend("topright", bty = "n",
                   legend = c("Pellandor", if (have_chisq)
                     sprintf("chi-squared, df = %d", tail$df[1L]),
                     sprintf("observed, p = %s", format_log_p(obs_lp10))),
                   col = c("navy", if (have_chisq) "grey45", "firebrick"),
                   lty = c(1, if (have_chisq) 2, NA), pch = c(20, if (have_chisq) NA, 19),
                   lwd = c(2, if (have_chisq) 2, NA))
  invisible(tail)
}

# "3.1e-1234" from a decimal log, also below the double range.
format_log_p <- function(lp10)
{
  if (!is.finite(lp10)) return(if (is.na(lp10)) "NA" else "0")
  e <- floor(lp10)
  sprintf("%.2ge%d", 10^(lp10 - e), as.integer(e))
}

# The points of the plot: statistic values, the package's log tail, the
# chi-squared log tail (NA for the probability ordering, which has none).
tail_curve <- function(x, points, range)
{
  eng <- x$engine
  if (is.null(eng$opts))
    stop("nothing to plot: the observed table is impossible under 'p'", call. = FALSE)
  if (!is.numeric(points) || length(points) != 1L || is.na(points) || points < 2)
    stop("'points' must be a whole number of at least 2", call. = FALSE)
  obs <- unname(x$statistic)
  df <- length(eng$x) - 1L
  prob_order <- is.na(eng$lambda)
  if (is.null(range)) {
    range <- if (prob_order) c(0.5, 1.5) * obs + c(0, 2)
             else c(min(0.5 * obs, stats::qchisq(0.05, df)),
                    max(1.6 * obs, stats::qchisq(1 - 1e-6, df)))
  }
  if (!is.numeric(range) || length(range) != 2L || anyNA(range) || range[1L] >= range[2L])
    stop("'range' must be two increasing numbers", call. = FALSE)
  s <- sort(unique(c(seq(range[1L], range[2L], length.out = points))))
  n <- sum(eng$x)
  # The engine counts tables whose score (minus half the statistic, or the
  # log-probability less log n!) is at most the threshold.
  threshold <- if (prob_order) -s - lgamma(n + 1) else -s / 2
  log_p <- tail_points(eng, threshold)
  data.frame(statistic = s, log_p = log_p,
             log_p_chisq = if (prob_order) NA_real_
                           else stats::pchisq(s, df, lower.tail = FALSE, log.p = TRUE),
             df = df)
}

# log P(score <= t) at every threshold t (score units).  After Fourier
# inversion on count windows (distinct probabilities), a run on the middle
# point of every stretch of unsettled points also answers the others of the
# stretch whose own error figures reach the run's rel_eps (four rounds);
# after an enumeration one run answers all of them.  Every point left gets a
# run of its own.
tail_points <- function(eng, threshold)
{
  m <- length(threshold)
  log_p <- rep(NA_real_, m)
  run <- function(i, others = integer())
    .Call(c_run_pellandor, eng$x, eng$p,
          c(list(threshold = threshold[i]),
            if (length(others)) list(shared_thresholds = threshold[others]), eng$opts))
  value <- function(d)
    if (identical(d$status, 0L)) log_p_value_of(d, min(1, max(0, d$pval))) else NA_real_
  # After an enumeration one walk counts every threshold (closed forms for
  # two or three categories: one each; the multiset walk for equal
  # probabilities), under the work budget of "auto" (about a second):
  # thresholds in the bulk of the law can need nearly every table.  The
  # observed table's own run (the one the test made) carries them.  With
  # more than three categories, points it leaves open are Fourier answers
  # (within rel_eps; shared runs where those apply); otherwise they run alone.
  if (identical(eng$opts$method, "exhaustive")) {
    threads <- if (is.null(eng$opts$n_threads)) 1L else eng$opts$n_threads
    d <- .Call(c_run_pellandor, eng$x, eng$p,
               c(list(shared_thresholds = threshold, work_budget = auto_work_budget * threads),
                 eng$opts))
    ok <- d$shared_converged == 1L
    log_p[ok] <- pmin(0, d$shared_log_pval[ok])
    left <- which(!ok)
    if (length(left) && length(eng$x) > 3L) {
      eng$opts$method <- "fourier"
      log_p[left] <- tail_points(eng, threshold[left])
    } else {
      for (i in left) log_p[i] <- value(run(i))
    }
    return(log_p)
  }
  # A point's value is drawn whatever its error figure, so the figure's
  # search of the atoms near the threshold (equal probabilities) is not run.
  if (!is.null(eng$opts$near_atoms)) eng$opts$near_atoms <- FALSE
  # Not with equal probabilities, whose heavy atoms a series summed for
  # another threshold blurs (see multinomial_tests()).
  share <- identical(eng$opts$method, "fourier") && isTRUE(as.logical(eng$opts$windows)) &&
    !anyDuplicated(eng$p)
  left <- if (!share) seq_len(m) else shared_rounds(m, function(calls) lapply(calls, function(cl) {
    d <- run(cl$mid, cl$others)
    if (!identical(d$status, 0L)) return(integer())
    ok <- d$shared_converged == 1L
    log_p[cl$others[ok]] <<- pmin(0, d$shared_log_pval[ok])
    main_ok <- identical(d$converged, 1L)
    if (main_ok) log_p[cl$mid] <<- value(d)
    c(cl$others[ok], if (main_ok) cl$mid)
  }))[[1L]]
  for (i in left) log_p[i] <- value(run(i))
  log_p
}
