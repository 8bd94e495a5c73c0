# PLINK binary files: decoding against a hand-decoded fixture, the bad-file errors,
# writing and reading back, the on-disk object and plink2's own export.

test_that("the hand-made fixture decodes to its allele counts", {
  prefix <- write_plink_by_hand(fixture_bed, fixture_bim, fixture_fam)
  d <- read_plink(prefix)
  a1 <- cbind(snp1 = c(2, 0, NA, 0, 0, 0), snp2 = c(0, NA, 1, 0, 0, 0), snp3 = c(0, 1, 1, NA, NA, 2))
  rownames(a1) <- paste0("i", 1:6)
  expect_identical(d$genotypes, a1 - 1)
  expect_identical(read_plink(prefix, counted = "A2")$genotypes, 1 - a1)
  expect_identical(read_plink(paste0(prefix, ".bed"), impute = "mean")$genotypes[3, "snp1"], -0.6)
  expect_identical(d$map, data.frame(chromosome = "1", marker = c("snp1", "snp2", "snp3"), cm = 0,
                                     position = c(1, 2, 3), allele1 = c("G", "1", "A"),
                                     allele2 = c("A", "2", "C"), stringsAsFactors = FALSE))
  # A quantitative trait: only -9 is missing, 0 is a value (as plink2 reads it).
  expect_identical(d$samples$phenotype, stats::setNames(c(NA, 0, 1.5, 2, NA, 3), paste0("i", 1:6)))
  expect_identical(d$samples$sex, c(1L, 2L, 1L, 0L, 1L, 2L))
  expect_identical(d$samples$father[3], "i1")
})

test_that("bad files are errors naming the file and the fault", {
  header <- c(0x6c, 0x1b, 0x01)
  body <- fixture_bed[-(1:3)]
  cases <- list(
    list(bed = c(0x6c, 0x1c, 0x01, body), msg = "is not a PLINK .bed file: it starts with 0x6c 0x1c"),
    list(bed = c(0x00, 0x1b, 0x01, body), msg = "is not a PLINK .bed file: it starts with 0x00 0x1b"),
    list(bed = c(0x6c, 0x1b, 0x00, body), msg = "obsolete individual-major layout (third byte 0x00)"),
    list(bed = c(0x6c, 0x1b, 0x02, body), msg = "has mode byte 0x02, not 0x01"),
    list(bed = c(header, body[-1]), msg = "has 8 bytes, expected 9 = 3 + 3 variants x ceil(6 samples / 4)"),
    list(bed = c(header, body, 0), msg = "has 10 bytes, expected 9"),
    list(bed = c(0x6c, 0x1b), msg = "has 2 bytes, too few for the 3-byte header"),
    list(bim = c(fixture_bim[1:2], "1 snp3 0 3 A"), msg = ".bim' line 3 has 5 fields, not 6"),
    list(bim = c(fixture_bim[1], "", fixture_bim[3]), msg = ".bim' line 2 has 0 fields, not 6"),
    list(bim = c(fixture_bim[1:2], "1 snp3 0 3x A C"), msg = ".bim' line 3: position \"3x\" is not a number"),
    list(bim = c("1 snp1 zero 1 G A", fixture_bim[2:3]), msg = "line 1: genetic position \"zero\" is not a number"),
    list(fam = c(fixture_fam[1:3], "f4 i4 0 0 0 2 extra", fixture_fam[5:6]), msg = ".fam' line 4 has 7 fields, not 6"),
    list(fam = fixture_fam[1:4], msg = "has 9 bytes, expected 6 = 3 + 3 variants x ceil(4 samples / 4)"))
  for (k in cases) {
    prefix <- write_plink_by_hand(if (is.null(k$bed)) fixture_bed else k$bed,
                                  if (is.null(k$bim)) fixture_bim else k$bim,
                                  if (is.null(k$fam)) fixture_fam else k$fam)
    expect_error(read_plink(prefix), k$msg, fixed = TRUE)
    expect_error(bed_genotypes(prefix), k$msg, fixed = TRUE)
    expect_error(read_plink(prefix), basename(prefix), fixed = TRUE)
  }
  for (ext in c(".bed", ".bim", ".fam")) {
    prefix <- write_plink_by_hand(fixture_bed, fixture_bim, fixture_fam)
    unlink(paste0(prefix, ext))
    expect_error(read_plink(prefix), sprintf("PLINK file '%s%s' does not exist", prefix, ext), fixed = TRUE)
  }
  expect_error(read_plink(1), "`prefix` must be a single file name prefix")
  expect_error(read_plink(prefix, counted = "B"), "`counted` must be one of")
})

test_that(".bim and .fam text: numbers read as as.numeric() reads them, any spacing and line ending", {
  # Each case: the raw bytes of the .bim (three lines) and the positions, cm and
  # markers they hold.
  numbers <- c("1e5", "0x1A", "-3.5", "NA", "NaN", "nan", "Inf", "+7", "1.5e-3", "-0", "12345678901234567890",
               paste0("0.", strrep("0", 300), "1"))
  cases <- list(
    list(text = "1 snp1 0 1 G A\n1 snp2 0 2 1 2\n1 snp3 0 3 A C\n", position = c(1, 2, 3)),
    list(text = "1\tsnp1\t0\t1\tG\tA\r\n1  snp2 0\t 2 1 2\r\n  1 snp3 0 3 A C \r\n", position = c(1, 2, 3)),
    list(text = "1 snp1 0 1 G A\n1 snp2 0 2 1 2\n1 snp3 0 3 A C", position = c(1, 2, 3)))
  for (k in seq(1, length(numbers), by = 3)) {
    v <- numbers[k:(k + 2)]
    cases[[length(cases) + 1]] <- list(
      text = paste(sprintf("1 snp%d %s %s A C\n", 1:3, rev(v), v), collapse = ""), position = v, cm = rev(v))
  }
  for (k in cases) {
    prefix <- write_plink_by_hand(fixture_bed, character(0), fixture_fam)
    writeBin(charToRaw(k$text), paste0(prefix, ".bim"))
    map <- read_plink(prefix)$map
    expected <- function(v) if (is.character(v)) suppressWarnings(as.numeric(v)) else v
    expect_identical(map$position, expected(k$position), info = k$text)
    expect_identical(map$cm, if (is.null(k$cm)) c(0, 0, 0) else expected(k$cm), info = k$text)
    expect_identical(map$marker, c("snp1", "snp2", "snp3"), info = k$text)
    expect_identical(bed_genotypes(prefix)$map, map)
  }
  long <- strrep("x", 5000)
  prefix <- write_plink_by_hand(fixture_bed, sub("snp2", long, fixture_bim), fixture_fam)
  expect_identical(read_plink(prefix)$map$marker, c("snp1", long, "snp3"))
  expect_error(read_plink(write_plink_by_hand(fixture_bed, sub(" 2 1 2", paste0(" 2", long, " 1 2"), fixture_bim),
                                              fixture_fam)),
               sprintf("line 2: position \"2%s\" is not a number", long), fixed = TRUE)
})

test_that("write_plink and read_plink round-trip genotypes, map and samples exactly", {
  for (n in c(1, 4, 7, 13)) {
    X <- genotypes_with_missing(max(n, 3), 9, seed = n)[seq_len(n), , drop = FALSE]
    prefix <- write_plink(tempfile("round"), X)
    d <- read_plink(prefix)
    expect_identical(d$genotypes, X)
    expect_identical(file.size(paste0(prefix, ".bed")), 3 + 9 * ceiling(n / 4))
    counts <- write_plink(tempfile("counts"), X + 1)
    expect_identical(read_plink(counts)$genotypes, X)
  }
  map <- data.frame(chromosome = c("1", "X"), marker = c("rs1", "rs2"), cm = c(0.5, 1e-4),
                    position = c(123456789, 100000), allele1 = c("A", "TTG"), allele2 = c("C", "T"),
                    stringsAsFactors = FALSE)
  samples <- data.frame(family = c("a", "a", "b"), individual = c("x", "y", "z"), father = c("0", "x", "0"),
                        mother = "0", sex = c(1L, NA, 2L), phenotype = c(NA, 2.25, -1),
                        stringsAsFactors = FALSE)
  X <- matrix(c(0, 1, NA, 2, 2, 0), 3)
  d <- read_plink(write_plink(tempfile("tables"), X, map = map, samples = samples))
  expect_identical(d$map, map)
  samples$sex[2] <- 0L
  expect_identical(d$samples[names(d$samples) != "phenotype"], samples[names(samples) != "phenotype"])
  expect_identical(d$samples$phenotype, stats::setNames(samples$phenotype, samples$individual))
  expect_identical(unname(d$genotypes), X - 1)
  expect_identical(dimnames(d$genotypes), list(c("x", "y", "z"), c("rs1", "rs2")))
})

test_that("write_plink rejects what the files cannot hold", {
  X <- matrix(c(0, 1, 2, 2), 2)
  cases <- list(
    list(args = list(genotypes = matrix(c(0, 0.5, 1, -1), 2)), msg = "must hold whole allele counts"),
    list(args = list(genotypes = matrix(c(0, 3, 1, 2), 2)), msg = "must lie in [0, 2]"),
    list(args = list(genotypes = X, map = data.frame(marker = "a")), msg = "`map` has no column \"chromosome\""),
    list(args = list(genotypes = X, samples = data.frame(family = "a", individual = "a b", father = 0,
                                                         mother = 0, sex = 1, phenotype = 1)),
         msg = "`samples` has 1 rows, there are 2 individuals"),
    list(args = list(genotypes = X, samples = data.frame(family = "a", individual = c("a b", "c"), father = 0,
                                                         mother = 0, sex = 1, phenotype = 1)),
         msg = "`samples` column \"individual\" has values with spaces"))
  for (k in cases) expect_error(do.call(write_plink, c(list(tempfile("bad")), k$args)), k$msg, fixed = TRUE)
})

test_that("bed_genotypes reads only the asked rows and columns", {
  X <- genotypes_with_missing(11, 17, seed = 3)
  prefix <- write_plink(tempfile("bed"), X)
  g <- bed_genotypes(prefix)
  expect_s3_class(g, "lumbra_bed")
  expect_identical(dim(g), c(11L, 17L))
  expect_identical(dimnames(g), dimnames(X))
  expect_output(print(g), "11 individuals x 17 markers", fixed = TRUE)
  cases <- list(list(i = 2:4, j = c(17, 1, 5)), list(i = -1, j = "m3"), list(i = c("i9", "i2"), j = -(1:16)),
                list(i = rep(c(TRUE, FALSE), length.out = 11), j = 8:9), list(i = 11, j = 4), list(i = 5, j = 6:7))
  for (k in cases) expect_identical(g[k$i, k$j], X[k$i, k$j], info = deparse(k))
  expect_identical(g[, ], X)
  expect_identical(g[3:1, , drop = FALSE], X[3:1, , drop = FALSE])
  expect_identical(bed_genotypes(prefix, counted = "A2")[1:3, ], -X[1:3, ])
  bad <- list(list(i = 12, msg = "`i` has positions beyond 11"), list(j = "zz", msg = "`j` names \"zz\""),
              list(i = c(-1, 2), msg = "mixes positive and negative"), list(j = NA, msg = "`j` must not hold NA"),
              list(i = 1.5, msg = "`i` must be whole positions"))
  for (k in bad) {
    expect_error(if (is.null(k$i)) g[, k$j] else g[k$i, ], k$msg, fixed = TRUE)
  }
})

test_that("read_plink agrees with plink2's own export", {
  skip_if_not(file.exists("/usr/bin/plink2"), "plink2 is not installed")
  dir <- tempfile("plink2")
  dir.create(dir)
  out <- file.path(dir, "dummy")
  status <- system2("/usr/bin/plink2", c("--dummy", 37, 23, "0.1", "--make-bed", "--out", out),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  system2("/usr/bin/plink2", c("--bfile", out, "--export", "A", "--out", out), stdout = FALSE, stderr = FALSE)
  raw <- utils::read.table(paste0(out, ".raw"), header = TRUE, check.names = FALSE)
  d <- read_plink(out)
  expect_true(anyNA(d$genotypes))
  # Each exported column is named marker_allele after the allele it counts.
  counted <- sub(".*_", "", names(raw)[-(1:6)])
  expect_identical(sub("_[^_]*$", "", names(raw)[-(1:6)]), d$map$marker)
  a1 <- read_plink(out)$genotypes + 1
  a2 <- read_plink(out, counted = "A2")$genotypes + 1
  want <- a2
  want[, counted == d$map$allele1] <- a1[, counted == d$map$allele1]
  expect_equal(unname(as.matrix(raw[-(1:6)])), unname(want))
  expect_identical(d$samples$individual, as.character(raw$IID))
})
