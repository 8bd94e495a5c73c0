# Quality control of genotype calls: counts, call rates and heterozygosity against
# counts in R, the Hardy-Weinberg exact test against its distribution summed out,
# the file route against the matrix route and against plink2, and the filters.

# The exact test written out from the distribution of the heterozygote count given
# the allele counts (Levene 1949): P(h) = n! / (AA! h! BB!) 2^h nA! nB! / (2n)!.
exact_hwe <- function(aa, ab, bb) {
  n <- aa + ab + bb
  if (n == 0) return(NA_real_)
  a <- 2 * aa + ab
  b <- 2 * n - a
  h <- seq(a %% 2, min(a, b), by = 2)
  log_p <- lfactorial(n) - lfactorial((a - h) / 2) - lfactorial(h) - lfactorial((b - h) / 2) + h * log(2) +
    lfactorial(a) + lfactorial(b) - lfactorial(2 * n)
  p <- exp(log_p)
  min(1, sum(p[p <= p[h == ab] * (1 + 1e-7)]))
}

qc_genotypes <- function(n = 60, m = 30, seed = 5) {
  set.seed(seed)
  X <- sapply(runif(m, 0.05, 0.5), function(q) rbinom(n, 2, q)) - 1
  X[, 1:5] <- sapply(1:5, function(j) sample(c(-1, 0, 1), n, TRUE, prob = c(0.47, 0.06, 0.47)))
  X[matrix(runif(n * m) < 0.08, n)] <- NA
  X[, 6] <- 1
  X[, 7] <- NA
  dimnames(X) <- list(paste0("i", seq_len(n)), paste0("m", seq_len(m)))
  X
}

test_that("genotype_qc counts calls, call rates and heterozygosity as counted in R, and the exact test as summed out", {
  X <- qc_genotypes()
  qc <- genotype_qc(X)
  markers <- qc$markers
  observed <- colSums(!is.na(X))
  expect_identical(markers$marker, colnames(X))
  expect_equal(markers$hom_counted, unname(colSums(X == 1, na.rm = TRUE)))
  expect_equal(markers$het, unname(colSums(X == 0, na.rm = TRUE)))
  expect_equal(markers$hom_other, unname(colSums(X == -1, na.rm = TRUE)))
  expect_equal(markers$missing, unname(colSums(is.na(X))))
  expect_equal(markers$call_rate, unname(observed / nrow(X)))
  expect_equal(markers$frequency, unname((colSums(X, na.rm = TRUE) + observed) / (2 * observed)))
  expect_equal(markers$het_observed, unname(colSums(X == 0, na.rm = TRUE) / observed))
  want <- mapply(exact_hwe, markers$hom_counted, markers$het, markers$hom_other)
  expect_equal(markers$hwe_p, want, tolerance = 1e-9)
  expect_true(all(markers$hwe_p[1:5] < 1e-6))
  expect_identical(markers$hwe_p[6], 1)
  expect_true(is.na(markers$hwe_p[7]))
  people <- qc$individuals
  expect_identical(people$individual, rownames(X))
  expect_equal(people$missing, unname(rowSums(is.na(X))))
  expect_equal(people$call_rate, unname(rowMeans(!is.na(X))))
  expect_equal(people$het, unname(rowSums(X == 0, na.rm = TRUE)))
  expect_equal(people$heterozygosity, unname(rowSums(X == 0, na.rm = TRUE) / rowSums(!is.na(X))))
  # Counts 0/1/2 give the same tallies.
  expect_equal(genotype_qc(X + 1), qc)
  expect_error(genotype_qc(replace(X, 3, 0.5)), "values are not calls (the first at row 3, column 1)", fixed = TRUE)
})

test_that("the exact test holds on edge counts", {
  cases <- list(c(0, 0, 10), c(0, 1, 0), c(5, 0, 5), c(0, 10, 0), c(1, 2, 1), c(3, 1, 0), c(250, 3, 40),
                c(0, 0, 0))
  for (k in cases)
    expect_equal(lumbra:::hardy_weinberg_p(matrix(k, 3)), exact_hwe(k[1], k[2], k[3]), tolerance = 1e-9,
                 info = paste(k, collapse = "/"))
  expect_error(lumbra:::hardy_weinberg_p(matrix(c(1, -1, 2), 3)), "is not three whole numbers")
})

test_that("a file gives the matrix's numbers in one pass, on any thread count, with its alleles and map", {
  X <- qc_genotypes(n = 123, m = 700, seed = 9)
  prefix <- tempfile("qc")
  map <- data.frame(chromosome = rep(1:2, each = 350), position = seq_len(700))
  write_plink(prefix, X, map = map)
  from_matrix <- genotype_qc(X)
  for (threads in c(1, 2)) {
    for (counted in c("A1", "A2")) {
      bed <- bed_genotypes(prefix, counted = counted)
      qc <- genotype_qc(bed, threads = threads)
      want <- from_matrix$markers
      if (counted == "A2") {
        want[c("hom_counted", "hom_other")] <- want[c("hom_other", "hom_counted")]
        want$frequency <- 1 - want$frequency
      }
      columns <- setdiff(names(want), "marker")
      expect_equal(qc$markers[columns], want[columns], info = counted)
      expect_identical(qc$markers$counted, if (counted == "A1") bed$map$allele1 else bed$map$allele2)
      expect_identical(qc$markers$chromosome, as.character(map$chromosome))
      expect_equal(qc$individuals[c("missing", "call_rate", "het", "heterozygosity")],
                   from_matrix$individuals[c("missing", "call_rate", "het", "heterozygosity")])
    }
  }
})

test_that("genotype_qc equals plink2 --hardy --missing on the same file", {
  skip_if_not(file.exists("/usr/bin/plink2"), "plink2 is not installed")
  X <- qc_genotypes(n = 203, m = 300, seed = 3)
  dir <- tempfile("plink2qc")
  dir.create(dir)
  prefix <- file.path(dir, "qc")
  write_plink(prefix, X, map = data.frame(chromosome = rep(1:3, each = 100), position = seq_len(300)))
  status <- system2("/usr/bin/plink2", c("--bfile", prefix, "--hardy", "--missing", "--threads", "1",
                                        "--out", prefix), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  hardy <- utils::read.table(paste0(prefix, ".hardy"), comment.char = "", header = TRUE, check.names = FALSE)
  vmiss <- utils::read.table(paste0(prefix, ".vmiss"), comment.char = "", header = TRUE, check.names = FALSE)
  smiss <- utils::read.table(paste0(prefix, ".smiss"), comment.char = "", header = TRUE, check.names = FALSE)
  # plink2's A1 of --hardy is the file's allele 2.
  qc <- genotype_qc(bed_genotypes(prefix, counted = "A2"))
  expect_identical(qc$markers$marker, hardy$ID)
  expect_identical(qc$markers$counted, hardy$A1)
  expect_equal(qc$markers$hom_counted, hardy$HOM_A1_CT)
  expect_equal(qc$markers$het, hardy$HET_A1_CT)
  expect_equal(qc$markers$hom_other, hardy$TWO_AX_CT)
  tested <- !is.na(qc$markers$hwe_p)
  # plink2 writes six significant digits.
  expect_equal(qc$markers$hwe_p[tested], hardy$P[tested], tolerance = 1e-5)
  expect_equal(qc$markers$het_expected[tested], hardy$`E(HET_A1)`[tested], tolerance = 1e-5)
  expect_equal(qc$markers$missing, vmiss$MISSING_CT)
  expect_equal(1 - qc$markers$call_rate, vmiss$F_MISS, tolerance = 1e-5)
  expect_identical(qc$individuals$individual, smiss$IID)
  expect_equal(qc$individuals$missing, smiss$MISSING_CT)
})

test_that("hwe_p and min_call_rate filter markers in the functions that take min_maf", {
  X <- qc_genotypes(n = 80, m = 40, seed = 2)
  qc <- genotype_qc(X)$markers
  prefix <- tempfile("qcf")
  write_plink(prefix, X)
  bed <- bed_genotypes(prefix)
  cases <- list(list(hwe_p = 1e-3, min_call_rate = 0), list(hwe_p = 0, min_call_rate = 0.93),
                list(hwe_p = 0.05, min_call_rate = 0.9))
  for (case in cases) {
    keep <- qc$call_rate > 0 & qc$call_rate >= case$min_call_rate & !is.na(qc$hwe_p) & qc$hwe_p >= case$hwe_p
    info <- paste(case, collapse = "/")
    for (genotypes in list(X, bed)) {
      f <- allele_frequencies(genotypes, hwe_p = case$hwe_p, min_call_rate = case$min_call_rate)
      expect_identical(unname(attr(f, "markers")), which(keep), info = info)
      G <- genomic_relationship(genotypes, hwe_p = case$hwe_p, min_call_rate = case$min_call_rate)
      expect_identical(unname(attr(G, "markers")), which(keep & qc$het_expected > 0), info = info)
    }
    scan <- gwas(stats::setNames(rnorm(80), rownames(X)), X, hwe_p = case$hwe_p, min_call_rate = case$min_call_rate)
    expect_identical(!is.na(scan$p), keep & qc$het_expected > 0, info = info)
  }
  expect_error(allele_frequencies(X, hwe_p = 2), "`hwe_p` must lie in [0, 1]", fixed = TRUE)
  expect_error(gwas(stats::setNames(rnorm(80), rownames(X)), X, min_call_rate = -1), "`min_call_rate` must lie in [0, 1]", fixed = TRUE)
})
