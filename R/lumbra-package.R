#' lumbra: genomic relationship matrices, association scans and Bayesian mixed models
#'
#' The compiled entry points are called with \code{.Call("name", ..., PACKAGE = "lumbra")}.
#' @keywords internal
"_PACKAGE"
