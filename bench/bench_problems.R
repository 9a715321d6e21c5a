# Problems shared by the Fourier benchmarks: k categories with skewed
# probabilities (no two equal) and n counts drawn under the hypothesis, so
# the p-value is moderate.
make_problem <- function(k, n, seed) {
  set.seed(seed)
  p <- (1 + seq_len(k) %% 7) * (1 + 0.1 * runif(k))
  p <- p / sum(p)
  x <- as.vector(rmultinom(1, n, p))
  list(x = x, p = p)
}

# Equal probabilities ("equal") or probabilities drawn from a gamma(5) law and
# normalised ("gamma"); the table is drawn under the hypothesis.
make_problem_kind <- function(k, n, kind, seed) {
  set.seed(seed)
  p <- if (kind == "equal") rep(1 / k, k) else { g <- rgamma(k, 5); g / sum(g) }
  list(x = as.vector(rmultinom(1, n, p)), p = p)
}
