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
