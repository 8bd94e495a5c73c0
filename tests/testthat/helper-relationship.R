# The relationship matrices written out in R with double arithmetic.
grm_reference <- function(X, weights = NULL, lambda = 0) {
  C <- sweep(X, 2, colMeans(X))
  v <- apply(X, 2, var)
  G <- if (is.null(weights)) tcrossprod(C) / sum(v) else tcrossprod(sweep(C, 2, weights / v, `*`), C) / sum(weights)
  G * (1 - lambda) + diag(lambda, nrow(X))
}
frequencies <- function(X) colSums(X + 1) / (2 * nrow(X))
amat_reference <- function(X, lambda = 0, scaling = 0) {
  p <- frequencies(X)
  Z <- sweep(X + 1, 2, 2 * p)
  if (scaling == 0) return(tcrossprod(Z) / (2 * sum(p * (1 - p))) * (1 - lambda) + diag(lambda, nrow(X)))
  w <- 2 * p * (1 - p)
  R <- tcrossprod(sweep(Z, 2, w, `/`), Z) / ncol(X)
  A <- X + 1
  diag(R) <- rowSums(sweep(sweep(A * A - sweep(A, 2, 2 * p + 1, `*`), 2, 2 * p^2, `+`), 2, w, `/`)) / ncol(X) + 1
  R
}
dmat_reference <- function(X, lambda = 0) {
  p <- frequencies(X)
  h <- 2 * p * (1 - p)
  H <- sweep(1 - abs(X), 2, h)
  tcrossprod(H) / sum(h * (1 - h)) * (1 - lambda) + diag(lambda, nrow(X))
}
