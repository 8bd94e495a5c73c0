# cross_validate() against folds and refits written out with the masked
# phenotypes, and gaussian_kernel() against distances from dist().

cv_data <- function(n = 60, seed = 5) {
  sim <- simulate_data(n = n, m = 100, n_causal = 5, h2 = 0.6, seed = seed)
  list(sim = sim, G = genomic_relationship(sim$genotypes))
}

test_that("k-fold cross-validation of gblup() fits is the masked refits written out", {
  d <- cv_data()
  y <- d$sim$y
  y[c(3, 9)] <- NA
  fits <- list(G = gblup(y, d$G), kernel = gblup(y, gaussian_kernel(d$sim$genotypes, 2)))
  cv <- cross_validate(fits, folds = 4, seed = 11)
  expect_s3_class(cv, "lumbra_cv")
  expect_equal(nrow(cv), 8)
  expect_named(cv, c("model", "fold", "n", "accuracy", "slope", "mse"))
  folds <- attr(cv, "folds")
  expect_true(all(is.na(folds[c(3, 9)])))
  expect_equal(as.vector(table(folds)), c(15, 15, 14, 14))
  expect_identical(attr(cross_validate(fits$G, folds = 4, seed = 11), "folds"), folds)
  for (k in 1:4) {
    test <- which(folds == k)
    masked <- replace(y, test, NA)
    predicted <- predict(gblup(masked, d$G))[test]
    row <- cv[cv$model == "G" & cv$fold == k, ]
    expect_equal(row$accuracy, cor(predicted, y[test]), tolerance = 1e-10)
    expect_equal(row$slope, unname(coef(lm(y[test] ~ predicted))[2]), tolerance = 1e-10)
    expect_equal(row$mse, mean((y[test] - predicted)^2), tolerance = 1e-10)
  }
  s <- summary(cv)
  expect_equal(s$table$accuracy_mean[1], mean(cv$accuracy[cv$model == "G"]))
  expect_output(print(s), "Cross-validation over 4 folds")
  expect_silent(with_null_device(plot(cv)))
})

test_that("a seed leaves R's generator alone; without one set.seed() reproduces the folds", {
  d <- cv_data(n = 30)
  fit <- gblup(d$sim$y, d$G)
  set.seed(1)
  before <- runif(1)
  set.seed(1)
  cross_validate(fit, folds = 3, seed = 99)
  expect_equal(runif(1), before)
  set.seed(4)
  a <- attr(cross_validate(fit, folds = 3), "folds")
  set.seed(4)
  expect_identical(attr(cross_validate(fit, folds = 3), "folds"), a)
})

test_that("leave-one-group-out and lmm() fits", {
  d <- cv_data(n = 40)
  family <- rep(c("a", "b", "c", "d"), each = 10)
  fit <- suppressWarnings(lmm(d$sim$y, random = list(markers = d$sim$genotypes),
                              control = lmm_control(niter = 300, burnin = 50, seed = 2)))
  cv <- without_ess_warning(cross_validate(list(ridge = fit), groups = family))
  expect_equal(levels(cv$fold), c("a", "b", "c", "d"))
  expect_equal(cv$n, rep(10, 4))
  masked <- replace(d$sim$y, family == "b", NA)
  again <- suppressWarnings(lmm(masked, random = list(markers = d$sim$genotypes),
                                control = lmm_control(niter = 300, burnin = 50, seed = 2)))
  predicted <- predict(again)[family == "b"]
  expect_equal(cv$accuracy[cv$fold == "b"], cor(predicted, d$sim$y[family == "b"]), tolerance = 1e-10)
})

test_that("cross-validation under a future plan gives the sequential result", {
  skip_if_not_installed("future.apply")
  d <- cv_data(n = 30)
  fit <- gblup(d$sim$y, d$G)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  expect_equal(cross_validate(fit, folds = 3, seed = 1, future = TRUE), cross_validate(fit, folds = 3, seed = 1))
})

test_that("bad arguments to cross_validate() get clear errors", {
  d <- cv_data(n = 30)
  fit <- gblup(d$sim$y, d$G)
  other <- gblup(rev(d$sim$y), d$G)
  cases <- list(
    list(call = quote(cross_validate(fit, folds = 1)), msg = "`folds` must be at least 2"),
    list(call = quote(cross_validate(fit, folds = 31)), msg = "at most 30"),
    list(call = quote(cross_validate(list(fit, fit))), msg = "a distinct name for each"),
    list(call = quote(cross_validate(list(a = fit, b = 1))), msg = "`fits$b` is not a fit"),
    list(call = quote(cross_validate(list(a = fit, b = other))), msg = "other phenotypes"),
    list(call = quote(cross_validate(fit, groups = 1:3)), msg = "`groups` has 3 entries"),
    list(call = quote(cross_validate(fit, groups = rep(1, 30))), msg = "it needs at least 2"))
  for (case in cases) expect_error(eval(case$call), case$msg, fixed = TRUE)
})

test_that("gaussian_kernel() is exp(-d^2 / (h median d^2)) of the distances", {
  sim <- simulate_genotypes(25, 60, seed = 2)
  X <- sim$genotypes
  d2 <- as.matrix(dist(X))^2
  scale <- median(d2[upper.tri(d2)])
  kernels <- gaussian_kernel(X, c(0.5, 2))
  expect_named(kernels, c("h0.5", "h2"))
  expect_equal(unname(kernels$h0.5), unname(exp(-d2 / (0.5 * scale))), tolerance = 1e-12)
  expect_equal(unname(gaussian_kernel(X, 2)), unname(exp(-d2 / (2 * scale))), tolerance = 1e-12)
  expect_equal(unname(diag(kernels$h2)), rep(1, 25))
  expect_error(gaussian_kernel(X, 0), "`bandwidth` must be positive", fixed = TRUE)
  expect_error(gaussian_kernel(matrix(1, 5, 3)), "the median distance is 0", fixed = TRUE)
})
