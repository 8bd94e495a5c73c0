# Restricted maximum likelihood of linear mixed models with relationship matrices:
# one home for the association scan's null model and for gblup().
#
# One matrix: the covariance is s2_g (K + delta I), delta = s2_e / s2_g, and the
# restricted likelihood with beta and s2_g profiled out is searched over log delta
# alone. It is evaluated in a basis where K is banded: the eigenvectors (a diagonal
# band, the scan's route, which needs them to rotate markers) or the reflectors of a
# band reduction (gblup's route, which needs no eigenvectors and spends its work in
# matrix-matrix products). Several matrices: average-information REML over all the
# variance components.

# Eigenvalues below -psd_tolerance() are more than rounding: the matrix is not a
# covariance.
psd_tolerance <- function(n, largest) (1e-8 + 100 * n * .Machine$double.eps) * largest

fail_not_psd <- function(name, smallest, largest) {
  fail("`%s` is not positive semi-definite: its smallest eigenvalue is %s (largest %s)", name,
       format(smallest, digits = 4), format(largest, digits = 4))
}

check_psd_values <- function(values, name) {
  if (min(values) < -psd_tolerance(length(values), max(abs(values)))) fail_not_psd(name, min(values), max(values))
  values
}

# Eigendecomposition of a (sub)matrix of the relationship matrix. Eigenvalues
# below zero by more than rounding mean the matrix is not a covariance; the
# rounding-sized ones are set to zero.
# The decomposition is eigen()'s own LAPACK routine, run so that an interrupt ends it.
kinship_eigen <- function(K, name = "kinship") {
  if (!is.double(K)) storage.mode(K) <- "double"
  e <- .Call("csymmetric_eigen", K, PACKAGE = "lumbra")
  values <- check_psd_values(e$values, name)
  values[values < 0] <- 0
  if (max(values) <= 0) fail("`%s` has no positive eigenvalue among the observations used", name)
  list(values = values, vectors = e$vectors)
}

# The points of log delta every search on the eigen route starts from: a wide
# range around the scale of the eigenvalues.
reml_grid <- function(s, points = 97) log(mean(s)) + seq(-12, 12, length.out = points)

# The REML fit over log delta for a model in band form (a diagonal band on the
# eigen route): the grid, then Brent's method between the neighbours of its best
# point (in compiled code). The fit at the maximum, with `log_delta`.
reml_search <- function(band, data, grid) {
  fit <- .Call("creml_search", band, data, grid, PACKAGE = "lumbra")
  if (!fit$found) fail("the restricted likelihood is not finite anywhere on the search grid of log delta")
  fit
}

# REML over log delta on the eigen route.
fit_null_model <- function(ys, Fs, s) {
  fit <- reml_search(matrix(s, 1), cbind(ys, Fs), reml_grid(s))
  delta <- exp(fit$log_delta)
  constant <- 0.5 * as.numeric(determinant(crossprod(Fs))$modulus)
  data.frame(sigma_g2 = fit$sigma2, sigma_e2 = delta * fit$sigma2,
             h2 = 1 / (1 + delta), delta = delta, loglik = fit$loglik + constant)
}

# Bandwidth of the band reduction: wide enough for the reduction's products to
# run at matrix-matrix speed, narrow enough for a banded factorisation per value
# of delta to cost little.
reml_bandwidth <- function(n) as.integer(max(1, min(64, n - 1)))

# REML with one relationship matrix on the band route. `K` is the whole matrix
# (checked symmetric), `rows` the observations' rows of it, `X` the fixed design;
# `threads` run the compiled loops (LAPACK's routines take their own).
# Returns the variance components, beta, the log-likelihood and, for the BLUPs,
# H^{-1} r and H^{-1} X with H = K[rows, rows] + delta I and r = y - X beta.
band_reml <- function(K, rows, y, X, name = "kinship", bandwidth = reml_bandwidth(length(rows)), threads = 1L) {
  n <- length(rows)
  reduced <- with_thread_default(.Call("creml_reduce", K, as.integer(rows), as.integer(bandwidth), cbind(y, X),
                                       threads, PACKAGE = "lumbra"))
  trace <- sum(reduced$band[1, ])
  if (!(trace > 0)) fail("`%s` has no positive eigenvalue among the observations used", name)
  if (!.Call("creml_band_positive", reduced$band, psd_tolerance(n, reduced$bound), PACKAGE = "lumbra")) {
    values <- .Call("creml_band_eigenvalues", reduced$band, PACKAGE = "lumbra")
    fail_not_psd(name, min(values), max(values))
  }
  # Each point costs a banded factorisation (n kd^2 flops); the grid is the exact
  # test's, a unit of log delta apart, which Brent's method then refines.
  fit <- reml_search(reduced$band, reduced$rotated, reml_grid(trace / n, points = 25))
  delta <- exp(fit$log_delta)
  rotated_x <- reduced$rotated[, -1, drop = FALSE]
  residual <- reduced$rotated[, 1] - rotated_x %*% fit$beta
  solved <- .Call("creml_band_solve", reduced$reflectors, reduced$tau, reduced$band, cbind(residual, rotated_x),
                  delta, PACKAGE = "lumbra")
  list(sigma_g2 = fit$sigma2, sigma_e2 = delta * fit$sigma2, delta = delta, beta = fit$beta,
       loglik = fit$loglik + 0.5 * as.numeric(determinant(crossprod(X))$modulus),
       alpha = solved[, 1], solved_x = solved[, -1, drop = FALSE])
}

# Average-information REML with several relationship matrices: V = sum_k
# theta_k K_k + theta_e I over the observations, theta updated by the inverse of
# the average information times the score, with step halving wherever a step
# would lower the likelihood or leave the positive orthant. `Ks` are the
# observations' blocks.
ai_reml <- function(Ks, y, X, tolerance = 1e-10, max_iter = 200) {
  n <- length(y)
  p <- ncol(X)
  k <- length(Ks)
  constant <- -0.5 * ((n - p) * log(2 * pi) - as.numeric(determinant(crossprod(X))$modulus))
  state <- function(theta) {
    V <- theta[k + 1] * diag(n)
    for (i in seq_len(k)) V <- V + theta[i] * Ks[[i]]
    U <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(U)) return(NULL)
    Vi <- chol2inv(U)
    ViX <- Vi %*% X
    UA <- chol(crossprod(X, ViX))
    P <- Vi - ViX %*% chol2inv(UA) %*% t(ViX)
    Py <- drop(P %*% y)
    covariance <- chol2inv(UA)
    list(theta = theta, P = P, Py = Py, beta = drop(covariance %*% crossprod(ViX, y)), beta_covariance = covariance,
         loglik = constant - sum(log(diag(U))) - sum(log(diag(UA))) - 0.5 * sum(y * Py))
  }
  floor <- 1e-8 * stats::var(y)
  current <- state(rep(stats::var(y) / (k + 1), k + 1))
  converged <- FALSE
  for (iteration in seq_len(max_iter)) {
    P <- current$P
    Py <- current$Py
    KPy <- cbind(vapply(Ks, function(K) drop(K %*% Py), numeric(n)), Py)
    score <- 0.5 * (c(vapply(Ks, function(K) -sum(P * K), 0), -sum(diag(P))) + colSums(KPy * Py))
    information <- 0.5 * crossprod(KPy, P %*% KPy)
    # A component at the floor whose score points below it stays there; the
    # step is the AI step of the others (a variance at its bound of zero).
    free <- rep(TRUE, k + 1)
    repeat {
      step <- numeric(k + 1)
      step[free] <- tryCatch(solve(information[free, free, drop = FALSE], score[free]),
                             error = function(e) score[free] / diag(information)[free])
      held <- free & current$theta <= floor * (1 + 1e-8) & step < 0
      if (!any(held)) break
      free[held] <- FALSE
      if (!any(free)) break
    }
    next_state <- NULL
    for (halving in 0:30) {
      theta <- pmax(current$theta + step / 2^halving, floor)
      candidate <- state(theta)
      if (!is.null(candidate) && candidate$loglik >= current$loglik - 1e-12 * abs(current$loglik)) {
        next_state <- candidate
        break
      }
    }
    if (is.null(next_state)) {
      converged <- max(abs(step) / pmax(current$theta, floor)) < 1e-6
      break
    }
    change <- max(abs(next_state$theta - current$theta) / pmax(next_state$theta, floor))
    gain <- next_state$loglik - current$loglik
    current <- next_state
    if (change < tolerance || abs(gain) < tolerance * 1e-3 * max(1, abs(current$loglik))) {
      converged <- TRUE
      break
    }
  }
  if (!converged) warning(sprintf("average-information REML stopped after %d iterations without converging",
                                  iteration), call. = FALSE)
  current$theta <- unname(current$theta)
  c(current, list(iterations = iteration, converged = converged))
}

# The exact test of the rotated markers Xs (test = "exact"): for every marker
# delta is re-estimated by REML with the marker among the covariates, searched
# like the null model's (a grid one unit of log delta apart, then Brent's method
# between the neighbours of its best point; in compiled code), and the marker is
# tested at its own delta with n - c - 1 df.
marker_reml_fits <- function(ys, Fs, s, Xs, threads) {
  fit <- with_thread_default(.Call("cmarker_reml", ys, Fs, s, Xs, reml_grid(s, 25), threads,
                                   PACKAGE = "lumbra"))
  df <- length(ys) - ncol(Fs) - 1
  list(beta = fit$beta, se = fit$se, p_value = 2 * stats::pt(-abs(fit$beta / fit$se), df),
       h2 = matrix(1 / (1 + fit$delta)))
}
