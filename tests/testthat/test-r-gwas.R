# The association scan wrapper against lm(), its coercions, and its class.

scan_data <- function(n = 60, m = 12, seed = 11) {
  X <- small_genotypes(n, m, seed = seed)
  set.seed(seed)
  list(X = X, y = as.vector(X[, 3] * 0.8 + rnorm(n)), covariate = rnorm(n))
}

lm_row <- function(fit, term) unname(summary(fit)$coefficients[term, ])

test_that("each marker's estimate, se, t and p are those of lm()", {
  d <- scan_data()
  scan <- gwas(d$y, d$X)
  expect_s3_class(scan, "lumbra_gwas")
  expect_s3_class(scan, "data.frame")
  expect_identical(names(scan), c("marker", "estimate", "se", "t", "p", "log10_p"))
  expect_identical(scan$marker, colnames(d$X))
  for (j in c(1, 3, 12)) {
    x <- d$X[, j]
    expect_equal(unlist(scan[j, c("estimate", "se", "t", "p")], use.names = FALSE),
                 lm_row(lm(d$y ~ x), "x"), tolerance = 1e-8)
  }
  expect_equal(attr(scan, "df"), 58)

  covariates <- data.frame(age = d$covariate)
  with_cov <- gwas(d$y, d$X, fixed = covariates)
  x <- d$X[, 2]
  expect_equal(unlist(with_cov[2, c("estimate", "se", "t", "p")], use.names = FALSE),
               lm_row(lm(d$y ~ d$covariate + x), "x"), tolerance = 1e-8)
  # A constant column already in `fixed` is not doubled by the intercept.
  expect_equal(gwas(d$y, d$X, fixed = cbind(1, d$covariate))$p, with_cov$p, tolerance = 1e-10)
})

test_that("every marker is scanned when the markers span several blocks", {
  # Blocks hold 2^22 %/% n markers: with n = 4200, 998 of them, so 1500 markers
  # take two blocks, with and without missing calls, with and without a row subset.
  n <- 4200
  set.seed(5)
  X <- matrix(sample(-1:1, n * 1500, replace = TRUE), n, 1500)
  y <- rnorm(n)
  slopes <- function(X, y) {
    Xc <- sweep(X, 2, colMeans(X))
    as.vector(crossprod(Xc, y - mean(y))) / colSums(Xc^2)
  }
  with_missing <- X
  with_missing[sample(length(X), 300)] <- NA
  imputed <- with_missing
  imputed[is.na(imputed)] <- colMeans(with_missing, na.rm = TRUE)[col(with_missing)[is.na(with_missing)]]
  y_missing <- y
  y_missing[1:3] <- NA
  cases <- list(list(X = X, y = y, expected = slopes(X, y)),
                list(X = with_missing, y = y, expected = slopes(imputed, y)),
                list(X = X, y = y_missing, expected = slopes(X[-(1:3), ], y[-(1:3)])))
  for (k in seq_along(cases)) {
    scan <- gwas(cases[[k]]$y, cases[[k]]$X, threads = 2)
    expect_false(anyNA(scan$estimate), info = k)
    expect_equal(scan$estimate, cases[[k]]$expected, tolerance = 1e-10, info = k)
  }
  scan <- gwas(y, X, threads = 1)
  for (j in c(1, 998, 999, 1500)) {
    x <- X[, j]
    expect_equal(scan$p[j], lm_row(lm(y ~ x), "x")[4], tolerance = 1e-8, label = j)
  }
})

test_that("integer, count-coded and data-frame genotypes give the same scan", {
  d <- scan_data()
  reference <- gwas(d$y, d$X)
  counts <- d$X + 1
  storage.mode(counts) <- "integer"
  for (form in list(counts, as.data.frame(d$X), d$X + 1)) {
    expect_equal(gwas(d$y, form)$p, reference$p, tolerance = 1e-10)
  }
  unnamed <- unname(d$X)
  expect_identical(gwas(d$y, unnamed)$marker, paste0("marker", 1:12))
  expect_identical(gwas(d$y, d$X, threads = 3), reference)
})

test_that("missing phenotypes are left out and constant markers give NA", {
  d <- scan_data()
  y <- d$y
  y[c(2, 7, 30)] <- NA
  d$X[, 4] <- 0
  scan <- gwas(y, d$X)
  keep <- !is.na(y)
  x <- d$X[keep, 1]
  expect_equal(unlist(scan[1, c("estimate", "se", "p")], use.names = FALSE),
               lm_row(lm(y[keep] ~ x), "x")[c(1, 2, 4)], tolerance = 1e-8)
  expect_identical(attr(scan, "n"), 57L)
  expect_true(all(is.na(scan[4, c("estimate", "se", "t", "p")])))
  expect_true(all(!is.na(scan$p[-4])))
})

test_that("dominance adds the heterozygote covariate of lm(y ~ x + d)", {
  d <- scan_data(n = 80)
  scan <- gwas(d$y, d$X, dominance = TRUE)
  expect_true(all(c("dominance_estimate", "dominance_se", "dominance_t", "dominance_p") %in% names(scan)))
  j <- which(apply(d$X, 2, function(col) length(unique(col)) == 3))[1]
  x <- d$X[, j]
  h <- 1 - abs(x)
  fit <- lm(d$y ~ x + h)
  expect_equal(unlist(scan[j, c("estimate", "se", "t", "p")], use.names = FALSE), lm_row(fit, "x"),
               tolerance = 1e-8)
  expect_equal(unlist(scan[j, c("dominance_estimate", "dominance_se", "dominance_t", "dominance_p")],
                      use.names = FALSE), lm_row(fit, "h"), tolerance = 1e-8)
  no_het <- d$X
  no_het[, j] <- ifelse(no_het[, j] == 0, 1, no_het[, j])
  expect_true(is.na(gwas(d$y, no_het, dominance = TRUE)$p[j]))
  expect_false(is.na(gwas(d$y, no_het)$p[j]))
})

test_that("a transform, dense or sparse, premultiplies phenotype, covariates and markers", {
  d <- scan_data(n = 40, m = 5)
  set.seed(3)
  Tm <- diag(40) + matrix(rnorm(1600, sd = 0.05), 40)
  dense <- gwas(d$y, d$X, transform = Tm)
  sparse <- gwas(d$y, d$X, transform = Matrix::Matrix(Tm, sparse = TRUE))
  expect_equal(dense$p, sparse$p, tolerance = 1e-10)
  ty <- Tm %*% d$y
  t1 <- Tm %*% rep(1, 40)
  tx <- Tm %*% d$X[, 2]
  expect_equal(unlist(dense[2, c("estimate", "se", "p")], use.names = FALSE),
               lm_row(lm(ty ~ t1 + tx - 1), "tx")[c(1, 2, 4)], tolerance = 1e-8)
  expect_equal(gwas(d$y, d$X, transform = diag(40))$p, gwas(d$y, d$X)$p, tolerance = 1e-10)
})

test_that("an incidence given by genotype names repeats genotype rows per observation", {
  X <- small_genotypes(15, 6)
  ids <- rep(rownames(X), each = 3)
  set.seed(8)
  y <- as.vector(X[ids, 1] + rnorm(45))
  by_name <- gwas(y, X, incidence = ids)
  expanded <- gwas(y, X[ids, ])
  expect_equal(by_name$p, expanded$p, tolerance = 1e-10)
  by_matrix <- gwas(y, X, incidence = outer(ids, rownames(X), "==") + 0)
  expect_equal(by_matrix$p, expanded$p, tolerance = 1e-10)
})

test_that("print, summary and plot methods report the scan", {
  sim <- simulate_data(n = 120, m = 150, n_causal = 3, h2 = 0.7, seed = 5)
  scan <- gwas(sim$y, sim$genotypes, map = sim$map, dominance = TRUE)
  expect_identical(scan$chromosome, sim$map$chromosome)
  expect_output(print(scan), "Association scan of 150 markers on 120 observations")
  s <- summary(scan)
  expect_s3_class(s, "summary.lumbra_gwas")
  p <- scan$p[!is.na(scan$p)]
  expect_identical(s$tested, length(p))
  expect_equal(s$lambda, median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1))
  expect_identical(s$threshold, 0.05 / length(p))
  expect_identical(s$significant, sum(p <= 0.05 / length(p)))
  expect_output(print(s), "Genomic inflation factor (lambda)", fixed = TRUE)
  with_null_device({
    for (type in c("both", "manhattan", "qq")) expect_invisible(plot(scan, type = type))
    expect_invisible(plot(scan, effect = "dominance", highlight = sim$causal, main = "own title"))
    expect_invisible(plot(gwas(sim$y, unname(sim$genotypes)), type = "manhattan"))
  })
  expect_error(plot(gwas(sim$y, sim$genotypes), effect = "dominance"), "needs a scan run with `dominance = TRUE`")
  expect_error(plot(scan, type = "hist"), "`type` must be one of")
  expect_error(plot(scan, highlight_label = NA), "`highlight_label` must be a single string")
})

test_that("the QQ plot is scaled to the data and the Manhattan plot leaves room for its legend", {
  # A strong hit far beyond the expected range: a square QQ plot would crowd
  # every other point into the corner.
  sim <- simulate_data(n = 300, m = 400, n_causal = 2, h2 = 0.9, seed = 8)
  scan <- gwas(sim$y, sim$genotypes, map = sim$map)
  score <- -log10(scan$p)
  expected <- -log10(ppoints(sum(!is.na(score))))
  expect_gt(max(score, na.rm = TRUE), 3 * max(expected))
  drawn <- plots_drawn(plot(scan, highlight = sim$causal))
  expect_identical(vapply(drawn, `[[`, "", "main"), c("Manhattan plot", "QQ plot of p-values"))
  expect_identical(drawn[[2]]$xlim, c(0, max(expected)))
  expect_equal(drawn[[2]]$ylim, c(0, max(score, na.rm = TRUE)))
  expect_gt(drawn[[1]]$ylim[2], 1.15 * max(score, na.rm = TRUE))
})

test_that("the genomic inflation factor is 1 for the median null statistic", {
  expect_equal(genomic_inflation(c(0.5, 0.5, NA)), 1)
  expect_gt(genomic_inflation(rep(1e-4, 10)), 10)
  expect_identical(genomic_inflation(numeric(0)), NA_real_)
})

test_that("rows of y, fixed and genotypes are matched by name, by position without names", {
  d <- scan_data()
  rownames(d$X) <- paste0("ID", 1:60)
  y <- setNames(d$y, rownames(d$X))
  fixed <- cbind(age = d$covariate)
  rownames(fixed) <- rownames(d$X)
  reference <- gwas(y, d$X, fixed = fixed)
  shuffled <- sample(60)
  expect_equal(gwas(y[shuffled], d$X, fixed = fixed[rev(shuffled), , drop = FALSE])$p, reference$p,
               tolerance = 1e-10)
  frame <- data.frame(age = d$covariate, row.names = rownames(d$X))[shuffled, , drop = FALSE]
  expect_equal(gwas(y, d$X, fixed = ~ age, data = frame)$p, reference$p, tolerance = 1e-10)
  expect_equal(gwas(unname(y)[shuffled], d$X)$p, gwas(d$y[shuffled], unname(d$X))$p)
  renamed <- y
  names(renamed)[c(4, 9)] <- c("ID400", "ID900")
  expect_error(gwas(renamed, d$X),
               "`y` and `genotypes` name different individuals: 2 of `genotypes` not in `y` (\"ID4\", \"ID9\"); 2 of `y` not in `genotypes` (\"ID400\", \"ID900\")",
               fixed = TRUE)
})

test_that("log10_p is computed on the log scale, so the strongest hit keeps its place", {
  d <- scan_data(n = 200)
  y <- d$X[, 5] * 50 + rnorm(200, sd = 0.1)
  scan <- gwas(y, d$X)
  expect_identical(scan$p[5], 0)
  t5 <- scan$t[5]
  expect_equal(scan$log10_p[5], -(pt(-abs(t5), 198, log.p = TRUE) + log(2)) / log(10))
  expect_gt(scan$log10_p[5], 308)
  moderate <- scan$p > 1e-300 & !is.na(scan$p)
  expect_equal(scan$log10_p[moderate], -log10(scan$p[moderate]), tolerance = 1e-10)
  expect_identical(summary(scan)$top$marker[1], colnames(d$X)[5])
  expect_true(is.finite(summary(scan)$lambda))
  expect_identical(summary(scan)$significant, sum(scan$log10_p >= -log10(0.05 / 12)))
  expect_true(all(is.finite(scan$log10_p)))
  with_null_device(expect_invisible(plot(scan)))
})

test_that("aliased covariates are dropped with a warning; a formula takes factors", {
  d <- scan_data()
  cv <- d$covariate
  expect_warning(doubled <- gwas(d$y, d$X, fixed = cbind(cv = cv, again = 2 * cv)),
                 "`fixed` columns \"again\" are linear combinations of the others (aliased) and were dropped",
                 fixed = TRUE)
  expect_equal(doubled$p, gwas(d$y, d$X, fixed = cbind(cv = cv))$p, tolerance = 1e-10)
  expect_identical(attr(doubled, "covariates"), c("intercept", "cv"))
  group <- factor(rep(c("a", "b", "c"), 20))
  frame <- data.frame(cv = cv, group = group)
  scan <- gwas(d$y, d$X, fixed = ~ cv + group, data = frame)
  x <- d$X[, 2]
  expect_equal(unlist(scan[2, c("estimate", "se", "t", "p")], use.names = FALSE),
               lm_row(lm(d$y ~ cv + group + x), "x"), tolerance = 1e-8)
  expect_warning(gwas(d$y, d$X, fixed = ~ group + I(as.numeric(group == "a")), data = frame), "aliased")
  expect_error(gwas(d$y, d$X, fixed = cbind(cv), data = frame), "`data` is used only with a formula")
})

test_that("verbose shows one progress line updated in place", {
  d <- scan_data(n = 30, m = 200)
  text <- paste(capture.output(invisible(gwas(d$y[1:30], d$X[1:30, ], verbose = TRUE))), collapse = "\n")
  expect_false(grepl("Markers done", text, fixed = TRUE))
  expect_match(text, "\r  |==============================| 100%  200/200 markers  elapsed 0:00:0", fixed = TRUE)
  expect_identical(lengths(regmatches(text, gregexpr("\n", text))), 0L)
})

test_that("non-finite and overflowing numbers are refused with their position", {
  d <- scan_data(n = 20, m = 4)
  y <- d$y
  y[3] <- Inf
  fixed <- cbind(a = d$covariate, b = 1)
  fixed[4, 2] <- -Inf
  huge <- cbind(a = d$covariate)
  huge[2, 1] <- 1e160
  Tm <- diag(20)
  Tm[2, 5] <- NaN
  X <- d$X
  X[6, 2] <- Inf
  cases <- list(
    list(args = list(y = y), msg = "`y` has a non-finite value (Inf) at position 3"),
    list(args = list(y = d$y * 1e155), msg = "`y` has a value whose square overflows"),
    list(args = list(fixed = fixed), msg = "`fixed` has a non-finite value (-Inf) at row 4, column 2"),
    list(args = list(fixed = huge), msg = "`fixed` has a value whose square overflows (1e+160 at row 2, column 1)"),
    list(args = list(transform = Tm), msg = "`transform` has 1 missing values"),
    list(args = list(genotypes = X), msg = "`genotypes` has a non-finite value (Inf) at row 6, column 2"),
    list(args = list(transform = Matrix::Matrix(diag(c(Inf, rep(1, 19))), sparse = TRUE)),
         msg = "`transform` has a non-finite value (Inf) at row 1, column 1"))
  for (case in cases) {
    args <- utils::modifyList(list(y = d$y, genotypes = d$X), case$args)
    expect_error(do.call(gwas, args), case$msg, fixed = TRUE)
  }
})

test_that("zero markers give an empty scan and a constant phenotype warns", {
  d <- scan_data(n = 20, m = 4)
  empty <- gwas(d$y, d$X[, 0])
  expect_s3_class(empty, "lumbra_gwas")
  expect_identical(nrow(empty), 0L)
  expect_identical(names(empty), c("marker", "estimate", "se", "t", "p", "log10_p"))
  expect_output(print(empty), "Association scan of 0 markers")
  expect_identical(nrow(gwas(d$y, d$X[, 0], kinship = genomic_relationship(d$X))), 0L)
  for (kinship in list(NULL, genomic_relationship(d$X)))
    expect_warning(gwas(rep(2.5, 20), d$X, kinship = kinship), "essentially perfect fit")
  expect_warning(gwas(d$covariate * 3 + 1, d$X, fixed = cbind(cv = d$covariate)), "no variation left")
})
