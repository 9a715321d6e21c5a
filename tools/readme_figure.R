# Draws man/figures/tail.png, the picture of the README: a sparse table (30
# counts over 12 categories) where the chi-squared approximation of the
# likelihood-ratio tail is far off.  Run from the root of a clone with the
# package installed: Rscript tools/readme_figure.R
library(Pellandor)
p <- c(0.3, 0.2, 0.1, 0.1, 0.08, 0.06, 0.05, 0.04, 0.03, 0.02, 0.01, 0.01)
x <- c(5, 4, 2, 3, 2, 1, 0, 1, 4, 3, 3, 2)
r <- multinomial_test(x, p)
print(r)
png("man/figures/tail.png", width = 760, height = 520, res = 96)
print(plot(r))
dev.off()
