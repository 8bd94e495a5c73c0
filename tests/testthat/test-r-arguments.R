# The R layer checks its arguments before any compiled code runs; each case is
# a call and a text its error message must contain (naming the argument).

test_that("bad inputs get errors that name the argument", {
  X <- small_genotypes(10, 8)
  y <- stats::setNames(rnorm(10), rownames(X))
  cases <- list(
    list(quote(allele_frequencies(matrix("a", 2, 2))), "`genotypes` must be a numeric matrix"),
    list(quote(allele_frequencies(list(1, 2))), "`genotypes` must be a numeric matrix"),
    list(quote(allele_frequencies(matrix(c(0, 3), 1))), "`genotypes` coded as allele counts must lie in [0, 2]"),
    list(quote(allele_frequencies(matrix(c(-2, 1), 1))), "`genotypes` coded as -1/0/1 must lie in [-1, 1]"),
    list(quote(allele_frequencies(matrix(c(-1, NA), 1), impute = "none")), "`genotypes` has 1 missing values"),
    list(quote(allele_frequencies(X, coding = "012")), "`coding` must be one of"),
    list(quote(allele_frequencies(data.frame(a = c(0, 1), b = c("x", "y")))), "column \"b\" is not numeric"),
    list(quote(allele_frequencies(data.frame(a = factor(c(0, 1))))), "column \"a\" is not numeric"),
    list(quote(allele_frequencies(matrix(0, 0, 3))), "`genotypes` has no rows"),
    list(quote(column_means(NULL)), "`X` must be a numeric matrix, not NULL"),
    list(quote(column_variances(matrix(1, 1, 3))), "`X` needs at least 2 rows for a variance, it has 1"),
    list(quote(genomic_relationship(X, lambda = 2)), "`lambda` must lie in [0, 1], not 2"),
    list(quote(genomic_relationship(X, lambda = c(0, 1))), "`lambda` must be a single finite number"),
    list(quote(genomic_relationship(X, lambda = NA)), "`lambda` must be a single finite number"),
    list(quote(genomic_relationship(X, weights = 1:3)), "`weights` has 3 entries, `genotypes` has 8 columns"),
    list(quote(genomic_relationship(X, weights = rep(-1, 8))), "`weights` must not be negative"),
    list(quote(genomic_relationship(X, threads = 0)), "`threads` must be at least 1"),
    list(quote(genomic_relationship(X, threads = 1.5)), "`threads` must be a single whole number"),
    list(quote(genomic_relationship(X, threads = "2")), "`threads` must be a single whole number"),
    list(quote(genomic_relationship(X[1, , drop = FALSE])), "`genotypes` needs at least 2 individuals (rows), it has 1"),
    list(quote(genomic_relationship(matrix(0, 5, 3), coding = "centered")), "`genotypes` has no polymorphic marker"),
    list(quote(genomic_relationship(X, drop_monomorphic = NA)), "`drop_monomorphic` must be TRUE or FALSE"),
    list(quote(additive_relationship(X, scaling = "gcta")), "`scaling` must be one of \"vanraden\", \"yang\""),
    list(quote(additive_relationship(X, scaling = "yang", lambda = 0.1)), "`lambda` must be 0 with `scaling` \"yang\""),
    list(quote(dominance_relationship(X, lambda = -0.1)), "`lambda` must lie in [0, 1]"),
    list(quote(matprod(matrix(1, 2, 3), matrix(1, 2, 2))), "`A` has 3 columns, `B` has 2 rows"),
    list(quote(matprod("a", diag(2))), "`A` must be a numeric matrix"),
    list(quote(weighted_tcrossprod(matrix(1, 2, 3), 1:2)), "`weights` has 2 entries, `X` has 3 columns"),
    list(quote(weighted_cov(matrix(1, 4, 2), weights = rep(0.25, 3))), "`weights` has 3 entries, `X` has 4 rows"),
    list(quote(weighted_cov(matrix(1, 4, 2), weights = c(1, 0, 0, 0))), "`weights` put all weight on one row"),
    list(quote(weighted_cov(matrix(1, 4, 2), correlation = "yes")), "`correlation` must be TRUE or FALSE"),
    list(quote(chol_solve(matrix(1, 2, 3), 1:2)), "`A` must be square; it has 2 rows and 3 columns"),
    list(quote(chol_solve(diag(3), 1:2)), "`B` has 2 rows, `A` has 3 rows"),
    list(quote(read_matrix(c("a", "b"))), "`file` must be a single file name"),
    list(quote(read_matrix(1)), "`file` must be a single file name"),
    list(quote(read_matrix(file.path(tempdir(), "no-such-file.txt"))), "`file` does not exist"),
    list(quote(gwas(unname(y[1:9]), X)), "`genotypes` has 10 rows, `y` has 9 entries"),
    list(quote(gwas(as.character(y), X)), "`y` must be a numeric vector"),
    list(quote(gwas(y, X, fixed = matrix(1, 9, 1))), "`fixed` has 9 rows, `y` has 10 entries"),
    list(quote(gwas(y, X, transform = diag(9))), "`transform` has 9 columns, `y` has 10 entries"),
    list(quote(gwas(replace(y, 1, NA), X, transform = diag(10))), "`y` has 1 missing values; with a `transform`"),
    list(quote(gwas(y, X, incidence = matrix(1, 10, 3))), "`incidence` has 3 columns, `genotypes` has 10 rows"),
    list(quote(gwas(y, X, incidence = rep("nobody", 10))), "`incidence` names 10 genotypes not among the row names"),
    list(quote(gwas(y, X, dominance = "yes")), "`dominance` must be TRUE or FALSE"),
    list(quote(gwas(y, X, map = data.frame(chr = 1))), "`map` must be a data frame with columns"),
    list(quote(gwas(y, X, map = data.frame(chromosome = 1, position = 1:3))), "`map` has 3 rows, `genotypes` has 8 columns"),
    list(quote(gwas(y[1:2], X[1:2, ])), "too few observations: 2"),
    list(quote(lmm_control(niter = 0)), "`niter` must be at least 1"),
    list(quote(lmm_control(niter = 100, burnin = 100)), "`burnin` (100) must be at most `niter` - 1 (99)"),
    list(quote(lmm_control(seed = -1)), "`seed` must be at least 0"),
    list(quote(lmm_control(seed = 2^32)), "`seed` must be at least 0 and at most"),
    list(quote(lmm_control(df_e = 0)), "`df_e` must be positive"),
    list(quote(lmm_control(scale_e = -1)), "`scale_e` must lie in [0, Inf]"),
    list(quote(lmm_control(r2 = 1)), "`r2` must lie strictly between 0 and 1"),
    list(quote(lmm_control(verbose = NA)), "`verbose` must be TRUE or FALSE"),
    list(quote(lmm_term(X, method = "bayesa")), "`method` must be one of \"random\", \"BayesA\", \"fixed\""),
    list(quote(lmm_term(X, df = 0)), "`df` must be positive"),
    list(quote(lmm_term(X, scale = -2)), "`scale` must lie in [0, Inf]"),
    list(quote(lmm_term(factor(c("a", NA)))), "`design` has 1 missing values"),
    list(quote(lmm(y, control = list(niter = 10))), "`control` must come from lmm_control()"),
    list(quote(lmm(c(1, rep(NA, 9)))), "`y` needs at least 2 observed values, it has 1"),
    list(quote(lmm(rep(3, 10))), "`y` has no variation among its observed values"),
    list(quote(lmm(y, fixed = matrix(1, 9, 1))), "`fixed` has 9 rows, `y` has 10 entries"),
    list(quote(lmm(y, fixed = y ~ 1)), "`fixed` must be a one-sided formula"),
    list(quote(lmm(y, random = list(markers = unname(X[1:9, ])))), "`random$markers` has 9 rows, `y` has 10 entries"),
    list(quote(lmm(y, random = list(a = X, a = X))), "`random` has the term name \"a\" twice"),
    list(quote(lmm(y, random = list(fixed = X))), "`random` may not use the term name \"fixed\""),
    list(quote(lmm(y, random = list(bad = list(1, 2)))), "`random$bad` must be an lmm_term() or a design matrix"),
    list(quote(lmm(y, threads = -1)), "`threads` must be at least 1"),
    list(quote(simulate_genotypes(0, 10)), "`n` must be at least 1"),
    list(quote(simulate_genotypes(10, 10, ld = 1)), "`ld` must be below 1"),
    list(quote(simulate_genotypes(10, 3, frequencies = c(0.5, 0.5))), "`frequencies` has 2 entries, `m` has 3 markers"),
    list(quote(simulate_genotypes(10, 2, frequencies = c(0, 0.5))), "`frequencies` must lie strictly between 0 and 1"),
    list(quote(simulate_phenotypes(X, n_causal = 9)), "`n_causal` must be at least 0 and at most 8"),
    list(quote(simulate_phenotypes(X, n_causal = 2, h2 = 1.5)), "`h2` must lie in [0, 1]"),
    list(quote(simulate_phenotypes(X, n_causal = 2, missing = 1)), "`missing` must be below 1"),
    list(quote(effective_size(c(1, NA, 3))), "`x` has 1 missing values"),
    list(quote(genomic_inflation(c(0.5, 2))), "`p` must hold probabilities in [0, 1]"),
    list(quote(lumbra_demo(test = 0)), "`test` must lie strictly between 0 and 1"),
    list(quote(genomic_relationship(function(x) x)), "`genotypes` must be a numeric matrix, not a function"),
    list(quote(allele_frequencies(new.env())), "`genotypes` must be a numeric matrix, not an environment"),
    list(quote(gwas(y, quote(X))), "`genotypes` must be a numeric matrix, not a symbol"),
    list(quote(additive_relationship(quote(f(X)))), "`genotypes` must be a numeric matrix, not a call"),
    list(quote(principal_components(sum, 2)), "`genotypes` must be a numeric matrix, not a function"),
    list(quote(lmm_control(save_effects = 1:2)), "`save_effects` must be TRUE or FALSE, not an integer vector of length 2"),
    list(quote(lmm_control(save_effects = c("a", "b"))), "`save_effects` must be TRUE or FALSE, not a character vector of length 2"),
    list(quote(allele_frequencies(X, impute = "bogus")), "`impute` must be one of \"mean\", \"none\", not bogus"),
    list(quote(principal_components(X[, 0], 1)), "`genotypes` has no markers (columns), so it has no principal components"),
    list(quote(lmm(y * 1e-170)), "`y` varies too little for double arithmetic (variance 0, values from"),
    list(quote(lmm(y, control = lmm_control(niter = 20, burnin = 5, save_effects = TRUE, thin = 16))),
         "`thin` (16) is more than the 15 iterations after the burn-in, so no sample would be saved"),
    list(quote(lmm(cbind(y, y), random = list(m = X),
                   control = lmm_control(niter = 2147483647, burnin = 5, save_effects = TRUE))),
         "the samples asked for (`thin` = 1) would take"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("R layer errors are plain R errors raised before the compiled code", {
  cond <- tryCatch(genomic_relationship(small_genotypes(), lambda = 5), error = function(e) e)
  expect_false(inherits(cond, "C++Error"))
  expect_null(conditionCall(cond))
  expect_identical(max_threads(), max_threads())
})

test_that("non-finite and overflowing numbers, edited settings and ignored arguments are refused", {
  X <- small_genotypes(10, 8)
  y <- rnorm(10)
  with_inf <- X
  with_inf[4, 3] <- Inf
  huge <- X * 1e160
  fixed_inf <- cbind(1, seq_len(10))
  fixed_inf[6, 2] <- -Inf
  sparse_inf <- Matrix::Matrix(X, sparse = TRUE)
  sparse_inf[5, 2] <- Inf
  big_column <- cbind(rep(1e154, 10), 1)
  ctl <- lmm_control(niter = 50, burnin = 10, seed = 1)
  edited <- ctl
  edited$burnin <- 500L
  edited_seed <- ctl
  edited_seed$seed <- -4
  term <- lmm_term(X)
  term_df <- term
  term_df$df <- -3
  term_scale <- term
  term_scale$scale <- 0
  term_design <- term
  term_design$design <- with_inf
  A <- crossprod(X) + diag(8)
  A_inf <- A
  A_inf[2, 1] <- NaN
  cases <- list(
    list(quote(lmm(y, fixed = fixed_inf, control = ctl)), "`fixed` has a non-finite value (-Inf) at row 6, column 2"),
    list(quote(lmm(y, random = list(g = with_inf), control = ctl)),
         "`random$g` must be an lmm_term() or a design matrix: `design` has a non-finite value (Inf) at row 4, column 3"),
    list(quote(lmm(y, random = list(g = lmm_term(sparse_inf)), control = ctl)),
         "`design` has a non-finite value (Inf) at row 5, column 2"),
    list(quote(lmm(y, random = list(g = lmm_term(huge)), control = ctl)), "`design` has a value whose square overflows ("),
    list(quote(lmm(y, fixed = big_column, control = ctl)), "`fixed` has a column whose sum of squares overflows (column 1)"),
    list(quote(lmm(y * 1e155, control = ctl)), "`y` has a value whose square overflows"),
    list(quote(lmm(c(y[-1], Inf), control = ctl)), "`y` has 1 infinite values"),
    list(quote(lmm(cbind(a = y, b = y * 1e200), control = ctl)), "`y[, 2]` has a value whose square overflows"),
    list(quote(lmm(y, control = edited)), "`control` is not valid: `burnin` (500) must be at most `niter` - 1 (49)"),
    list(quote(lmm(y, control = edited_seed)), "`control` is not valid: `seed` must be at least 0"),
    list(quote(lmm(y, random = list(g = term_df), control = ctl)),
         "`random$g` is not a valid lmm_term(): `df` must lie in [0, Inf], not -3"),
    list(quote(lmm(y, random = list(g = term_scale), control = ctl)),
         "`random$g` is not a valid lmm_term(): `scale` must be positive for a \"random\" term"),
    list(quote(lmm(y, random = list(g = term_design), control = ctl)),
         "`random$g` is not a valid lmm_term(): `design` has a non-finite value (Inf) at row 4, column 3"),
    list(quote(lmm_term(X, scale = 0)), "`scale` must be positive for a \"random\" term"),
    list(quote(lmm_term(X, "BayesA", scale = 0)), "`scale` must be positive for a \"BayesA\" term"),
    list(quote(lmm(y, fixed = cbind(1, y), data = data.frame(y), control = ctl)),
         "`data` is read only by a `fixed` formula, but `fixed` is a double matrix"),
    list(quote(lmm(y, data = data.frame(y), control = ctl)), "`data` is read only by a `fixed` formula, but `fixed` is NULL"),
    list(quote(chol_solve(A_inf, diag(8))), "`A` has 1 missing values"),
    list(quote(chol_solve(A * 1e160, rep(1, 8))), "`A` has a value whose square overflows"),
    list(quote(chol_solve(A, c(1:7, Inf))), "`B` has a non-finite value (Inf) at row 8, column 1"),
    list(quote(weighted_cov(matrix(rnorm(8), 4), weights = rep(0, 4))), "`weights` are all zero"),
    list(quote(weighted_cov(cbind(1:4, c(1, -Inf, 2, 3)))), "`X` has a non-finite value (-Inf) at row 2, column 2"),
    list(quote(weighted_cov(matrix(rnorm(8), 4), weights = c(0.5, 0.5, -0.1, 0.1))),
         "`weights` must not be negative; weight -0.1 of row 3"),
    list(quote(weighted_cov(matrix(rnorm(8), 4), weights = c(1, 1, Inf, 1))), "`weights` has 1 infinite values"),
    list(quote(simulate_data(n = 10, m = 10, chromosomes = NULL)), "`chromosomes` must be a single whole number, not NULL"),
    list(quote(simulate_data(n = 10, m = 10, chromosomes = c(1, 2))), "`chromosomes` must be a single whole number"),
    list(quote(simulate_data(n = 10, m = 10, chromosomes = Inf)), "`chromosomes` must be a single whole number, not Inf"),
    list(quote(simulate_data(n = 10, m = 10, chromosomes = 0)), "`chromosomes` must be at least 1"),
    list(quote(allele_frequencies(matrix(c(0, 1, 1, 0), 2))), "`genotypes` holds only values in [0, 1], which fit both codings"),
    list(quote(genomic_relationship(X + 1 > 1)), "`genotypes` holds only values in [0, 1]"),
    list(quote(allele_frequencies(matrix(c(-1, 2), 1))), "`genotypes` holds both negative values and values above 1"),
    list(quote(genomic_relationship(X, weights = stats::setNames(rep(1, 8), paste0("m", 1:8)))),
         "`weights` and `genotypes` name different markers: 8 of `genotypes` not in `weights` (\"M1\", \"M2\", \"M3\", \"M4\", \"M5\" and 3 more)"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("auto coding decides only when the values prove it; weights are matched and normalised", {
  counts <- matrix(c(0, 1, 0, 0, 1, 0, 2, 1, 0, 0, 1, 1), 4)
  centred <- counts - 1
  rare <- matrix(c(0, 0, 1, 0, 0, 0, 0, 1), 4)   # counts without a 2
  expect_equal(allele_frequencies(counts), colMeans(counts) / 2)
  expect_equal(allele_frequencies(centred), colMeans(counts) / 2)
  expect_equal(allele_frequencies(rare, coding = "counts"), c(0.125, 0.125))
  expect_equal(allele_frequencies(rare - 1), c(0.125, 0.125))

  X <- small_genotypes(12, 20)
  w <- stats::setNames(seq_len(20) / 20, colnames(X))
  expect_equal(genomic_relationship(X, weights = rev(w)), genomic_relationship(X, weights = w))
  expect_equal(genomic_relationship(X, weights = unname(w), ids = "position"), genomic_relationship(X, weights = w))
  expect_error(genomic_relationship(X, weights = unname(w)),
               "`weights` has no marker IDs but `genotypes` has; name the entries of `weights` by marker, or match the rows by position with `ids = \"position\"`",
               fixed = TRUE)

  set.seed(3)
  Y <- matrix(rnorm(40), 10)
  for (weights in list(rep(0.1, 10), rep(1, 10), rep(7, 10)))
    expect_equal(weighted_cov(Y, weights = weights), cov(Y))
  uneven <- c(3, 1, 1, 1, 1, 1, 1, 1, 0, 0)
  expect_equal(weighted_cov(Y, weights = uneven), weighted_cov(Y, weights = uneven / sum(uneven)))
  p <- uneven / sum(uneven)
  centred_y <- sweep(Y, 2, colSums(p * Y))
  expect_equal(weighted_cov(Y, weights = uneven), crossprod(centred_y * sqrt(p)) / (1 - sum(p^2)))
})

test_that("a dense design is refused at the first value that cannot be squared and summed, from one pass", {
  big <- sqrt(.Machine$double.xmax)
  X <- matrix(1, 4, 3)
  cases <- list(
    list(at = 7, value = NA, msg = "`design` has 2 missing values (NA or NaN)"),
    list(at = 6, value = NaN, msg = "`design` has 2 missing values (NA or NaN)"),
    list(at = 10, value = -Inf, msg = "`design` has a non-finite value (-Inf) at row 2, column 3"),
    list(at = 5, value = 2 * big, msg = "`design` has a value whose square overflows"),
    list(at = 1:2, value = 0.8 * big, msg = "`design` has a column whose sum of squares overflows (column 1)"))
  for (case in cases) {
    bad <- X
    bad[case$at] <- case$value
    if (is.na(case$value)) bad[12] <- NA
    expect_error(lmm_term(bad), case$msg, fixed = TRUE, info = case$msg)
  }
  # Missing values are allowed where a caller asks: then the others still count.
  bad <- X
  bad[c(3, 9)] <- c(NA, Inf)
  expect_error(lumbra:::check_finite_values(bad, "x", allow_na = TRUE), "non-finite value (Inf) at row 1, column 3",
               fixed = TRUE)
  bad[9] <- 2
  expect_silent(lumbra:::check_finite_values(bad, "x", allow_na = TRUE))
})

test_that("lmm() checks a term's design once unless the term was edited", {
  set.seed(3)
  X <- matrix(rnorm(40), 10)
  term <- lmm_term(X, "BayesA")
  ctl <- lmm_control(niter = 20, burnin = 5, seed = 1)
  expect_s3_class(suppressWarnings(lmm(rnorm(10), random = list(g = term), control = ctl)), "lumbra_lmm")
  term$design[2, 3] <- Inf
  expect_error(lmm(rnorm(10), random = list(g = term), control = ctl),
               "`random$g` is not a valid lmm_term(): `design` has a non-finite value (Inf) at row 2, column 3",
               fixed = TRUE)
  K <- tcrossprod(X)
  K[1, 2] <- K[1, 2] + 1
  edited <- lmm_term(X, "random")
  edited$design <- K
  edited$method <- "kernel"
  expect_error(lmm(rnorm(10), random = list(g = edited), control = ctl), "not symmetric")
})
