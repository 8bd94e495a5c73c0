# Variable-selection, LASSO and kernel terms of lmm(): each full conditional against
# its exact distribution, limiting cases against the kinds they reduce to, and the
# summaries (standard deviations, inclusion, DIC) against the saved draws.

lmm <- function(...) without_ess_warning(lumbra::lmm(...))
control <- function(niter = 3000, burnin = 500, seed = 1, ...)
  lmm_control(niter = niter, burnin = burnin, seed = seed, ...)

draws <- function(kind, settings, count = 20000, seed = 11)
  .Call("clmm_conditional_draws", kind, settings, as.integer(count), as.integer(seed), PACKAGE = "lumbra")

prior_settings <- function(method, estimates, included = rep(1, length(estimates)), scale = 0.3, df = 5,
                           pi = 0.3, learn_pi = FALSE, shapes = c(2, 3), learn_scale = FALSE,
                           scale_prior = c(1.1, 0.5)) {
  list(method = method, estimates = estimates, included = included, scale = scale, df = df, pi = pi,
       learn_pi = learn_pi, pi_shape1 = shapes[1], pi_shape2 = shapes[2], learn_scale = learn_scale,
       scale_shape = scale_prior[1], scale_rate = scale_prior[2])
}

# Inverse Gaussian distribution function.
pinvgauss <- function(x, mean, shape) {
  a <- sqrt(shape / x)
  pnorm(a * (x / mean - 1)) + exp(2 * shape / mean) * pnorm(-a * (x / mean + 1))
}

ks_p <- function(x, ...) suppressWarnings(stats::ks.test(x, ...)$p.value)

test_that("every new full conditional draws from its exact distribution", {
  # Inclusion indicator and coefficient: with V = s2e / (xtx + s2e / v) and
  # m = V (xtx b + r) / s2e, P(in) = 1 / (1 + (1 - pi) / pi / BF),
  # BF = sqrt(V / v) exp(m^2 / (2 V)); an included coefficient is N(m, V).
  cases <- list(list(r = 3, xtx = 20, estimate = 0.1, variance = 0.05, s2e = 1.5, pi = 0.2),
                list(r = -0.5, xtx = 50, estimate = 0, variance = 0.01, s2e = 0.8, pi = 0.05),
                list(r = 12, xtx = 30, estimate = -0.2, variance = 0.5, s2e = 2, pi = 0.5))
  for (k in cases) {
    out <- draws("inclusion", k)
    V <- k$s2e / (k$xtx + k$s2e / k$variance)
    m <- V * (k$xtx * k$estimate + k$r) / k$s2e
    bf <- sqrt(V / k$variance) * exp(m^2 / (2 * V))
    p_in <- 1 / (1 + (1 - k$pi) / k$pi / bf)
    expect_gt(stats::binom.test(sum(out[, 1]), nrow(out), p_in)$p.value, 1e-4)
    expect_true(all(out[out[, 1] == 0, 2] == 0))
    if (sum(out[, 1]) > 100) expect_gt(ks_p(out[out[, 1] == 1, 2], "pnorm", m, sqrt(V)), 1e-4)
  }

  b <- c(0.3, -0.1, 0, 0.5, 0, 0.02)
  included <- as.numeric(b != 0)
  # BayesC: the shared variance is scaled inverse chi-square with k + df degrees
  # of freedom (k included) and scale (df scale + sum b^2) / (k + df); pi is
  # Beta(a + k, b + p - k).
  out <- draws("prior", prior_settings("BayesC", b, included, learn_pi = TRUE))
  k <- sum(included)
  ss <- sum(b^2)
  expect_gt(ks_p((5 * 0.3 + ss) / out[, 1], "pchisq", k + 5), 1e-4)
  expect_gt(ks_p(out[, 7], "pbeta", 2 + k, 3 + 6 - k), 1e-4)
  expect_true(all(out[, 1:6] == out[, 1]))
  # BayesB: an included coefficient's variance has df + 1 degrees of freedom, an
  # excluded one's is its prior.
  out <- draws("prior", prior_settings("BayesB", b, included, pi = 0.4))
  expect_gt(ks_p((5 * 0.3 + b[1]^2) / out[, 1], "pchisq", 6), 1e-4)
  expect_gt(ks_p((5 * 0.3) / out[, 3], "pchisq", 5), 1e-4)
  expect_true(all(out[, 7] == 0.4))
  # BL: 1 / tau^2 is inverse Gaussian (mean lambda / |b|, shape lambda^2); a zero
  # coefficient's tau^2 is its Exponential(lambda^2 / 2) prior. A learned lambda^2
  # is Gamma(shape + p, rate + sum(tau^2) / 2) given the tau^2 just drawn.
  lambda2 <- 4
  out <- draws("prior", prior_settings("BL", b, scale = lambda2, learn_scale = TRUE))
  for (j in c(1, 2, 6))
    expect_gt(ks_p(1 / out[, j], function(x) pinvgauss(x, sqrt(lambda2) / abs(b[j]), lambda2)), 1e-4)
  expect_gt(ks_p(out[, 3], "pexp", lambda2 / 2), 1e-4)
  u <- stats::pgamma(out[, 8], 1.1 + 6, 0.5 + rowSums(out[, 1:6]) / 2)
  expect_gt(ks_p(u, "punif"), 1e-4)
})

test_that("BayesC with pi = 1 is ridge and BayesB with pi = 1 is BayesA, within Monte Carlo error", {
  sim <- simulate_data(n = 80, m = 15, n_causal = 4, h2 = 0.6, seed = 3)
  fit_means <- function(method, seed) {
    term <- lmm_term(sim$genotypes, method, pi = 1, scale = 0.02, df = 5)
    fit <- lmm(sim$y, random = list(m = term), control = control(niter = 4000, seed = seed))
    c(fit$terms$m$estimates, fit$residual$variance)
  }
  pairs <- list(c("random", "BayesC"), c("BayesA", "BayesB"))
  for (pair in pairs) {
    a <- sapply(1:4, function(seed) fit_means(pair[1], seed))
    b <- sapply(11:14, function(seed) fit_means(pair[2], seed))
    se <- sqrt(apply(a, 1, var) / 4 + apply(b, 1, var) / 4)
    z <- (rowMeans(a) - rowMeans(b)) / pmax(se, 1e-3)
    expect_lt(max(abs(z)), 5, label = paste(pair, collapse = " vs "))
  }
})

test_that("a kernel term with K = XX'/c is the ridge term on X", {
  sim <- simulate_data(n = 60, m = 40, n_causal = 5, h2 = 0.6, seed = 5)
  X <- sim$genotypes
  c0 <- 40
  K <- X %*% t(X) / c0
  gv <- function(term, seed) {
    fit <- lmm(sim$y, random = list(g = term), control = control(niter = 3000, seed = seed))
    fit$predicted
  }
  ridge <- sapply(1:4, function(s) gv(lmm_term(X, scale = 0.01), s))
  kernel <- sapply(11:14, function(s) gv(lmm_term(K, "kernel", scale = 0.01 * c0), s))
  se <- sqrt(apply(ridge, 1, var) / 4 + apply(kernel, 1, var) / 4)
  z <- (rowMeans(ridge) - rowMeans(kernel)) / pmax(se, 1e-3)
  expect_lt(max(abs(z)), 5)
})

test_that("kernel terms predict the individuals of the kernel without a phenotype and average kernels", {
  sim <- simulate_data(n = 90, m = 60, n_causal = 6, h2 = 0.7, seed = 8)
  X <- scale(sim$genotypes)
  K <- tcrossprod(X) / ncol(X)
  ids <- rownames(sim$genotypes)
  phenotyped <- ids[1:70]
  y <- sim$y[phenotyped]
  # The kernel in another order than y, with 20 more individuals.
  shuffled <- K[rev(ids), rev(ids)]
  fit <- lmm(y, random = list(g = lmm_term(shuffled, "kernel")), control = control(niter = 1500))
  g <- fit$terms$g$genetic_values
  expect_identical(names(g), rev(ids))
  expect_equal(unname(g[phenotyped] + coef(fit)$fixed[[1]]), unname(fit$predicted), tolerance = 1e-8)
  # The genetic values of the unphenotyped individuals are the BLUP-like
  # K[new, obs] K[obs, obs]^-1 g[obs] for a full-rank block.
  new <- ids[71:90]
  expect_gt(cor(g[new], sim$genetic_value[new]), 0.3)
  gaussian <- exp(-as.matrix(dist(X))^2 / median(as.matrix(dist(X))^2))
  dimnames(gaussian) <- list(ids, ids)
  two <- lmm(y, random = list(g = lmm_term(K, "kernel"), h = lmm_term(gaussian, "kernel")),
             control = control(niter = 1500))
  expect_named(two$terms, c("fixed", "g", "h"))
  expect_length(two$terms$h$genetic_values, 90)
  expect_error(predict(fit, newdata = list(g = K)), "a kernel term has no design", fixed = TRUE)
})

test_that("bad kernels are refused with messages naming the problem", {
  K <- diag(4) + 0.5
  dimnames(K) <- list(letters[1:4], letters[1:4])
  y <- c(a = 1, b = 2, c = 0, d = 3)
  asymmetric <- K
  asymmetric[1, 2] <- 0.9
  indefinite <- K
  indefinite[1, 2] <- indefinite[2, 1] <- 3
  unnamed <- unname(K)
  cases <- list(
    list(K = matrix(1, 3, 4), y = y, msg = "must be a square kernel matrix; it has 3 rows and 4 columns"),
    list(K = asymmetric, y = y, msg = "is not symmetric"),
    list(K = indefinite, y = y, msg = "is not positive semi-definite"),
    list(K = K, y = c(a = 1, b = 2, z = 0), msg = "has no row for 1 individuals of `y`: \"z\""),
    list(K = unnamed, y = c(1, 2, 3), msg = "has 4 rows, `y` has 3 entries"))
  for (k in cases)
    expect_error(lmm(k$y, random = list(g = lmm_term(k$K, "kernel")), control = control(niter = 20, burnin = 5)),
                 k$msg, fixed = TRUE)
})

test_that("a sparse architecture: QTL included, null markers rarely, accuracy at least ridge's", {
  set.seed(4)
  n <- 300
  p <- 200
  X <- matrix(sample(-1:1, n * p, replace = TRUE), n, p)
  qtl <- c(10, 60, 150)
  g <- drop(X[, qtl] %*% c(1, -0.8, 0.7))
  y <- g + rnorm(n, sd = 0.6)
  for (method in c("BayesC", "BayesB")) {
    fit <- lmm(y, random = list(m = lmm_term(X, method, pi = "learn")), control = control(niter = 2000))
    inclusion <- fit$terms$m$inclusion
    expect_true(all(inclusion[qtl] > 0.95), label = method)
    expect_lt(mean(inclusion[-qtl]), 0.1)
    expect_lt(fit$terms$m$pi, 0.2)
    ridge <- lmm(y, random = list(m = X), control = control(niter = 2000))
    expect_gte(cor(fit$predicted, g), cor(ridge$predicted, g))
  }
})

test_that("standard deviations, variance chains and DIC agree with the saved draws", {
  sim <- simulate_data(n = 60, m = 30, n_causal = 4, h2 = 0.6, seed = 2)
  y <- sim$y * 50 + 200
  y[1:5] <- NA
  for (method in c("random", "BayesA", "BayesB", "BayesC", "BL")) {
    fit <- lmm(y, random = list(m = lmm_term(sim$genotypes, method, pi = 0.5)),
               control = control(niter = 600, burnin = 100, save_effects = TRUE))
    term <- fit$terms$m
    saved <- fit$samples$coefficients$m
    expect_equal(unname(term$estimates_sd), unname(apply(saved, 2, sd)), tolerance = 1e-6, label = method)
    expect_equal(unname(term$estimates), unname(colMeans(saved)), tolerance = 1e-8)
    expect_length(term$samples, 600)
    if (method %in% c("BayesA", "BayesB", "BL")) {
      v <- fit$samples$variances$m
      expect_equal(unname(term$variances_sd), unname(apply(v, 2, sd)), tolerance = 1e-6)
      expect_equal(term$samples[-(1:100)], unname(rowMeans(v)), tolerance = 1e-10)
    } else {
      expect_equal(term$variance_sd, sd(term$samples[-(1:100)]), tolerance = 1e-6)
    }
    # The mean log-likelihood of the observed values, from every kept draw.
    observed <- !is.na(y)
    intercept <- fit$samples$coefficients$fixed[, 1]
    ll <- vapply(seq_len(nrow(saved)), function(t) {
      mu <- intercept[t] + drop(sim$genotypes %*% saved[t, ])
      sum(dnorm(y[observed], mu[observed], sqrt(fit$residual$samples[100 + t]), log = TRUE))
    }, 0)
    expect_equal(fit$fit[["mean_log_likelihood"]], mean(ll), tolerance = 1e-8)
    at_means <- -2 * sum(dnorm(y[observed], fit$predicted[observed], sqrt(fit$residual$variance), log = TRUE))
    expect_equal(fit$fit[["pD"]], -2 * mean(ll) - at_means, tolerance = 1e-8)
    expect_equal(fit$fit[["DIC"]], -4 * mean(ll) - at_means, tolerance = 1e-8)
  }
})

test_that("new kinds work with several phenotypes, missing values, threads and thinning", {
  sim <- simulate_data(n = 80, m = 50, n_causal = 4, seed = 6)
  Y <- cbind(a = sim$y, b = replace(sim$y, 1:10, NA))
  for (method in c("BayesB", "BayesC", "BL")) {
    fits <- lmm(Y, random = list(m = lmm_term(sim$genotypes, method, pi = 0.2, lambda2 = "learn")),
                control = control(niter = 300, burnin = 50, save_effects = TRUE, thin = 5), threads = 2)
    alone <- lmm(Y[, "b"], random = list(m = lmm_term(sim$genotypes, method, pi = 0.2, lambda2 = "learn")),
                 control = control(niter = 300, burnin = 50, seed = 2, save_effects = TRUE, thin = 5))
    expect_equal(fits$b$terms$m$estimates, alone$terms$m$estimates)
    expect_equal(dim(fits$b$samples$coefficients$m), c(50L, 50L))
    if (method == "BL") expect_length(fits$a$terms$m$lambda2_samples, 300)
  }
})

test_that("clmm keeps its three kinds; clmm_terms samples the others", {
  y <- c(1, 2, 0.5, 3, 2.2)
  X <- matrix(1, 5, 1)
  Z <- matrix(c(1, 0, 1, 1, 0, 0, 1, 1, 0, 1), 5)
  term <- function(method) list(scale = 0.5, df = 5, sparse_or_dense = "dense", method = method)
  ctl <- list(niter = 50L, burnin = 10L, full_output = FALSE, verbose = FALSE, scale_e = 0.5, df_e = 5, seed = 3)
  call <- function(routine, method)
    .Call(routine, list(y), X, term("fixed"), list(Z), list(term(method)), ctl, 0L, 1L, PACKAGE = "lumbra")
  for (method in c("BayesB", "BayesC", "BL", "kernel"))
    expect_error(call("clmm", method), paste0("$method is \"", method, "\"; it must be \"fixed\", \"random\" or \"BayesA\""),
                 fixed = TRUE)
  expect_error(call("clmm_terms", "kernel"), "it must be \"fixed\", \"random\", \"BayesA\", \"BayesB\", \"BayesC\" or \"BL\"",
               fixed = TRUE)
  # The same chain: clmm_terms only adds summaries.
  for (method in c("random", "BayesA")) {
    old <- call("clmm", method)$PHENOTYPE_1
    new <- call("clmm_terms", method)$PHENOTYPE_1
    expect_identical(new$Effect_2$posterior$estimates_mean, old$Effect_2$posterior$estimates_mean)
    expect_identical(new$Residual_Variance, old$Residual_Variance)
    expect_null(old$Effect_2$posterior$estimates_sd)
    expect_null(old$Log_Likelihood_Mean)
  }
  expect_named(call("clmm", "BayesA")$PHENOTYPE_1$Effect_2$posterior, c("estimates_mean", "variances_mean"))
})

test_that("the eigen route samples the ridge posterior of the single-site sweep, and auto picks it by its rule", {
  sim <- simulate_data(n = 50, m = 120, n_causal = 5, h2 = 0.6, seed = 12)
  X <- sim$genotypes
  run <- function(sampling, seed) {
    fit <- lmm(sim$y, random = list(m = lmm_term(X, scale = 0.005, sampling = sampling)),
               control = control(niter = 3000, seed = seed))
    list(fit = fit, values = c(fit$predicted, fit$terms$m$estimates, fit$terms$m$variance))
  }
  single <- lapply(1:8, function(s) run("single-site", s))
  eigen <- lapply(11:18, function(s) run("eigen", s))
  a <- sapply(single, `[[`, "values")
  b <- sapply(eigen, `[[`, "values")
  z <- (rowMeans(a) - rowMeans(b)) / pmax(sqrt(apply(a, 1, var) / 8 + apply(b, 1, var) / 8), 1e-4)
  expect_lt(max(abs(z)), 5)
  fit <- eigen[[1]]$fit
  expect_identical(fit$terms$m$route, "eigen")
  expect_length(fit$terms$m$estimates, 120)
  # The back-solved marker effects give the fitted genetic values.
  expect_equal(unname(fit$predicted), unname(coef(fit)$fixed[[1]] + drop(X %*% fit$terms$m$estimates)),
               tolerance = 1e-8)
  saved <- lmm(sim$y, random = list(m = lmm_term(X, sampling = "eigen")),
               control = control(niter = 300, burnin = 50, save_effects = TRUE))
  expect_equal(unname(colMeans(saved$samples$coefficients$m)), unname(saved$terms$m$estimates), tolerance = 1e-8)
  # auto: p > n and at least n + 4 n^2 / p chain iterations in all (50 + 83).
  route <- function(niter, design = X)
    lmm(sim$y, random = list(m = design), control = control(niter = niter, burnin = 10))$terms$m$route
  expect_identical(route(140), "eigen")
  expect_null(route(120))
  expect_null(route(500, X[, 1:40]))
})

test_that("standard deviations of genetic values, back-solved effects and the intercept are those of the draws", {
  sim <- simulate_data(n = 40, m = 90, n_causal = 5, h2 = 0.6, seed = 21)
  ids <- rownames(sim$genotypes)
  X <- scale(sim$genotypes)
  K <- tcrossprod(X) / 90 + diag(0.05, 40)
  dimnames(K) <- list(ids, ids)
  # 6 individuals of the kernel without a phenotype, and a covariate on a far scale.
  y <- sim$y[ids[1:34]] * 10 + 50
  data <- data.frame(x = 1e3 + 100 * seq_along(y) %% 7, row.names = names(y))
  sampling <- control(niter = 700, burnin = 100, save_effects = TRUE)
  fit <- lmm(y, fixed = ~ x, data = data, random = list(g = lmm_term(K, "kernel")), control = sampling)
  e <- eigen(K, symmetric = TRUE)
  genetic <- e$vectors %*% (sqrt(e$values) * t(fit$samples$coefficients$g))
  expect_equal(unname(fit$terms$g$genetic_values), rowMeans(genetic), tolerance = 1e-8)
  expect_equal(unname(fit$terms$g$genetic_values_sd), apply(genetic, 1, sd), tolerance = 1e-6)
  expect_identical(names(fit$terms$g$genetic_values_sd), ids)
  fixed <- fit$samples$coefficients$fixed
  expect_equal(unname(fit$terms$fixed$estimates_sd), unname(apply(fixed, 2, sd)), tolerance = 1e-6)
  # Marker effects solved back from the eigen route's draws.
  markers <- sim$genotypes[names(y), ]
  eigen_fit <- lmm(y, random = list(m = lmm_term(markers, sampling = "eigen")), control = sampling)
  saved <- eigen_fit$samples$coefficients$m
  expect_identical(eigen_fit$terms$m$route, "eigen")
  expect_equal(unname(eigen_fit$terms$m$estimates_sd), unname(apply(saved, 2, sd)), tolerance = 1e-6)
})

test_that("ordinal liabilities and thresholds draw from their exact full conditionals", {
  categories <- c(1, 2, 3, 3, 2, 1, 3, 2)
  eta <- c(0.2, -0.4, 1.1, 2.5, 0.8, -1, 0.3, 0.6)
  out <- draws("ordinal", list(categories = categories, eta = eta), count = 20000)
  cuts <- c(-Inf, 0, 1, Inf)  # the starting thresholds
  # A truncated normal N(eta, 1) on (t[c - 1], t[c]).
  for (i in c(1, 2, 3, 8)) {
    a <- cuts[categories[i]] - eta[i]
    b <- cuts[categories[i] + 1] - eta[i]
    u <- (pnorm(out[, i] - eta[i]) - pnorm(a)) / (pnorm(b) - pnorm(a))
    expect_gt(ks_p(u, "punif"), 1e-4)
  }
  # t[2] given the liabilities: uniform between the largest liability of
  # category 2 and the smallest of category 3 (t[1] = 0 is fixed).
  expect_true(all(out[, 9] == 0))
  lower <- apply(out[, which(categories == 2)], 1, max)
  upper <- apply(out[, which(categories == 3)], 1, min)
  expect_gt(ks_p((out[, 10] - lower) / (upper - lower), "punif"), 1e-4)
})

test_that("an ordinal response recovers the probit maximum likelihood and predicts probabilities", {
  skip_if_not_installed("MASS")
  set.seed(3)
  n <- 600
  x <- rnorm(n)
  liability <- 0.3 + 0.8 * x + rnorm(n)
  y <- cut(liability, c(-Inf, 0, 0.7, 1.5, Inf), labels = c("a", "b", "c", "d"))
  masked <- y
  masked[1:20] <- NA
  fit <- lmm(masked, fixed = ~ x, data = data.frame(x = x), response = "ordinal",
             control = control(niter = 4000, burnin = 1000))
  reference <- MASS::polr(y[-(1:20)] ~ x[-(1:20)], method = "probit")
  expect_equal(unname(coef(fit)$fixed[2]), unname(coef(reference)), tolerance = 0.05)
  expect_equal(unname(coef(fit)$fixed[1]), -unname(reference$zeta[1]), tolerance = 0.1)
  expect_equal(unname(fit$thresholds[-1]), unname(reference$zeta[-1] - reference$zeta[1]), tolerance = 0.05)
  probabilities <- predict(fit, type = "probabilities")
  expect_identical(dim(probabilities), c(600L, 4L))
  expect_identical(colnames(probabilities), c("a", "b", "c", "d"))
  expect_equal(unname(rowSums(probabilities)), rep(1, 600), tolerance = 1e-12)
  # The masked individuals' probabilities follow their covariate as the MLE's do.
  mle <- pnorm(drop(cbind(1, x[1:20]) %*% c(-reference$zeta[3], coef(reference))))
  expect_equal(unname(probabilities[1:20, "d"]), mle, tolerance = 0.05)
  expect_equal(fit$fit[["pD"]], 4, tolerance = 0.5)
  expect_length(fit$residual$samples, 4000)
  expect_true(all(fit$residual$samples == 1))
  expect_error(predict(lmm(rnorm(10), control = control(niter = 20, burnin = 5)), type = "probabilities"),
               "needs a fit with `response = \"ordinal\"`", fixed = TRUE)
  # Binary, with markers.
  sim <- simulate_data(n = 200, m = 100, n_causal = 5, h2 = 0.8, seed = 4)
  binary <- stats::setNames(as.integer(sim$y > median(sim$y)), names(sim$y))
  fit <- lmm(binary, random = list(m = lmm_term(sim$genotypes, "BayesC", pi = 0.1)), response = "ordinal",
             control = control(niter = 1500))
  expect_identical(ncol(fit$probabilities), 2L)
  expect_gt(cor(fit$probabilities[, 2], sim$genetic_value), 0.6)
  expect_error(lmm(rep(1, 10), response = "ordinal"), "an ordinal response needs at least 2", fixed = TRUE)
})

test_that("a lone kernel term is sampled rotated, with the posterior of the unrotated chain", {
  sim <- simulate_data(n = 60, m = 80, n_causal = 5, h2 = 0.6, seed = 15)
  K <- tcrossprod(scale(sim$genotypes)) / 80
  y <- sim$y
  y[1:8] <- NA
  run <- function(seed, save) {
    fit <- lmm(y, random = list(g = lmm_term(K, "kernel")),
               control = control(niter = 3000, seed = seed, save_effects = save))
    list(fit = fit, values = c(fit$predicted, fit$terms$g$variance, fit$residual$variance,
                               fit$terms$g$genetic_values_sd))
  }
  rotated <- lapply(1:8, run, save = FALSE)
  plain <- lapply(11:18, run, save = TRUE)
  expect_identical(rotated[[1]]$fit$terms$g$route, "rotated")
  expect_null(plain[[1]]$fit$terms$g$route)
  a <- sapply(rotated, `[[`, "values")
  b <- sapply(plain, `[[`, "values")
  z <- (rowMeans(a) - rowMeans(b)) / pmax(sqrt(apply(a, 1, var) / 8 + apply(b, 1, var) / 8), 1e-4)
  expect_lt(max(abs(z)), 5)
  fit <- rotated[[1]]$fit
  expect_equal(unname(fit$predicted), unname(coef(fit)$fixed[[1]] + fit$terms$g$genetic_values), tolerance = 1e-8)
})

test_that("centred and scaled marker codes are swept as affine codes, with the doubles' chain up to rounding", {
  set.seed(9)
  n <- 70
  Z <- scale(matrix(sample(0:2, n * 50, replace = TRUE), n))
  y <- rnorm(n)
  s <- function(m) list(scale = 0.01, df = 5, sparse_or_dense = "dense", method = m)
  ctl <- list(niter = 300L, burnin = 50L, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 5, seed = 4)
  chain <- function(routine, design, method)
    .Call(routine, list(y), matrix(1, n, 1), s("fixed"), list(design), list(s(method)), ctl, 0L, 1L,
          PACKAGE = "lumbra")[[1]]
  for (method in c("random", "BayesA")) {
    doubles <- chain("clmm", Z, method)
    codes <- chain("clmm_terms", Z, method)
    expect_equal(codes$Effect_2$posterior$estimates_mean, doubles$Effect_2$posterior$estimates_mean,
                 tolerance = 1e-10)
    expect_equal(codes$Residual_Variance$Posterior, doubles$Residual_Variance$Posterior, tolerance = 1e-10)
    expect_equal(codes$Predicted, doubles$Predicted, tolerance = 1e-10)
  }
  # One column with four values: the doubles are swept, the same chain bit for bit.
  mixed <- Z
  mixed[1:4, 3] <- c(0.1, 0.2, 0.3, 0.4)
  expect_identical(chain("clmm_terms", mixed, "random")$Effect_2$posterior$estimates_mean,
                   chain("clmm", mixed, "random")$Effect_2$posterior$estimates_mean)
  # Two and one distinct values per column.
  narrow <- cbind(Z[, 1:3], rep(c(-0.5, 1.5), length.out = n), 2.5)
  expect_equal(chain("clmm_terms", narrow, "random")$Effect_2$posterior$estimates_mean,
               chain("clmm", narrow, "random")$Effect_2$posterior$estimates_mean, tolerance = 1e-10)
})

test_that("the threaded sweep of one chain draws the new kinds as the single-threaded one does", {
  set.seed(5)
  n <- 120
  Z <- matrix(rnorm(n * 30), n)
  y <- drop(Z[, 1:3] %*% c(1, -1, 0.5) + rnorm(n))
  s <- function(m) list(scale = 0.05, df = 5, sparse_or_dense = "dense", method = m, pi = 0.3,
                        pi_shape1 = 1, pi_shape2 = 1)
  ctl <- list(niter = 200L, burnin = 50L, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 5, seed = 8)
  for (method in c("BayesB", "BayesC", "BL")) {
    chain <- function(threads) .Call("clmm_terms", list(y), matrix(1, n, 1), s("fixed"), list(Z), list(s(method)),
                                     ctl, 0L, as.integer(threads), PACKAGE = "lumbra")[[1]]$Effect_2$posterior
    one <- chain(1)
    two <- chain(2)
    expect_equal(two$estimates_mean, one$estimates_mean, tolerance = 1e-8, label = method)
    if (method != "BL") expect_equal(two$inclusion_mean, one$inclusion_mean)
  }
})
