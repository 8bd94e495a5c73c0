# Restricted maximum likelihood of a model with one relationship matrix, on the
# eigen route: one eigendecomposition of the matrix, the data rotated by its
# eigenvectors, and the variance ratio searched in one dimension.

# Eigendecomposition of a (sub)matrix of the relationship matrix. Eigenvalues
# below zero by more than rounding mean the matrix is not a covariance; the
# rounding-sized ones are set to zero.
# The decomposition is eigen()'s own LAPACK routine, run so that an interrupt ends it.
kinship_eigen <- function(K) {
  if (!is.double(K)) storage.mode(K) <- "double"
  e <- .Call("csymmetric_eigen", K, PACKAGE = "lumbra")
  values <- e$values
  tolerance <- 1e-8 * max(abs(values)) + 100 * nrow(K) * .Machine$double.eps * max(abs(values))
  if (min(values) < -tolerance)
    fail("`kinship` is not positive semi-definite: its smallest eigenvalue is %s (largest %s)",
         format(min(values), digits = 4), format(max(values), digits = 4))
  values[values < 0] <- 0
  if (max(values) <= 0) fail("`kinship` has no positive eigenvalue among the observations used")
  list(values = values, vectors = e$vectors)
}

# Restricted log-likelihood at delta = sigma_e^2 / sigma_g^2 for rotated data:
# y* and F* are U'y and U'F, s the eigenvalues, so that the covariance is
# sigma_g^2 diag(s + delta). sigma_g^2 is profiled out; the constant
# 1/2 log|F'F| is added by the caller.
reml_profile <- function(log_delta, ys, Fs, s) {
  h <- s + exp(log_delta)
  w <- 1 / h
  FtW <- t(Fs * w)
  A <- FtW %*% Fs
  chol_A <- chol(A)
  beta <- backsolve(chol_A, forwardsolve(t(chol_A), FtW %*% ys))
  r <- ys - Fs %*% beta
  nu <- length(ys) - ncol(Fs)
  R <- sum(w * r^2)
  list(loglik = -0.5 * (nu * log(2 * pi * R / nu) + nu + sum(log(h)) + 2 * sum(log(diag(chol_A)))),
       sigma_g2 = R / nu)
}

# REML over log delta: a grid over a wide range around the scale of the
# eigenvalues, then a bracketed one-dimensional search around the best point.
fit_null_model <- function(ys, Fs, s) {
  centre <- log(mean(s))
  grid <- centre + seq(-12, 12, length.out = 97)
  objective <- function(ld) reml_profile(ld, ys, Fs, s)$loglik
  values <- vapply(grid, objective, 0)
  best <- which.max(values)
  lower <- grid[max(best - 1, 1)]
  upper <- grid[min(best + 1, length(grid))]
  found <- stats::optimize(objective, c(lower, upper), maximum = TRUE, tol = 1e-10)
  log_delta <- if (found$objective >= values[best]) found$maximum else grid[best]
  fit <- reml_profile(log_delta, ys, Fs, s)
  delta <- exp(log_delta)
  constant <- 0.5 * as.numeric(determinant(crossprod(Fs))$modulus)
  data.frame(sigma_g2 = fit$sigma_g2, sigma_e2 = delta * fit$sigma_g2,
             h2 = 1 / (1 + delta), delta = delta, loglik = fit$loglik + constant)
}
