# Phenotypes from PLINK files (.fam and phenotype/covariate files, read as plink2
# reads them) and scans of a file on the individuals that have phenotypes.

write_lines <- function(lines) {
  path <- tempfile(fileext = ".txt")
  writeLines(lines, path)
  path
}

test_that("phenotype files are read as plink2 reads them, rows named by IID", {
  body <- c("f1 i1 0 1 a 1.5", "f2 i2 -9 2 b 2", "f3 i3 1.5 0 NONE 0", "f4 i4 NA -9 a 1", "f5 i5 2 1 b -9")
  quantitative <- c(0, NA, 1.5, NA, 2)
  case_control <- c(1, 2, NA, NA, 1)
  group <- factor(c("a", "b", NA, "a", "b"))
  cases <- list(
    list(lines = c("#FID IID qt cc group w", body), names = c("FID", "IID", "qt", "cc", "group", "w")),
    list(lines = c("FID IID qt cc group w", body), names = c("FID", "IID", "qt", "cc", "group", "w")),
    list(lines = body, names = c("FID", "IID", paste0("PHENO", 1:4))),
    list(lines = c("#IID qt cc group w", sub("^f[0-9] ", "", body)), names = c("IID", "qt", "cc", "group", "w")))
  for (case in cases) {
    ph <- read_phenotypes(write_lines(case$lines))
    info <- case$lines[1]
    expect_identical(names(ph), case$names, info = info)
    expect_identical(rownames(ph), paste0("i", 1:5), info = info)
    values <- ph[setdiff(names(ph), c("FID", "IID"))]
    expect_identical(values[[1]], quantitative, info = info)
    expect_identical(values[[2]], case_control, info = info)
    expect_identical(values[[3]], group, info = info)
    # A column with 1.5 among 0, 1 and 2 is quantitative: its 0 stays.
    expect_identical(values[[4]], c(1.5, 2, 0, 1, NA), info = info)
  }
  expect_identical(read_phenotypes(write_lines(c("i1 i1 5", "i2 i2 -9")), header = FALSE)$PHENO1, c(5, NA))
  expect_identical(read_phenotypes(write_lines(c("f1 i1 5", "f2 i2 .")), missing = c("-9", "."))$PHENO1, c(5, NA))
  bad <- list(
    list(lines = c("FID IID y", "f1 i1 1", "f2 i2"), msg = "line 3 has 2 fields, the header has 3"),
    list(lines = c("f1 i1 1", "f2 i1 2"), msg = "names the individual \"i1\" twice"),
    list(lines = character(0), msg = "is empty"))
  for (case in bad) expect_error(read_phenotypes(write_lines(case$lines)), case$msg, fixed = TRUE)
  expect_error(read_phenotypes(file.path(tempdir(), "no-such-phenotypes.txt")), "does not exist")
  expect_error(read_phenotypes(1), "`file` must be a single file name")
})

test_that("the .fam phenotype: 0 is a quantitative value, missing only in case/control coding", {
  X <- simulate_genotypes(6, 4, seed = 1)$genotypes
  cases <- list(
    list(values = c(0, 1.5, -9, 2, 0, 3), want = c(0, 1.5, NA, 2, 0, 3)),
    list(values = c(0, 1, -9, 2, 1, 2), want = c(NA, 1, NA, 2, 1, 2)))
  for (case in cases) {
    samples <- data.frame(family = rownames(X), individual = rownames(X), father = "0", mother = "0",
                          sex = 1L, phenotype = case$values, stringsAsFactors = FALSE)
    prefix <- write_plink(tempfile("fam"), X, samples = samples)
    want <- stats::setNames(case$want, rownames(X))
    expect_identical(read_plink(prefix)$samples$phenotype, want)
    expect_identical(bed_genotypes(prefix)$samples$phenotype, want)
  }
})

test_that("phenotypes read from files agree with plink2's reading", {
  skip_if_not(file.exists("/usr/bin/plink2"), "plink2 is not installed")
  X <- simulate_genotypes(8, 5, seed = 2)$genotypes
  ids <- rownames(X)
  samples <- data.frame(family = ids, individual = ids, father = "0", mother = "0", sex = 1L,
                        phenotype = c(0, 1.25, -9, 2, 0, 7, 1, 2), stringsAsFactors = FALSE)
  prefix <- write_plink(tempfile("agree"), X, samples = samples)
  file <- write_lines(c("#FID IID qt cc", paste(ids, ids, c(0, -9, 3.5, "NA", 0, 1, 2, -1),
                                                 c(1, 2, 0, -9, 1, 1, 2, 2))))
  out <- file.path(tempdir(), "agree-psam")
  status <- system2("/usr/bin/plink2", c("--bfile", prefix, "--pheno", file, "--make-just-psam", "--out", out),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  psam <- utils::read.table(paste0(out, ".psam"), header = TRUE, comment.char = "", na.strings = "NA")
  ph <- read_phenotypes(file)
  expect_identical(ph$qt, as.numeric(psam$qt))
  expect_identical(ph$cc, as.numeric(psam$cc))
  # Without --pheno plink2 keeps the .fam phenotype as PHENO1.
  system2("/usr/bin/plink2", c("--bfile", prefix, "--make-just-psam", "--out", out), stdout = FALSE, stderr = FALSE)
  psam <- utils::read.table(paste0(out, ".psam"), header = TRUE, comment.char = "", na.strings = "NA")
  expect_identical(unname(read_plink(prefix)$samples$phenotype), as.numeric(psam$PHENO1))
})

test_that("a file's scan uses the individuals with phenotypes, reads the file's map and equals lm()", {
  X <- genotypes_with_missing(50, 14, missing = 0.1, seed = 12)
  map <- data.frame(chromosome = rep(c("1", "2"), each = 7), position = c(1:7, 1:7) * 1000)
  prefix <- write_plink(tempfile("subset"), X, map = map)
  bed <- bed_genotypes(prefix)
  set.seed(6)
  keep <- sort(sample(50, 40))
  ids <- rownames(X)[keep]
  age <- rnorm(40)
  y <- 3 * (X[keep, 4] %in% 1) + age + rnorm(40)
  # The field book: -9 for a missing phenotype, rows in another order, one
  # individual without genotypes.
  shuffled <- sample(40)
  book <- write_lines(c("#FID IID yield age", paste(ids[shuffled], ids[shuffled], replace(round(y, 6), 7, -9)[shuffled],
                                                     round(age, 6)[shuffled]), "fx ix 1 1"))
  ph <- read_phenotypes(book)
  expect_message(scan <- gwas(ph["yield"], bed, fixed = ~ age, data = ph),
                 "40 individuals in common to `genotypes`, `y` and `data` are used; left out 10 of the 50 in `genotypes`, 1 of the 41 in `y`, 1 of the 41 in `data`",
                 fixed = TRUE)
  # Written out: lm() on the rows with phenotypes, missing calls imputed by the
  # marker's mean over the 40 individuals in common (the one with a missing
  # phenotype among them).
  Xi <- X[keep, ]
  for (j in seq_len(ncol(X))) Xi[is.na(Xi[, j]), j] <- mean(Xi[, j], na.rm = TRUE)
  observed <- setdiff(seq_len(40), 7)
  yy <- round(y, 6)[observed]
  aa <- round(age, 6)[observed]
  for (j in c(1, 4, 14)) {
    x <- Xi[observed, j]
    fit <- summary(lm(yy ~ aa + x))$coefficients["x", ]
    expect_equal(scan$estimate[j], fit[["Estimate"]], tolerance = 1e-10)
    expect_equal(scan$p[j], fit[["Pr(>|t|)"]], tolerance = 1e-8)
  }
  expect_identical(attr(scan, "n"), 39L)
  expect_identical(attr(scan, "individuals")$used, c(40L, 40L, 40L))
  # The file's map travels with the scan; an explicit map wins.
  expect_identical(scan$chromosome, map$chromosome)
  expect_identical(scan$position, map$position)
  other <- data.frame(chromosome = "9", position = 1:14)
  expect_identical(suppressMessages(gwas(ph["yield"], bed, map = other))$chromosome, rep("9", 14))
  # The same scan from the matrix in memory, and from a read_plink() object.
  d <- read_plink(prefix)
  in_memory <- suppressMessages(gwas(ph["yield"], d$genotypes, fixed = ~ age, data = ph))
  expect_equal(scan$log10_p, in_memory$log10_p, tolerance = 1e-10)
  from_object <- suppressMessages(gwas(ph["yield"], d, fixed = ~ age, data = ph))
  expect_equal(from_object$log10_p, scan$log10_p, tolerance = 1e-10)
  expect_identical(from_object$chromosome, map$chromosome)
  # With the map from the file, kinship = "loco" needs nothing more.
  loco <- suppressMessages(gwas(ph["yield"], bed, kinship = "loco"))
  expect_identical(attr(loco, "null_model")$chromosome, c("1", "2"))
  # A phenotype taken out of the table names its rows by the `id` column.
  expect_equal(suppressMessages(gwas(ph$yield, bed, fixed = ~ age, data = ph, id = "IID"))$log10_p, scan$log10_p)
  expect_error(gwas(ph$yield, bed, fixed = ~ age, data = ph),
               "`genotypes` has 50 rows, `y` has 41 entries; to join them by individual, name the entries of `y` by individual ID",
               fixed = TRUE)
})
