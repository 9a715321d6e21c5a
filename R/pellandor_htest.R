# Methods for the result of multinomial_test(): an "htest" with the inputs the
# engine saw, so that the tail can be drawn around the observed value.

#' @export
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
