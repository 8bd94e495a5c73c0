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

test_that("a .bed file's scan from its 2-bit calls is lm() on each mean-imputed marker", {
  # 301 samples: a last byte in part, whole and partial 128-call words of the counts.
  n <- 301
  m <- 36
  set.seed(21)
  X <- matrix(rbinom(n * m, 2, rep(runif(m, 0.05, 0.5), each = n)) - 1, n, m)
  X[runif(n * m) < 0.02] <- NA
  X[, 1] <- 1                       # monomorphic
  X[, 2] <- -1
  X[c(5, 80), 2] <- NA              # monomorphic, missing calls imputed to its value
  X[, 3] <- 0                       # heterozygotes only
  X[, 4] <- 1
  X[7, 4] <- -1                     # varies only through a sample whose phenotype is missing
  X[, 5] <- 0
  X[300, 5] <- 1                    # varies through the last sample
  dimnames(X) <- list(paste0("i", seq_len(n)), paste0("m", seq_len(m)))
  prefix <- write_plink(tempfile("codes"), X)
  covariates <- cbind(age = rnorm(n, 50, 10), dose = runif(n))
  rownames(covariates) <- rownames(X)
  y_all <- stats::setNames(0.8 * (X[, 9] %in% 1) + 0.02 * covariates[, "age"] + rnorm(n), rownames(X))
  y_missing <- y_all
  y_missing[c(7, 33, 150)] <- NA
  cases <- expand.grid(fixed = c("none", "two"), y = c("all", "missing"), counted = c("A1", "A2"),
                       portable = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- paste(unlist(case), collapse = " ")
    y <- if (case$y == "all") y_all else y_missing
    fixed <- if (case$fixed == "two") covariates
    old <- Sys.getenv("LUMBRA_PORTABLE_KERNELS")
    Sys.setenv(LUMBRA_PORTABLE_KERNELS = if (case$portable) "1" else "")
    scans <- lapply(c(1L, 4L), function(threads)
      gwas(y, bed_genotypes(prefix, counted = case$counted), fixed = fixed, threads = threads))
    Sys.setenv(LUMBRA_PORTABLE_KERNELS = old)
    expect_identical(scans[[1]], scans[[2]], info = info)
    scan <- scans[[1]]
    sign <- if (case$counted == "A1") 1 else -1
    used <- !is.na(y)
    for (j in seq_len(m)) {
      x <- X[, j]
      x[is.na(x)] <- mean(x, na.rm = TRUE)
      x <- sign * x
      if (length(unique(x[used])) == 1) {
        expect_true(is.na(scan$estimate[j]) && is.na(scan$p[j]) && is.na(scan$log10_p[j]), info = paste(info, j))
        next
      }
      fit <- if (is.null(fixed)) lm(y ~ x) else lm(y ~ fixed + x)
      want <- summary(fit)$coefficients["x", ]
      expect_equal(scan$estimate[j], want[["Estimate"]], tolerance = 1e-10, info = paste(info, j))
      expect_equal(scan$se[j], want[["Std. Error"]], tolerance = 1e-10, info = paste(info, j))
      expect_equal(scan$p[j], want[["Pr(>|t|)"]], tolerance = 1e-10, info = paste(info, j))
      df <- fit$df.residual
      expect_equal(scan$log10_p[j], -(pt(-abs(want[["t value"]]), df, log.p = TRUE) + log(2)) / log(10),
                   tolerance = 1e-10, info = paste(info, j))
    }
  }
})

test_that("a file's scan tallies the calls it fits: the scan a summary read first gives", {
  # Without filters the scan reads the file once and tallies as it fits; a filter
  # that keeps every marker with a call reads the summary first. Marker 5 has no
  # call, 6 is monomorphic with missing calls, 7 heterozygous throughout.
  X <- genotypes_with_missing(61, 14, missing = 0.1, seed = 5)
  X[, 5] <- NA
  X[, 6] <- 1
  X[c(9, 20), 6] <- NA
  X[, 7] <- 0
  prefix <- write_plink(tempfile("tally"), X)
  set.seed(3)
  y_all <- stats::setNames(X[, 2] %in% 1 + rnorm(61), rownames(X))
  y_missing <- replace(y_all, c(4, 30), NA)
  fixed <- cbind(age = rnorm(61))
  rownames(fixed) <- rownames(X)
  cases <- expand.grid(dominance = c(FALSE, TRUE), counted = c("A1", "A2"), fixed = c(FALSE, TRUE),
                       y = c("all", "missing"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- paste(unlist(case), collapse = " ")
    g <- bed_genotypes(prefix, counted = case$counted)
    y <- if (case$y == "all") y_all else y_missing
    args <- list(y, g, fixed = if (case$fixed) fixed, dominance = case$dominance, threads = 2L)
    scan <- do.call(gwas, args)
    expect_identical(scan, do.call(gwas, c(args, min_call_rate = 1e-9)), info = info)
    expect_identical(unname(attr(scan, "markers")), setdiff(1:14, 5L), info = info)
    expect_equal(attr(scan, "imputed"), sum(is.na(X[, -5])), info = info)
    expect_true(all(is.na(scan$estimate[5:7])), info = info)
    if (case$y == "all") {
      sign <- if (case$counted == "A1") 1 else -1
      expect_equal(scan$frequency, unname(sign * colMeans(X, na.rm = TRUE) + 1) / 2, info = info)
      expect_identical(scan$n_obs, as.integer(colSums(!is.na(X))), info = info)
    }
  }
})

test_that("a file scan's p-values follow R's t distribution in the far tail and at few degrees of freedom", {
  cases <- list(list(n = 5, effect = 0.5), list(n = 12, effect = 2), list(n = 400, effect = 3),
                list(n = 2001, effect = 0.05))
  for (case in cases) {
    set.seed(case$n)
    X <- matrix(sample(-1:1, case$n * 20, replace = TRUE), case$n, 20)
    X[1:3, ] <- rbind(-1, 0, 1)
    dimnames(X) <- list(paste0("i", seq_len(case$n)), paste0("m", 1:20))
    y <- stats::setNames(case$effect * X[, 1] + case$effect * 0.5 * X[, 2] + rnorm(case$n), rownames(X))
    scan <- gwas(y, bed_genotypes(write_plink(tempfile("tail"), X)))
    t <- scan$estimate / scan$se
    df <- attr(scan, "df")
    info <- paste("n", case$n)
    expect_equal(scan$p, 2 * pt(abs(t), df, lower.tail = FALSE), tolerance = 1e-10, info = info)
    expect_equal(scan$log10_p, -(pt(-abs(t), df, log.p = TRUE) + log(2)) / log(10), tolerance = 1e-10, info = info)
  }
  # Far in the tail: p near the smallest double, and its logarithm beyond it.
  set.seed(8)
  X <- matrix(sample(-1:1, 3000, replace = TRUE), 1000, 3)
  dimnames(X) <- list(paste0("i", 1:1000), paste0("m", 1:3))
  y <- stats::setNames(X[, 1] + 0.02 * rnorm(1000) + 0.2 * X[, 2], rownames(X))
  scan <- gwas(y, bed_genotypes(write_plink(tempfile("far"), X)))
  t <- scan$estimate / scan$se
  expect_equal(scan$log10_p, -(pt(-abs(t), 998, log.p = TRUE) + log(2)) / log(10), tolerance = 1e-10)
  expect_equal(scan$p, 2 * pt(abs(t), 998, lower.tail = FALSE), tolerance = 1e-10)
  expect_gt(scan$log10_p[1], 400)
})

test_that("a file scanned for a subset of its individuals is the scan of those rows alone", {
  # 60 genotyped individuals, 44 of them in common with the phenotypes and the
  # kinship. Markers 1-3 tell the subset from the whole file: 1 varies only
  # among the individuals left out (MAF 0.1 over the file, 0 over the subset),
  # 2 is missing only among them (27% missing over the file, none over the
  # subset), 3 is 1 among them and missing for 6 of the subset (another mean).
  X <- genotypes_with_missing(60, 24, missing = 0.08, seed = 21)
  map <- data.frame(chromosome = rep(c("1", "2", "3"), each = 8), position = rep(1:8, 3) * 100)
  set.seed(8)
  left_out <- sort(sample(3:60, 16))
  common <- setdiff(seq_len(60), left_out)
  X[common, 1] <- -1
  X[left_out[1:6], 1] <- 1
  X[left_out, 2] <- NA
  X[common, 2] <- sample(-1:1, 44, replace = TRUE)
  X[left_out, 3] <- 1
  X[common, 3] <- sample(-1:1, 44, replace = TRUE)
  X[common[3:8], 3] <- NA
  prefix <- write_plink(tempfile("part"), X, map = map)
  ids <- rownames(X)
  y <- stats::setNames(2 * (X[, 4] %in% 1) + X[, 3] %in% -1 + rnorm(60), ids)
  y[common[5]] <- NA
  status <- stats::setNames(as.integer(y > stats::median(y, na.rm = TRUE)), ids)
  K <- genomic_relationship(X)
  # y for the common individuals, shuffled, and one without genotypes; the
  # kinship for the common ones and 8 of those left out.
  with_y <- common[sample(44)]
  y_partial <- c(y[with_y], x1 = 1)
  status_partial <- c(status[with_y], x1 = 0L)
  at <- c(common, left_out[1:8])[sample(52)]
  K_partial <- K[at, at]
  filters <- list(min_maf = 0.05, max_missing = 0.2)
  cases <- list(
    filtered = list(args = filters),
    kinship = list(args = c(filters, list(kinship = K_partial)), alone = list(kinship = K[common, common])),
    pcs = list(args = list(n_pcs = 2, max_missing = 0.2)),
    loco = list(args = list(kinship = "loco")),
    streamed = list(args = list(kinship = "loco", route = "streamed")),
    binomial = list(args = c(filters, list(family = "binomial")), y = status_partial, y_alone = status[common]))
  compared <- c("estimate", "se", "p", "log10_p", "statistic", "frequency", "n_obs", "allele_counted", "allele_other")
  d <- read_plink(prefix)
  for (name in names(cases)) {
    case <- cases[[name]]
    phenotype <- if (is.null(case$y)) y_partial else case$y
    alone_y <- if (is.null(case$y_alone)) y[common] else case$y_alone
    expect_message(scan <- do.call(gwas, c(list(phenotype, bed_genotypes(prefix)), case$args)),
                   "44 individuals in common", info = name)
    args <- case$args
    args[names(case$alone)] <- case$alone
    alone <- do.call(gwas, c(list(alone_y, d$genotypes[common, ], map = d$map), args))
    columns <- intersect(compared, names(alone))
    expect_equal(as.data.frame(scan)[columns], as.data.frame(alone)[columns], tolerance = 1e-10, info = name)
    for (a in c("markers", "imputed", "null_model", "n"))
      expect_equal(attr(scan, a), attr(alone, a), tolerance = 1e-10, info = paste(name, a))
  }
  # Written out over the common individuals: the filters (marker 1 out, 2 in),
  # the imputed mean of marker 3, the frequencies and calls of the observed.
  Xc <- X[common, ]
  frequency <- (colMeans(Xc, na.rm = TRUE) + 1) / 2
  kept <- which(pmin(frequency, 1 - frequency) >= 0.05 & colMeans(is.na(Xc)) <= 0.2)
  expect_identical(kept[1:2], c(m2 = 2L, m3 = 3L))
  scan <- suppressMessages(gwas(y_partial, bed_genotypes(prefix), min_maf = 0.05, max_missing = 0.2))
  expect_identical(unname(attr(scan, "markers")), unname(kept))
  expect_true(is.na(scan$p[1]))
  observed <- common[-5]
  Xo <- X[observed, ]
  expect_equal(scan$frequency, unname((colMeans(Xo, na.rm = TRUE) + 1) / 2), tolerance = 1e-14)
  expect_identical(scan$n_obs, as.integer(colSums(!is.na(Xo))))
  x3 <- replace(Xc[, 3], is.na(Xc[, 3]), mean(Xc[, 3], na.rm = TRUE))[-5]
  fit <- summary(lm(y[observed] ~ x3))$coefficients["x3", ]
  expect_equal(scan$estimate[3], fit[["Estimate"]], tolerance = 1e-10)
  expect_equal(scan$p[3], fit[["Pr(>|t|)"]], tolerance = 1e-8)
  expect_identical(attr(scan, "individuals"),
                   data.frame(input = c("genotypes", "y"), rows = c(60L, 45L), used = c(44L, 44L),
                              dropped = c(16L, 1L)))
})
