library(testthat)
library(Pellandor)

test_check("Pellandor")
