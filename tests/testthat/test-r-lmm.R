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
  # A BayesA term keeps the chain of its mean coefficient variance.
  mean_chain <- bayes$terms$markers$samples[-(1:100)]
  expect_equal(sb$variances["markers", "mean"], mean(mean_chain))
  expect_equal(sb$variances["markers", "ess"], effective_size(mean_chain))
  expect_length(bayes$terms$markers$variances, 300)
  expect_output(print(bayes), "BayesA")
  with_null_device({
    expect_invisible(plot(ridge))
    expect_invisible(plot(bayes, col = "blue"))
  })
  # Traces start after the burn-in: the draws the summaries use.
  drawn <- plots_drawn(plot(ridge))
  traces <- drawn[grepl("^Trace", vapply(drawn, `[[`, "", "main"))]
  expect_length(traces, 2)
  for (trace in traces) expect_identical(trace[[1]], ridge$burnin + seq_len(ridge$niter - ridge$burnin))
  expect_identical(traces[[2]][[2]], kept_draws)
})

test_that("designs are coerced: integers, data frames, factors and sparse matrices", {
  sim <- simulate_data(n = 60, m = 20, n_causal = 3, seed = 4)
  herd <- stats::setNames(factor(rep(c("a", "b", "c"), 20)), names(sim$y))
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
  rownames(indicator) <- names(herd)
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

test_that("predict matches new marker columns by name and keeps to the fit's coding", {
  sim <- simulate_data(n = 90, m = 25, n_causal = 3, seed = 12)
  X <- sim$genotypes
  fit <- lmm(sim$y[1:70], random = list(markers = X[1:70, ]), control = short(niter = 300))
  new <- X[71:90, ]
  b <- coef(fit)$markers
  # Expected values written out with the coefficients picked by name.
  by_name <- function(Z) drop(Z %*% b[colnames(Z)])
  with_na <- new
  with_na[c(1, 22, 45)] <- NA
  filled <- new
  train_means <- colMeans(X[1:70, ])
  filled[c(1, 22, 45)] <- train_means[(c(1, 22, 45) - 1) %/% 20 + 1]
  accepted <- list(
    list(what = "reordered", Z = new[, 25:1], want = by_name(new)),
    list(what = "shuffled", Z = new[, sample(25)], want = by_name(new)),
    list(what = "missing calls filled with the fit's means", Z = with_na, want = by_name(filled)),
    list(what = "unnamed, by position", Z = unname(new), want = unname(by_name(new))))
  for (case in accepted)
    expect_equal(predict(fit, newdata = list(markers = case$Z)), case$want, info = case$what)
  refused <- list(
    list(what = "a missing marker", Z = new[, -c(2, 7)], msg = "2 of the fit missing (\"M2\", \"M7\")"),
    list(what = "an unknown marker", Z = cbind(new, extra = 0), msg = "1 unknown to the fit (\"extra\")"),
    list(what = "a renamed marker", Z = `colnames<-`(new, replace(colnames(new), 3, "Mx")),
         msg = "does not have the columns of the fit: 1 of the fit missing (\"M3\"); 1 unknown to the fit (\"Mx\")"),
    list(what = "a duplicated marker", Z = new[, c(1:25, 1)], msg = "has the column \"M1\" twice"),
    list(what = "counts for a -1/0/1 fit", Z = new + 1, msg = "fitted on -1/0/1 codes; 0/1/2 allele counts are given as `newdata$markers - 1`"),
    list(what = "unnamed and short", Z = unname(new[, 1:24]), msg = "has 24 columns, `term \"markers\"` has 25 coefficients"))
  for (case in refused)
    expect_error(predict(fit, newdata = list(markers = case$Z)), case$msg, fixed = TRUE, info = case$what)

  counts <- lmm(sim$y[1:70], random = list(markers = X[1:70, ] + 1), control = short(niter = 300))
  expect_equal(predict(counts, newdata = list(markers = (new + 1)[, 25:1])),
               drop((new + 1) %*% coef(counts)$markers))
  expect_error(predict(counts, newdata = list(markers = new)),
               "fitted on 0/1/2 allele counts; -1/0/1 codes are given as `newdata$markers + 1`", fixed = TRUE)
})

test_that("predict reads a data frame through the fixed formula, factors by level, and the genetic part alone", {
  set.seed(8)
  sim <- simulate_data(n = 80, m = 20, n_causal = 3, seed = 4)
  frame <- data.frame(site = factor(sample(c("north", "south", "west"), 80, TRUE)), age = rnorm(80, 40, 9),
                      row.names = rownames(sim$genotypes))
  block <- stats::setNames(factor(sample(letters[1:4], 80, TRUE)), rownames(sim$genotypes))
  fit <- lmm(sim$y[1:60], fixed = ~ site + age, data = frame[1:60, ],
             random = list(markers = sim$genotypes[1:60, ], block = block[1:60]), control = short(niter = 300))
  b <- coef(fit)
  new <- frame[61:80, ]
  # The model matrix of the new rows written out: treatment contrasts against "north".
  written <- cbind(1, new$site == "south", new$site == "west", new$age)
  expect_equal(predict(fit, newdata = new), setNames(drop(written %*% b$fixed), rownames(new)))
  # A subset of the levels still gets the fit's columns.
  one_site <- new[new$site == "west", ]
  expect_equal(unname(predict(fit, newdata = one_site)), b$fixed[[1]] + b$fixed[[3]] + b$fixed[[4]] * one_site$age)
  expect_equal(predict(fit, newdata = list(fixed = new, markers = sim$genotypes[61:80, ], block = block[61:80])),
               predict(fit, newdata = new) + drop(sim$genotypes[61:80, ] %*% b$markers) +
                 unname(b$block[as.character(block[61:80])]))
  expect_equal(unname(predict(fit, newdata = list(block = factor(c("d", "a"))))), unname(b$block[c("d", "a")]))
  expect_error(predict(fit, newdata = list(block = factor(c("a", "e")))),
               "`newdata$block` has 1 levels the fit did not see (\"e\")", fixed = TRUE)
  expect_error(predict(fit, newdata = data.frame(site = "east", age = 1)), "does not fit the formula of the fit")
  expect_error(predict(fit, newdata = data.frame(age = 1)), "does not fit the formula of the fit")
  # Without new data the genetic part is the fit's random terms, without the fixed part.
  genetic <- predict(fit, type = "genetic")
  written_fixed <- drop(cbind(1, frame$site[1:60] == "south", frame$site[1:60] == "west", frame$age[1:60]) %*% b$fixed)
  expect_equal(unname(genetic), unname(predict(fit) - written_fixed))
  expect_equal(unname(genetic), unname(drop(sim$genotypes[1:60, ] %*% b$markers) + b$block[as.character(block[1:60])]))
  expect_equal(predict(fit, newdata = list(fixed = new, markers = sim$genotypes[61:80, ]), type = "genetic"),
               predict(fit, newdata = list(markers = sim$genotypes[61:80, ])))
  expect_error(predict(fit, newdata = new, type = "genetic"), "leaves out")
  expect_error(predict(fit, type = "total"), "`type` must be one of")
  plain <- lmm(sim$y[1:60], random = list(markers = sim$genotypes[1:60, ]), control = short(niter = 200))
  expect_error(predict(plain, newdata = new), "the fit has no formula")
})

test_that("each phenotype of a joint fit is the fit it gets alone with its seed", {
  sim <- simulate_data(n = 80, m = 40, n_causal = 4, seed = 13)
  y <- sim$y
  other <- simulate_phenotypes(sim$genotypes, n_causal = 3, seed = 2)$y
  traits <- cbind(A = y, B = 100 * y, C = 0.01 * other + 3, D = replace(y, 1:10, NA))
  markers <- list(markers = sim$genotypes)
  cases <- list(
    list(label = "priors from the data", control = list(), random = markers),
    list(label = "residual prior given, term prior from the data", control = list(scale_e = 0.4),
         random = markers),
    list(label = "every prior given", control = list(scale_e = 0.4),
         random = list(markers = lmm_term(sim$genotypes, scale = 0.01))),
    list(label = "BayesA, shown in rounds", control = list(verbose = TRUE),
         random = list(markers = lmm_term(sim$genotypes, "BayesA"))))
  relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
  for (case in cases) {
    control <- function(seed) do.call(lmm_control, c(list(niter = 150, burnin = 30, seed = seed), case$control))
    capture.output(joint <- lmm(traits, random = case$random, control = control(4294967294), threads = 2))
    for (k in seq_len(ncol(traits))) {
      seed <- (4294967294 + k - 1) %% 2^32
      capture.output(alone <- lmm(traits[, k], random = case$random, control = control(seed)))
      fit <- joint[[k]]
      info <- sprintf("%s, phenotype %d", case$label, k)
      expect_identical(fit$seed, seed, info = info)
      expect_lt(relative(fit$predicted, alone$predicted), 1e-8)
      expect_lt(relative(fit$residual$samples, alone$residual$samples), 1e-8)
      expect_lt(relative(unlist(coef(fit)), unlist(coef(alone))), 1e-8)
      for (name in c("variance", "variances", "samples", "scale"))
        expect_equal(fit$terms$markers[[name]], alone$terms$markers[[name]], tolerance = 1e-8, info = info)
    }
  }
  # The default priors follow each phenotype's own variance.
  expect_equal(joint$B$residual$scale / joint$A$residual$scale, 1e4)
})

test_that("fixed effects are flat whatever their units, and the conjugate posterior is met", {
  set.seed(5)
  n <- 100
  x <- rnorm(n, sd = 0.001)
  y <- 10 + 500 * x + rnorm(n)
  ols <- summary(lm(y ~ x))$coefficients
  fit <- lmm(y, fixed = ~ x, data = data.frame(x = x), control = short(niter = 4000, burnin = 500))
  expect_true(all(abs(coef(fit)$fixed - ols[, 1]) < 0.1 * ols[, 2]))
  expect_equal(predict(fit), drop(cbind(1, x) %*% coef(fit)$fixed), ignore_attr = TRUE)
  # A large offset and a matrix without an intercept column are flat too.
  far <- cbind(shifted = 1e4 + x, other = rnorm(n, sd = 1e3))
  z <- 3 * far[, 1] + 0.002 * far[, 2] + rnorm(n)
  ls <- summary(lm(z ~ far - 1))$coefficients
  free <- lmm(z, fixed = far, control = short(niter = 4000, burnin = 500))
  expect_true(all(abs(coef(free)$fixed - ls[, 1]) < 0.1 * ls[, 2]))
  # Levels of a factor without an intercept still span the mean.
  group <- factor(rep(c("a", "b", "c"), length.out = n))
  v <- unname(1e4 + c(a = 0, b = 2, c = -1)[as.character(group)] + rnorm(n))
  cells <- lmm(v, fixed = ~ group - 1, data = data.frame(group), control = short(niter = 4000, burnin = 500))
  means <- summary(lm(v ~ group - 1))$coefficients
  expect_true(all(abs(coef(cells)$fixed - means[, 1]) < 0.1 * means[, 2]))

  # Intercept alone: with a flat prior on the mean the residual variance has a
  # scaled inverse chi-square posterior with n - 1 + df_e degrees of freedom,
  # whose mean is (df_e S + (n - 1) s^2) / (n - 3 + df_e); at any scale of y.
  for (size in c(1e-3, 1, 1e4)) {
    w <- size * (5 + rnorm(40))
    conjugate <- lmm(w, control = short(niter = 6000, burnin = 200, df_e = 4))
    S <- conjugate$residual$scale
    expect_equal(S, var(w) * 0.5 * 6 / 4)
    exact <- (4 * S + 39 * var(w)) / (40 - 3 + 4)
    expect_equal(conjugate$residual$variance, exact, tolerance = 0.03, info = format(size))
    expect_equal(unname(coef(conjugate)$fixed), mean(w), tolerance = 0.01 * sd(w) / abs(mean(w)))
  }
})

test_that("chains keep exactly the draws after the burn-in, and seeds are drawn at fit time", {
  y <- simulate_data(n = 30, m = 10, n_causal = 2, seed = 3)$y
  for (burnin in c(0, 1, 17)) {
    fit <- lmm(y, control = short(niter = 40, burnin = burnin))
    expect_identical(fit$n_samples, as.integer(40 - burnin))
    expect_equal(fit$residual$variance, mean(fit$residual$samples[seq_len(40) > burnin]))
    expect_equal(summary(fit)$variances["Residual", "sd"], sd(fit$residual$samples[seq_len(40) > burnin]))
  }
  ctl <- lmm_control(niter = 30, burnin = 5)
  expect_null(ctl$seed)
  set.seed(1); a <- lmm(y, control = ctl)
  set.seed(2); b <- lmm(y, control = ctl)
  set.seed(1); c <- lmm(y, control = ctl)
  expect_false(identical(a$predicted, b$predicted))
  expect_identical(a$predicted, c$predicted)
  expect_identical(lmm(y, control = short(niter = 30, burnin = 5, seed = a$seed))$predicted, a$predicted)
  expect_output(print(ctl), "seed drawn at each fit")
  # A term without columns reports the mean of the variance chain it has.
  empty <- lmm(unname(y), random = list(none = lmm_term(matrix(0, 30, 0), scale = 1)),
               control = short(niter = 60, burnin = 10))
  expect_equal(empty$terms$none$variance, mean(empty$terms$none$samples[-(1:10)]))
  expect_gt(empty$terms$none$variance, 0)
})

test_that("rows are matched by ID, refused without IDs on one side, or taken by position on request", {
  sim <- simulate_data(n = 40, m = 15, n_causal = 3, seed = 8)
  G <- sim$genotypes
  covariate <- seq_len(40) / 10
  X <- cbind(1, covariate)
  rownames(X) <- rownames(G)
  ctl <- short(niter = 80, burnin = 10)
  ref <- lmm(sim$y, fixed = X, random = list(markers = G), control = ctl)
  shuffle <- sample(40)
  y <- sim$y[shuffle]
  frame <- data.frame(IID = rownames(G), covariate)
  by_name <- list(
    fixed = lmm(y, fixed = X, random = list(markers = G), control = ctl),
    data = lmm(y, fixed = ~ covariate, data = data.frame(covariate, row.names = rownames(G)),
               random = list(markers = G), control = ctl),
    data_id = lmm(unname(sim$y), fixed = ~ covariate, data = frame, id = "IID", random = list(markers = G[shuffle, ]),
                  control = ctl),
    matrix_y = lmm(cbind(trait = y), fixed = X, random = list(markers = lmm_term(G)), control = ctl))
  for (name in names(by_name)) {
    fit <- by_name[[name]]
    order <- if (name == "data_id") rownames(G) else names(y)
    expect_identical(names(predict(fit)), order, info = name)
    expect_equal(predict(fit)[rownames(G)], predict(ref), info = name, tolerance = 1e-6)
  }
  # Without IDs on every side, or on request, rows go by position and take the names there are.
  plain <- lmm(unname(sim$y), fixed = unname(X), random = list(markers = unname(G)), control = ctl)
  expect_identical(unname(plain$predicted), unname(ref$predicted))
  position <- lmm(unname(sim$y), fixed = X, random = list(markers = G), control = ctl, ids = "position")
  expect_identical(position$predicted, ref$predicted)
  # Individuals missing from a design are left out, reported and recorded.
  expect_message(part <- lmm(y, fixed = X, random = list(markers = G[-(1:4), ]), control = ctl),
                 "36 individuals in common to `y`, `fixed` and `random$markers` are used; left out 4 of the 40 in `y`, 4 of the 40 in `fixed`",
                 fixed = TRUE)
  expect_identical(names(predict(part)), setdiff(names(y), rownames(G)[1:4]))
  expect_identical(part$individuals$dropped, c(4L, 4L, 0L))

  wrong <- G
  rownames(wrong) <- paste0("X", 1:40)
  twice <- G
  rownames(twice)[2] <- rownames(twice)[1]
  cases <- list(
    list(quote(lmm(sim$y, random = list(markers = wrong), control = ctl)),
         "`y` and `random$markers` have no individuals in common"),
    list(quote(lmm(unname(y), fixed = X, control = ctl)), "`y` has no individual IDs but `fixed` has"),
    list(quote(lmm(y, random = list(markers = unname(G)), control = ctl)), "`random$markers` has no individual IDs but `y` has"),
    list(quote(lmm(y, fixed = ~ covariate, data = data.frame(covariate), control = ctl)),
         "`data` has no individual IDs but `y` has; name the entries of `data` by individual ID"),
    list(quote(lmm(y, random = list(markers = twice), control = ctl)),
         "`random$markers` names the identifier \"ID1\" twice"),
    list(quote(lmm(y, fixed = X, id = "IID", control = ctl)), "`id` names the ID column of `data`"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
})

test_that("the fits of several phenotypes have summary, plot, coef, fitted, residuals and predict", {
  sim <- simulate_data(n = 50, m = 20, n_causal = 3, seed = 10)
  y <- cbind(full = sim$y, masked = replace(sim$y, 1:10, NA))
  fits <- lmm(y, random = list(markers = sim$genotypes), control = short(niter = 120, burnin = 20))
  s <- summary(fits)
  expect_s3_class(s, "summary.lumbra_lmm_list")
  expect_identical(s$variances$phenotype, rep(c("full", "masked"), each = 2))
  expect_equal(s$variances$mean[4], summary(fits$masked)$variances["markers", "mean"])
  expect_output(print(s), "Mixed model fits of 2 phenotypes")
  expect_identical(names(coef(fits)), c("full", "masked"))
  expect_identical(coef(fits)$masked, coef(fits$masked))
  fitted_values <- fitted(fits)
  expect_identical(dim(fitted_values), c(50L, 2L))
  expect_true(all(is.na(fitted_values[1:10, "masked"])))
  expect_equal(fitted_values[-(1:10), "masked"], fitted(fits$masked))
  expect_equal(residuals(fits)[-(1:10), "masked"], residuals(fits$masked))
  expect_identical(predict(fits)[, "full"], predict(fits$full))
  new <- predict(fits, newdata = list(markers = sim$genotypes[1:3, ]))
  expect_identical(dim(new), c(3L, 2L))
  expect_equal(new[, "masked"], predict(fits$masked, newdata = list(markers = sim$genotypes[1:3, ])))
  with_null_device(expect_invisible(plot(fits, ask = FALSE)))
})

test_that("verbose shows one progress line, and short chains are warned about", {
  sim <- simulate_data(n = 40, m = 10, n_causal = 2, seed = 4)
  y <- cbind(a = sim$y, b = -sim$y, c = sim$y^2)
  quiet <- lmm(y, random = list(markers = sim$genotypes), control = short(niter = 50, burnin = 5), threads = 2)
  text <- capture.output(loud <- lmm(y, random = list(markers = sim$genotypes),
                                     control = short(niter = 50, burnin = 5, verbose = TRUE), threads = 2))
  expect_length(text, 1)
  expect_false(any(grepl("Iteration", text)))
  expect_match(text, "\r  |", fixed = TRUE)
  expect_match(text, "100%  150/150 iterations  elapsed 0:00:0", fixed = TRUE)
  expect_match(text, "100/150 iterations", fixed = TRUE)
  expect_identical(loud$b$predicted, quiet$b$predicted)
  expect_identical(loud$c$residual$samples, quiet$c$residual$samples)
  # A lone chain moves the line as it goes, every second iteration of 200.
  quiet <- lmm(sim$y, random = list(markers = sim$genotypes), control = short(niter = 200, burnin = 5), threads = 1)
  text <- capture.output(loud <- lmm(sim$y, random = list(markers = sim$genotypes),
                                     control = short(niter = 200, burnin = 5, verbose = TRUE), threads = 1))
  expect_length(text, 1)
  counts <- regmatches(text, gregexpr("[0-9]+/200 iterations", text))[[1]]
  expect_identical(counts, sprintf("%d/200 iterations", c(0, 2 * 1:100, 200)))
  expect_identical(lengths(regmatches(text, gregexpr("\r", text, fixed = TRUE))), 102L)
  expect_identical(loud$residual$samples, quiet$residual$samples)
  expect_identical(loud$predicted, quiet$predicted)
  expect_warning(lumbra::lmm(sim$y, random = list(markers = sim$genotypes), control = short(niter = 60, burnin = 5)),
                 "effective sample size below 100 for the variance chains Residual \\([0-9]+\\), markers")
  set.seed(1)
  long <- rnorm(40)
  expect_no_warning(lumbra::lmm(long, control = short(niter = 600, burnin = 10)))
})

test_that("one phenotype runs on one thread unless the threaded sweep pays", {
  y <- rnorm(20)
  record <- new.env()
  record$seen <- integer(0)
  suppressMessages(trace("run_chains", where = asNamespace("lumbra"), print = FALSE,
                         tracer = bquote(assign("seen", c(get("seen", .(record)), threads), envir = .(record)))))
  on.exit(suppressMessages(untrace("run_chains", where = asNamespace("lumbra"))), add = TRUE)
  old <- options(lumbra.threads = 4)
  on.exit(options(old), add = TRUE)
  ctl <- short(niter = 20, burnin = 2)
  lmm(y, control = ctl)
  lmm(y, threads = 3, control = ctl)
  lmm(cbind(y, y), control = ctl)
  expect_identical(record$seen, c(1L, 1L, 4L))
  expect_identical(lumbra:::sampler_plan(1, 60000, 2000, 3L)$threads, 3L)
  expect_identical(lumbra:::sampler_plan(1, 20, 2000, 3L)$threads, 1L)
})

test_that("saved draws, learned scales and prediction sds follow the phenotype's units", {
  set.seed(31)
  Z <- matrix(sample(c(-1, 0, 1), 40 * 12, TRUE), 40)
  x <- rnorm(40, sd = 0.01)
  y <- 3 + 50 * x + drop(Z %*% rnorm(12, sd = 0.3)) + rnorm(40)
  ctl <- lmm_control(niter = 40, burnin = 10, seed = 5, save_effects = TRUE, thin = 3)
  go <- function(v) without_ess_warning(lmm(v, fixed = cbind(1, x), control = ctl,
                                           random = list(m = lmm_term(Z, "BayesA", scale = "learn"))))
  a <- go(y)
  b <- go(100 * y)
  expect_equal(b$samples$coefficients$m, 100 * a$samples$coefficients$m, tolerance = 1e-10)
  expect_equal(b$samples$coefficients$fixed, 100 * a$samples$coefficients$fixed, tolerance = 1e-10)
  expect_equal(b$samples$variances$m, 1e4 * a$samples$variances$m, tolerance = 1e-10)
  expect_equal(b$terms$m$scale_samples, 1e4 * a$terms$m$scale_samples, tolerance = 1e-10)
  expect_equal(b$predicted_sd, 100 * a$predicted_sd, tolerance = 1e-10)
  # The saved fixed draws average to the reported posterior means.
  expect_equal(unname(colMeans(a$samples$coefficients$fixed)),
               unname(a$terms$fixed$estimates), tolerance = 0.2)
})

test_that("phenotypes of any scale fit, and unnamed phenotype columns are named by position", {
  set.seed(12)
  y <- rnorm(30)
  control <- lmm_control(niter = 120, burnin = 20, seed = 3)
  plain <- without_ess_warning(lmm(y, control = control))
  for (scale in c(1e150, 1e-150)) {
    scaled <- without_ess_warning(lmm(y * scale, control = control))
    expect_equal(scaled$predicted / scale, plain$predicted, tolerance = 1e-10, info = scale)
  }
  # The effective size is free of the scale of the chain.
  chain <- cumsum(rnorm(200))
  expect_equal(effective_size(chain * 1e200), effective_size(chain), tolerance = 1e-12)
  fits <- without_ess_warning(lmm(cbind(y, rev(y)), control = control))
  expect_identical(names(fits), c("y", "y2"))
  fits <- without_ess_warning(lmm(cbind(y, y), control = control))
  expect_identical(names(fits), c("y", "y.1"))
})

test_that("lmm_term reads a bed_genotypes() file: the fit of the matrix it holds, its filters, and predictions from files", {
  sim <- simulate_data(n = 90, m = 40, n_causal = 4, seed = 21)
  X <- sim$genotypes
  prefix <- tempfile("term")
  write_plink(prefix, X)
  bed <- bed_genotypes(prefix)
  y <- sim$y
  y[71:90] <- NA
  control <- short(niter = 300, seed = 4)
  from_file <- lmm(y, random = list(markers = lmm_term(bed)), control = control)
  from_matrix <- lmm(y, random = list(markers = lmm_term(X)), control = control)
  # A complete file gives the codes of the matrix: the same chain, bit for bit; the
  # predictions are formed from the one-byte codes, in another order of sums.
  expect_identical(coef(from_file)$markers, coef(from_matrix)$markers)
  expect_identical(from_file$residual$samples, from_matrix$residual$samples)
  expect_equal(from_file$predicted, from_matrix$predicted, tolerance = 1e-14)
  # Missing calls are replaced by the marker means over the observed calls.
  gapped <- X
  gapped[cbind(c(3, 8, 50, 61), c(2, 2, 17, 30))] <- NA
  gapped[, 5] <- NA
  gapped_prefix <- tempfile("gapped")
  write_plink(gapped_prefix, gapped)
  imputed <- gapped[, -5]
  for (j in seq_len(ncol(imputed))) imputed[is.na(imputed[, j]), j] <- mean(imputed[, j], na.rm = TRUE)
  term <- lmm_term(bed_genotypes(gapped_prefix))
  expect_equal(unname(as.matrix(term$design)), unname(imputed))
  expect_identical(colnames(term$design), colnames(X)[-5])
  expect_equal(lmm(y, random = list(markers = term), control = control)$predicted,
               lmm(y, random = list(markers = imputed), control = control)$predicted, tolerance = 1e-10)
  frequency <- (colMeans(X) + 1) / 2
  maf <- pmin(frequency, 1 - frequency)
  expect_identical(colnames(lmm_term(bed, min_maf = 0.2)$design), colnames(X)[maf >= 0.2])
  expect_error(lmm_term(gapped), "give the genotypes as a bed_genotypes() file", fixed = TRUE)
  expect_error(lmm_term(X, min_maf = 0.1), "filter the markers of a bed_genotypes() `design`", fixed = TRUE)
  expect_error(lmm_term(bed, min_maf = 0.6), "`min_maf` must lie in [0, 0.5]", fixed = TRUE)

  # New genotypes from a file, matched by marker name, in the fit's coding and alleles.
  train_prefix <- tempfile("train")
  write_plink(train_prefix, X[1:70, ])
  fit <- lmm(sim$y[1:70], random = list(markers = lmm_term(bed_genotypes(train_prefix))), control = control)
  want <- drop(X[71:90, ] %*% coef(fit)$markers)
  new_prefix <- tempfile("new")
  write_plink(new_prefix, X[71:90, sample(40)])
  expect_equal(predict(fit, newdata = list(markers = bed_genotypes(new_prefix))), want)
  expect_equal(predict(fit, newdata = list(markers = bed_genotypes(new_prefix, counted = "A2"))), want)
  # A missing call gets the fit's mean of its marker.
  gapped_new <- X[71:90, ]
  gapped_new[2, "M7"] <- NA
  write_plink(new_prefix, gapped_new)
  filled <- X[71:90, ]
  filled[2, "M7"] <- mean(X[1:70, "M7"])
  expect_equal(predict(fit, newdata = list(markers = bed_genotypes(new_prefix))), drop(filled %*% coef(fit)$markers))
  write_plink(new_prefix, X[71:90, -3])
  expect_error(predict(fit, newdata = list(markers = bed_genotypes(new_prefix))),
               "lacks 1 markers of the fit (\"M3\")", fixed = TRUE)
})

# The design of a file read as the doubles of read_plink(), filtered and imputed in R.
in_memory_design <- function(prefix, counted = "A1", min_maf = 0, max_missing = 1) {
  X <- read_plink(prefix, counted = counted)$genotypes
  observed <- colSums(!is.na(X))
  frequency <- (colMeans(X, na.rm = TRUE) + 1) / 2
  keep <- observed > 0 & pmin(frequency, 1 - frequency) >= min_maf & 1 - observed / nrow(X) <= max_missing
  X <- X[, which(keep), drop = FALSE]
  for (j in seq_len(ncol(X))) X[is.na(X[, j]), j] <- mean(X[, j], na.rm = TRUE)
  X
}

test_that("a file's term is decoded into one-byte codes and fits as the in-memory design does", {
  sim <- simulate_data(n = 90, m = 60, n_causal = 5, seed = 31)
  X <- sim$genotypes
  gapped <- X
  gapped[cbind(c(3, 8, 50, 61, 70, 12), c(2, 2, 17, 30, 30, 44))] <- NA
  gapped[, 9] <- NA
  gapped[1:12, 51] <- NA
  files <- list(complete = tempfile("complete"), gapped = tempfile("gapped"))
  write_plink(files$complete, X)
  write_plink(files$gapped, gapped)
  y <- sim$y
  y[81:90] <- NA
  old <- options(lumbra.block_markers = 7)  # column statistics and predictions in several blocks
  on.exit(options(old))
  # Without imputed calls among the kept markers the chain is the matrix's bit for bit
  # (`max_missing` leaves out every gapped marker; on the eigen route XX' of codes is
  # exact in any order, the back-solved effects are products of other shapes); with
  # them, the imputed values are summed apart and the chain agrees to rounding.
  cases <- list(
    list(file = "complete", method = "random", exact = TRUE),
    list(file = "gapped", method = "BayesC", max_missing = 0.01, exact = TRUE, phenotypes = 2),
    list(file = "gapped", method = "BayesA", counted = "A2", min_maf = 0.1, exact = FALSE),
    list(file = "gapped", method = "BL", exact = FALSE, phenotypes = 2),
    list(file = "complete", method = "random", sampling = "eigen", exact = TRUE))
  for (case in cases) {
    label <- paste(case$file, case$method, if (!is.null(case$sampling)) case$sampling)
    counted <- if (is.null(case$counted)) "A1" else case$counted
    min_maf <- if (is.null(case$min_maf)) 0 else case$min_maf
    max_missing <- if (is.null(case$max_missing)) 1 else case$max_missing
    sampling <- if (is.null(case$sampling)) "single-site" else case$sampling
    phenotypes <- if (identical(case$phenotypes, 2)) cbind(a = y, b = rev(y)) else y
    term <- lmm_term(bed_genotypes(files[[case$file]], counted = counted), case$method, min_maf = min_maf,
                     max_missing = max_missing, sampling = sampling)
    expect_s3_class(term$design, "lumbra_codes")
    expect_type(term$design$codes, "raw")
    reference <- in_memory_design(files[[case$file]], counted, min_maf, max_missing)
    expect_identical(dimnames(term$design), dimnames(reference), label = label)
    expect_identical(as.matrix(term$design), reference, label = label)
    control <- short(niter = 200, burnin = 50, seed = 9)
    fits <- list(lmm(phenotypes, random = list(markers = term), control = control),
                 lmm(phenotypes, random = list(markers = lmm_term(reference, case$method, sampling = sampling)),
                     control = control))
    if (!is.matrix(phenotypes)) fits <- lapply(fits, list)
    for (k in seq_along(fits[[1]])) {
      from_file <- fits[[1]][[k]]
      from_matrix <- fits[[2]][[k]]
      if (case$exact) {
        if (sampling == "eigen")
          expect_equal(coef(from_file)$markers, coef(from_matrix)$markers, tolerance = 1e-12, label = label)
        else
          expect_identical(coef(from_file)$markers, coef(from_matrix)$markers, label = label)
        expect_identical(from_file$residual$samples, from_matrix$residual$samples, label = label)
      } else {
        expect_false(identical(coef(from_file)$markers, coef(from_matrix)$markers), label = label)
        expect_equal(coef(from_file)$markers, coef(from_matrix)$markers, tolerance = 1e-8, label = label)
        expect_equal(from_file$residual$samples, from_matrix$residual$samples, tolerance = 1e-8, label = label)
      }
      expect_equal(predict(from_file), predict(from_matrix), tolerance = 1e-8, label = label)
      expect_equal(from_file$terms$markers$means, from_matrix$terms$markers$means, tolerance = 1e-14)
    }
  }

  # Rows joined by ID take rows of the codes and of the imputed calls alike.
  named <- stats::setNames(y, rownames(X))[c(sample(80), 85:90)]
  term <- lmm_term(bed_genotypes(files$gapped), max_missing = 0.01)
  reference <- in_memory_design(files$gapped, max_missing = 0.01)
  by_id <- list(lmm(named, random = list(markers = term), control = short(niter = 100, burnin = 20, seed = 2)),
                lmm(named, random = list(markers = reference), control = short(niter = 100, burnin = 20, seed = 2)))
  expect_identical(coef(by_id[[1]])$markers, coef(by_id[[2]])$markers)
  expect_identical(names(predict(by_id[[1]])), names(named))
  term <- lmm_term(bed_genotypes(files$gapped))
  for (rows in list(c(70, 3, 61), c(8, 8, 3), rownames(X)[c(2, 8)], 50 < seq_len(90)))
    expect_identical(as.matrix(term$design[rows, ]), as.matrix(term$design)[rows, , drop = FALSE])
  expect_error(term$design[, 1:2], "subset by rows only")

  # Predictions from a coded design, and from a file in blocks of markers.
  fit <- lmm(y, random = list(markers = term), control = short(niter = 100, burnin = 20, seed = 3))
  design <- as.matrix(term$design)
  expect_equal(predict(fit, newdata = list(markers = term$design)), drop(design %*% coef(fit)$markers))
  expect_equal(predict(fit, type = "genetic"), stats::setNames(drop(design %*% coef(fit)$markers), rownames(X)),
               tolerance = 1e-12)
  swapped <- tempfile("swapped")
  write_plink(swapped, gapped[81:90, sample(ncol(gapped))])
  filled <- gapped[81:90, colnames(design)]
  for (j in seq_len(ncol(filled))) filled[is.na(filled[, j]), j] <- fit$terms$markers$means[j]
  expect_equal(predict(fit, newdata = list(markers = bed_genotypes(swapped, counted = "A2"))),
               stats::setNames(drop(filled %*% coef(fit)$markers), rownames(X)[81:90]))
  expect_output(print(term), "90 x 59 one-byte coded design")
  expect_error(lmm_term(term$design, "kernel"), "is a coded marker design, not a kernel matrix")

  # The sampler reads only unit codes, each imputed value in place of a 0.
  broken <- term
  broken$design$codes[1] <- as.raw(1)
  expect_error(lmm(y, random = list(markers = broken), control = short(niter = 10, burnin = 2)),
               "holds other bytes than the unit codes")
  broken <- term
  missing_cell <- broken$design$rows[1] + 1 + nrow(X) * (which(diff(broken$design$starts) > 0)[1] - 1)
  broken$design$codes[missing_cell] <- as.raw(0x40)
  expect_error(lmm(y, random = list(markers = broken), control = short(niter = 10, burnin = 2)),
               "has an imputed value where the codes are not 0")
  broken <- term
  broken$design$rows[1] <- 1e6L
  expect_error(lmm(y, random = list(markers = broken), control = short(niter = 10, burnin = 2)),
               "must be rows (0-based) ascending within each column", fixed = TRUE)
  # A design in memory with missing calls is refused with the ways to impute them.
  expect_error(lmm_term(gapped), "replace them first, as in `X[is.na(X)] <- colMeans(X, na.rm = TRUE)[col(X)[is.na(X)]]`",
               fixed = TRUE)
})

test_that("a coded term sweeps on the threads of one chain as the in-memory design does", {
  set.seed(5)
  n <- 10000
  X <- matrix(sample(-1:1, n * 100, TRUE), n, 100, dimnames = list(paste0("i", 1:n), paste0("m", 1:100)))
  y <- drop(X[, 1:5] %*% rep(0.3, 5)) + rnorm(n)
  gapped <- X
  gapped[cbind(sample(n, 40), sample(100, 40, TRUE))] <- NA
  for (genotypes in list(X, gapped)) {
    prefix <- tempfile("threads")
    write_plink(prefix, genotypes)
    control <- short(niter = 20, burnin = 5, seed = 6)
    from_file <- lmm(y, random = list(markers = lmm_term(bed_genotypes(prefix), sampling = "single-site")),
                     control = control, threads = 2)
    from_matrix <- lmm(y, random = list(markers = lmm_term(in_memory_design(prefix), sampling = "single-site")),
                       control = control, threads = 2)
    expect_identical(from_file$kernel, "block sweep on 2 threads, 16 coefficients per hand-over")
    if (anyNA(genotypes))
      expect_equal(coef(from_file)$markers, coef(from_matrix)$markers, tolerance = 1e-8)
    else
      expect_identical(coef(from_file)$markers, coef(from_matrix)$markers)
    # The block sweep's chain is the one-thread chain up to rounding.
    alone <- lmm(y, random = list(markers = lmm_term(bed_genotypes(prefix), sampling = "single-site")),
                 control = control, threads = 1)
    expect_equal(coef(from_file)$markers, coef(alone)$markers, tolerance = 1e-8)
  }
})
