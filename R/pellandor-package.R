#' Pellandor: p-values of multinomial goodness-of-fit tests
#'
#' The native routine `c_run_pellandor(x, prob, opts)` computes the p-value of
#' one multinomial goodness-of-fit test.
#' @keywords internal
#' @name Pellandor-package
NULL

.onUnload <- function(libpath) {
  library.dynam.unload("Pellandor", libpath)
}
