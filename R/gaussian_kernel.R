#' Gaussian kernels from markers
#'
#' The Gaussian (reproducing) kernels \eqn{K_{ij} = \exp(-d_{ij}^2 / (h \,
#' \mathrm{median}(d^2)))}{K_ij = exp(-d_ij^2 / (h median(d^2)))} of the
#' squared Euclidean distances \eqn{d_{ij}^2}{d_ij^2} between the marker rows
#' of individuals i and j, for each bandwidth h; the median is over the pairs
#' of distinct individuals, so h is on a scale that does not depend on the
#' number of markers or their coding. The distances come from one
#' cross-product, \eqn{d_{ij}^2 = x_i'x_i + x_j'x_j - 2 x_i'x_j}{d_ij^2 = x_i'x_i
#' + x_j'x_j - 2 x_i'x_j}, shared by all bandwidths.
#'
#' The kernels are relationship matrices for [gblup()] or `lmm_term(K,
#' "kernel")`; several bandwidths in one model give kernel averaging.
#'
#' @param markers A numeric matrix with one row per individual and one column
#'   per marker (any coding; the distances do not depend on centring).
#' @param bandwidth One or more positive bandwidths h.
#' @param threads Number of threads of the cross-product.
#' @return For one bandwidth, an n x n kernel matrix named by the row names of
#'   `markers`; for several, a list of them named `"h<bandwidth>"`.
#' @examples
#' sim <- simulate_genotypes(50, 200, seed = 1)
#' kernels <- gaussian_kernel(sim$genotypes, bandwidth = c(0.5, 1, 2))
#' names(kernels)
#' range(kernels$h1)
#' @export
gaussian_kernel <- function(markers, bandwidth = 1, threads = default_threads()) {
  threads <- check_threads(threads)
  X <- as_numeric_matrix(markers, "markers")
  check_finite_values(X, "markers")
  if (nrow(X) < 2) fail("`markers` needs at least 2 individuals (rows), it has %d", nrow(X))
  if (!is.numeric(bandwidth) || length(bandwidth) == 0 || any(!is.finite(bandwidth)) || any(bandwidth <= 0))
    fail("`bandwidth` must be positive finite numbers, not %s", show_value(bandwidth))
  n <- nrow(X)
  cross <- weighted_tcrossprod(X, rep(1, ncol(X)), threads)
  squares <- diag(cross)
  distance <- squares - 2 * cross
  rm(cross)
  distance <- distance + rep(squares, each = n)
  distance[distance < 0] <- 0
  diag(distance) <- 0
  scale <- stats::median(distance[upper.tri(distance)])
  if (scale <= 0) fail("`markers` has identical rows for most pairs of individuals: the median distance is 0")
  kernel <- function(h) {
    K <- exp(-distance / (h * scale))
    dimnames(K) <- list(rownames(X), rownames(X))
    K
  }
  if (length(bandwidth) == 1) return(kernel(bandwidth))
  out <- lapply(bandwidth, kernel)
  names(out) <- paste0("h", as.character(bandwidth))
  out
}
