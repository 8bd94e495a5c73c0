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

test_that("calls are counted by kind at every length of a variant", {
  # Lengths about the 128 calls of a vector, and about 63 vectors of 128 calls,
  # after which the byte counters are summed; the last byte in part or whole.
  for (n in c(1, 3, 4, 127, 128, 129, 301, 8064, 8065, 8197)) {
    set.seed(n)
    X <- matrix(sample(c(-1, 0, 1, NA), n * 3, replace = TRUE, prob = c(0.3, 0.4, 0.25, 0.05)), n, 3)
    X[, 3] <- NA
    X[seq_len(min(n, 2)), 3] <- 1
    dimnames(X) <- list(paste0("i", seq_len(n)), paste0("m", 1:3))
    prefix <- write_plink(tempfile("counts"), X, coding = "centered")
    counts <- .Call("cbed_counts", paste0(prefix, ".bed"), as.integer(n), 3L, 1:3, 1L,
                    PACKAGE = "lumbra")
    by_kind <- rbind(colSums(X == 1, na.rm = TRUE), colSums(is.na(X)), colSums(X == 0, na.rm = TRUE),
                     colSums(X == -1, na.rm = TRUE))
    expect_identical(counts, unname(by_kind), info = paste("n", n))
  }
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

test_that("a set restricted to some of its individuals reads as a file of those rows alone", {
  X <- genotypes_with_missing(23, 13, missing = 0.15, seed = 5)
  X[, 4] <- NA
  X[c(2, 7, 9), 4] <- c(1, 0, -1)
  prefix <- write_plink(tempfile("rows"), X)
  g <- bed_genotypes(prefix)
  cases <- list(reordered = c(9, 2, 23, 7, 16, 1), one = 14, every_other = seq(1, 23, 2), all_but_one = -5)
  for (name in names(cases)) {
    rows <- seq_len(23)[cases[[name]]]
    part <- lumbra:::bed_rows(g, rows)
    Xr <- X[rows, , drop = FALSE]
    expect_identical(dim(part), dim(Xr), info = name)
    expect_identical(part[, , drop = FALSE], Xr, info = name)
    expect_identical(part$samples$individual, rownames(Xr), info = name)
    # Counts and frequencies over the rows kept (marker 4: only three calls).
    expect_equal(allele_frequencies(part), (colMeans(Xr, na.rm = TRUE) + 1) / 2, ignore_attr = TRUE,
                 info = name)
    expect_equal(genotype_qc(part)$markers$missing, unname(colSums(is.na(Xr))), info = name)
    if (length(rows) > 1) {
      Xi <- Xr
      for (j in seq_len(ncol(Xr))) Xi[is.na(Xr[, j]), j] <- mean(Xr[, j], na.rm = TRUE)
      used <- which(colSums(!is.na(Xr)) > 0)
      expect_equal(genomic_relationship(part, drop_monomorphic = FALSE, min_maf = 0)[, ],
                   genomic_relationship(Xi[, used, drop = FALSE], drop_monomorphic = FALSE),
                   tolerance = 1e-12, ignore_attr = TRUE, info = name)
    }
  }
  # Runs of samples longer than a word of calls, at every alignment.
  wide <- genotypes_with_missing(157, 3, missing = 0.2, seed = 6)
  whole <- bed_genotypes(write_plink(tempfile("wide"), wide))
  runs <- list(3:150, c(1:40, 42:157), c(100:157, 1:99), c(seq(2, 157, 2), 5:60), sample(157, 120),
               sort(sample(157, 120)), c(1:28, 30:57, 59:86, 150:157))
  for (rows in runs) expect_identical(lumbra:::bed_rows(whole, rows)[, ], wide[rows, ], info = deparse(rows[1:3]))
  # A selection of a selection composes, and selecting every row is the set itself.
  twice <- lumbra:::bed_rows(lumbra:::bed_rows(g, c(9, 2, 23, 7)), c(4, 1))
  expect_identical(twice[, ], X[c(7, 9), ])
  expect_identical(lumbra:::bed_rows(g, 1:23), g)
  expect_null(attr(lumbra:::bed_rows(lumbra:::bed_rows(g, 23:1), 23:1)$bed, "rows"))
  # A selection that does not fit the file is refused by every reader.
  broken <- lumbra:::bed_rows(g, 1:3)
  attr(broken$bed, "rows") <- c(1L, 2L, 24L)
  expect_error(broken[, 1], "rows of the path: entry 3 is 24, not an index in 1..23", fixed = TRUE)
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

# The three files of a set as raw bytes, to show that a set is unchanged.
set_bytes <- function(prefix) {
  lapply(paste0(prefix, c(".bed", ".bim", ".fam")), function(f) readBin(f, "raw", file.size(f)))
}

test_that("a set without individuals or markers is an error, never a division", {
  p <- tempfile("zero")
  write_plink(p, matrix(c(-1, 0, 1), 3, 10))
  writeBin(as.raw(c(0x6c, 0x1b, 1)), paste0(p, ".bed"))
  file.create(paste0(p, ".fam"))
  msg <- sprintf("PLINK file '%s.fam' lists no individuals", p)
  expect_error(bed_genotypes(p), msg, fixed = TRUE)
  expect_error(read_plink(p), msg, fixed = TRUE)
  # A set of markers none: an empty result.
  empty <- write_plink_by_hand(c(0x6c, 0x1b, 0x01), character(0), fixture_fam)
  file.create(paste0(empty, ".bim"), showWarnings = FALSE)
  writeBin(raw(0), paste0(empty, ".bim"))
  d <- read_plink(empty)
  expect_identical(dim(d$genotypes), c(6L, 0L))
  expect_identical(dim(bed_genotypes(empty)), c(6L, 0L))
  expect_error(write_plink(tempfile(), matrix(0, 0, 3), coding = "centered"),
               "`genotypes` has no rows; a PLINK file set needs at least one individual", fixed = TRUE)
  expect_error(write_plink(tempfile(), matrix(0, 3, 0), coding = "centered"),
               "`genotypes` has no columns; a PLINK file set needs at least one marker", fixed = TRUE)
})

test_that("write_plink refuses every name that would make an unreadable set, and writes nothing then", {
  X <- matrix(c(0, 1, 2, 2, 1, 0), 3, dimnames = list(c("a", "b", "c"), c("m1", "m2")))
  with_names <- function(rows = rownames(X), columns = colnames(X)) {
    Y <- X
    dimnames(Y) <- list(rows, columns)
    Y
  }
  samples <- data.frame(family = c("f", "f", "g"), individual = c("a", "b", "c"), father = "0", mother = "0",
                        sex = 0L, phenotype = 1, stringsAsFactors = FALSE)
  cases <- list(
    list(X = with_names(rows = c("a", "b c", "d")),
         msg = "`rownames(genotypes)` has values with spaces, which the files cannot hold (\"b c\", position 2)"),
    list(X = with_names(rows = c("a", "b\tc", "d")), msg = "(\"b\\tc\", position 2)"),
    list(X = with_names(rows = c("a", "b", "c\n")), msg = "(\"c\\n\", position 3)"),
    list(X = with_names(rows = c("a", "", "d")),
         msg = "`rownames(genotypes)` has an empty value (position 2), which the files cannot hold"),
    list(X = with_names(rows = c("a", NA, "d")),
         msg = "`rownames(genotypes)` has a missing (NA) value (position 2), which the files cannot hold"),
    list(X = with_names(columns = c("m1", "m 2")), msg = "`colnames(genotypes)` has values with spaces"),
    list(X = with_names(columns = c("", "m2")), msg = "`colnames(genotypes)` has an empty value (position 1)"),
    list(X = X, map = data.frame(marker = c("m1", ""), chromosome = "1"),
         msg = "`map` column \"marker\" has an empty value (position 2)"),
    list(X = X, map = data.frame(marker = c("m1", "m2"), allele1 = c("A", NA)),
         msg = "`map` column \"allele1\" has a missing (NA) value (position 2)"),
    list(X = X, samples = transform(samples, family = c("f", NA, "g")),
         msg = "`samples` column \"family\" has a missing (NA) value (position 2)"),
    list(X = X, samples = transform(samples, mother = c("0", "0", "")),
         msg = "`samples` column \"mother\" has an empty value (position 3)"))
  for (k in cases) {
    prefix <- tempfile("names")
    expect_error(write_plink(prefix, k$X, map = k$map, samples = k$samples), k$msg, fixed = TRUE,
                 info = k$msg)
    expect_identical(list.files(dirname(prefix), basename(prefix)), character(0))
  }
  # Missing sexes and phenotypes are written as unknown.
  d <- read_plink(write_plink(tempfile(), X, samples = transform(samples, sex = NA, phenotype = NA)))
  expect_identical(d$samples$sex, c(0L, 0L, 0L))
})

test_that("a .bim or .fam that is not a regular file is refused, and a byte-order mark is skipped", {
  skip_on_os("windows")
  X <- genotypes_with_missing(6, 4, seed = 5)
  prefix <- write_plink(tempfile("special"), X)
  bim <- paste0(prefix, ".bim")
  lines <- readLines(bim)
  unlink(bim)
  file.symlink("/dev/zero", bim)
  msg <- sprintf("'%s' is not a regular file (a device, pipe or socket)", bim)
  expect_error(read_plink(prefix), msg, fixed = TRUE)
  expect_error(bed_genotypes(prefix), msg, fixed = TRUE)
  unlink(bim)
  if (nzchar(Sys.which("mkfifo"))) {
    system2("mkfifo", bim)
    expect_error(read_plink(prefix), msg, fixed = TRUE)
    unlink(bim)
  }
  # A UTF-8 byte-order mark before the first field of either file.
  mark <- as.raw(c(0xef, 0xbb, 0xbf))
  writeBin(c(mark, charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))), bim)
  fam <- paste0(prefix, ".fam")
  writeBin(c(mark, readBin(fam, "raw", file.size(fam))), fam)
  d <- read_plink(prefix)
  expect_identical(d$genotypes, X)
  expect_identical(d$samples$family[1], "i1")
  expect_identical(d$map$chromosome[1], "0")
})

test_that("write_plink leaves the old set as it was when it fails, and no temporary file", {
  old <- genotypes_with_missing(8, 10, seed = 6)
  new <- genotypes_with_missing(8, 10, seed = 7)
  dimnames(new) <- list(paste0("n", 1:8), paste0("s", 1:10))
  dir <- tempfile("safe")
  dir.create(dir)
  prefix <- file.path(dir, "set")
  for (ext in c(".bed", ".bim", ".fam")) {
    write_plink(prefix, old)
    before <- set_bytes(prefix)
    Sys.chmod(paste0(prefix, ext), "0444")
    expect_error(write_plink(prefix, new), sprintf("'%s%s' is read-only; no file of the set was changed", prefix, ext),
                 fixed = TRUE)
    expect_identical(set_bytes(prefix), before)
    expect_identical(read_plink(prefix)$genotypes, old)
    expect_identical(sort(list.files(dir)), paste0("set", c(".bed", ".bim", ".fam")))
    Sys.chmod(paste0(prefix, ext), "0644")
  }
  # A replaced file keeps its permissions; a symbolic link is followed.
  Sys.chmod(paste0(prefix, ".bim"), "0600")
  write_plink(prefix, new)
  expect_identical(as.character(file.mode(paste0(prefix, ".bim"))), "600")
  expect_identical(read_plink(prefix)$genotypes, new)
  skip_on_os("windows")
  link <- file.path(dir, "link")
  for (ext in c(".bed", ".bim", ".fam")) file.symlink(paste0(prefix, ext), paste0(link, ext))
  write_plink(link, old)
  expect_identical(read_plink(prefix)$genotypes, old)
  expect_true(all(nzchar(Sys.readlink(paste0(link, c(".bed", ".bim", ".fam"))))))
})

test_that("a file-size limit, an interrupt or a kill while writing leave the old set readable as it was", {
  skip_on_os("windows")
  dir <- tempfile("limits")
  dir.create(dir)
  prefix <- file.path(dir, "set")
  old <- genotypes_with_missing(8, 10, seed = 8)
  write_plink(prefix, old)
  before <- set_bytes(prefix)
  files <- paste0("set", c(".bed", ".bim", ".fam"))
  rscript <- file.path(R.home("bin"), "Rscript")
  child <- function(code, limit = "") {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c("suppressPackageStartupMessages(library(lumbra))", code), script)
    suppressWarnings(system2("bash", c("-c", shQuote(sprintf("%s R_LIBS=%s '%s' --vanilla '%s' 2>&1", limit,
      shQuote(paste(.libPaths(), collapse = ":")), rscript, script))), stdout = TRUE))
  }
  big <- sprintf("set.seed(1); X <- matrix(sample(c(-1, 0, 1), 2000 * 4000, TRUE), 2000); prefix <- '%s'", prefix)
  # 2 MB of .bed under a limit of 512 KB: an error, where the system would end the process.
  out <- child(c(big, 'cat(tryCatch({write_plink(prefix, X); "written"}, error = conditionMessage), "\\n")',
                 'cat("still running\\n")'), limit = "ulimit -f 512;")
  expect_identical(tail(out, 1), "still running")
  expect_match(out[length(out) - 1], sprintf("cannot write '%s.bed': File too large", prefix), fixed = TRUE)
  expect_true(identical(set_bytes(prefix), before))
  expect_identical(sort(list.files(dir)), files)
  # An interrupt while the files are written (a time limit stops the call the same way).
  out <- child(c(big, 'X <- X[, rep(1:4000, 10)]',
                 'bim <- paste("1", paste0("m", 1:40000), 0, 1:40000, "A", "B", sep = "\\t")',
                 'fam <- paste(1:2000, 1:2000, 0, 0, 0, -9, sep = "\\t")',
                 paste0('cat(tryCatch({setTimeLimit(elapsed = 0.05, transient = TRUE); .Call("cwrite_plink", ',
                        'paste0(prefix, c(".bim", ".fam", ".bed")), bim, fam, X, PACKAGE = "lumbra"); "written"},',
                        ' error = conditionMessage), "\\n")'),
                 'setTimeLimit(elapsed = Inf)', 'cat("still running\\n")'))
  expect_identical(tail(out, 1), "still running")
  expect_match(out[length(out) - 1], "time limit", fixed = TRUE)
  expect_true(identical(set_bytes(prefix), before))
  expect_identical(sort(list.files(dir)), files)
  # A kill leaves the temporaries (nothing can remove them then), never a mixed set:
  # what reads back is the old set or the new one, whole.
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(lumbra))", big, "for (k in 1:50) write_plink(prefix, X)"),
             script)
  system2("bash", c("-c", shQuote(sprintf("R_LIBS=%s '%s' --vanilla '%s' & child=$!; sleep 1.5; kill -9 $child; wait",
                                          shQuote(paste(.libPaths(), collapse = ":")), rscript, script))),
          stdout = FALSE, stderr = FALSE)
  unlink(script)
  set.seed(1)
  X <- matrix(sample(c(-1, 0, 1), 2000 * 4000, TRUE), 2000)
  d <- read_plink(prefix)
  if (identical(dim(d$genotypes), dim(old))) {
    expect_true(identical(set_bytes(prefix), before))
  } else {
    expect_true(identical(unname(d$genotypes), X))
  }
  expect_true(all(files %in% list.files(dir)))
})

test_that("a file set that changes after bed_genotypes() opened it is refused at every read", {
  X <- genotypes_with_missing(8, 10, seed = 9)
  prefix <- write_plink(tempfile("held"), X)
  g <- bed_genotypes(prefix)
  msg <- sprintf("'%s' changed since it was opened", normalizePath(paste0(prefix, ".bed")))
  # A set of 4 x 20 has as many bytes as one of 8 x 10.
  other <- genotypes_with_missing(4, 20, seed = 10)
  write_plink(prefix, other)
  expect_identical(file.size(paste0(prefix, ".bed")), 23)
  for (read in list(function() g[1, 1], function() genomic_relationship(g), function() allele_frequencies(g),
                    function() gwas(rnorm(8), g, ids = "position"), function() as.matrix(g)))
    expect_error(read(), msg, fixed = TRUE)
  # The same size and the same inode, other bytes.
  write_plink(prefix, X)
  g <- bed_genotypes(prefix)
  expect_identical(g[, ], X)
  bed <- paste0(prefix, ".bed")
  bytes <- readBin(bed, "raw", file.size(bed))
  connection <- file(bed, "r+b")
  seek(connection, 3, rw = "write")
  writeBin(rev(bytes[-(1:3)]), connection)
  close(connection)
  expect_error(g[1, ], msg, fixed = TRUE)
  expect_identical(dim(bed_genotypes(prefix)[, ]), c(8L, 10L))
})

test_that("a file set indexes as a matrix does, and as.matrix() and t() read it whole", {
  X <- genotypes_with_missing(9, 7, seed = 11)
  g <- bed_genotypes(write_plink(tempfile("index"), X))
  expect_identical(as.matrix(g), X)
  expect_identical(t(g), t(X))
  expect_identical(g[], X)
  for (k in list(cbind(c(1, 9, 3), c(7, 1, 3)), cbind(c("i2", "i4"), c("m5", "m1")), cbind(2L, 2L)))
    expect_identical(g[k], X[k], info = deparse(k))
  for (k in list(1:3, -1, c(TRUE, FALSE), cbind(1, 2, 3)))
    expect_error(g[k], "a \"lumbra_bed\" object takes x[i, j], or x[k] with a matrix `k` of two columns",
                 fixed = TRUE)
  expect_error(g[cbind(10, 1)], "`k[, 1]` has positions beyond 9", fixed = TRUE)
  big <- g
  big$samples <- big$samples[rep(1, 1e5), ]
  big$map <- big$map[rep(1, 1e5), ]
  expect_error(as.matrix(big), "genotypes of .* would take 80.0 GB, more than the")
})
