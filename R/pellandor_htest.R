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

# plot(): the upper tail P(S >= s) of the statistic under the hypothesis
# (type = "tail") or its law P(S = s) (type = "density") around the observed
# value, on a log scale, beside the chi-squared approximation with k - 1
# degrees of freedom.  When the tables are few enough to list, the law is
# exact and discrete: the tail is drawn as a step function with a point at
# every attainable value (atom).  Otherwise the tail is computed at `points`
# values of s by the engine (see tail_curve()), and the density view shows
# the probability of each interval between them.  Beyond the largest
# attainable statistic the tail is exactly 0 and nothing is drawn.

plot.pellandor_htest <- function(x, points = 25L, range = NULL, main = NULL,
                                 type = c("tail", "density"), ...)
{
  type <- match.arg(type)
  law <- null_law(x, points, range)
  obs <- unname(x$statistic)
  stat_name <- names(x$statistic)
  p_obs <- if (isTRUE(x$log.p)) exp(x$p.value) else x$p.value
  lp_obs <- if (!is.null(x$log.p.value)) x$log.p.value
            else if (isTRUE(x$log.p)) x$p.value else log(x$p.value)
  if (type == "tail") {
    out <- data.frame(statistic = law$statistic, tail = exp(law$log_p),
                      chisq_tail = exp(law$log_p_chisq), log_p = law$log_p,
                      log_p_chisq = law$log_p_chisq, df = law$df)
    y <- law$log_p / log(10)
    y_chi <- law$log_p_chisq / log(10)
    y_obs <- lp_obs / log(10)
    ylab <- expression(P(S >= s))
    if (is.null(main)) main <- sprintf("Upper tail of %s under the hypothesis", stat_name)
  } else {
    dens <- law_density(law)
    out <- dens
    y <- dens$log_prob / log(10)
    y_chi <- dens$log_prob_chisq / log(10)
    y_obs <- NA_real_
    ylab <- if (law$atoms) expression(P(S == s)) else "P(S in bin)"
    if (is.null(main)) main <- sprintf("Law of %s under the hypothesis", stat_name)
  }
  shown <- is.finite(y)
  have_chisq <- any(is.finite(y_chi))
  ylim <- range(c(y[shown], y_chi[is.finite(y_chi)], if (type == "tail") c(y_obs, 0)),
               finite = TRUE)
  # Room under the curves for the legend (bottom left for the tail, which
  # falls from the top left; top right for the law).
  span <- max(diff(ylim), 1)
  ylim <- if (type == "tail") c(ylim[1L] - 0.35 * span, ylim[2L])
          else c(ylim[1L], ylim[2L] + 0.35 * span)
  ticks <- power_ticks(ylim)
  labels <- parse(text = paste0("10^", ticks))
  # The left margin grows with the widest tick label, so that the axis
  # title never overlaps the labels (10^-300 is wide).
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(mar = old$mar))
  label_lines <- max(graphics::strwidth(labels, units = "inches", cex = old$cex.axis)) /
    graphics::par("csi")
  graphics::par(mar = c(old$mar[1L], label_lines + 2.6, old$mar[3L], old$mar[4L]))
  graphics::plot(range(law$statistic), ylim, type = "n", yaxt = "n", xlab = stat_name,
                 ylab = "", ...)
  graphics::title(ylab = ylab, line = label_lines + 1.3)
  fit_title(main)
  graphics::axis(2, at = ticks, labels = labels, las = 1)
  graphics::abline(h = ticks, col = "grey90")
  stepwise <- law$atoms
  if (have_chisq) graphics::lines(law_x(law, type), y_chi, col = "grey45", lty = 2, lwd = 2,
                                  type = if (type == "density") "s" else "l")
  xs <- law_x(law, type)
  if (type == "density" && law$atoms) {
    # Few atoms as bars; many as a cloud of points (bars would fill the area).
    if (sum(shown) <= 200L)
      graphics::segments(xs[shown], ylim[1L] - span, xs[shown], y[shown], col = "navy", lwd = 2)
    else graphics::points(xs[shown], y[shown], col = "navy", pch = 20, cex = 0.35)
  } else {
    graphics::lines(xs[shown], y[shown], col = "navy", lwd = 2,
                    type = if (type == "density") "s" else if (stepwise) "S" else "l")
  }
  marks <- sum(shown) <= 200L
  if (marks) graphics::points(xs[shown], y[shown], col = "navy", pch = 20, cex = 0.7)
  graphics::abline(v = obs, col = "firebrick", lty = 3)
  if (type == "tail") graphics::points(obs, y_obs, col = "firebrick", pch = 19)
  what <- if (law$method == "exact") "exact" else law$method
  graphics::legend(if (type == "tail") "bottomleft" else "topright", bty = "n",
                   cex = if (graphics::par("pin")[1L] < 5) 0.8 else 1,
                   legend = c(what, if (have_chisq) sprintf("chi-squared, df = %d", law$df[1L]),
                              sprintf("observed, p = %s", format_p(p_obs, lp_obs))),
                   col = c("navy", if (have_chisq) "grey45", "firebrick"),
                   lty = c(1, if (have_chisq) 2, if (type == "tail") NA else 3),
                   pch = c(if (marks) 20 else NA, if (have_chisq) NA,
                           if (type == "tail") 19 else NA),
                   lwd = c(2, if (have_chisq) 2, 1))
  invisible(out)
}

# Ticks of the decimal-log axis at whole powers of ten, about five of them.
power_ticks <- function(ylim)
{
  lo <- ceiling(ylim[1L])
  hi <- floor(ylim[2L])
  if (hi < lo) return(round(mean(ylim)))
  step <- max(1, ceiling((hi - lo) / 5))
  # Round steps: 1, 2, 5, 10, 20, 50, ...
  nice <- c(1, 2, 5) * 10^rep(0:6, each = 3)
  step <- nice[which(nice >= step)[1L]]
  ticks <- seq(ceiling(lo / step) * step, hi, by = step)
  if (!length(ticks)) ticks <- lo
  ticks
}

# The title, shrunk (down to 70%) and then wrapped to fit the device width.
fit_title <- function(main)
{
  if (is.null(main) || !nzchar(main)) return(invisible())
  width <- graphics::par("din")[1L] - 0.2
  cex <- graphics::par("cex.main")
  w <- graphics::strwidth(main, units = "inches", cex = cex, font = 2)
  if (w > width) cex <- max(0.7 * cex, cex * width / w)
  w <- graphics::strwidth(main, units = "inches", cex = cex, font = 2)
  if (w > width) main <- paste(strwrap(main, width = floor(nchar(main) * width / w)),
                               collapse = "\n")
  graphics::title(main = main, cex.main = cex)
}

# "p = 0.52" as format.pval() writes it, and below the double range from the
# log ("3.1e-1234").
format_p <- function(p, log_p)
{
  if (!is.na(p) && p > 0) return(format.pval(p, digits = 2))
  format_log_p(log_p / log(10))
}

# "3.1e-1234" from a decimal log, also below the double range.
format_log_p <- function(lp10)
{
  if (!is.finite(lp10)) return(if (is.na(lp10)) "NA" else "0")
  e <- floor(lp10)
  sprintf("%.2ge%d", 10^(lp10 - e), as.integer(e))
}

# The x positions drawn: the values themselves (tail), the starts of the
# bins or the atoms (density).
law_x <- function(law, type) if (type == "tail" || law$atoms) law$statistic else law$bin_start

# The law as a density view: P(S = s) at the atoms, or the probability of
# every interval between two computed points, beside the chi-squared one.
law_density <- function(law)
{
  if (law$atoms)
    return(data.frame(statistic = law$statistic, prob = exp(law$log_mass),
                      chisq_prob = NA_real_, log_prob = law$log_mass,
                      log_prob_chisq = NA_real_))
  m <- length(law$statistic)
  a <- law$log_p[-m]
  b <- law$log_p[-1L]
  mass <- log_diff(a, b)
  chi <- log_diff(law$log_p_chisq[-m], law$log_p_chisq[-1L])
  d <- data.frame(statistic = law$statistic[-m], upper = law$statistic[-1L],
                  prob = exp(mass), chisq_prob = exp(chi), log_prob = mass,
                  log_prob_chisq = chi)
  law$bin_start <- d$statistic
  d
}

# log(exp(a) - exp(b)) for a >= b; -Inf where they are equal.
log_diff <- function(a, b)
{
  out <- a + log1p(-exp(pmin(0, b - a)))
  out[is.na(a) | is.na(b)] <- NA_real_
  out[is.finite(a) & b == -Inf] <- a[is.finite(a) & b == -Inf]
  out
}

# The null law over the range drawn: the atoms when the tables are few
# enough to list, else the engine's tail at `points` values.
null_law <- function(x, points, range)
{
  eng <- x$engine
  if (is.null(eng$opts))
    stop("nothing to plot: the observed table is impossible under 'p'", call. = FALSE)
  n <- sum(eng$x)
  k <- length(eng$x)
  if (lchoose(n + k - 1, k - 1) <= log(listed_tables_max)) {
    law <- atom_law(eng, unname(x$statistic), range)
    if (!is.null(law)) return(law)
  }
  tc <- tail_curve(x, points, range)
  # Points beyond the largest attainable statistic (tail 0), or whose run
  # did not finish, are not drawn.
  tc <- tc[is.finite(tc$log_p), , drop = FALSE]
  if (nrow(tc) < 2L) stop("fewer than two points of the tail could be computed", call. = FALSE)
  c(as.list(tc), list(atoms = FALSE, method = attr(tc, "method"),
                      bin_start = tc$statistic[-nrow(tc)]))
}

# Problems with at most this many tables are listed in R (about 0.2 s).
listed_tables_max <- 1e5

# Every count table of total n over k categories, one per row.
count_tables <- function(n, k)
{
  y <- matrix(0L, 1L, 0L)
  left <- n
  for (i in seq_len(k - 1L)) {
    len <- left + 1L
    rows <- rep.int(seq_along(left), len)
    first <- sequence(len) - 1L
    y <- cbind(y[rows, , drop = FALSE], first)
    left <- left[rows] - first
  }
  cbind(y, left, deparse.level = 0)
}

# Statistic and log-probability of every table (rows of y).
table_statistics <- function(y, p, lambda)
{
  n <- sum(y[1L, ])
  lp <- lgamma(n + 1) - rowSums(lgamma(y + 1)) + drop(y %*% log(p))
  e <- matrix(n * p, nrow(y), ncol(y), byrow = TRUE)
  stat <- if (is.na(lambda)) -lp
          else if (abs(lambda) <= 1e-10) 2 * rowSums(ifelse(y > 0, y * log(y / e), 0))
          else 2 / (lambda * (lambda + 1)) * rowSums(ifelse(y > 0, y * ((y / e)^lambda - 1), 0))
  list(stat = stat, log_prob = lp)
}

# The exact law from every table: the attainable values (ties merged within
# a relative 1e-9), their probabilities and upper tails, restricted to the
# range (by default, values within about 1e-6 of the chi-squared bulk and up
# to the largest value, and always the observed one).
atom_law <- function(eng, obs, range)
{
  n <- sum(eng$x)
  k <- length(eng$x)
  ts <- table_statistics(count_tables(n, k), eng$p, eng$lambda)
  o <- order(ts$stat)
  s <- ts$stat[o]
  lp <- ts$log_prob[o]
  # A new atom wherever the next value is more than the tie margin above.
  new <- c(TRUE, diff(s) > 1e-9 * pmax(1, abs(s[-1L])))
  id <- cumsum(new)
  atom <- s[new]
  mass <- vapply(split(lp, id), log_sum, 0)
  # Upper tails from the top down.
  tail <- rev(cumulative_log_sum(rev(mass)))
  prob_order <- is.na(eng$lambda)
  df <- k - 1L
  if (is.null(range)) {
    lo <- if (prob_order) min(atom) else min(0.5 * obs, stats::qchisq(0.05, df))
    range <- c(lo, max(atom))
  }
  if (!is.numeric(range) || length(range) != 2L || anyNA(range) || range[1L] >= range[2L])
    stop("'range' must be two increasing numbers", call. = FALSE)
  keep <- atom >= range[1L] & atom <= range[2L]
  if (sum(keep) < 2L) return(NULL)
  list(statistic = atom[keep], log_p = tail[keep], log_mass = mass[keep],
       log_p_chisq = if (prob_order) rep(NA_real_, sum(keep))
                     else stats::pchisq(atom[keep], df, lower.tail = FALSE, log.p = TRUE),
       df = rep(df, sum(keep)), atoms = TRUE, method = "exact")
}

log_sum <- function(v)
{
  m <- max(v)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(v - m)))
}

cumulative_log_sum <- function(v)
{
  out <- numeric(length(v))
  acc <- -Inf
  for (i in seq_along(v)) {
    acc <- if (acc == -Inf) v[i] else max(acc, v[i]) + log1p(exp(-abs(acc - v[i])))
    out[i] <- acc
  }
  out
}

# The largest statistic of any table: every power-divergence statistic is
# convex in the counts, and minus the log-probability too, so the largest
# lies at a corner of the table space, all n counts in one category.
largest_statistic <- function(eng)
{
  n <- sum(eng$x)
  k <- length(eng$x)
  max(vapply(seq_len(k), function(i) {
    y <- rep(0, k)
    y[i] <- n
    observed_statistic(y, eng$p, eng$lambda)
  }, 0))
}

# The points of the plot: statistic values, the package's log tail, the
# chi-squared log tail (NA for the probability ordering, which has none).
# Beyond the largest attainable statistic the tail is 0 (log -Inf), and near
# it, where only tables with nearly all counts in one category reach, it is
# summed over those tables directly; the other points are engine runs.  The
# attribute "method" names what computed them.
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
  top <- largest_statistic(eng)
  if (is.null(range)) {
    range <- if (prob_order) c(0.5, 1.5) * obs + c(0, 2)
             else c(min(0.5 * obs, stats::qchisq(0.05, df)),
                    max(1.6 * obs, stats::qchisq(1 - 1e-6, df)))
    range[2L] <- min(range[2L], top)
    if (range[1L] >= range[2L]) range[1L] <- 0.5 * range[2L]
  }
  if (!is.numeric(range) || length(range) != 2L || anyNA(range) || range[1L] >= range[2L])
    stop("'range' must be two increasing numbers", call. = FALSE)
  s <- sort(unique(c(seq(range[1L], range[2L], length.out = points))))
  n <- sum(eng$x)
  log_p <- rep(NA_real_, length(s))
  log_p[s > top * (1 + 1e-9)] <- -Inf
  corner <- corner_law(eng)
  direct <- is.na(log_p) & !is.null(corner) & s > corner$reach * (1 + 1e-9)
  for (i in which(direct))
    log_p[i] <- log_sum(c(-Inf, corner$log_prob[corner$stat >= s[i] * (1 - 1e-9)]))
  # The engine counts tables whose score (minus half the statistic, or the
  # log-probability less log n!) is at most the threshold.
  threshold <- if (prob_order) -s - lgamma(n + 1) else -s / 2
  run <- is.na(log_p)
  fourier <- FALSE
  if (any(run)) {
    lp <- tail_points(eng, threshold[run])
    log_p[run] <- lp
    fourier <- isTRUE(attr(lp, "fourier"))
  }
  out <- data.frame(statistic = s, log_p = log_p,
                    log_p_chisq = if (prob_order) NA_real_
                                  else stats::pchisq(s, df, lower.tail = FALSE, log.p = TRUE),
                    df = df)
  exact <- !identical(eng$opts$method, "fourier") && !fourier
  attr(out, "method") <- if (exact) "exact"
                         else if (identical(eng$opts$method, "fourier") || all(run))
                           "Fourier inversion" else "exact and Fourier inversion"
  out
}

# The tables with at most M counts outside one category (M as large as
# listing them allows, about 1e5 tables), their statistics and
# log-probabilities, and `reach`: every other table has a statistic of at
# most reach (the statistic is convex, so over the tables whose every count
# is at most n - M - 1 it is largest at n - M - 1 counts in one category and
# M + 1 in another).  NULL when n is too small for such a corner.
corner_law <- function(eng)
{
  n <- sum(eng$x)
  k <- length(eng$x)
  M <- 0L
  while (k * choose(M + 1 + k - 1, k - 1) <= listed_tables_max && 2 * (M + 1) + 2 <= n)
    M <- M + 1L
  if (k < 2L || 2 * M + 2 > n) return(NULL)
  rest <- count_tables(M, k)[, -k, drop = FALSE]
  stat <- numeric()
  lp <- numeric()
  for (i in seq_len(k)) {
    y <- matrix(0, nrow(rest), k)
    y[, -i] <- rest
    y[, i] <- n - rowSums(rest)
    ts <- table_statistics(y, eng$p, eng$lambda)
    stat <- c(stat, ts$stat)
    lp <- c(lp, ts$log_prob)
  }
  reach <- -Inf
  for (i in seq_len(k)) for (j in seq_len(k)) if (i != j) {
    y <- rep(0, k)
    y[i] <- n - M - 1
    y[j] <- M + 1
    reach <- max(reach, observed_statistic(y, eng$p, eng$lambda))
  }
  list(stat = stat, log_prob = lp, reach = reach)
}

# log P(score <= t) at every threshold t (score units).  After Fourier
# inversion on count windows (distinct probabilities), a run on the middle
# point of every stretch of unsettled points also answers the others of the
# stretch whose own error figures reach the run's rel_eps (four rounds);
# after an enumeration one run answers all of them.  Every point left gets a
# run of its own.
tail_points <- function(eng, threshold, strict = FALSE)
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
    # One walk counts every threshold, at the cost of the lowest one (in the
    # bulk it may need nearly every table): a short walk first.
    walk <- function(idx, budget) {
      d <- .Call(c_run_pellandor, eng$x, eng$p,
                 c(list(shared_thresholds = threshold[idx], work_budget = budget), eng$opts))
      ok <- d$shared_converged == 1L
      log_p[idx[ok]] <<- pmin(0, d$shared_log_pval[ok])
      idx[!ok]
    }
    left <- walk(seq_len(m), auto_pilot_budget * threads)
    if (!length(left)) return(log_p)
    if (length(eng$x) <= 3L) {
      for (i in left) log_p[i] <- value(run(i))
      return(log_p)
    }
    # Each point's own walk, the deepest first (they are the cheapest, and
    # each costs about as much more as the one before it did over its own
    # predecessor), while the next one is expected within the budget; a walk
    # also stops after plot_walk_seconds, so that the picture takes seconds
    # (which points the walks answer, and which the series, may then depend
    # on the machine's speed; the values do not).
    budget <- auto_work_budget * threads
    work <- c(NA_real_, NA_real_)
    for (i in left[order(threshold[left])]) {
      if (!anyNA(work) && work[2L]^2 / work[1L] > budget) break
      limit <- min(plot_walk_seconds, if (is.null(eng$opts$max_time)) Inf else eng$opts$max_time)
      d <- .Call(c_run_pellandor, eng$x, eng$p,
                 c(list(shared_thresholds = threshold[i], work_budget = budget,
                        max_time = limit), eng$opts))
      if (!identical(d$shared_converged, 1L)) break
      log_p[i] <- min(0, d$shared_log_pval)
      work <- c(work[2L], max(d$work, 1, na.rm = TRUE))
    }
    left <- left[is.na(log_p[left])]
    # Fourier inversion for the points left (the bulk), with a short series:
    # a point it cannot settle costs little and is left out.
    if (length(left)) {
      four <- eng
      four$opts$method <- "fourier"
      if (is.null(four$opts$max_terms)) four$opts$max_terms <- plot_series_terms
      lp <- tail_points(four, threshold[left], strict = TRUE)
      if (any(!is.na(lp))) attr(log_p, "fourier") <- TRUE
      log_p[left] <- lp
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
  for (i in left) {
    d <- run(i)
    if (!strict || identical(d$converged, 1L)) log_p[i] <- value(d)
  }
  log_p
}

# Terms of the series of a plot point left by the enumeration (a point the
# series cannot settle within them is tried by the enumeration once more, or
# left out).
plot_series_terms <- 1000L
# Wall-clock seconds for one point's own walk in plot().
plot_walk_seconds <- 1
