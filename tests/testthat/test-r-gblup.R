# gblup() against the restricted likelihood written out in R and maximised by
# optimize/optim, and against rrBLUP::mixed.solve where it is installed.

gblup_data <- function(n = 60, m = 120, seed = 3, scale = 1) {
  sim <- simulate_data(n = n, m = m, n_causal = 6, h2 = 0.5, seed = seed)
  ids <- sprintf("id%03d", seq_len(n))
  K <- genomic_relationship(sim$genotypes)
  dimnames(K) <- list(ids, ids)
  list(y = stats::setNames(sim$y * scale, ids), K = K, genotypes = sim$genotypes, ids = ids,
       covariate = stats::setNames(seq_len(n) %% 3 + rnorm(n, sd = 0.1), ids))
}

# Restricted log-likelihood of y ~ N(X b, V), V = sum theta_k K_k + theta_e I,
# the error-contrast form (log|X'X| included).
written_loglik <- function(theta, y, X, Ks) {
  n <- length(y)
  V <- theta[length(theta)] * diag(n)
  for (k in seq_along(Ks)) V <- V + theta[k] * Ks[[k]]
  Vi <- solve(V)
  A <- t(X) %*% Vi %*% X
  b <- solve(A, t(X) %*% Vi %*% y)
  r <- y - X %*% b
  log_det <- function(M) as.numeric(determinant(M)$modulus)
  -0.5 * ((n - ncol(X)) * log(2 * pi) + log_det(V) + log_det(A) - log_det(t(X) %*% X) + drop(t(r) %*% Vi %*% r))
}

written_blup <- function(theta, y, X, K, observed) {
  o <- which(observed)
  V <- theta[1] * K[o, o] + theta[2] * diag(length(o))
  Vi <- solve(V)
  Xo <- X[o, , drop = FALSE]
  A <- t(Xo) %*% Vi %*% Xo
  b <- solve(A, t(Xo) %*% Vi %*% y[o])
  P <- Vi - Vi %*% Xo %*% solve(A) %*% t(Xo) %*% Vi
  C <- theta[1] * K[, o]
  list(b = drop(b), u = unname(drop(C %*% Vi %*% (y[o] - Xo %*% b))),
       pev = unname(theta[1] * diag(K) - diag(C %*% P %*% t(C))))
}

test_that("one matrix: variances, BLUPs and PEV are those of the written-out REML", {
  cases <- list(list(scale = 1, missing = integer(0), fixed = FALSE),
                list(scale = 1000, missing = 1:12, fixed = TRUE),
                list(scale = 1e-3, missing = c(5, 40, 41), fixed = FALSE))
  for (case in cases) {
    d <- gblup_data(scale = case$scale)
    y <- d$y
    y[case$missing] <- NA
    X <- if (case$fixed) cbind(1, d$covariate) else matrix(1, length(y), 1)
    fit <- if (case$fixed) gblup(y, d$K, fixed = ~ x, data = data.frame(x = d$covariate))
           else gblup(y, d$K)
    o <- !is.na(y)
    restricted <- function(log_theta) written_loglik(exp(log_theta), y[o], X[o, , drop = FALSE], list(d$K[o, o]))
    start <- log(rep(var(y[o]) / 2, 2))
    best <- optim(start, restricted, control = list(fnscale = -1, reltol = 1e-14, maxit = 5000))
    best <- optim(best$par, restricted, method = "BFGS", control = list(fnscale = -1, reltol = 1e-16))
    theta <- exp(best$par)
    expect_equal(fit$variances$variance, theta, tolerance = 1e-5)
    expect_equal(fit$loglik, best$value, tolerance = 1e-9)
    fit_theta <- fit$variances$variance
    ref <- written_blup(fit_theta, y, X, d$K, o)
    scale <- sd(y, na.rm = TRUE)
    expect_equal(unname(fit$fixed$estimate), ref$b, tolerance = 1e-6 * scale)
    expect_equal(fit$genetic$blup, ref$u, tolerance = 1e-6)
    expect_equal(fit$genetic$pev, ref$pev, tolerance = 1e-6)
    expect_equal(fit$genetic$reliability, 1 - ref$pev / (fit_theta[1] * unname(diag(d$K))), tolerance = 1e-6)
    expect_equal(unname(predict(fit)), unname(drop(X %*% ref$b)) + ref$u, tolerance = 1e-6)
  }
})

test_that("the band route agrees for every bandwidth and with average-information REML on one matrix", {
  d <- gblup_data(n = 40, m = 80)
  X <- matrix(1, 40, 1)
  rows <- seq_len(40)
  fits <- lapply(c(1L, 5L, 39L), function(kd) lumbra:::band_reml(d$K, rows, unname(d$y), X, bandwidth = kd))
  for (fit in fits[-1]) {
    expect_equal(fit$sigma_g2, fits[[1]]$sigma_g2, tolerance = 1e-6)
    expect_equal(fit$alpha, fits[[1]]$alpha, tolerance = 1e-6)
  }
  ai <- lumbra:::ai_reml(list(d$K), unname(d$y), X)
  expect_equal(ai$theta, c(fits[[1]]$sigma_g2, fits[[1]]$sigma_e2), tolerance = 1e-6)
  expect_equal(ai$loglik, fits[[1]]$loglik, tolerance = 1e-10)
})

test_that("one matrix on two threads is the fit on one, bit for bit", {
  # Unphenotyped individuals and a covariate: every compiled loop of the route runs.
  d <- gblup_data(n = 90, m = 150)
  y <- d$y
  y[c(3, 40, 77)] <- NA
  fit <- function(threads) gblup(y, d$K, fixed = ~ covariate, data = data.frame(covariate = d$covariate),
                                 threads = threads)
  one <- fit(1L)
  two <- fit(2L)
  expect_identical(two$variances, one$variances)
  expect_identical(two$genetic, one$genetic)
  expect_identical(two$fixed, one$fixed)
})

test_that("several matrices: AI-REML finds the optimum of the written-out likelihood", {
  d <- gblup_data(n = 70, m = 150, seed = 8)
  E <- outer(rep(1:7, each = 10), rep(1:7, each = 10), "==") * 1
  dimnames(E) <- dimnames(d$K)
  y <- d$y + rep(rnorm(7, sd = 0.8), each = 10)
  fit <- gblup(y, list(G = d$K, E = E))
  X <- matrix(1, 70, 1)
  restricted <- function(log_theta) written_loglik(exp(log_theta), y, X, list(d$K, E))
  best <- optim(log(rep(var(y) / 3, 3)), restricted, control = list(fnscale = -1, reltol = 1e-14, maxit = 5000))
  best <- optim(best$par, restricted, method = "BFGS", control = list(fnscale = -1, reltol = 1e-16))
  expect_equal(fit$variances$variance, exp(best$par), tolerance = 1e-5)
  expect_equal(fit$loglik, best$value, tolerance = 1e-9)
  expect_equal(fit$variances$component, c("G", "E", "Residual"))
  theta <- fit$variances$variance
  V <- theta[1] * d$K + theta[2] * E + theta[3] * diag(70)
  b <- sum(solve(V, y)) / sum(solve(V, X))
  expect_equal(unname(fit$blups[, "E"]), as.vector(theta[2] * E %*% solve(V, y - b)), tolerance = 1e-6)
  P <- solve(V) - solve(V, X) %*% t(solve(V, X)) / sum(solve(V, X))
  G <- theta[1] * d$K + theta[2] * E
  expect_equal(fit$genetic$pev, unname(diag(G - G %*% P %*% G)), tolerance = 1e-6)
})

test_that("marker effects are solved back and match rrBLUP's mixed.solve", {
  skip_if_not_installed("rrBLUP")
  d <- gblup_data(n = 80, m = 60)
  M <- scale(d$genotypes, scale = FALSE)
  rownames(M) <- d$ids
  y <- d$y
  y[1:10] <- NA
  fit <- gblup(y, markers = M)
  rr <- rrBLUP::mixed.solve(y, Z = M)
  # rrBLUP's own search stops at about 1e-5 of the variances.
  expect_equal(fit$marker_variance, rr$Vu, tolerance = 1e-4)
  expect_equal(fit$variances$variance[2], rr$Ve, tolerance = 1e-4)
  expect_equal(unname(fit$marker_effects), as.vector(rr$u), tolerance = 1e-4)
  expect_equal(unname(predict(fit, type = "genetic")), as.vector(M %*% fit$marker_effects), tolerance = 1e-8)
  Kfit <- gblup(y, d$K)
  rk <- rrBLUP::mixed.solve(y, K = d$K, SE = TRUE)
  expect_equal(Kfit$variances$variance, c(rk$Vu, rk$Ve), tolerance = 1e-4)
  expect_equal(Kfit$genetic$blup, as.vector(rk$u), tolerance = 1e-4)
  expect_equal(sqrt(Kfit$genetic$pev), as.vector(rk$u.SE), tolerance = 1e-4)
  expect_equal(Kfit$loglik, rk$LL, tolerance = 1e-3)
})

test_that("rows are matched by name and unphenotyped individuals are predicted", {
  d <- gblup_data()
  o <- sample(d$ids)[1:45]
  fit <- gblup(d$y[o], d$K)
  expect_equal(nrow(fit$genetic), 60)
  expect_equal(sum(fit$genetic$observed), 45)
  expect_setequal(rownames(fit$genetic)[fit$genetic$observed], o)
  shuffled <- sample(60)
  again <- gblup(d$y[o], d$K[shuffled, shuffled])
  expect_equal(again$genetic[rownames(fit$genetic), "blup"], fit$genetic$blup, tolerance = 1e-8)
  expect_equal(names(predict(fit)), o)
})

test_that("predict() with newdata gives the BLUPs of new individuals from their relationships", {
  d <- gblup_data()
  o <- d$ids[1:45]
  new <- d$ids[46:60]
  fit <- gblup(d$y[o], d$K[o, o])
  # Written out: theta_g K[new, o] V^-1 (y - 1 b).
  theta <- fit$variances$variance
  V <- theta[1] * d$K[o, o] + theta[2] * diag(45)
  b <- fit$fixed$estimate
  written <- theta[1] * drop(d$K[new, o] %*% solve(V, d$y[o] - b))
  cross <- d$K[new, rev(d$ids)]  # columns in another order, unphenotyped ones among them
  expect_equal(predict(fit, newdata = cross, type = "genetic"), written, tolerance = 1e-8)
  expect_equal(predict(fit, newdata = cross), b + written, tolerance = 1e-8)
  # The same as the unphenotyped individuals of a fit on the whole matrix.
  whole <- gblup(d$y[o], d$K)
  expect_equal(predict(fit, newdata = cross, type = "genetic"), predict(whole, type = "genetic")[new],
               tolerance = 1e-8)
  # From markers: the new individuals' markers times the marker effects.
  M <- scale(d$genotypes, scale = FALSE)
  dimnames(M) <- list(d$ids, paste0("m", seq_len(ncol(M))))
  mfit <- gblup(d$y[o], markers = M[o, ])
  shuffled <- M[new, rev(colnames(M))]
  expect_equal(predict(mfit, newdata = shuffled, type = "genetic"), drop(M[new, ] %*% mfit$marker_effects),
               tolerance = 1e-10)
  Kfit <- gblup(d$y[o], tcrossprod(M[o, ]) / ncol(M))
  expect_equal(predict(mfit, newdata = shuffled, type = "genetic"),
               predict(Kfit, newdata = tcrossprod(M[new, ], M[o, ]) / ncol(M), type = "genetic"), tolerance = 1e-6)
  # Several components: one matrix each, by name.
  E <- diag(60)
  dimnames(E) <- dimnames(d$K)
  two <- gblup(d$y[o], list(G = d$K[o, o], E = E[o, o]))
  both <- predict(two, newdata = list(E = E[new, ], G = d$K[new, ]), type = "genetic")
  Vt <- two$variances$variance[1] * d$K[o, o] + two$variances$variance[2] * E[o, o] +
    two$variances$variance[3] * diag(45)
  expect_equal(both, two$variances$variance[1] * drop(d$K[new, o] %*% solve(Vt, d$y[o] - two$fixed$estimate)),
               tolerance = 1e-6)
  covariate <- data.frame(x = d$covariate[o], row.names = o)
  with_fixed <- gblup(d$y[o], d$K[o, o], fixed = ~ x, data = covariate)
  unnamed <- unname(cross)
  cases <- list(
    list(fit = fit, newdata = unnamed, msg = "`newdata` has no column names"),
    list(fit = fit, newdata = d$K[new, d$ids[-3]], msg = "has no column for 1 phenotyped individuals of the fit: \"id003\""),
    list(fit = two, newdata = list(G = d$K[new, ]), msg = "one matrix per component of the fit, named \"G\", \"E\""),
    list(fit = mfit, newdata = M[new, 1:10], msg = "has no column for 110 markers of the fit"),
    list(fit = with_fixed, newdata = cross, msg = "use `type = \"genetic\"`"))
  for (k in cases) expect_error(predict(k$fit, newdata = k$newdata), k$msg, fixed = TRUE)
})

test_that("the compiled search of log delta finds optimize()'s maximum of the written-out likelihood", {
  # A diagonal model: y ~ N(F b, s2 diag(s + delta)), with b and s2 profiled out.
  written <- function(log_delta, y, F, s) {
    w <- 1 / (s + exp(log_delta))
    A <- crossprod(F, w * F)
    b <- solve(A, crossprod(F, w * y))
    q <- sum(w * (y - F %*% b)^2)
    nu <- length(y) - ncol(F)
    -0.5 * (nu * log(2 * pi * q / nu) + nu - sum(log(w)) + as.numeric(determinant(A)$modulus))
  }
  set.seed(11)
  cases <- list(list(n = 40, share = 0.8), list(n = 90, share = 0.2), list(n = 25, share = 0.5))
  for (k in cases) {
    s <- sort(rexp(k$n, 1 / 3), decreasing = TRUE)
    F <- cbind(1, rnorm(k$n))
    y <- drop(F %*% c(2, -1)) + rnorm(k$n, sd = sqrt(k$share * s + (1 - k$share) * 3))
    grid <- lumbra:::reml_grid(s, 25)
    fit <- lumbra:::reml_search(matrix(s, 1), cbind(y, F), grid)
    best <- optimize(written, range(grid), y = y, F = F, s = s, maximum = TRUE, tol = 1e-12)
    expect_equal(fit$log_delta, best$maximum, tolerance = 1e-6, info = k$n)
    # Both without the constant 1/2 log|F'F|, which the callers add.
    expect_equal(fit$loglik, best$objective, tolerance = 1e-10, info = k$n)
  }
  bad <- list(list(grid = numeric(0), msg = "`grid` is empty"),
              list(grid = c(0, 1, 1), msg = "`grid` must be increasing"))
  for (k in bad)
    expect_error(.Call("creml_search", matrix(1:3, 1) + 0, cbind(1:3, 1) + 0, k$grid, PACKAGE = "lumbra"), k$msg,
                 fixed = TRUE)
  # s + delta is negative on the whole grid: a clear error, not a fit at -Inf.
  expect_error(lumbra:::reml_search(matrix(-c(5, 6, 7), 1), cbind(c(1, 2, 4), 1), c(-1, 0, 1)),
               "not finite anywhere on the search grid", fixed = TRUE)
})

test_that("bad relationship matrices and inputs get clear errors", {
  d <- gblup_data(n = 20, m = 40)
  asym <- d$K
  asym[3, 1] <- asym[3, 1] + 0.5
  notpsd <- d$K - 0.5 * diag(20)
  cases <- list(
    list(k = asym, y = d$y, msg = "`kinship` is not symmetric: entry [3, 1]"),
    list(k = d$K[1:19, 1:19], y = unname(d$y), msg = "`y` has 20 entries, `kinship` has 19 rows"),
    list(k = d$K[, 1:19], y = d$y, msg = "`kinship` must be square"),
    list(k = notpsd, y = d$y, msg = "`kinship` is not positive semi-definite: its smallest eigenvalue is"),
    list(k = list(A = d$K, B = notpsd), y = d$y, msg = "`kinship$B` is not positive semi-definite"),
    list(k = d$K, y = stats::setNames(d$y, c("nobody", d$ids[-1])),
         msg = "1 of the names of `y` are not individuals of `kinship` (\"nobody\")"),
    list(k = list(d$K, d$K), y = d$y, msg = "must name each matrix once"),
    list(k = list(A = d$K, B = d$K[1:10, 1:10]), y = d$y, msg = "the relationship matrices differ in size"),
    list(k = replace(d$K, 4, NA), y = d$y, msg = "`kinship` has 1 missing values"),
    list(k = "G", y = d$y, msg = "`kinship` must be a numeric matrix"))
  for (case in cases) expect_error(gblup(case$y, case$k), case$msg, fixed = TRUE, info = case$msg)
  expect_error(gblup(d$y), "`kinship` is missing", fixed = TRUE)
  expect_error(gblup(replace(d$y, 1:19, NA), d$K), "too few", fixed = TRUE)
})

test_that("rounding-sized negative eigenvalues are accepted", {
  d <- gblup_data(n = 30, m = 20)
  e <- eigen(d$K, symmetric = TRUE)
  values <- pmax(e$values, 0)
  values[30] <- -1e-12 * max(values)
  K <- e$vectors %*% diag(values) %*% t(e$vectors)
  K <- (K + t(K)) / 2
  fit <- gblup(unname(d$y), K)
  expect_true(all(is.finite(fit$genetic$pev)))
})

test_that("methods print, summarise and return coefficients", {
  d <- gblup_data()
  fit <- gblup(replace(d$y, 1:5, NA), d$K)
  expect_output(print(fit), "Genomic BLUP by REML")
  expect_output(print(summary(fit)), "Reliability of the genetic values")
  expect_equal(length(fitted(fit)), 55)
  expect_equal(unname(residuals(fit)), unname(d$y[-(1:5)] - fitted(fit)))
  expect_named(coef(fit), c("fixed", "genetic"))
  expect_null(gblup(d$y, d$K, pev = FALSE)$genetic$pev)
})

test_that("a component at its bound of zero: AI-REML holds it there and fits the others", {
  d <- gblup_data(n = 80, m = 200, seed = 10)
  set.seed(10)
  N <- 0.5 * d$K + 0.25 * tcrossprod(matrix(rnorm(160), 80))
  dimnames(N) <- dimnames(d$K)
  fit <- expect_silent(gblup(d$y, list(G = d$K, noise = N)))
  one <- gblup(d$y, d$K)
  X <- matrix(1, 80, 1)
  best <- optim(log(c(0.3, 0.1, 0.4)), function(p) written_loglik(exp(p), unname(d$y), X, list(d$K, N)),
                control = list(fnscale = -1, reltol = 1e-14, maxit = 5000))
  expect_lt(exp(best$par[2]), 1e-6)
  expect_lt(fit$variances$variance[2], 1e-6)
  expect_equal(fit$variances$variance[-2], one$variances$variance, tolerance = 1e-5)
  expect_equal(fit$loglik, best$value, tolerance = 1e-8)
})
