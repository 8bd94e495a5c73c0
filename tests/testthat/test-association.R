library(Matrix)

gwas <- function(y, markers, transform, incidence = matrix(0), fixed, dominance = FALSE, use_incidence = FALSE,
                 sparse = is(transform, "CsparseMatrix"), verbose = FALSE, threads = 2L)
  entry("cGWAS", y, markers, transform, incidence, fixed, dominance, use_incidence, sparse, verbose, threads)

# One lm.fit per marker on the transformed data, standard errors from the inverse of the
# normal matrix written out; a marker whose fit is rank deficient gets NaN throughout.
reference_scan <- function(y, markers, transform, incidence, fixed, dominance, use_incidence) {
  Tm <- as.matrix(transform)
  ys <- Tm %*% y
  Fs <- Tm %*% fixed
  p <- ncol(fixed)
  k <- if (dominance) 2 else 1
  df <- nrow(Tm) - p - k
  out <- list(p_value = matrix(NaN, ncol(markers), k), beta = matrix(NaN, ncol(markers), k),
              se = matrix(NaN, ncol(markers), k))
  for (j in seq_len(ncol(markers))) {
    x <- markers[, j]
    codes <- if (dominance) cbind(x, 1 - abs(x)) else cbind(x)
    if (use_incidence) codes <- incidence %*% codes
    X <- cbind(Fs, Tm %*% codes)
    fit <- lm.fit(X, ys)
    if (fit$rank < ncol(X)) next
    marker_terms <- p + seq_len(k)
    s2 <- sum(fit$residuals^2) / df
    se <- sqrt(s2 * diag(solve(crossprod(X)))[marker_terms])
    b <- fit$coefficients[marker_terms]
    out$beta[j, ] <- b
    out$se[j, ] <- se
    out$p_value[j, ] <- 2 * pt(abs(b) / se, df, lower.tail = FALSE)
  }
  out
}

genotypes <- function(rows, columns) matrix(sample(c(-1, 0, 1), rows * columns, TRUE), rows, columns)

random_sparse <- function(rows, columns, density) {
  S <- rsparsematrix(rows, columns, density)
  S + sparseMatrix(i = seq_len(min(rows, columns)), j = seq_len(min(rows, columns)), x = 2, dims = dim(S))
}

test_that("every transform, dominance and incidence combination matches lm.fit", {
  set.seed(11)
  N <- 70
  lines <- 40
  m <- 150L  # several blocks of either kind, the last one partial
  y <- rnorm(N)
  fixed <- cbind(1, rnorm(N))
  Tdense <- matrix(rnorm((N - 6) * N), N - 6, N)
  Tsparse <- random_sparse(N - 3, N, 0.2)
  incidence <- diag(lines)[sample(lines, N, TRUE), ]
  cases <- list(
    list(name = "dense identity", transform = diag(N), dominance = FALSE, use_incidence = FALSE),
    list(name = "sparse identity", transform = sparseMatrix(i = 1:N, j = 1:N, x = 1), dominance = FALSE,
         use_incidence = FALSE),
    list(name = "dense, dominance", transform = Tdense, dominance = TRUE, use_incidence = FALSE),
    list(name = "sparse, dominance", transform = Tsparse, dominance = TRUE, use_incidence = FALSE),
    list(name = "dense, incidence", transform = Tdense, dominance = FALSE, use_incidence = TRUE),
    list(name = "sparse, incidence and dominance", transform = Tsparse, dominance = TRUE, use_incidence = TRUE),
    list(name = "no fixed covariates", transform = Tdense, dominance = TRUE, use_incidence = FALSE,
         fixed = matrix(0, N, 0)))
  for (case in cases) {
    X <- if (case$use_incidence) genotypes(lines, m) else genotypes(N, m)
    fx <- if (is.null(case$fixed)) fixed else case$fixed
    got <- gwas(y, X, case$transform, incidence, fx, case$dominance, case$use_incidence, threads = 3L)
    want <- reference_scan(y, X, case$transform, incidence, fx, case$dominance, case$use_incidence)
    expect_identical(names(got), c("p_value", "beta", "se"), info = case$name)
    expect_identical(dim(got$beta), c(m, if (case$dominance) 2L else 1L), info = case$name)
    for (part in names(want)) expect_equal(got[[part]], want[[part]], tolerance = 1e-10, info = paste(case$name, part))
  }
})

test_that("dense and sparse identity give the same numbers, and no result depends on the thread count", {
  set.seed(12)
  N <- 50
  X <- genotypes(N, 300)
  y <- rnorm(N)
  fixed <- cbind(1, rnorm(N), rnorm(N))
  dense <- gwas(y, X, diag(N), fixed = fixed, dominance = TRUE, threads = 1L)
  Tdense <- matrix(rnorm(N * N), N, N)
  general <- gwas(y, X, Tdense, fixed = fixed, dominance = TRUE, threads = 1L)
  for (threads in c(1L, 2L, 5L, 16L)) {
    expect_identical(gwas(y, X, Tdense, fixed = fixed, dominance = TRUE, threads = threads), general, info = threads)
    expect_identical(gwas(y, X, sparseMatrix(i = 1:N, j = 1:N, x = 1), fixed = fixed, dominance = TRUE,
                          threads = threads), dense, info = threads)
    expect_identical(gwas(y, X, diag(N), fixed = fixed, dominance = TRUE, threads = threads), dense, info = threads)
  }
})

test_that("a dense transform deeper than one packed slice matches lm.fit on either kernel, whatever the team", {
  # 300 inner indices span two slices of the blocked product, 293 result rows and the
  # 22 columns of the last block leave partial register blocks. A real-valued incidence
  # makes the transform's products inexact, so that the two kernels round apart.
  set.seed(15)
  N <- 300
  lines <- 40
  m <- 150L
  X <- genotypes(lines, m)
  y <- rnorm(N)
  fixed <- cbind(1, rnorm(N))
  Tdense <- matrix(rnorm((N - 7) * N), N - 7, N)
  incidence <- matrix(runif(N * lines), N, lines)
  scan_with <- function(threads) gwas(y, X, Tdense, incidence, fixed, TRUE, TRUE, threads = threads)
  want <- reference_scan(y, X, Tdense, incidence, fixed, TRUE, TRUE)
  vector_kernel <- scan_with(1L)
  portable <- with_portable_kernels(scan_with(1L))
  for (part in names(want)) {
    expect_equal(vector_kernel[[part]], want[[part]], tolerance = 1e-10, info = part)
    expect_equal(portable[[part]], want[[part]], tolerance = 1e-10, info = part)
  }
  # The switch reaches the scan's products: fused multiply-adds round differently.
  flags <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo") else character(0)
  if (any(grepl("\\bavx2\\b", flags)) && any(grepl("\\bfma\\b", flags)))
    expect_false(identical(portable, vector_kernel))
  for (threads in c(2L, 3L, 7L)) expect_identical(scan_with(threads), vector_kernel, info = threads)
})

test_that("p-values are exactly twice R's upper t tail", {
  set.seed(13)
  N <- 40
  got <- gwas(rnorm(N), genotypes(N, 20), diag(N), fixed = cbind(rep(1, N)))
  expect_identical(got$p_value, 2 * pt(abs(got$beta) / got$se, N - 2, lower.tail = FALSE))
})

test_that("singular or nearly singular markers get NaN and leave the others alone", {
  set.seed(14)
  N <- 60
  covariate <- sample(c(-1, 0, 1), N, TRUE)
  fixed <- cbind(1, covariate)
  y <- rnorm(N)
  X <- genotypes(N, 12)
  X[, 2] <- 1                                        # monomorphic
  X[, 3] <- covariate                                # collinear with a fixed covariate
  X[, 4] <- sample(c(-1, 1), N, TRUE)                # no code 0: dominance column of zeros
  X[, 5] <- 0                                        # only code 0: marker column of zeros
  X[, 6] <- sample(c(0, 1), N, TRUE)                 # dominance = 1 - marker: collinear with the intercept
  X[, 7] <- covariate + 1e-9 * rnorm(N)              # numerically collinear
  X[, 8] <- covariate + 1e-3 * rnorm(N)              # close to the covariate but not singular
  X[5, 9] <- NA                                      # a missing code spoils its own marker only
  singular_additive <- c(2, 3, 5, 7, 9)
  singular_dominance <- c(2, 3, 4, 5, 6, 7, 9)
  for (dominance in c(FALSE, TRUE)) {
    got <- gwas(y, X, diag(N), fixed = fixed, dominance = dominance)
    bad <- if (dominance) singular_dominance else singular_additive
    for (part in names(got)) {
      expect_true(all(is.nan(got[[part]][bad, ])), info = paste(part, dominance))
      expect_false(anyNA(got[[part]][-bad, ]), info = paste(part, dominance))
    }
    want <- reference_scan(y, X[, -bad], diag(N), NULL, fixed, dominance, FALSE)
    for (part in names(want))
      expect_equal(got[[part]][-bad, , drop = FALSE], want[[part]], tolerance = 1e-9, info = paste(part, dominance))
  }
})

test_that("a marker that explains almost all of the phenotype keeps its precision", {
  set.seed(15)
  N <- 50
  X <- genotypes(N, 3)
  fixed <- cbind(rep(1, N))
  y <- 1 + 2 * X[, 1] + 1e-6 * rnorm(N)
  got <- gwas(y, X, diag(N), fixed = fixed)
  want <- reference_scan(y, X, diag(N), NULL, fixed, FALSE, FALSE)
  expect_equal(got$beta, want$beta, tolerance = 1e-12)
  expect_equal(got$se, want$se, tolerance = 1e-7)
})

test_that("degenerate models give NaN rather than a failure", {
  set.seed(16)
  N <- 30
  X <- genotypes(N, 4)
  # Two identical fixed columns: every normal matrix is singular.
  rank_deficient <- gwas(rnorm(N), X, diag(N), fixed = cbind(1, 1:N, 1:N))
  for (part in names(rank_deficient)) expect_true(all(is.nan(rank_deficient[[part]])))
  # n = p + k: no residual degrees of freedom.
  no_df <- gwas(rnorm(3), genotypes(3, 5), diag(3), fixed = cbind(1, c(0.5, -1, 2)))
  expect_true(all(is.nan(no_df$p_value)))
  # A missing phenotype value reaches every marker.
  y <- rnorm(N)
  y[3] <- NA
  expect_true(all(is.na(gwas(y, X, diag(N), fixed = cbind(rep(1, N)))$p_value)))
})

test_that("no markers gives three empty matrices and the bare progress text", {
  N <- 10
  for (dominance in c(FALSE, TRUE)) {
    text <- capture.output(got <- gwas(rnorm(N), matrix(0, N, 0), diag(N), fixed = cbind(rep(1, N)),
                                       dominance = dominance, verbose = TRUE))
    k <- if (dominance) 2L else 1L
    expect_identical(got, list(p_value = matrix(0, 0, k), beta = matrix(0, 0, k), se = matrix(0, 0, k)))
    expect_identical(paste(text, collapse = "\n"), "\nMarkers done:\n")
  }
})

test_that("progress counts every thousand markers, whatever the number of threads", {
  set.seed(17)
  N <- 8
  X <- genotypes(N, 2500)
  for (threads in c(1L, 3L)) {
    text <- capture.output(invisible(gwas(rnorm(N), X, diag(N), fixed = cbind(rep(1, N)), verbose = TRUE,
                                          threads = threads)))
    expect_identical(paste(text, collapse = "\n"), "\nMarkers done:\n1000\n2000\n", info = threads)
  }
  expect_identical(capture.output(invisible(gwas(rnorm(N), X, diag(N), fixed = cbind(rep(1, N))))), character(0))
})

test_that("arguments of the wrong size are refused before any product, naming both sizes", {
  N <- 6
  y <- rnorm(N)
  X <- genotypes(N, 3)
  fixed <- cbind(rep(1, N))
  inc <- diag(4)[c(1:4, 1, 2), ]
  cases <- list(
    list(call = quote(gwas(y[-1], X, diag(N), fixed = fixed)), msg = "`y` has 5 entries, `transform` has 6 columns"),
    list(call = quote(gwas(y, X, diag(N), fixed = fixed[-1, , drop = FALSE])),
         msg = "`fixed` has 5 rows, `transform` has 6 columns"),
    list(call = quote(gwas(y, X[-1, ], diag(N), fixed = fixed)),
         msg = "`markers` has 5 rows, `transform` has 6 columns"),
    list(call = quote(gwas(y, genotypes(4, 3), diag(N), inc[-1, ], fixed, use_incidence = TRUE)),
         msg = "`incidence` has 5 rows, `transform` has 6 columns"),
    list(call = quote(gwas(y, genotypes(5, 3), diag(N), inc, fixed, use_incidence = TRUE)),
         msg = "`incidence` has 4 columns, `markers` has 5 rows"),
    list(call = quote(gwas(y, X, sparseMatrix(i = 1:5, j = 1:5, x = 1, dims = c(5, 5)), fixed = fixed)),
         msg = "`y` has 6 entries, `transform` has 5 columns"))
  for (case in cases) expect_failure_text(eval(case$call), case$msg, "std::invalid_argument")
})

test_that("arguments of the wrong kind fail with the conversion messages, in argument order", {
  N <- 6
  y <- rnorm(N)
  X <- genotypes(N, 3)
  fixed <- cbind(rep(1, N))
  cases <- list(
    list(call = quote(gwas(y, X, diag(N), fixed = fixed, sparse = TRUE)), msg = "not an S4 object",
         type = "Rcpp::not_s4"),
    list(call = quote(gwas(y, X, sparseMatrix(i = 1:N, j = 1:N, x = 1), fixed = fixed, sparse = FALSE)),
         msg = "not compatible with requested type", type = "Rcpp::not_compatible"),
    list(call = quote(gwas(y, matrix(1L, N, 3), diag(N), fixed = fixed)), msg = "Wrong R type for mapped vector",
         type = "std::invalid_argument"),
    list(call = quote(gwas(y, X, diag(N), incidence = NULL, fixed = fixed)),
         msg = "not compatible with requested type", type = "Rcpp::not_compatible"),
    list(call = quote(gwas(y, X, diag(N), fixed = fixed, dominance = c(TRUE, FALSE))), msg = "expecting a single value",
         type = "Rcpp::not_compatible"),
    list(call = quote(gwas(y, X, diag(N), fixed = fixed, threads = 1:2)), msg = "expecting a single value",
         type = "Rcpp::not_compatible"),
    # The transform is converted before the phenotype.
    list(call = quote(gwas(1:6, X, diag(N), fixed = fixed, sparse = TRUE)), msg = "not an S4 object",
         type = "Rcpp::not_s4"))
  for (case in cases) expect_failure_text(eval(case$call), case$msg, case$type)
})

test_that("a long scan can be interrupted and R carries on", {
  skip_if_not(.Platform$OS.type == "unix")
  lines <- interrupt_in_child(
    c("set.seed(1); N <- 1000; m <- 30000",
      "X <- matrix(sample(c(-1, 0, 1), N * m, TRUE), N, m); T <- matrix(rnorm(N * N), N, N)"),
    ".Call('cGWAS', rnorm(N), X, T, matrix(0), cbind(rep(1, N)), FALSE, FALSE, FALSE, FALSE, 1L, PACKAGE = 'lumbra')",
    c("r <- .Call('cGWAS', rnorm(5), X[1:5, 1:3], diag(5), matrix(0), cbind(rep(1, 5)), FALSE, FALSE, FALSE, FALSE,",
      "           1L, PACKAGE = 'lumbra')",
      "cat('alive', length(r$beta), '\\n')"))
  expect_identical(lines, c("interrupted", "alive 3"))
})
