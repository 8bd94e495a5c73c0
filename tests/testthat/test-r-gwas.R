# The association scan wrapper against lm(), its coercions, and its class.

scan_data <- function(n = 60, m = 12, seed = 11) {
  X <- small_genotypes(n, m, seed = seed)
  set.seed(seed)
  list(X = X, y = stats::setNames(as.vector(X[, 3] * 0.8 + rnorm(n)), rownames(X)),
       covariate = stats::setNames(rnorm(n), rownames(X)))
}

lm_row <- function(fit, term) unname(summary(fit)$coefficients[term, ])

test_that("each marker's estimate, se, t and p are those of lm()", {
  d <- scan_data()
  scan <- gwas(d$y, d$X)
  expect_s3_class(scan, "lumbra_gwas")
  expect_s3_class(scan, "data.frame")
  expect_identical(names(scan), c("marker", "estimate", "se", "t", "p", "log10_p", "frequency", "n_obs"))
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
  expect_identical(gwas(d$y, unnamed, ids = "position")$marker, paste0("marker", 1:12))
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
  expanded <- gwas(y, unname(X[ids, ]))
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
    expect_invisible(plot(gwas(unname(sim$y), unname(sim$genotypes)), type = "manhattan"))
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

test_that("a scan's inflation factor from -log10 p is the median chi-square statistic of its p-values", {
  set.seed(4)
  cases <- list(odd = runif(11, 0, 3), even = runif(12, 0, 3), ties = c(1, 2, 2, 2, 5, 0.3),
                missing = c(NA, 0.2, NaN, 4, 1, NA, 0.7), one = 0.4, two = c(0.1, 3),
                unsorted_far = c(400, 1e-3, 2, 350, 0.5))
  for (name in names(cases)) {
    score <- cases[[name]]
    kept <- score[!is.na(score)]
    statistic <- stats::qchisq(-kept * log(10), 1, lower.tail = FALSE, log.p = TRUE)
    expect_equal(lumbra:::inflation_from_log10_p(score), stats::median(statistic) / stats::qchisq(0.5, 1),
                 tolerance = 1e-12, info = name)
  }
  expect_identical(lumbra:::inflation_from_log10_p(c(NA, NaN)), NA_real_)
  expect_identical(lumbra:::inflation_from_log10_p(numeric(0)), NA_real_)
})

test_that("rows are matched by ID, refused without IDs on one side, or taken by position on request", {
  d <- scan_data()
  ids <- rownames(d$X)
  y <- d$y
  age <- d$covariate
  reference <- gwas(y, d$X, fixed = cbind(age = age))
  # The scan written out: lm() on the rows in the genotypes' order.
  for (j in c(2, 3)) {
    x <- d$X[, j]
    expect_equal(reference$p[j], lm_row(lm(y ~ age + x), "x")[4], tolerance = 1e-8)
  }
  shuffled <- sample(60)
  frame <- data.frame(IID = ids, age = age)[rev(shuffled), ]
  named_frame <- data.frame(age = age, row.names = ids)[shuffled, , drop = FALSE]
  matched <- list(
    y_shuffled = list(y = y[shuffled], fixed = cbind(age = age)[rev(shuffled), , drop = FALSE]),
    data_row_names = list(y = y[shuffled], fixed = ~ age, data = named_frame),
    data_id_column = list(y = y[rev(shuffled)], fixed = ~ age, data = frame, id = "IID"),
    y_from_data = list(y = unname(y[rev(shuffled)]), fixed = ~ age, data = frame, id = "IID"),
    y_frame = list(y = as.data.frame(y)[shuffled, , drop = FALSE], fixed = cbind(age = age)))
  for (name in names(matched)) {
    scan <- do.call(gwas, c(list(genotypes = d$X), matched[[name]]))
    expect_equal(scan$p, reference$p, tolerance = 1e-10, info = name)
  }
  hint <- "or match the rows by position with `ids = \"position\"`"
  refused <- list(
    list(quote(gwas(unname(y), d$X)), "`y` has no individual IDs but `genotypes` has; name the entries of `y` by individual ID"),
    list(quote(gwas(y, unname(d$X))), "`genotypes` has no individual IDs but `y` has"),
    list(quote(gwas(y, d$X, fixed = unname(cbind(age = age)))), "`fixed` has no individual IDs but `genotypes` has"),
    list(quote(gwas(y, d$X, fixed = ~ age, data = data.frame(age = unname(age)))), "`data` has no individual IDs but `genotypes` has"),
    list(quote(gwas(y, d$X, kinship = unname(genomic_relationship(d$X)))), "`kinship` has no individual IDs"),
    list(quote(gwas(unname(y)[-1], d$X)), "`genotypes` has 60 rows, `y` has 59 entries; to join them by individual, name the entries of `y`"),
    list(quote(gwas(y, d$X, fixed = ~ age, data = frame, id = "ID")), "`id` names the column \"ID\", which `data` does not have"),
    list(quote(gwas(y, d$X, id = "IID")), "`id` names the ID column of `data`, but `data` is not given"),
    list(quote(gwas(setNames(y, rep("a", 60)), d$X)), "`y` names the identifier \"a\" twice"),
    list(quote(gwas(setNames(y, paste0("x", 1:60)), d$X)), "`genotypes` and `y` have no individuals in common"),
    list(quote(gwas(y, d$X, ids = "name")), "`ids` must be one of \"match\", \"position\""))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  expect_error(gwas(unname(y), d$X), hint, fixed = TRUE)
  # By position on request, whatever the IDs say.
  expect_equal(gwas(unname(y)[shuffled], d$X, ids = "position")$p, gwas(y[shuffled], unname(d$X), ids = "position")$p)
  expect_equal(gwas(unname(y), d$X, fixed = ~ age, data = data.frame(age = unname(age)), ids = "position")$p,
               reference$p, tolerance = 1e-10)
  expect_null(attr(gwas(unname(y), unname(d$X)), "individuals"))
})

test_that("individuals missing from an input are left out, reported and recorded", {
  d <- scan_data()
  ids <- rownames(d$X)
  y <- d$y
  age <- d$covariate
  keep <- sort(sample(60, 50))
  K <- genomic_relationship(d$X)
  # y for 50 of the 60 genotyped individuals, shuffled, plus 2 without genotypes.
  partial <- c(y[keep][sample(50)], stats::setNames(c(1, 2), c("extra1", "extra2")))
  expect_message(scan <- gwas(partial, d$X, fixed = cbind(age = age)),
                 "50 individuals in common to `genotypes`, `y` and `fixed` are used; left out 10 of the 60 in `genotypes`, 2 of the 52 in `y`",
                 fixed = TRUE)
  for (j in c(1, 3)) {
    x <- d$X[keep, j]
    expect_equal(scan$p[j], lm_row(lm(y[keep] ~ age[keep] + x), "x")[4], tolerance = 1e-8)
  }
  expect_identical(attr(scan, "n"), 50L)
  expect_identical(attr(scan, "individuals"),
                   data.frame(input = c("genotypes", "y", "fixed"), rows = c(60L, 52L, 60L),
                              used = c(50L, 50L, 50L), dropped = c(10L, 2L, 10L)))
  # A kinship for a subset: the mixed scan on the common individuals alone.
  inner <- keep[-(1:5)]
  expect_message(mixed <- gwas(y, d$X, kinship = K[rev(inner), rev(inner)]), "45 individuals in common")
  alone <- gwas(y[inner], d$X[inner, ], kinship = K[inner, inner])
  expect_equal(mixed$log10_p, alone$log10_p, tolerance = 1e-10)
  expect_equal(attr(mixed, "null_model"), attr(alone, "null_model"), tolerance = 1e-10)
  # The case-control scan joins its rows by the same rule.
  status <- stats::setNames(as.integer(y > stats::median(y)), ids)
  expect_message(binary <- gwas(status[keep][sample(50)], d$X, family = "binomial"), "50 individuals in common")
  expect_equal(binary$p, gwas(status[keep], d$X[keep, ], family = "binomial")$p, tolerance = 1e-12)
  expect_identical(attr(binary, "individuals")$dropped, c(10L, 0L))
  # Nothing is left out: no message, and the record says so.
  expect_silent(full <- gwas(y[sample(60)], d$X))
  expect_identical(attr(full, "individuals")$dropped, c(0L, 0L))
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
  expect_identical(names(empty), c("marker", "estimate", "se", "t", "p", "log10_p", "frequency", "n_obs"))
  expect_output(print(empty), "Association scan of 0 markers")
  expect_identical(nrow(gwas(d$y, d$X[, 0], kinship = genomic_relationship(d$X))), 0L)
  for (kinship in list(NULL, genomic_relationship(d$X)))
    expect_warning(gwas(rep(2.5, 20), d$X, kinship = kinship, ids = "position"), "essentially perfect fit")
  expect_warning(gwas(d$covariate * 3 + 1, d$X, fixed = cbind(cv = d$covariate)), "no variation left")
})

test_that("each scan row gives the counted allele's frequency and the observed calls over the rows used", {
  set.seed(31)
  n <- 70
  X <- matrix(sample(-1:1, n * 12, TRUE), n, 12, dimnames = list(paste0("i", 1:n), paste0("m", 1:12)))
  X[sample(length(X), 60)] <- NA
  Y <- cbind(a = rnorm(n), b = replace(rnorm(n), c(3, 9, 40), NA))
  rownames(Y) <- rownames(X)
  scans <- gwas(Y, X)
  for (j in 1:2) {
    used <- !is.na(Y[, j])
    calls <- X[used, , drop = FALSE]
    observed <- colSums(!is.na(calls))
    expect_equal(scans[[j]]$n_obs, unname(observed), info = j)
    expect_equal(scans[[j]]$frequency, unname((colSums(calls + 1, na.rm = TRUE)) / (2 * observed)), info = j)
  }
  expect_null(scans$a$allele_counted)
  # The same from a file, with its alleles; a missing covariate leaves its row out too.
  prefix <- tempfile("tallies")
  write_plink(prefix, X)
  bed <- bed_genotypes(prefix)
  fixed <- cbind(replace(rnorm(n), 5, NA))
  rownames(fixed) <- rownames(X)
  for (counted in c("A1", "A2")) {
    scan <- gwas(Y[, "b"], bed_genotypes(prefix, counted = counted), fixed = fixed)
    used <- !is.na(Y[, "b"]) & !is.na(fixed[, 1])
    calls <- X[used, , drop = FALSE]
    observed <- colSums(!is.na(calls))
    frequency <- colSums(calls + 1, na.rm = TRUE) / (2 * observed)
    expect_equal(scan$n_obs, unname(observed), info = counted)
    expect_equal(scan$frequency, unname(if (counted == "A1") frequency else 1 - frequency), info = counted)
    expect_identical(scan$allele_counted, if (counted == "A1") bed$map$allele1 else bed$map$allele2)
    expect_identical(scan$allele_other, if (counted == "A1") bed$map$allele2 else bed$map$allele1)
    expect_equal(scan$p, gwas(Y[, "b"], X, fixed = fixed)$p, info = counted)
  }
  mapped <- gwas(Y[, 1], X, map = data.frame(chromosome = 1, position = 1:12, allele1 = "G", allele2 = "T"))
  expect_identical(unique(mapped$allele_counted), "G")
  expect_equal(attr(mapped, "n"), n)
})

test_that("alleles name the allele the genotypes count; both families give the same tallies", {
  set.seed(32)
  n <- 80
  X <- matrix(sample(-1:1, n * 10, TRUE), n, 10, dimnames = list(paste0("i", 1:n), paste0("m", 1:10)))
  X[sample(length(X), 50)] <- NA
  map <- data.frame(chromosome = "1", marker = colnames(X), position = 1:10,
                    allele1 = sample(c("A", "C"), 10, TRUE), allele2 = "G", stringsAsFactors = FALSE)
  prefix <- write_plink(tempfile("alleles"), X, map = map)
  first <- read_plink(prefix)
  second <- read_plink(prefix, counted = "A2")
  expect_identical(second$counted, "A2")
  A1 <- list(counted = map$allele1, other = map$allele2)
  A2 <- list(counted = map$allele2, other = map$allele1)
  # `sign` turns X into the genotypes as counted.
  cases <- list(
    file_A1 = list(genotypes = bed_genotypes(prefix), alleles = A1, sign = 1),
    file_A2 = list(genotypes = bed_genotypes(prefix, counted = "A2"), alleles = A2, sign = -1),
    read_A1 = list(genotypes = first, alleles = A1, sign = 1),
    read_A2 = list(genotypes = second, alleles = A2, sign = -1),
    read_A2_given_map = list(genotypes = second, map = map, alleles = A2, sign = -1),
    matrix_with_map = list(genotypes = first$genotypes, map = map, alleles = A1, sign = 1),
    matrix_without_alleles = list(genotypes = first$genotypes, map = map[c("chromosome", "position")], sign = 1),
    matrix = list(genotypes = first$genotypes, sign = 1))
  y <- stats::setNames(rnorm(n), rownames(X))
  phenotypes <- list(gaussian = replace(y, c(4, 11), NA),
                     binomial = replace(as.integer(y > 0), c(4, 11, 20), NA))
  fixed <- cbind(cv = replace(rnorm(n), 7, NA))
  rownames(fixed) <- rownames(X)
  tallies <- c("frequency", "n_obs")
  for (family in names(phenotypes)) for (name in names(cases)) {
    case <- cases[[name]]
    info <- paste(family, name)
    pheno <- stats::setNames(phenotypes[[family]], rownames(X))
    scan <- gwas(pheno, case$genotypes, fixed = fixed, map = case$map, family = family)
    calls <- case$sign * X[!is.na(pheno) & !is.na(fixed[, 1]), ]
    observed <- colSums(!is.na(calls))
    expect_identical(scan$n_obs, as.integer(observed), info = info)
    expect_equal(scan$frequency, unname(colSums(calls + 1, na.rm = TRUE) / (2 * observed)), tolerance = 1e-14,
                 info = info)
    expect_identical(scan$allele_counted, case$alleles$counted, info = info)
    expect_identical(scan$allele_other, case$alleles$other, info = info)
    known <- if (is.null(case$alleles)) tallies else c("allele_counted", "allele_other", tallies)
    expect_identical(intersect(names(scan), c("allele_counted", "allele_other", tallies)), known, info = info)
  }
  expect_output(print(second), "counted allele A2", fixed = TRUE)
})

test_that("loco scans keep their relationship matrices on request and take them back", {
  sim <- simulate_data(n = 60, m = 90, n_causal = 3, seed = 5)
  map <- data.frame(chromosome = rep(c("1", "2", "3"), each = 30), position = seq_len(90))
  kept <- gwas(sim$y, sim$genotypes, map = map, kinship = "loco", keep_kinship = TRUE)
  kinships <- attr(kept, "kinships")
  expect_identical(names(kinships), c("1", "2", "3"))
  expect_identical(rownames(kinships[["2"]]), rownames(sim$genotypes))
  plain <- gwas(sim$y, sim$genotypes, map = map, kinship = "loco")
  expect_null(attr(plain, "kinships"))
  expect_identical(kept$p, plain$p)
  # Given back, in any order of the list and of the individuals.
  shuffled <- sample(60)
  again <- gwas(sim$y, sim$genotypes, map = map,
                kinship = lapply(kinships[c("3", "1", "2")], function(K) K[shuffled, shuffled]))
  expect_equal(again$p, plain$p, tolerance = 1e-10)
  expect_equal(attr(again, "null_model")[, c("h2", "delta")], attr(plain, "null_model")[, c("h2", "delta")],
               tolerance = 1e-10)
  other <- stats::setNames(rnorm(60), rownames(sim$genotypes))
  expect_equal(gwas(other, sim$genotypes, map = map, kinship = kinships)$p,
               gwas(other, sim$genotypes, map = map, kinship = "loco")$p, tolerance = 1e-10)
  expect_error(gwas(sim$y, sim$genotypes, map = map, kinship = kinships[1:2]),
               "`kinship` has no matrix for 1 chromosomes of the map (\"3\")", fixed = TRUE)
  expect_error(gwas(sim$y, sim$genotypes, kinship = kinships), "needs a `map`")
  expect_error(gwas(sim$y, sim$genotypes, map = map, kinship = unname(kinships)), "name each matrix by its chromosome")
  expect_error(gwas(sim$y, sim$genotypes, map = map, kinship = "loco", keep_kinship = TRUE, route = "streamed"),
               "never forms")
  expect_error(gwas(sim$y, sim$genotypes, keep_kinship = TRUE), "`keep_kinship` keeps the per-chromosome matrices")
})

test_that("write_gwas writes the plink2-style table whole or not at all", {
  sim <- simulate_data(n = 50, m = 20, n_causal = 2, seed = 8)
  X <- sim$genotypes
  X[1, 3] <- NA
  prefix <- tempfile("scanfile")
  write_plink(prefix, X, map = sim$map)
  scan <- gwas(sim$y, bed_genotypes(prefix), map = sim$map, min_maf = 0.2)
  dir <- tempfile("tables")
  dir.create(dir)
  file <- file.path(dir, "trait.glm.linear")
  writeLines("old content", file)
  expect_identical(write_gwas(scan, file), file)
  table <- utils::read.table(file, header = TRUE, comment.char = "", sep = "\t", check.names = FALSE,
                             stringsAsFactors = FALSE)
  expect_identical(names(table), c("#CHROM", "POS", "ID", "A1", "AX", "A1_FREQ", "TEST", "OBS_CT", "BETA", "SE",
                                   "T_STAT", "P"))
  expect_identical(table$ID, scan$marker)
  expect_identical(as.character(table$`#CHROM`), as.character(scan$chromosome))
  expect_identical(table$A1, scan$allele_counted)
  expect_identical(table$OBS_CT, as.integer(scan$n_obs))
  expect_equal(table$P, scan$p, tolerance = 1e-5)
  expect_equal(table$BETA, scan$estimate, tolerance = 1e-5)
  expect_identical(is.na(table$P), is.na(scan$p))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "trait.glm.linear")
  # Several phenotypes: one file each; dominance: a second row per marker.
  both <- gwas(cbind(a = sim$y, b = -sim$y), X, dominance = TRUE)
  files <- write_gwas(both, file.path(dir, "scan"))
  expect_identical(basename(files), c("scan.a.glm.linear", "scan.b.glm.linear"))
  b <- utils::read.table(files[2], header = TRUE, comment.char = "", sep = "\t", check.names = FALSE)
  expect_identical(b$TEST, rep(c("ADD", "DOMDEV"), 20))
  expect_equal(b$P[b$TEST == "DOMDEV"], both$b$dominance_p, tolerance = 1e-5)
  expect_error(write_gwas(scan, file.path(dir, "absent", "x.txt")), "the folder")
  expect_error(write_gwas(data.frame(), file), "must be a result of gwas()")
  expect_identical(readLines(file, n = 1), paste(names(table), collapse = "\t"))
  # Numbers without padding.
  expect_false(any(grepl("\t ", readLines(file))))
  # A case-control scan: its statistic as Z_STAT, Firth's refits marked.
  status <- stats::setNames(as.integer(sim$y > stats::median(sim$y)), rownames(X))
  cc <- gwas(status, bed_genotypes(prefix), family = "binomial", refit_p = 1)
  cc_file <- file.path(dir, "status.glm.logistic")
  write_gwas(cc, cc_file)
  logistic <- utils::read.table(cc_file, header = TRUE, comment.char = "", sep = "\t", check.names = FALSE,
                                stringsAsFactors = FALSE)
  expect_identical(names(logistic), c("#CHROM", "POS", "ID", "A1", "AX", "A1_FREQ", "FIRTH?", "TEST", "OBS_CT",
                                      "BETA", "SE", "Z_STAT", "P"))
  expect_equal(logistic$Z_STAT, cc$statistic, tolerance = 1e-5)
  expect_equal(logistic$P, cc$p, tolerance = 1e-5)
  expect_identical(logistic$`FIRTH?`, ifelse(cc$test == "firth", "Y", "N"))
  expect_identical(logistic$A1, cc$allele_counted)
  expect_identical(logistic$OBS_CT, cc$n_obs)
  files <- write_gwas(gwas(cbind(a = status, b = 1L - status), X, family = "binomial"), file.path(dir, "cc"))
  expect_identical(basename(files), c("cc.a.glm.logistic", "cc.b.glm.logistic"))
})
