# Brute-force oracle for small problems, written in plain R and independent of
# the package's native code: every count table with the observed total is
# listed, scored with the Cressie-Read power-divergence statistic and weighed
# with its multinomial probability.

# All count tables of k categories summing to n, one per column (stars and
# bars: the k - 1 bar positions among n + k - 1 slots).
all_count_tables <- function(n, k) {
  if (k == 1) return(matrix(n, nrow = 1))
  slots <- n + k - 1
  bars <- utils::combn(slots, k - 1)
  if (!is.matrix(bars)) bars <- matrix(bars, nrow = k - 1)
  edges <- rbind(0, bars, slots + 1)
  diff(edges) - 1
}

# Per-cell score: minus one half of the cell's term of the power-divergence
# statistic 2/(lambda (lambda + 1)) sum y ((y / (n p))^lambda - 1), the
# likelihood-ratio form at lambda = 0, or the cell's log-probability term
# (y log p - log y!) when lambda is NA.  y is a matrix of counts with one row
# per category; p is recycled down the rows.  Cells with p = 0 are scored as
# if p were 1 (tables with a count there have probability 0, so this never
# changes a p-value).
cell_scores <- function(y, n, p, lambda) {
  ps <- ifelse(p > 0, p, 1)
  if (is.na(lambda)) return(ifelse(y > 0, y * log(ps), 0) - lgamma(y + 1))
  e <- n * ps
  if (abs(lambda) <= 1e-10) return(ifelse(y > 0, -y * log(y / e), 0))
  ifelse(y > 0, -y * ((y / e)^lambda - 1) / (lambda * (lambda + 1)), 0)
}

# Score of each table (columns of y); a larger score is a less extreme table.
power_divergence_score <- function(y, p, lambda) {
  colSums(cell_scores(y, sum(y[, 1]), p, lambda))
}

# Multinomial log-probability of each table (columns of y), as dmultinom
# computes it, with 0 * log(0) = 0 for empty cells of zero probability.
multinomial_log_prob <- function(y, p) {
  n <- sum(y[, 1])
  lp <- ifelse(p > 0, log(p), -Inf)
  lgamma(n + 1) + colSums(ifelse(y > 0, y * lp, 0) - lgamma(y + 1))
}

# Exact p-value of the observed counts x under probabilities p: the summed
# probability of every table whose score is at most the observed score, where
# "at most" allows rel_tol times a bound on the summed |cell score| of any
# table near the observed score, sum_i (2 max(0, max cell score) + 2 |observed
# cell score|) (cell scores are bounded above, so such a table has no large
# cell), so that exact ties computed with different rounding all count while
# tables that differ by more than rounding do not (at lambda = 50 they differ
# by 1e-12 of the statistic).  lambda = NA orders tables by probability.
# With log = TRUE the natural log of the p-value is returned, summed in logs
# so that p-values far below the double range stay exact.
brute_force_pvalue <- function(x, p, lambda = 0, log = FALSE,
                               rel_tol = 8 * (length(x) + 8) * .Machine$double.eps) {
  x <- as.integer(x)
  k <- length(x)
  n <- sum(x)
  y <- all_count_tables(n, k)
  s <- power_divergence_score(y, p, lambda)
  s_obs <- power_divergence_score(matrix(x, ncol = 1), p, lambda)

  # The size of the cell scores of a table near the observed one.
  scale <- 0
  for (i in seq_len(k)) {
    row <- cell_scores(matrix(0:n, nrow = 1), n, p[i], lambda)
    scale <- scale + 2 * max(0, row) + 2 * abs(row[x[i] + 1])
  }
  counted <- s - s_obs <= rel_tol * scale
  if (!any(counted)) return(if (log) -Inf else 0)
  lp <- multinomial_log_prob(y[, counted, drop = FALSE], p)
  lp <- lp[is.finite(lp)]
  if (!length(lp)) return(if (log) -Inf else 0)
  top <- max(lp)
  total <- top + log(sum(exp(lp - top)))
  if (log) total else exp(total)
}
