# gwas() with missing genotype calls, marker filters and genotypes read from a
# .bed file in blocks.

scan_columns <- c("estimate", "se", "t", "p", "log10_p")

test_that("missing calls are imputed by the marker mean before each fit", {
  X <- genotypes_with_missing(60, 25, missing = 0.1, seed = 7)
  set.seed(2)
  y <- stats::setNames(as.vector(X[, 3] %in% 1) + rnorm(60), rownames(X))
  scan <- gwas(y, X)
  Xi <- X
  for (j in seq_len(ncol(X))) Xi[is.na(X[, j]), j] <- mean(X[, j], na.rm = TRUE)
  for (j in c(1, 3, 25)) {
    fit <- summary(lm(y ~ Xi[, j]))$coefficients[2, ]
    expect_equal(scan$estimate[j], fit[["Estimate"]], tolerance = 1e-10)
    expect_equal(scan$se[j], fit[["Std. Error"]], tolerance = 1e-10)
    expect_equal(scan$p[j], fit[["Pr(>|t|)"]], tolerance = 1e-8)
  }
  expect_equal(attr(scan, "imputed"), sum(is.na(X)))
  expect_identical(unname(attr(scan, "markers")), 1:25)
  expect_error(gwas(y, X, impute = "none"), sprintf("`genotypes` has %d missing values", sum(is.na(X))),
               fixed = TRUE)
})

test_that("filtered markers are not tested and the others keep their results", {
  X <- genotypes_with_missing(50, 20, missing = 0, seed = 8)
  X[3:50, 1:3] <- 1
  X[sample(3:50, 25), 4:5] <- NA
  set.seed(3)
  y <- stats::setNames(rnorm(50), rownames(X))
  full <- gwas(y, X)
  scan <- gwas(y, X, min_maf = 0.05, max_missing = 0.3)
  tested <- 6:20
  expect_identical(unname(attr(scan, "markers")), tested)
  expect_true(all(is.na(as.matrix(as.data.frame(scan)[1:5, scan_columns]))))
  expect_equal(as.data.frame(scan)[tested, scan_columns], as.data.frame(full)[tested, scan_columns],
               tolerance = 1e-12)
  expect_identical(attr(scan, "imputed"), 0)
})

test_that("a .bed file scanned in blocks gives the in-memory scan", {
  X <- genotypes_with_missing(45, 70, missing = 0.08, seed = 9)
  prefix <- write_plink(tempfile("scan"), X)
  g <- bed_genotypes(prefix)
  d <- read_plink(prefix)$genotypes
  set.seed(4)
  Y <- cbind(a = rnorm(45), b = d[, 10] %in% 1 + rnorm(45))
  rownames(Y) <- rownames(d)
  Y[5, "b"] <- NA
  K <- genomic_relationship(d)
  cases <- list(list(), list(kinship = K), list(min_maf = 0.2, max_missing = 0.1))
  for (k in cases) {
    got <- do.call(gwas, c(list(Y, g), k))
    want <- do.call(gwas, c(list(Y, d), k))
    for (j in c("a", "b")) {
      expect_equal(as.data.frame(got[[j]])[scan_columns], as.data.frame(want[[j]])[scan_columns],
                   tolerance = 1e-12, info = paste(names(k), j))
      expect_identical(attr(got[[j]], "markers"), attr(want[[j]], "markers"))
      expect_equal(attr(got[[j]], "imputed"), attr(want[[j]], "imputed"))
    }
  }
  # Principal components of the file, like those of the mean-imputed matrix.
  expect_equal(gwas(Y[, 1], g, n_pcs = 2)$log10_p, gwas(Y[, 1], d, n_pcs = 2)$log10_p, tolerance = 1e-8)
})

test_that("a .bed file's scan is least squares on the mean-imputed markers", {
  X <- genotypes_with_missing(40, 12, missing = 0.15, seed = 11)
  X[, 5] <- 0
  X[, 6] <- NA
  prefix <- write_plink(tempfile("fit"), X)
  set.seed(5)
  age <- stats::setNames(rnorm(40, 50, 10), rownames(X))
  y <- stats::setNames(100 * (X[, 2] %in% 1) + rnorm(40, 0, 30), rownames(X))
  y[c(4, 9)] <- NA
  Xi <- X
  for (j in seq_len(ncol(X))) Xi[is.na(X[, j]), j] <- mean(X[, j], na.rm = TRUE)
  maf <- function(x) {
    f <- (mean(x, na.rm = TRUE) + 1) / 2
    min(f, 1 - f)
  }
  kept <- which(vapply(seq_len(ncol(X)), function(j) mean(is.na(X[, j])) <= 0.2 && maf(X[, j]) >= 0.1, NA))
  cases <- list(
    list(args = list(), fit = function(x) lm(y ~ x), tested = setdiff(seq_len(12), 6)),
    list(args = list(fixed = cbind(age = age)), fit = function(x) lm(y ~ age + x), tested = setdiff(seq_len(12), 6)),
    list(args = list(min_maf = 0.1, max_missing = 0.2), fit = function(x) lm(y ~ x), tested = kept)
  )
  for (case in cases) {
    scans <- lapply(c(1L, 3L), function(threads)
      do.call(gwas, c(list(y, bed_genotypes(prefix), threads = threads), case$args)))
    expect_identical(scans[[1]], scans[[2]])
    scan <- scans[[1]]
    info <- paste(names(case$args), collapse = " ")
    for (j in setdiff(case$tested, 5)) {
      fit <- summary(case$fit(Xi[, j]))$coefficients["x", ]
      expect_equal(scan$estimate[j], fit[["Estimate"]], tolerance = 1e-10, info = paste(info, j))
      expect_equal(scan$se[j], fit[["Std. Error"]], tolerance = 1e-10, info = paste(info, j))
      expect_equal(scan$p[j], fit[["Pr(>|t|)"]], tolerance = 1e-8, info = paste(info, j))
    }
    # The constant marker and the one without calls have no estimate.
    expect_true(all(is.na(scan$estimate[c(5, 6, setdiff(seq_len(12), case$tested))])), info = info)
    expect_identical(unname(attr(scan, "markers")), case$tested, info = info)
    expect_equal(attr(scan, "imputed"), sum(is.na(X[, attr(scan, "markers")])), info = info)
  }
})
