# Conditioning on categories whose statistic jumps dwarf the rest's spread.
#
# With a category of tiny expected count (n p_i far below 1) and lambda > 0,
# one count more in it moves the statistic by about E_i^-lambda, thousands
# of times the spread of the other categories' statistic.  The statistic's
# law is then a few far-apart clusters, one per count of that category, and
# a Fourier series over the whole range resolves none of them, while the
# enumeration of all the categories together is large.  Given its count c,
# the other categories are multinomial(n - c, p_j / (1 - p_i)), and the
# statistic is an increasing affine function of theirs, so
#
#   P(extreme) = sum_c dbinom(c, n, p_i) P(rest extreme | threshold t_c),
#
# each term a problem of one category fewer with its own threshold, answered
# by the method choice (closed forms, enumeration or Fourier inversion).
# Counts whose binomial tail is below rel_eps/100 of the observed table's
# own probability (a lower bound of the p-value) are dropped, and what they
# could add joins the error figure.

# A category is conditioned on when one count more in it moves the
# statistic by more than this many standard deviations of the others'
# statistic (about sqrt(2 (k - 2)) under the hypothesis).
condition_jump_sds <- 10
# At most this many counts of a conditioned category are summed over
# (otherwise the category is not conditioned on).
condition_max_counts <- 12

# The category to condition on (its index), or 0 for none.  Only
# statistics with lambda > 0 have jumps of this kind (the likelihood ratio's
# grows like log(1/E), the probability ordering's like log(1/p)).
conditioned_category <- function(x, p, lambda)
{
  k <- length(x)
  if (k < 4L || is.na(lambda) || lambda <= 0) return(0L)
  E <- sum(x) * p
  jump <- 2 / (lambda * (lambda + 1)) * (E^-lambda - 1)  # statistic: count 0 -> 1
  i <- which.max(jump)
  if (jump[i] > condition_jump_sds * sqrt(2 * (k - 2))) i else 0L
}

# The native score of a cell holding m of n counts at probability p (minus
# half its statistic; the log weight for the probability ordering).
native_cell_score <- function(m, n, p, lambda)
{
  if (is.na(lambda)) return(m * log(p) - lgamma(m + 1))
  if (m == 0) return(0)
  if (abs(lambda) <= 1e-10) return(-m * (log(m / n) - log(p)))
  -1 / ((lambda + 1) * lambda) * m * ((m / (n * p))^lambda - 1)
}

# Runs `run` on every conditional problem of category i and sums them.
# `run(x, p, threshold)` answers one problem of k - 1 categories (threshold
# NULL: the observed rest, whose ties count as the observed table's do).
conditioned_run <- function(x, p, i, lambda, rel_eps, run)
{
  n <- sum(x)
  pi <- p[i]
  rest_p <- p[-i] / (1 - pi)
  rest_x <- x[-i]
  s_obs <- sum(mapply(native_cell_score, x, n, p, MoreArgs = list(lambda = lambda)))
  # Lower bound of the p-value: the observed table's own probability.
  log_floor <- stats::dmultinom(x, prob = p, log = TRUE) + log(rel_eps / 100)
  cmax <- 0
  while (cmax < n && stats::pbinom(cmax, n, pi, lower.tail = FALSE, log.p = TRUE) > log_floor) cmax <- cmax + 1
  if (cmax + 1 > condition_max_counts) return(NULL)
  dropped <- stats::pbinom(cmax, n, pi, lower.tail = FALSE)
  rows <- list()
  for (c in 0:cmax) {
    m <- n - c
    if (m == 0) {
      # Every count in category i: the rest is empty (probability one), and
      # the one table counts when it is at least as extreme as the observed.
      s_all <- native_cell_score(n, n, pi, lambda)
      counts <- s_all <= s_obs + 1e-9 * (abs(s_obs) + abs(s_all) + 1)
      rows[[length(rows) + 1L]] <- list(log_w = stats::dbinom(c, n, pi, log = TRUE),
                                        d = NULL, log_pval = if (counts) 0 else -Inf)
      next
    }
    if (c == x[i]) {
      d <- run(rest_x, rest_p, NULL)
    } else {
      # The rest's statistic in its own problem (n - c counts at rest_p) is
      # a * (its statistic in the whole one) + b.
      rho <- n * (1 - pi) / m
      if (is.na(lambda)) { a <- 1; b <- m * log(1 - pi) }
      else if (abs(lambda) <= 1e-10) { a <- 1; b <- m * log(rho) }
      else { a <- rho^-lambda; b <- -m * (rho^-lambda - 1) / (lambda * (lambda + 1)) }
      thr <- (s_obs - native_cell_score(c, n, pi, lambda) - b) / a
      y <- rest_x
      j <- which.max(rest_p)
      y[j] <- y[j] + (x[i] - c)
      if (y[j] < 0) { y <- rep(0, length(y)); y[j] <- m }
      d <- run(y, rest_p, thr)
    }
    rows[[length(rows) + 1L]] <- list(log_w = stats::dbinom(c, n, pi, log = TRUE), d = d)
  }
  combine_conditioned(rows, dropped, i, rel_eps)
}

# One result from the conditional ones: the p-value summed on the log scale,
# converged when every part is, the error figure the parts' weighted figures
# plus the dropped counts' share.
combine_conditioned <- function(rows, dropped, i, rel_eps)
{
  # A row without a run (the empty rest) carries its exact log p-value.
  solved <- vapply(rows, function(r) !is.null(r$d), TRUE)
  parts <- lapply(rows[solved], `[[`, "d")
  lp <- vapply(rows, function(r) {
    if (is.null(r$d)) return(r$log_w + r$log_pval)
    l <- r$d$log_pval
    if (is.null(l) || is.na(l)) l <- log(r$d$pval)
    r$log_w + l
  }, 0)
  if (anyNA(lp)) {
    # A part without a p-value (time limit, breakdown): none for the whole.
    out <- parts[[which(is.na(lp[solved]))[1L]]]
    out$pval <- NA_real_
    out$log_pval <- NA_real_
    out$converged <- 0L
    out$conditioned_on <- i
    return(out)
  }
  top <- max(lp)
  log_total <- if (is.finite(top)) top + log(sum(exp(lp - top))) else top
  share <- if (is.finite(top)) exp(lp - log_total) else rep(0, length(lp))
  fig <- vapply(rows, function(r) {
    if (is.null(r$d)) return(0)
    if (identical(r$d$method, 0L)) return(if (identical(r$d$converged, 1L)) 0 else Inf)
    e <- r$d$err_rel_total_est
    if (is.null(e) || is.na(e)) Inf else e
  }, 0)
  used <- share > 0
  err <- sum(share[used] * fig[used]) + dropped / exp(log_total)
  main <- parts[[which.max(lp[solved])]]
  fourier <- any(vapply(parts, function(d) identical(d$method, 1L), TRUE))
  status <- max(vapply(parts, function(d) as.integer(d$status), 0L))
  out <- main
  out$pval <- exp(log_total)
  out$log_pval <- log_total
  out$method <- if (fourier) 1L else 0L
  out$status <- status
  out$converged <- as.integer(status == 0L && err <= rel_eps &&
                                all(vapply(parts, function(d) identical(d$converged, 1L), TRUE)))
  out$err_rel_total_est <- if (fourier || dropped > 0) err else NA_real_
  out$terms <- sum(vapply(parts, function(d) max(0, as.numeric(d$terms)), 0))
  out$total_time <- sum(vapply(parts, function(d) as.numeric(d$total_time), 0))
  out$conditioned_on <- i
  out$conditional_parts <- length(parts)
  out$choice <- sprintf("conditioned on category %d (%s)", i,
                        paste(unique(vapply(parts, function(d) d$choice, "")), collapse = ", "))
  out
}
