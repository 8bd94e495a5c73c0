# Bayesian mixed models by Gibbs sampling: clmm.

# as(, "CsparseMatrix") below needs Matrix's methods, which loading lumbra does not load.
loadNamespace("Matrix")

term_settings <- function(method = "fixed", kind = "dense", scale = 1, df = 4)
  list(scale = scale, df = df, sparse_or_dense = kind, method = method)

control <- function(niter = 20, burnin = 5, seed = 11, scale_e = 1, df_e = 4, verbose = FALSE)
  list(niter = niter, burnin = burnin, full_output = FALSE, verbose = verbose,
       scale_e = scale_e, df_e = df_e, seed = seed)

fit <- function(y, X, fixed = term_settings(), designs = list(), terms = list(), ctl = control(),
                progress = 0L, threads = 1L) {
  if (!is.list(y)) y <- list(y)
  .Call("clmm", y, X, fixed, designs, terms, ctl, progress, threads, PACKAGE = "lumbra")
}

# Small simulated data set: intercept and a covariate, 15 dense marker columns and
# a 6-level incidence matrix.
set.seed(20)
n <- 60
X <- cbind(1, rnorm(n))
Z <- matrix(rnorm(n * 15), n)
G <- model.matrix(~ factor(rep(1:6, length.out = n)) - 1)
dimnames(G) <- NULL
y <- drop(X %*% c(3, 1) + Z %*% rnorm(15, 0, 0.3) + G %*% rnorm(6) + rnorm(n))

strip_type <- function(result) {
  for (k in seq_along(result[[1]])[-(1:2)]) result[[1]][[k]]$type <- NULL
  result
}

test_that("result lists carry their names in order, for every method", {
  r <- fit(list(y, y + 1, y - 1), X, designs = list(Z, G),
           terms = list(term_settings("BayesA", scale = 0.1), term_settings("random", scale = 0.5)),
           ctl = control(niter = 12, burnin = 2))
  expect_named(r, c("PHENOTYPE_1", "PHENOTYPE_2", "PHENOTYPE_3"))
  m <- r$PHENOTYPE_2
  expect_named(m, c("Residual_Variance", "Predicted", "Effect_1", "Effect_2", "Effect_3"))
  expect_named(m$Residual_Variance, c("Posterior_Mean", "Posterior", "scale_prior", "df_prior"))
  expect_length(m$Residual_Variance$Posterior, 12)
  expect_length(m$Predicted, n)
  for (k in 3:5) expect_named(m[[k]], c("type", "method", "scale_prior", "df_prior", "posterior"))
  expect_named(m$Effect_1$posterior, "estimates_mean")
  expect_named(m$Effect_2$posterior, c("estimates_mean", "variances_mean"))
  expect_named(m$Effect_3$posterior, c("estimates_mean", "variance_mean", "variance"))
  expect_length(m$Effect_1$posterior$estimates_mean, 2)
  expect_length(m$Effect_2$posterior$variances_mean, 15)
  expect_length(m$Effect_3$posterior$variance, 12)
  expect_identical(m$Effect_2[1:4], list(type = "dense", method = "BayesA", scale_prior = 0.1, df_prior = 4))
  expect_identical(m$Residual_Variance[3:4], list(scale_prior = 1, df_prior = 4))

  only_fixed <- fit(y, X)
  expect_named(only_fixed$PHENOTYPE_1, c("Residual_Variance", "Predicted", "Effect_1"))
  expect_identical(fit(list(), "not read", designs = "not read"), list())
  expect_named(fit(rep(list(y), 10), X, ctl = control(niter = 2))[10], "PHENOTYPE_10")

  # Any text but exactly "sparse" is dense, and "type" echoes it; extra and repeated
  # names in a term list are ignored after the first.
  odd <- c(term_settings(kind = "Sparse", scale = 2), list(scale = 99, extra = "x"))
  e <- fit(y, X, fixed = odd)$PHENOTYPE_1$Effect_1
  expect_identical(e$type, "Sparse")
  expect_identical(e$scale_prior, 2)
})

test_that("burn-in: iterations after the burn-in index are averaged", {
  cases <- list(list(niter = 10, burnin = 0, kept = 2:10),
                list(niter = 10, burnin = 4, kept = 6:10),
                list(niter = 10, burnin = -3, kept = 1:10),
                list(niter = 10, burnin = 9, kept = integer(0)),
                list(niter = 6, burnin = 20, kept = integer(0)))
  for (k in cases) {
    m <- fit(y, X, designs = list(G), terms = list(term_settings("random")),
             ctl = control(niter = k$niter, burnin = k$burnin))$PHENOTYPE_1
    post <- m$Residual_Variance$Posterior
    expect_length(post, k$niter)
    expect_equal(m$Residual_Variance$Posterior_Mean, mean(post[k$kept]))
    expect_equal(m$Effect_2$posterior$variance_mean, mean(m$Effect_2$posterior$variance[k$kept]))
    if (length(k$kept) == 0) expect_true(all(is.nan(m$Predicted)))
  }
  none <- fit(y, X, designs = list(G), terms = list(term_settings("random")), ctl = control(niter = 0))$PHENOTYPE_1
  expect_length(none$Residual_Variance$Posterior, 0)
  expect_length(none$Effect_2$posterior$variance, 0)
  expect_true(is.nan(none$Residual_Variance$Posterior_Mean))
})

test_that("a fixed-effects model recovers the least-squares fit", {
  set.seed(3)
  nn <- 400
  W <- cbind(1, scale(matrix(rnorm(nn * 3), nn)))
  yy <- drop(W %*% c(10, 2, -1, 0.5) + rnorm(nn, sd = 2))
  m <- fit(yy, W, ctl = control(niter = 3000, burnin = 200, scale_e = 0, df_e = 0))$PHENOTYPE_1
  ls <- lm.fit(W, yy)
  rss <- sum(ls$residuals^2)
  se <- sqrt(diag(solve(crossprod(W))) * rss / (nn - 4))
  b <- m$Effect_1$posterior$estimates_mean
  expect_lt(max(abs(b - ls$coefficients) / se), 0.2)
  # Flat priors: the residual variance's posterior mean is RSS / (n - p - 2).
  expect_equal(m$Residual_Variance$Posterior_Mean, rss / (nn - 4 - 2), tolerance = 0.03)
  expect_equal(m$Predicted, drop(W %*% b))
})

test_that("a random term recovers its variance", {
  set.seed(5)
  groups <- 150
  per <- 6
  g <- rep(seq_len(groups), each = per)
  Zg <- model.matrix(~ factor(g) - 1)
  yy <- 5 + rnorm(groups, sd = sqrt(2))[g] + rnorm(groups * per)
  m <- fit(yy, matrix(1, groups * per, 1), designs = list(Zg), terms = list(term_settings("random", scale = 1, df = 1)),
           ctl = control(niter = 1500, burnin = 100, scale_e = 1, df_e = 1))$PHENOTYPE_1
  # The balanced one-way analysis of variance estimates, written out.
  within <- sum((yy - ave(yy, g))^2) / (groups * (per - 1))
  between <- per * sum((tapply(yy, g, mean) - mean(yy))^2) / (groups - 1)
  expect_equal(m$Effect_2$posterior$variance_mean, (between - within) / per, tolerance = 0.1)
  expect_equal(m$Residual_Variance$Posterior_Mean, within, tolerance = 0.05)
})

test_that("BayesA shrinks null coefficients more than large ones", {
  set.seed(8)
  nn <- 300
  p <- 40
  M <- matrix(rnorm(nn * p), nn)
  effect <- c(rep(1.5, 4), rep(0, p - 4))
  yy <- drop(M %*% effect + rnorm(nn))
  m <- fit(yy, matrix(1, nn, 1), designs = list(M), terms = list(term_settings("BayesA", scale = 0.001, df = 4)),
           ctl = control(niter = 1500, burnin = 200))$PHENOTYPE_1
  ls <- lm.fit(cbind(1, M), yy)$coefficients[-1]
  ratio <- abs(m$Effect_2$posterior$estimates_mean) / abs(ls)
  expect_lt(median(ratio[-(1:4)]), 0.6 * min(ratio[1:4]))
  v <- m$Effect_2$posterior$variances_mean
  expect_gt(min(v[1:4]), 10 * max(v[-(1:4)]))
})

test_that("after a sweep the residuals are the phenotype minus the fit", {
  # With one iteration the coefficient means are the drawn coefficients, and two
  # runs that differ only in scale_e share the chi-square draw of the residual
  # variance: s2e = (scale_e * df_e + ss) / c, solved for ss.
  Zs <- as(Z, "CsparseMatrix")
  yna <- y
  yna[c(3, 40)] <- NA
  for (yy in list(y, yna)) {
    run <- function(scale_e)
      fit(yy, X, designs = list(Z, Zs, G),
          terms = list(term_settings("random"), term_settings("BayesA", "sparse", scale = 0.1), term_settings("random", scale = 0.5)),
          ctl = control(niter = 1, burnin = -1, scale_e = scale_e, df_e = 4))$PHENOTYPE_1
    a <- run(1)
    b <- run(3)
    s2e_a <- a$Residual_Variance$Posterior
    s2e_b <- b$Residual_Variance$Posterior
    chi <- (4 * 1 - 4 * 3) / (s2e_a - s2e_b)
    ss <- s2e_a * chi - 4
    beta <- lapply(a[3:6], function(e) e$posterior$estimates_mean)
    fitted <- X %*% beta[[1]] + Z %*% beta[[2]] + Z %*% beta[[3]] + G %*% beta[[4]]
    expect_equal(a$Predicted, drop(fitted))
    y0 <- ifelse(is.na(yy), 0, yy)
    expect_equal(ss, sum((y0 - fitted)^2), tolerance = 1e-9)
  }
})

test_that("a phenotype's chain depends only on its seed, never on the thread count", {
  ys <- list(y, rev(y), y * 2, sqrt(abs(y)))
  go <- function(ys, threads, seed = 11)
    fit(ys, X, designs = list(Z, G), terms = list(term_settings("BayesA", scale = 0.1), term_settings("random")),
        ctl = control(niter = 15, seed = seed), threads = threads)
  one <- go(ys, 1L)
  for (threads in 2:4) expect_identical(go(ys, threads), one)
  # Position k draws from seed + k, wrapping modulo 2^32.
  alone <- go(ys[3], 1L, seed = 13)
  expect_identical(unname(alone), unname(one[3]))
  wrapped <- go(ys[1:2], 2L, seed = 4294967295)
  expect_identical(unname(wrapped[2]), unname(go(ys[2], 1L, seed = 0)))
  expect_identical(go(ys[1:2], 1L, seed = -1), wrapped)
  expect_identical(go(ys[1:2], 1L, seed = 4294967295.7), wrapped)
})

test_that("the threaded kernel follows the single-threaded chain", {
  Zs <- as(Z, "CsparseMatrix")
  go <- function(threads, fixed_design = X, fixed = term_settings())
    fit(y, fixed_design, fixed = fixed, designs = list(Z, Zs), terms = list(term_settings("BayesA", scale = 0.1),
        term_settings("random", "sparse")), ctl = control(niter = 30), threads = threads)
  single <- go(1L)
  for (threads in c(2L, 3L, 7L, 0L)) expect_equal(go(threads), single, tolerance = 1e-8)
  # Sparse designs alone take the single-threaded update in both kernels.
  sparse_only <- function(threads)
    fit(y, as(X, "CsparseMatrix"), fixed = term_settings(kind = "sparse"), designs = list(Zs),
        terms = list(term_settings("random", "sparse")), ctl = control(niter = 30), threads = threads)
  expect_identical(sparse_only(3L), sparse_only(1L))
})

test_that("dense and sparse views of one design run the same chain", {
  dense <- fit(y, X, designs = list(Z, G), terms = list(term_settings("BayesA", scale = 0.1), term_settings("random")),
               ctl = control(niter = 25))
  sparse <- fit(y, as(X, "CsparseMatrix"), fixed = term_settings(kind = "sparse"),
                designs = list(as(Z, "CsparseMatrix"), as(G, "CsparseMatrix")),
                terms = list(term_settings("BayesA", "sparse", scale = 0.1), term_settings("random", "sparse")),
                ctl = control(niter = 25))
  expect_identical(sparse$PHENOTYPE_1$Effect_2$type, "sparse")
  expect_equal(strip_type(sparse), strip_type(dense), tolerance = 1e-10)
})

test_that("integer-coded dense designs run the same chain as their sparse form", {
  # Small-integer designs are swept from a compact copy; the edge values of that range
  # and one just outside it (which keeps the doubles) must all follow the sparse chain.
  set.seed(21)
  codes <- list(markers = c(-1, 0, 1), range_ends = c(-128, 0, 127), outside = c(-1, 0, 128))
  ys <- list(y, rev(y))
  for (case in names(codes)) {
    M <- matrix(sample(codes[[case]], n * 9, TRUE), n)
    M[1, ] <- codes[[case]][3]
    go <- function(design, kind, threads)
      fit(ys, X, designs = list(design, G), terms = list(term_settings("BayesA", kind, scale = 0.1), term_settings("random")),
          ctl = control(niter = 25), threads = threads)
    dense <- go(M, "dense", 2L)
    expect_identical(go(M, "dense", 1L), dense)
    sparse <- go(as(M, "CsparseMatrix"), "sparse", 2L)
    for (k in 1:2) dense[[k]]$Effect_2$type <- "sparse"
    expect_equal(sparse, dense, tolerance = 1e-10, label = case)
  }
})

test_that("missing phenotypes are imputed and predicted", {
  yna <- y
  yna[c(3, 6, 50)] <- NA
  m <- fit(yna, X, designs = list(G), terms = list(term_settings("random")), ctl = control(niter = 40))$PHENOTYPE_1
  expect_true(all(is.finite(m$Predicted)))
  b <- m$Effect_1$posterior$estimates_mean
  u <- m$Effect_2$posterior$estimates_mean
  expect_equal(m$Predicted[c(3, 6, 50)], drop(X %*% b + G %*% u)[c(3, 6, 50)])
  expect_true(is.finite(m$Residual_Variance$Posterior_Mean))
  # No observed value: no variance to start from, the chain carries NaN, no error.
  empty <- fit(rep(NA_real_, n), X, ctl = control(niter = 3))$PHENOTYPE_1
  expect_length(empty$Predicted, n)
})

test_that("designs without columns give empty terms", {
  none <- matrix(0, n, 0)
  m <- fit(y, X, designs = list(none, none, Z),
           terms = list(term_settings("random", df = 1), term_settings("BayesA"), term_settings("fixed")), ctl = control(niter = 8))$PHENOTYPE_1
  expect_identical(m$Effect_2$posterior$estimates_mean, numeric(0))
  expect_length(m$Effect_2$posterior$variance, 8)
  expect_identical(m$Effect_3$posterior$variances_mean, numeric(0))
  expect_equal(m$Predicted, drop(X %*% m$Effect_1$posterior$estimates_mean + Z %*% m$Effect_4$posterior$estimates_mean))
  empty_fixed <- fit(y, none, designs = list(G), terms = list(term_settings("random")))$PHENOTYPE_1
  expect_identical(empty_fixed$Effect_1$posterior$estimates_mean, numeric(0))
})

test_that("bad inputs are rejected with messages that name them", {
  ok_ctl <- control()
  cases <- list(
    list(args = list(X = X[1:50, ]), msg = "term Effect_1: `fixed_design` has 50 rows, `phenotypes[[1]]` has 60 entries"),
    list(args = list(y = list(y, y[1:59])),
         msg = "term Effect_1: `fixed_design` has 60 rows, `phenotypes[[2]]` has 59 entries"),
    list(args = list(designs = list(Z, G[1:10, ]), terms = list(term_settings("random"), term_settings("random"))),
         msg = "term Effect_3: `random_designs[[2]]` has 10 rows, `phenotypes[[1]]` has 60 entries"),
    list(args = list(designs = list(Z, G), terms = list(term_settings("random"))),
         msg = "`random_terms` has 1 elements, `random_designs` has 2"),
    list(args = list(designs = list(Z), terms = list(term_settings("bayesA"))),
         msg = "term Effect_2: `random_terms[[1]]`$method is \"bayesA\"; it must be \"fixed\", \"random\" or \"BayesA\""),
    list(args = list(fixed = term_settings("Fixed")), msg = "`fixed_term`$method is \"Fixed\""),
    list(args = list(ctl = control(df_e = -60)), msg = "`control$df_e` = -60 would draw a variance from a chi-square with trunc(n 60 + -60) = 0 degrees of freedom"),
    list(args = list(designs = list(Z), terms = list(term_settings("BayesA", df = -0.5))),
         msg = "`random_terms[[1]]`$df = -0.5 would draw a variance from a chi-square with trunc(1 + -0.5) = 0"),
    list(args = list(designs = list(Z[, 1:3]), terms = list(term_settings("random", df = -3))),
         msg = "`random_terms[[1]]`$df = -3 would draw a variance from a chi-square with trunc(ncol 3 + -3) = 0"),
    list(args = list(designs = list(matrix(0, n, 0)), terms = list(term_settings("random", df = 0.5))),
         msg = "trunc(ncol 0 + 0.5) = 0"),
    list(args = list(fixed = term_settings("BayesA", df = NaN)), msg = "`fixed_term`$df = nan"),
    list(args = list(ctl = control(niter = -1)), msg = "`control$niter` is -1; it must be at least 0"),
    list(args = list(ctl = control(seed = NA)), msg = "`control$seed` is nan; it must be a finite number"),
    list(args = list(ctl = ok_ctl[-7]), msg = "index out of bounds"),
    list(args = list(fixed = term_settings()[-2]), msg = "index out of bounds"),
    list(args = list(ctl = replace(ok_ctl, "niter", list(1:2))), msg = "expecting a single value"),
    list(args = list(y = list(1:60)), msg = "Wrong R type for mapped vector"),
    list(args = list(fixed = term_settings(kind = "sparse")), msg = "not an S4 object"),
    list(args = list(designs = list(as(Z, "CsparseMatrix")), terms = list(term_settings("random"))),
         msg = "not compatible with requested type"))
  for (k in cases) {
    args <- modifyList(list(y = y, X = X), k$args)
    expect_error(do.call(fit, args), k$msg, fixed = TRUE)
  }
  # Settings right at the limit are accepted: ncol 3 + 0.5 gives 3 degrees of freedom,
  # a BayesA df of 0 gives 1.
  expect_silent(fit(y, X, designs = list(Z[, 1:3], Z), terms = list(term_settings("random", df = 0.5), term_settings("BayesA", df = 0))))
})

test_that("console lines: iterations of a verbose chain, finished models", {
  verbose <- capture.output(r <- fit(y, X, ctl = control(niter = 2, verbose = TRUE)))
  s2e <- r$PHENOTYPE_1$Residual_Variance$Posterior
  expect_identical(verbose, c("", sprintf("Iteration: %d   s2e: %g", 0:1, s2e)))
  expect_identical(capture.output(invisible(fit(y, X, ctl = control(niter = 0, verbose = TRUE)))), "")

  progress <- capture.output(invisible(fit(list(y, y, y), X, ctl = control(niter = 3), progress = 1L, threads = 2L)))
  expect_identical(progress[1:2], c("", "Models finished:"))
  expect_setequal(progress[-(1:2)], c("0", "1", "2"))
  expect_length(progress, 5)
  expect_identical(capture.output(invisible(fit(y, X, progress = 1L, threads = 1L))), c("", "Models finished:", "0"))
  expect_identical(capture.output(invisible(fit(y, X, progress = 1L, threads = 4L))), character(0))
  # Verbose chains on worker threads: every model's lines arrive, in order per model.
  lines <- capture.output(invisible(fit(list(y, y, y), X, ctl = control(niter = 4, verbose = TRUE), threads = 3L)))
  lines <- lines[nzchar(lines)]
  expect_length(lines, 12)
  expect_identical(sort(table(sub("   s2e.*", "", lines))), sort(table(rep(sprintf("Iteration: %d", 0:3), 3))))
})

test_that("R's checks between iterations end a long chain cleanly in both plans", {
  # An elapsed-time limit is noticed by the same check that notices Ctrl-C, and reaches
  # the caller as R's own error.
  big <- matrix(rnorm(400 * 300), 400)
  yy <- rnorm(400)
  long <- control(niter = 1e7, burnin = 0)
  for (threads in c(2L, 1L)) for (phenotypes in list(list(yy), list(yy, yy))) {
    outcome <- tryCatch({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      fit(phenotypes, matrix(1, 400, 1), designs = list(big), terms = list(term_settings("BayesA")), ctl = long,
          threads = threads)
      "finished"
    }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e),
    finally = setTimeLimit())
    expect_identical(outcome, "reached elapsed time limit")
  }
  expect_named(fit(y, X), "PHENOTYPE_1")
})

test_that("a small chain keeps its exact numbers, single-threaded and threaded", {
  # Pinned draws of this build: fixed, random and BayesA terms, dense (marker codes
  # and doubles) and sparse designs, missing values, three phenotypes; whole-number
  # degrees of freedom. Any change of arithmetic or draw order shows here.
  skip_if(!R.version$arch %in% c("x86_64", "amd64"), "pinned on the AVX2 sweep")
  skip_if(!Sys.getenv("LUMBRA_PORTABLE_KERNELS") %in% c("", "0"), "pinned on the AVX2 sweep")
  skip_if(grepl("vgpreload", Sys.getenv("LD_PRELOAD")), "valgrind does not fuse multiply-adds")
  skip_if(nzchar(Sys.getenv("LUMBRA_SANITIZER")), "the sanitizer build's -O1 does not fuse multiply-adds")
  golden_run <- function(threads) {
    set.seed(77)
    nn <- 43
    W <- cbind(1, rnorm(nn))
    codes <- matrix(sample(c(-1, 0, 1), nn * 7, TRUE), nn)
    D <- matrix(rnorm(nn * 5), nn)
    H <- Matrix::sparseMatrix(i = 1:nn, j = rep(1:4, length.out = nn), x = 1, dims = c(nn, 4))
    S <- Matrix::rsparsematrix(nn, 6, 0.3, rand.x = function(k) round(rnorm(k), 2))
    yy <- product_without_blas(W, c(2, 0.5)) + product_without_blas(codes, rnorm(7, 0, 0.4)) + rnorm(nn)
    ys <- list(yy, replace(rev(yy), c(4, 9), NA), 10 * yy)
    if (threads > 1) ys <- ys[2]
    s <- function(method, kind = "dense", scale = 0.5, df = 4)
      list(scale = scale, df = df, sparse_or_dense = kind, method = method)
    ctl <- list(niter = 6, burnin = 2, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 3, seed = 5)
    r <- .Call("clmm", ys, W, s("fixed"), list(codes, D, H, S),
               list(s("BayesA", scale = 0.1), s("random"), s("random", "sparse", df = 2), s("BayesA", "sparse", df = 5)),
               ctl, 0L, as.integer(threads), PACKAGE = "lumbra")
    unlist(lapply(r, function(m) c(m$Residual_Variance$Posterior, m$Predicted[c(1, 4, 9)],
                                   m$Effect_1$posterior$estimates_mean, m$Effect_2$posterior$estimates_mean[1:3],
                                   m$Effect_2$posterior$variances_mean[1:2], m$Effect_3$posterior$variance,
                                   m$Effect_4$posterior$variance, m$Effect_5$posterior$variances_mean[1:2])),
           use.names = FALSE)
  }
  expect_identical(golden_run(1), c(
    1.05284716124846, 0.84867593414392961, 0.71406875844611273, 0.76271342006786458, 0.81450226826570082,
    0.9930010290705219, 2.8261694174752994, 2.8747764558076865, 1.8071166546433339, 2.4104897978458255,
    0.64612776278580608, -0.16071942835922148, 0.43724339579425858, 0.15853342290738368, 0.13697249228184141,
    0.19462484338702357, 0.30384834299060809, 0.24475300207837197, 0.23382941852606876, 0.17835160865910393,
    0.38630456311768929, 0.39742358645861592, 0.28657758050749838, 0.15327099600779631, 0.11108144230585412,
    0.14201997059890081, 0.25889565223806499, 0.13481225942942951, 0.58430387542717965, 0.44990415288376256,
    1.6896425356765885, 1.1077897093796829, 0.98249866346960879, 0.84360777256752473, 1.5800702498694799,
    1.321153612258076, 1.7335669304959289, 2.0291083895942932, 1.600369534651835, 1.9001798116514621,
    0.44275941310819028, 0.39954040946270508, 0.26963694449108822, 0.25760197343816915, 0.11116927230713197,
    0.075019572397687653, 0.26624347379687846, 0.12078074867126494, 0.17149960137667919, 0.38353778427196833,
    0.29098389126403595, 0.11777651488976208, 0.27841439332585532, 0.32952501044984167, 0.52113096472919707,
    0.51934578314685664, 0.36543705808453592, 0.52287223104853053, 0.44383675901246633, 0.61920089945113832,
    170.91768393295598, 127.29115910814016, 187.36398529372738, 179.33432881205974, 183.06615983321268,
    174.79079371794265, 18.674226263213761, 27.27708684884978, 19.748778619637239, 20.682630216771447,
    6.8724415247989157, 0.13612311464437862, 0.088798705774355377, -0.11672926583801509, 0.073924203557922133,
    0.16531001772787182, 3.9991460693138445, 2.2572110228468127, 0.90704599441574285, 0.463988360146038,
    0.57473560069401464, 0.46480207786129824, 146.8955504839644, 34.86259651659654, 33.177723497867888,
    3.3360398812748473, 0.7004635696677205, 0.20771221420732611, 0.67557695235130077, 0.36503419159654832))
  expect_identical(golden_run(2), c(
    1.4305604063687682, 1.3637539105834213, 1.1180938152007327, 1.2597543731518641, 1.1655272569884361,
    0.71080248038972604, 1.2096283041923728, 1.9458950479329618, 2.2695635491563539, 2.3842244856038515,
    0.68488232995591769, 0.13944266502390118, -0.04650208556213032, 0.31555319182022445, 0.06732639542886458,
    0.10409646909747527, 0.32696532679079193, 0.26543115075603135, 0.22504305496569946, 0.22441689074395177,
    0.34693834996820833, 0.40518521310815125, 0.2396766465309754, 0.17283503732265915, 0.16017352485161607,
    0.21391837148160886, 0.30228193308097112, 0.1244246805221441, 0.49703115012434612, 1.5009131127479847))
})

test_that("lmm() threads one chain only where the size rule says it pays, and records the kernel", {
  cases <- list(list(n = 500, p = 2000, threads = 2, pays = FALSE),
                list(n = 1999, p = 2000, threads = 2, pays = FALSE),
                list(n = 2000, p = 2000, threads = 2, pays = TRUE),
                list(n = 10000, p = 2000, threads = 2, pays = TRUE),
                list(n = 50000, p = 2000, threads = 4, pays = TRUE),
                list(n = 50000, p = 10, threads = 4, pays = FALSE),
                list(n = 50000, p = 2000, threads = 1, pays = FALSE))
  for (k in cases) expect_identical(threaded_chain_pays(k$n, k$p, k$threads), k$pays, label = paste(k, collapse = " "))
  ctl <- lmm_control(niter = 20, burnin = 5, seed = 3)
  small <- lmm(y, random = list(markers = lmm_term(Z, "BayesA")), control = ctl, threads = 4)
  expect_identical(small$kernel, "single-threaded sweep")
  # The small chain on one thread is the chain lmm() ran with four asked for.
  expect_identical(lmm(y, random = list(markers = lmm_term(Z, "BayesA")), control = ctl, threads = 1)$predicted,
                   small$predicted)
  both <- lmm(cbind(a = y, b = rev(y)), random = list(markers = lmm_term(Z, "BayesA")), control = ctl, threads = 2)
  expect_identical(both$a$kernel, "one chain per thread")
  set.seed(9)
  long <- lmm(rnorm(10000), random = list(lmm_term(matrix(rnorm(1e6), 10000), "BayesA")),
              control = lmm_control(niter = 3, burnin = 1, seed = 1), threads = 2)
  expect_identical(long$kernel, "block sweep on 2 threads, 16 coefficients per hand-over")
  # The block-size rule: at least 65536 design values per thread and block, 16 to
  # 64 coefficients, a multiple of 4.
  sizes <- list(c(n = 10000, threads = 2, b = 16), c(n = 10000, threads = 4, b = 28), c(n = 5000, threads = 4, b = 56),
                c(n = 4000, threads = 2, b = 36), c(n = 2000, threads = 2, b = 64), c(n = 1000, threads = 8, b = 64),
                c(n = 1e6, threads = 4, b = 16))
  for (k in sizes) expect_identical(lumbra:::chain_block_size(k[["n"]], k[["threads"]]), as.integer(k[["b"]]),
                                    label = paste(k, collapse = " "))
})

test_that("an optional thin setting adds samples and prediction sds without changing the chain", {
  set.seed(2)
  nn <- 50
  W <- cbind(1, rnorm(nn))
  codes <- matrix(sample(c(-1, 0, 1), nn * 8, TRUE), nn)
  D <- matrix(rnorm(nn * 3), nn)
  yy <- drop(W %*% c(1, 2) + codes %*% rnorm(8) + rnorm(nn))
  yy[c(5, 9)] <- NA
  ctl <- control(niter = 40, burnin = 9, seed = 3)
  go <- function(ctl, threads = 1L)
    fit(yy, W, designs = list(codes, as(D, "CsparseMatrix")),
        terms = list(term_settings("BayesA", scale = 0.5), term_settings("random", "sparse", scale = 0.5)),
        ctl = ctl, threads = threads)$PHENOTYPE_1
  plain <- go(ctl)
  every <- go(c(ctl, thin = 1L))
  third <- go(c(ctl, thin = 3L))
  for (thinned in list(every, third)) {
    expect_identical(thinned[names(plain)[1:2]], plain[1:2])
    for (k in 3:5) expect_identical(thinned[[k]]$posterior[names(plain[[k]]$posterior)], plain[[k]]$posterior)
  }
  expect_named(every, c(names(plain), "Predicted_SD"))
  # 30 kept iterations: every one, or every third.
  expect_identical(dim(every$Effect_2$posterior$estimates_samples), c(8L, 30L))
  expect_identical(third$Effect_2$posterior$estimates_samples, every$Effect_2$posterior$estimates_samples[, 3 * 1:10])
  expect_identical(third$Effect_2$posterior$variances_samples, every$Effect_2$posterior$variances_samples[, 3 * 1:10])
  expect_null(every$Effect_3$posterior$variances_samples)
  post <- lapply(every[3:5], function(e) e$posterior$estimates_samples)
  expect_equal(rowMeans(post$Effect_2), every$Effect_2$posterior$estimates_mean)
  expect_equal(rowMeans(every$Effect_2$posterior$variances_samples), every$Effect_2$posterior$variances_mean)
  # The prediction sd is that of the linear predictor over the kept draws.
  linear <- W %*% post$Effect_1 + codes %*% post$Effect_2 + D %*% post$Effect_3
  expect_equal(every$Predicted_SD, apply(linear, 1, sd))
  expect_equal(rowMeans(linear), every$Predicted)
  expect_equal(go(c(ctl, thin = 1L), threads = 2L), every, tolerance = 1e-10)
  for (bad in list(0L, -2L, NA_integer_))
    expect_error(go(c(ctl, thin = bad)), sprintf("`control$thin` is %s; it must be at least 1",
                                                  if (is.na(bad)) "NA" else bad), fixed = TRUE)
})

test_that("an optional progress_every setting moves one console line without changing the chain", {
  # The bar, percentage and counts of a line; the clock parts are whatever they are.
  line <- function(done, total) {
    share <- done / total
    filled <- round(30 * share)
    sprintf("  |%s%s| %3d%%  %d/%d iterations  elapsed [0-9]+:[0-9]{2}:[0-9]{2}  left [0-9]+:[0-9]{2}:[0-9]{2}",
            strrep("=", filled), strrep(" ", 30 - filled), round(100 * share), done, total)
  }
  ctl <- control(niter = 20)
  cases <- list(
    list(extra = list(progress_every = 5L), done = 5 * 1:4, total = 20),
    list(extra = list(progress_every = 7L), done = c(7, 14), total = 20),
    list(extra = list(progress_every = 6L, progress_done = 40, progress_total = 80, progress_elapsed = 3725),
         done = 40 + 6 * 1:3, total = 80))
  for (threads in c(1L, 2L)) {
    plain <- fit(y, X, designs = list(Z), terms = list(term_settings("BayesA")), ctl = ctl, threads = threads)
    for (case in cases) {
      text <- capture.output(shown <- fit(y, X, designs = list(Z), terms = list(term_settings("BayesA")),
                                          ctl = c(ctl, case$extra), threads = threads))
      info <- sprintf("every %d, %d threads", case$extra$progress_every, threads)
      expect_identical(shown, plain, info = info)
      expect_length(text, 1)
      parts <- strsplit(text, "\r", fixed = TRUE)[[1]]
      expect_identical(parts[1], "", info = info)
      parts <- parts[-1]
      expect_length(parts, length(case$done))
      for (k in seq_along(parts))
        expect_match(parts[k], paste0("^", gsub("|", "\\|", line(case$done[k], case$total), fixed = TRUE), "$"),
                     info = info)
    }
  }
  # The elapsed time carries on from the caller's: 3725 s is 1:02:05.
  text <- capture.output(invisible(fit(y, X, ctl = c(ctl, list(progress_every = 20L, progress_elapsed = 3725)))))
  expect_match(text, "elapsed 1:02:0[5-9]  left 0:00:00$")
  # Verbose lines and the progress line both arrive, in iteration order.
  text <- capture.output(r <- fit(y, X, ctl = c(control(niter = 4, verbose = TRUE), list(progress_every = 2L))))
  s2e <- r$PHENOTYPE_1$Residual_Variance$Posterior
  expect_identical(sub("\r.*", "", text), c("", sprintf("Iteration: %d   s2e: %g", 0:3, s2e)))
  expect_identical(lengths(regmatches(text, gregexpr("\r", text, fixed = TRUE))), c(0L, 0L, 1L, 0L, 1L))
  for (bad in list(list(progress_every = 0L, message = "`control$progress_every` is 0; it must be at least 1"),
                   list(progress_every = NA_integer_, message = "`control$progress_every` is NA; it must be at least 1"),
                   list(progress_every = 1L, progress_done = -1,
                        message = "`control$progress_done` is -1; it must be a finite number, at least 0"),
                   list(progress_every = 1L, progress_total = Inf,
                        message = "`control$progress_total` is inf; it must be a finite number, at least 0"),
                   list(progress_every = 1L, progress_elapsed = NaN,
                        message = "`control$progress_elapsed` is nan; it must be a finite number, at least 0"))) {
    message <- bad$message
    bad$message <- NULL
    expect_error(fit(y, X, ctl = c(ctl, bad)), message, fixed = TRUE)
  }
})

test_that("lmm() keeps samples on request, refuses what would not fit, and hands them to coda", {
  ctl <- lmm_control(niter = 60, burnin = 10, seed = 4, save_effects = TRUE, thin = 7)
  m <- lmm(y, fixed = X, random = list(markers = lmm_term(Z, "BayesA"), groups = lmm_term(G, "random")),
           control = ctl)
  # burnin = 10 keeps iterations 11 to 60; every 7th of them is saved.
  kept <- 60L - 10L
  expect_identical(m$samples$iterations, as.integer(10 + 7 * (1:7)))
  expect_identical(dim(m$samples$coefficients$markers), c(kept %/% 7L, 15L))
  expect_identical(dim(m$samples$variances$markers), c(kept %/% 7L, 15L))
  expect_length(m$predicted_sd, n)
  expect_true(all(m$predicted_sd > 0))
  expect_error(lmm_control(thin = 2), "set `save_effects = TRUE`", fixed = TRUE)
  expect_error(lmm(y, random = list(lmm_term(Z, "BayesA")),
                   control = lmm_control(niter = 1e9, burnin = 1, save_effects = TRUE)),
               "would take [0-9.]+ GB, more than the [0-9.]+ GB of memory available")
  skip_if_not_installed("coda")
  draws <- coda::as.mcmc(m)
  expect_identical(dim(draws), c(7L, 1L + 1L + 2L + 15L + 6L + 15L))
  expect_identical(coda::thin(draws), 7)
  expect_identical(start(draws), 17)
  expect_equal(as.numeric(draws[, "residual_variance"]), m$residual$samples[m$samples$iterations])
  plain <- coda::as.mcmc(lmm(y, fixed = X, random = list(lmm_term(Z, "BayesA")),
                             control = lmm_control(niter = 30, burnin = 5, seed = 1)))
  expect_identical(dim(plain), c(25L, 1L))
  both <- coda::as.mcmc(lmm(cbind(a = y, b = rev(y)), random = list(lmm_term(Z, "BayesA")),
                            control = lmm_control(niter = 30, burnin = 5, seed = 1, save_effects = TRUE)))
  expect_s3_class(both, "mcmc.list")
  expect_length(both, 2)
})

test_that("fractional degrees of freedom draw from the exact scaled inverse chi-square", {
  # Intercept only, nearly flat prior on the mean: the residual variance's posterior
  # is scaled inverse chi-square with n - 1 + df_e degrees of freedom, so its mean is
  # (df_e * scale_e + S) / (n - 3 + df_e), S the sum of squares about the mean.
  set.seed(12)
  yy <- rnorm(10, 5, 2)
  S <- sum((yy - mean(yy))^2)
  for (df_e in c(1.5, 4.7, 3)) {
    m <- fit(yy, matrix(1, 10, 1), ctl = control(niter = 60000, burnin = 1000, scale_e = 1, df_e = df_e, seed = 5))
    exact <- (df_e * 1 + S) / (10 - 3 + df_e)
    expect_equal(m$PHENOTYPE_1$Residual_Variance$Posterior_Mean, exact, tolerance = 0.015, label = df_e)
  }
})

test_that("a chain that carries NaN gives NaN draws without invalid distribution parameters", {
  # No observed value: the variances are NaN from the start, every draw is NaN.
  m <- fit(rep(NA_real_, n), X, designs = list(Z), terms = list(term_settings("BayesA")), ctl = control(niter = 4))
  expect_true(all(is.nan(m$PHENOTYPE_1$Residual_Variance$Posterior)))
  expect_true(all(is.nan(m$PHENOTYPE_1$Predicted)))
})

test_that("BayesA: default scale on the prior mean, and a learned scale drawn from its Gamma full conditional", {
  # Same design, same share: the BayesA scale puts the mean at the target, the
  # random one the mode, so their ratio is (df - 2) / (df + 2).
  m <- lmm(y, random = list(a = lmm_term(Z, "BayesA", df = 5), r = lmm_term(Z, "random", df = 5)),
           control = lmm_control(niter = 10, burnin = 2, seed = 1))
  expect_equal(m$terms$a$scale / m$terms$r$scale, 3 / 7)
  expect_error(lmm_term(Z, "random", scale = "learn"), "needs `method = \"BayesA\"`", fixed = TRUE)

  learned <- lmm(y, random = list(a = lmm_term(Z, "BayesA", scale = "learn")),
                 control = lmm_control(niter = 30, burnin = 5, seed = 2))
  expect_length(learned$terms$a$scale_samples, 30)
  expect_true(all(learned$terms$a$scale_samples > 0))
  expect_equal(learned$terms$a$scale_learned, mean(learned$terms$a$scale_samples[6:30]))

  # One iteration per phenotype: each scale draw, given the variances drawn just
  # before it, is Gamma(a + p df / 2, b + df / 2 sum(1 / variances)); its
  # distribution function turns the draws into a uniform sample.
  settings <- c(term_settings("BayesA", scale = 0.05, df = 4), list(scale_shape = 1.1, scale_rate = 2))
  runs <- fit(rep(list(y), 300), X, designs = list(Z), terms = list(settings),
              ctl = c(control(niter = 1, burnin = -1), thin = 1L))
  u <- vapply(runs, function(r) {
    v <- r$Effect_2$posterior$variances_samples[, 1]
    pgamma(r$Effect_2$posterior$scale, shape = 1.1 + 15 * 4 / 2, rate = 2 + 4 / 2 * sum(1 / v))
  }, 0)
  expect_gt(ks.test(u, "punif")$p.value, 1e-3)
  bad <- c(term_settings("BayesA"), list(scale_shape = 1))
  expect_error(fit(y, X, designs = list(Z), terms = list(bad)),
               "`random_terms[[1]]` must give both scale_shape and scale_rate, or neither", fixed = TRUE)
  expect_error(fit(y, X, designs = list(Z), terms = list(c(term_settings("BayesA"), list(scale_shape = -1, scale_rate = 1)))),
               "both must be positive and finite", fixed = TRUE)
})

test_that("the threaded sweep with helper threads repeats its chain exactly, whatever the timing", {
  # Long enough blocks that the helpers take part; the sums meet in block order
  # whoever formed them, so runs agree to the bit and follow the one-thread chain.
  set.seed(31)
  nn <- 12000
  codes <- matrix(sample(c(-1, 0, 1), nn * 30, TRUE), nn)
  D <- matrix(rnorm(nn * 5), nn)
  yy <- drop(codes %*% rnorm(30, 0, 0.2)) + rnorm(nn)
  go <- function(threads)
    fit(yy, matrix(1, nn, 1), designs = list(codes, D),
        terms = list(term_settings("BayesA", scale = 0.01), term_settings("random")),
        ctl = control(niter = 15, burnin = 3), threads = threads)
  two <- go(2L)
  for (k in 1:3) expect_identical(go(2L), two)
  expect_equal(go(3L), two, tolerance = 1e-9)
  expect_equal(go(1L), two, tolerance = 1e-9)
})

test_that("the threaded sweep follows the one-thread chain with ragged blocks and several dense terms", {
  # Blocks of 5001 and 5002 rows (neither starts on a cache line): each sweeps its
  # own aligned copy of its residuals, which must go back to the right rows after
  # every term; doubles, unit codes and other small integers all take that path.
  set.seed(32)
  nn <- 10003
  codes <- matrix(sample(c(-1, 0, 1), nn * 12, TRUE), nn)
  counts <- matrix(sample(c(0, 1, 2), nn * 4, TRUE), nn)
  D <- matrix(rnorm(nn * 3), nn)
  yy <- drop(codes %*% rnorm(12, 0, 0.3) + D %*% c(1, -1, 0.5)) + rnorm(nn)
  yy[c(2, 5001, 5002, nn)] <- NA
  W <- cbind(1, rnorm(nn))
  go <- function(threads)
    fit(yy, W, designs = list(codes, counts, D),
        terms = list(term_settings("BayesA", scale = 0.01), term_settings("random"), term_settings("random")),
        ctl = control(niter = 12, burnin = 2), threads = threads)
  two <- go(2L)
  expect_identical(go(2L), two)
  expect_equal(go(1L), two, tolerance = 1e-9)
})

# clmm_terms, which lmm() calls: all term kinds, and the block sweep when the
# control list gives a block size.
fit_terms <- function(y, X, designs, terms, ctl, threads = 1L, block_size = NULL) {
  if (!is.null(block_size)) ctl$block_size <- block_size
  .Call("clmm_terms", list(y), X, term_settings(), designs, terms, ctl, 0L, threads, PACKAGE = "lumbra")[[1]]
}

test_that("the block sweep follows the one-thread chain draw for draw, for every kind of term it sweeps", {
  # Blocks of rows longer and shorter than a tile, widths that do not divide the
  # columns, unit codes, other small integers and doubles, missing phenotypes, a
  # sparse term (swept on the calling thread) among the dense ones. thin = 1
  # saves every kept draw of the coefficients.
  set.seed(41)
  nn <- 2501
  codes <- matrix(sample(c(-1, 0, 1), nn * 37, TRUE), nn)
  counts <- matrix(as.double(sample(0:2, nn * 9, TRUE)), nn)
  D <- matrix(rnorm(nn * 5), nn)
  S <- Matrix::rsparsematrix(nn, 6, 0.2, rand.x = function(k) round(rnorm(k), 2))
  W <- cbind(1, rnorm(nn))
  yy <- product_without_blas(codes[, 1:6], c(1, -1, 0.5, 0.5, -0.5, 1)) + product_without_blas(D, rep(0.3, 5)) +
    rnorm(nn)
  yy[c(1, 1250, 1251, nn)] <- NA
  ctl <- c(control(niter = 12, burnin = 3, seed = 8), list(thin = 1L))
  draws <- function(r) unlist(lapply(r[grep("^Effect_", names(r))], function(e) e$posterior$estimates_samples))
  cases <- list(list(method = "random", widths = c(1L, 8L)), list(method = "BayesA", widths = c(5L, 64L)),
                list(method = "BayesB", widths = 8L), list(method = "BayesC", widths = 16L),
                list(method = "BL", widths = 8L))
  for (case in cases) {
    main <- c(term_settings(case$method, scale = 0.05), list(pi = 0.4))
    go <- function(threads, block_size = NULL)
      fit_terms(yy, W, list(codes, counts, D, S),
                list(main, term_settings("BayesA", scale = 0.1), term_settings("random"),
                     term_settings("random", "sparse")), ctl, threads, block_size)
    one <- go(1L)
    for (width in case$widths) {
      label <- paste(case$method, "blocks of", width)
      blocks <- go(2L, width)
      expect_equal(draws(blocks), draws(one), tolerance = 1e-8, label = label)
      expect_equal(blocks$Residual_Variance$Posterior, one$Residual_Variance$Posterior, tolerance = 1e-8, label = label)
      expect_equal(blocks$Predicted, one$Predicted, tolerance = 1e-8, label = label)
      expect_equal(blocks$Log_Likelihood_Mean, one$Log_Likelihood_Mean, tolerance = 1e-8, label = label)
      # A Bayesian LASSO variance of a coefficient near 0 is 1 / (an inverse
      # Gaussian draw whose mean is lambda / |b|): it magnifies rounding in b, in
      # the per-coefficient threaded sweep as much as here.
      tolerance <- if (case$method == "BL") 1e-5 else 1e-8
      expect_equal(blocks$Effect_2$posterior$variances_mean, one$Effect_2$posterior$variances_mean,
                   tolerance = tolerance, label = label)
      if (case$method %in% c("BayesB", "BayesC"))
        expect_identical(blocks$Effect_2$posterior$inclusion_mean, one$Effect_2$posterior$inclusion_mean, label = label)
    }
  }
})

test_that("the block sweep over packed codes follows the one-thread chain on every instruction set", {
  # Codes -1 .. 2 are swept packed four per byte; each instruction set has its own
  # passes. Row blocks of 592 and 611 rows (two threads) or 400, 400 and 403 (three)
  # end inside a 32-row step, and blocks of 6 or 16 of the 41 columns leave groups
  # of fewer than four columns, so every remainder path runs.
  set.seed(43)
  nn <- 1203
  codes <- matrix(as.double(sample(-1:2, nn * 41, TRUE)), nn)
  yy <- product_without_blas(codes[, c(1, 17, 40)], c(0.6, -0.4, 0.5)) + rnorm(nn)
  ctl <- c(control(niter = 10, burnin = 2, seed = 5), list(thin = 1L))
  draws <- function(r) r$Effect_2$posterior$estimates_samples
  go <- function(threads, block_size = NULL)
    fit_terms(yy, matrix(1, nn, 1), list(codes), list(term_settings("BayesA", scale = 0.05)), ctl, threads, block_size)
  one <- go(1L)
  switches <- list(default = identity, avx2 = with_avx2_kernels, portable = with_portable_kernels)
  for (name in names(switches))
    for (threads in 2:3)
      for (width in c(6L, 16L)) {
        label <- sprintf("%s kernels, %d threads, blocks of %d", name, threads, width)
        blocks <- switches[[name]](go(threads, width))
        expect_equal(draws(blocks), draws(one), tolerance = 1e-8, label = label)
        expect_equal(blocks$Residual_Variance$Posterior, one$Residual_Variance$Posterior, tolerance = 1e-8,
                     label = label)
        expect_equal(blocks$Predicted, one$Predicted, tolerance = 1e-8, label = label)
      }
})

test_that("the block sweep repeats its chain exactly for a fixed number of threads", {
  set.seed(42)
  nn <- 3000
  codes <- matrix(sample(c(-1, 0, 1), nn * 40, TRUE), nn)
  yy <- product_without_blas(codes[, 1:5], rep(0.5, 5)) + rnorm(nn)
  go <- function(threads)
    fit_terms(yy, matrix(1, nn, 1), list(codes), list(term_settings("BayesA", scale = 0.05)),
              control(niter = 15, burnin = 3), threads, 8L)
  three <- go(3L)
  for (k in 1:3) expect_identical(go(3L), three)
  expect_equal(go(2L), three, tolerance = 1e-8)
})

test_that("sweeps that switch between the team and the calling thread part way keep their chains", {
  # Sweeps of at least 32 stages and 100,000 values are timed: the third, and later
  # ones now and then, try the way not preferred on their first eighth and finish
  # the other way. Whichever way runs when, the sums are the same.
  set.seed(44)
  cases <- list(list(n = 2000, p = 64, block_size = 2L), list(n = 10000, p = 32, block_size = NULL))
  for (case in cases) {
    codes <- matrix(sample(c(-1, 0, 1), case$n * case$p, TRUE), case$n)
    yy <- product_without_blas(codes[, 1:4], c(0.5, -0.5, 0.3, 0.2)) + rnorm(case$n)
    go <- function(threads)
      fit_terms(yy, matrix(1, case$n, 1), list(codes), list(term_settings("BayesA", scale = 0.05)),
                control(niter = 40, burnin = 5), threads, if (threads > 1) case$block_size)
    label <- if (is.null(case$block_size)) "threaded sweep" else "block sweep"
    two <- go(2L)
    for (k in 1:2) expect_identical(go(2L), two, label = label)
    expect_equal(go(1L), two, tolerance = 1e-8, label = label)
  }
})

test_that("a block size must be a whole number from 1 to 256", {
  go <- function(block_size) fit_terms(y, X, list(Z), list(term_settings("BayesA")), control(niter = 3), 2L, block_size)
  for (bad in list(0L, -3L, NA_integer_, 257L))
    expect_error(go(bad), sprintf("`control$block_size` is %s; it must be a whole number from 1 to 256",
                                  if (is.na(bad)) "NA" else bad), fixed = TRUE)
  # One thread runs its chain as without it.
  expect_identical(fit_terms(y, X, list(Z), list(term_settings("BayesA")), control(niter = 3), 1L, 4L),
                   fit_terms(y, X, list(Z), list(term_settings("BayesA")), control(niter = 3), 1L))
})

test_that("a term swept in blocks on the chain's thread follows its column sweep draw for draw", {
  # Widths that do and do not divide the columns, correlated columns (the draws
  # are corrected through the blocks' cross-products, not only for orthogonal
  # ones), every kind, missing phenotypes, beside a column-swept term; thin = 1
  # saves every kept draw.
  set.seed(43)
  nn <- 301
  D <- matrix(rnorm(nn * 37), nn) + rnorm(nn)
  E <- matrix(rnorm(nn * 4), nn)
  W <- cbind(1, rnorm(nn))
  yy <- product_without_blas(D[, 1:4], c(1, -1, 0.5, 0.5)) + rnorm(nn)
  yy[c(2, 150, nn)] <- NA
  ctl <- c(control(niter = 12, burnin = 3, seed = 9), list(thin = 1L))
  draws <- function(r) unlist(lapply(r[grep("^Effect_", names(r))], function(e) e$posterior$estimates_samples))
  cases <- list(list(method = "random", width = 1L), list(method = "random", width = 8L),
                list(method = "BayesA", width = 3L), list(method = "BayesB", width = 8L),
                list(method = "BayesC", width = 37L), list(method = "BL", width = 8L))
  for (case in cases) {
    main <- c(term_settings(case$method, scale = 0.05), list(pi = 0.4))
    go <- function(width) fit_terms(yy, W, list(D, E), list(c(main, list(block_width = width)), term_settings("random")),
                                    ctl)
    label <- paste(case$method, "blocks of", case$width)
    columns <- go(0L)
    blocks <- go(case$width)
    expect_equal(draws(blocks), draws(columns), tolerance = 1e-8, label = label)
    expect_equal(blocks$Residual_Variance$Posterior, columns$Residual_Variance$Posterior, tolerance = 1e-8,
                 label = label)
    expect_equal(blocks$Predicted, columns$Predicted, tolerance = 1e-8, label = label)
    if (case$method %in% c("BayesB", "BayesC"))
      expect_identical(blocks$Effect_2$posterior$inclusion_mean, columns$Effect_2$posterior$inclusion_mean,
                       label = label)
  }
  # Marker codes keep their own column passes: the same chain bit for bit.
  codes <- matrix(sample(c(-1, 0, 1), nn * 20, TRUE), nn)
  go <- function(width) fit_terms(yy, W, list(codes), list(c(term_settings("random"), list(block_width = width))), ctl)
  expect_identical(go(8L), go(0L))
  for (bad in c(-1L, 257L))
    expect_error(go(bad), sprintf("$block_width is %d; it must be a whole number from 0 to 256", bad), fixed = TRUE)
})
