# The mixed model wrapper: inputs, result object, methods, and numbers checked
# against least squares and the chains themselves.

short <- function(niter = 600, burnin = 100, seed = 1, ...) lmm_control(niter = niter, burnin = burnin,
                                                                        seed = seed, ...)
# Short test chains are expected to mix too little for their summaries to be
# trusted; the warning that says so is tested on its own.
lmm <- function(...) without_ess_warning(lumbra::lmm(...))

test_that("a fixed-effects model recovers least squares and the residual variance", {
  set.seed(21)
  n <- 200
  covariate <- rnorm(n)
  y <- 2 + 0.5 * covariate + rnorm(n, sd = 0.7)
  fit <- lmm(y, fixed = ~ covariate, data = data.frame(covariate = covariate),
             control = short(niter = 3000, burnin = 500))
  ols <- lm(y ~ covariate)
  se <- summary(ols)$coefficients[, 2]
  expect_identical(names(coef(fit)$fixed), c("(Intercept)", "covariate"))
  expect_true(all(abs(coef(fit)$fixed - coef(ols)) < 0.3 * se))
  expect_equal(fit$residual$variance, summary(ols)$sigma^2, tolerance = 0.1)
  # The posterior mean is the mean of the kept part of the chain.
  expect_equal(mean(fit$residual$samples[-(1:500)]), fit$residual$variance)
  expect_length(fit$residual$samples, 3000)
  expect_identical(fit$n_samples, 2500L)
  expect_equal(unname(fitted(fit)), drop(cbind(1, covariate) %*% coef(fit)$fixed))
  expect_equal(residuals(fit), y - fitted(fit))
})

test_that("a marker model predicts hidden phenotypes and its summary reads the chains", {
  sim <- simulate_data(n = 200, m = 300, n_causal = 8, h2 = 0.7, ld = 0.5, seed = 9)
  y <- sim$y
  test <- 1:40
  y[test] <- NA
  ridge <- lmm(y, random = list(markers = sim$genotypes), control = short())
  bayes <- lmm(y, random = list(markers = lmm_term(sim$genotypes, "BayesA")), control = short())
  for (fit in list(ridge, bayes)) {
    expect_s3_class(fit, "lumbra_lmm")
    expect_length(predict(fit), 200)
    expect_identical(names(predict(fit)), rownames(sim$genotypes))
    expect_length(fitted(fit), 160)
    expect_gt(cor(predict(fit)[test], sim$genetic_value[test]), 0.4)
    expect_identical(names(fit$terms$markers$estimates), colnames(sim$genotypes))
    expect_equal(predict(fit), drop(coef(fit)$fixed + sim$genotypes %*% coef(fit)$markers))
  }
  s <- summary(ridge)
  expect_s3_class(s, "summary.lumbra_lmm")
  expect_identical(rownames(s$variances), c("Residual", "markers"))
  kept_draws <- ridge$terms$markers$samples[-(1:100)]
  expect_equal(s$variances["markers", "mean"], mean(kept_draws))
  expect_equal(s$variances["markers", "sd"], sd(kept_draws))
  expect_equal(unlist(s$variances["markers", c("lower", "upper")]),
               quantile(kept_draws, c(0.025, 0.975)), ignore_attr = TRUE)
  expect_equal(s$variances["markers", "ess"], effective_size(kept_draws))
  expect_output(print(s), "effective sample size")
  sb <- summary(bayes)
  expect_equal(sb$variances["markers", "mean"], mean(bayes$terms$markers$variances))
  expect_true(is.na(sb$variances["markers", "ess"]))
  expect_length(bayes$terms$markers$variances, 300)
  expect_output(print(bayes), "BayesA")
  with_null_device({
    expect_invisible(plot(ridge))
    expect_invisible(plot(bayes, col = "blue"))
  })
})

test_that("designs are coerced: integers, data frames, factors and sparse matrices", {
  sim <- simulate_data(n = 60, m = 20, n_causal = 3, seed = 4)
  herd <- factor(rep(c("a", "b", "c"), 20))
  y <- sim$y + c(a = 0, b = 1, c = -1)[as.character(herd)]
  ctrl <- short(niter = 300, burnin = 50, scale_e = 0.5)
  counts <- sim$genotypes + 1
  storage.mode(counts) <- "integer"
  reference <- lmm(y, random = list(m = lmm_term(sim$genotypes, scale = 0.01)), control = ctrl)
  # Shifting the genotypes only moves the intercept, so compare designs of the same values.
  for (design in list(as.data.frame(sim$genotypes), sim$genotypes == 1)) {
    numeric_design <- as.matrix(design) + 0
    a <- lmm(y, random = list(m = lmm_term(design, scale = 0.01)), control = ctrl)
    b <- lmm(y, random = list(m = lmm_term(numeric_design, scale = 0.01)), control = ctrl)
    expect_identical(a$predicted, b$predicted)
  }
  from_counts <- lmm(y, random = list(m = lmm_term(counts, scale = 0.01)), control = ctrl)
  from_doubles <- lmm(y, random = list(m = lmm_term(counts + 0, scale = 0.01)), control = ctrl)
  expect_identical(from_counts$predicted, from_doubles$predicted)

  by_factor <- lmm(y, random = list(herd = lmm_term(herd, scale = 1)), control = ctrl)
  indicator <- outer(as.character(herd), levels(herd), "==") + 0
  by_matrix <- lmm(y, random = list(herd = lmm_term(indicator, scale = 1)), control = ctrl)
  expect_identical(names(coef(by_factor)$herd), c("a", "b", "c"))
  expect_equal(unname(by_factor$predicted), unname(by_matrix$predicted), tolerance = 1e-10)
  sparse <- lmm(y, random = list(herd = lmm_term(Matrix::Matrix(indicator, sparse = TRUE), scale = 1)),
                control = ctrl)
  expect_equal(unname(sparse$predicted), unname(by_matrix$predicted), tolerance = 1e-10)
  # A bare design in the list is a random term; an unnamed list gets term names.
  bare <- lmm(y, random = list(herd), control = ctrl)
  expect_identical(names(bare$terms), c("fixed", "term1"))
  expect_identical(bare$terms$term1$method, "random")
  single <- lmm(y, random = lmm_term(herd, "fixed"), control = ctrl)
  expect_identical(single$terms$term1$method, "fixed")
  expect_output(print(lmm_term(herd)), "random term: 60 x 3 sparse design")
  expect_output(print(ctrl), "300 iterations, burn-in 50, seed 1")
})

test_that("seeds make chains reproducible, and several phenotypes equal their single fits", {
  sim <- simulate_data(n = 80, m = 30, n_causal = 3, seed = 6)
  terms <- list(markers = lmm_term(sim$genotypes, scale = 0.02))
  ctrl <- short(niter = 300, burnin = 50, seed = 41, scale_e = 0.5)
  one <- lmm(sim$y, random = terms, control = ctrl)
  expect_identical(lmm(sim$y, random = terms, control = ctrl)$predicted, one$predicted)
  other <- lmm(sim$y, random = terms, control = short(niter = 300, burnin = 50, seed = 42, scale_e = 0.5))
  expect_false(identical(other$predicted, one$predicted))
  set.seed(3); a <- lmm(sim$y, random = terms, control = lmm_control(niter = 100, burnin = 10))
  set.seed(3); b <- lmm(sim$y, random = terms, control = lmm_control(niter = 100, burnin = 10))
  expect_identical(a$predicted, b$predicted)

  y2 <- sim$y[80:1]
  names(y2) <- names(sim$y)
  both <- lmm(cbind(first = sim$y, second = y2), random = terms, control = ctrl, threads = 2)
  expect_s3_class(both, "lumbra_lmm_list")
  expect_identical(names(both), c("first", "second"))
  expect_identical(both$first$predicted, one$predicted)
  second <- lmm(y2, random = terms, control = short(niter = 300, burnin = 50, seed = 42, scale_e = 0.5))
  expect_identical(both$second$predicted, second$predicted)
  expect_identical(dim(predict(both)), c(80L, 2L))
  expect_output(print(both), "Mixed model fits of 2 phenotypes")
})

test_that("predict with new designs sums the chosen terms", {
  sim <- simulate_data(n = 90, m = 25, n_causal = 3, seed = 12)
  fit <- lmm(sim$y[1:70], random = list(markers = sim$genotypes[1:70, ]), control = short(niter = 300))
  new <- sim$genotypes[71:90, ]
  genetic <- predict(fit, newdata = list(markers = new))
  expect_equal(genetic, drop(new %*% coef(fit)$markers))
  total <- predict(fit, newdata = list(fixed = matrix(1, 20, 1), markers = new))
  expect_equal(total, genetic + coef(fit)$fixed[[1]])
  expect_equal(predict(fit, newdata = list(fixed = matrix(1, 70, 1), markers = sim$genotypes[1:70, ])),
               predict(fit), ignore_attr = TRUE)
  expect_identical(names(genetic), rownames(new))
  expect_error(predict(fit, newdata = list(marker = new)), "names a term the fit does not have: \"marker\"")
  expect_error(predict(fit, newdata = list(markers = new[, 1:3])),
               "`newdata$markers` has 3 columns, `term \"markers\"` has 25 coefficients", fixed = TRUE)
  expect_error(predict(fit, newdata = new), "`newdata` must be a named list")
})
