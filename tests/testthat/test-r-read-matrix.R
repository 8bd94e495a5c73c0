# read_matrix(): every field a number or a missing value, names and identifiers kept,
# nothing turned silently into 0.

write_bytes <- function(text) {
  file <- tempfile(fileext = ".txt")
  writeBin(charToRaw(text), file)
  file
}
read_text <- function(text, ...) {
  file <- write_bytes(text)
  on.exit(unlink(file))
  read_matrix(file, ...)
}

test_that("numbers are read as R reads them, missing values as NA", {
  cases <- list(
    list(text = "1 2 3\n4 5 6\n", want = matrix(c(1, 4, 2, 5, 3, 6), 2)),
    list(text = "1 NA 3\n4 5 NA", want = matrix(c(1, 4, NA, 5, 3, NA), 2)),
    list(text = "\xEF\xBB\xBF1 2\n3 4\n", want = matrix(c(1, 3, 2, 4), 2)),
    list(text = "1\t2 \r\n\n  \n3   4\r\n\n", want = matrix(c(1, 3, 2, 4), 2)),
    list(text = "1.5e2 -0.25 Inf -Inf NaN .5 5. +3 0x10 1e400 4e-320\n",
         want = matrix(c(150, -0.25, Inf, -Inf, NaN, 0.5, 5, 3, 16, Inf, 4e-320), 1)),
    list(text = "1,,3\n, 5 ,6\n", sep = ",", want = matrix(c(1, NA, NA, 5, 3, 6), 2)),
    list(text = "1\t\t3\n", sep = "\t", want = matrix(c(1, NA, 3), 1)),
    list(text = "1 -9 .\n", na = c("-9", "."), want = matrix(c(1, NA, NA), 1)),
    list(text = "", want = matrix(0, 0, 0)))
  for (k in cases) {
    got <- read_text(k$text, sep = if (is.null(k$sep)) "" else k$sep, na = if (is.null(k$na)) "NA" else k$na)
    expect_identical(got, k$want, info = k$text)
    if (anyNA(k$want)) expect_false(any(is.nan(got[is.na(k$want) & !is.nan(k$want)])))
  }
  set.seed(61)
  values <- matrix(c(rnorm(300), rnorm(300) * 10^sample(-300:300, 300, TRUE)), 20)
  values[sample(length(values), 30)] <- NA
  file <- tempfile()
  on.exit(unlink(file))
  write.table(format(values, digits = 17), file, row.names = FALSE, col.names = FALSE, quote = FALSE)
  # R reads with long double, which valgrind computes in double: near 1e-301 it is then
  # R that is wrong in the 7th digit.
  skip_if(grepl("vgpreload", Sys.getenv("LD_PRELOAD")), "valgrind has no long double")
  expect_identical(read_matrix(file), unname(as.matrix(read.table(file))))
})

test_that("a header line and identifier columns give names; a PLINK .raw export reads whole", {
  raw <- paste0("FID IID PAT MAT SEX PHENOTYPE rs1_A rs2_G rs3_T\n",
                "f1 ind1 0 0 1 -9 0 NA 2\n",
                "f1 ind2 0 0 2 -9 1 2 NA\n",
                "f2 ind3 0 0 1 -9 2 1 0\n")
  got <- read_text(raw, header = TRUE, id_columns = 6, row_names = 2)
  want <- matrix(c(0, 1, 2, NA, 2, 1, 2, NA, 0), 3,
                 dimnames = list(c("ind1", "ind2", "ind3"), c("rs1_A", "rs2_G", "rs3_T")))
  expect_identical(unname(attr(got, "ids")[, "IID"]), c("ind1", "ind2", "ind3"))
  expect_identical(colnames(attr(got, "ids")), c("FID", "IID", "PAT", "MAT", "SEX", "PHENOTYPE"))
  attr(got, "ids") <- NULL
  expect_identical(got, want)
  csv <- read_text("\"id\",\"a\",\"b\"\n\"x1\",1,2\n\"x2\",,4\n", header = TRUE, id_columns = 1, sep = ",")
  expect_identical(dimnames(csv), list(c("x1", "x2"), c("a", "b")))
  expect_identical(as.vector(csv), c(1, NA, 2, 4))
  plain <- read_text("a b\n1 2\n", header = TRUE)
  expect_identical(plain, matrix(c(1, 2), 1, dimnames = list(NULL, c("a", "b"))))
  expect_identical(read_text("a b\n", header = TRUE), matrix(0, 0, 2, dimnames = list(NULL, c("a", "b"))))
  expect_null(rownames(read_text("x 1\n", id_columns = 1, row_names = 0)))
  only_ids <- read_text("x\ny\n", id_columns = 1)
  expect_identical(dim(only_ids), c(2L, 0L))
  expect_identical(rownames(only_ids), c("x", "y"))
})

test_that("text, ragged lines and odd files are errors naming the line and field", {
  cases <- list(
    list(text = "ID rs1\nA 0\n", msg = "line 1, field 1 of %s is \"ID\", not a number"),
    list(text = "1 2\n3 NA2\n", msg = "line 2, field 2 of %s is \"NA2\", not a number"),
    list(text = "1 2\n3 4\n5\n", msg = "line 3 of %s has 1 fields, line 1 has 2"),
    list(text = "1,2\n", msg = "line 1, field 1 of %s is \"1,2\", not a number"))
  for (k in cases) {
    file <- write_bytes(k$text)
    expect_error(read_matrix(file), sprintf(k$msg, file), fixed = TRUE, info = k$text)
    expect_error(read_matrix(file), "`file`: ", fixed = TRUE)
    unlink(file)
  }
  file <- write_bytes("1 2\n")
  on.exit(unlink(file))
  args <- list(
    list(quote(read_matrix(file, header = NA)), "`header` must be TRUE or FALSE"),
    list(quote(read_matrix(file, id_columns = -1)), "`id_columns` must be at least 0"),
    list(quote(read_matrix(file, id_columns = 1.5)), "`id_columns` must be a single whole number"),
    list(quote(read_matrix(file, id_columns = 1, row_names = 2)), "`row_names` must be at least 0 and at most 1"),
    list(quote(read_matrix(file, sep = ",,")), "`sep` must be \"\" or one character"),
    list(quote(read_matrix(file, sep = ".")), "`sep` must be \"\" or one character"),
    list(quote(read_matrix(file, na = NA_character_)), "`na` must be a character vector without NA"))
  for (k in args) expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, info = deparse(k[[1]]))
  skip_if_not(file.exists("/dev/zero"))
  expect_error(read_matrix("/dev/zero"), "`file`: /dev/zero is not a regular file", fixed = TRUE)
})

test_that("a carriage return alone ends a line, as read.table reads it; CR LF stays one line end", {
  cases <- list("1 2\r3 4\r5 6", "1 2\r3 4\r5 6\r", "1 2\r\n3 4\r\n5 6\r\n", "1 2\r3 4\n5 6\r\n", "\r\r1 2\r3 4\r\r5 6\r")
  for (text in cases) {
    file <- write_bytes(text)
    expect_identical(read_matrix(file), matrix(c(1, 3, 5, 2, 4, 6), 3), info = encodeString(text))
    expect_identical(unname(read_matrix(file)), unname(as.matrix(suppressWarnings(utils::read.table(file)))) + 0,
                     info = encodeString(text))
    unlink(file)
  }
  # Lines across the reader's 1 MB buffer, and a return as the last byte of a buffer.
  values <- matrix(seq_len(3 * 200000), ncol = 3)
  for (pad in c(0, 1)) {
    text <- paste0(strrep(" ", pad), paste(values[, 1], values[, 2], values[, 3], sep = " ", collapse = "\r"))
    file <- write_bytes(text)
    expect_identical(read_matrix(file), values + 0, info = pad)
    unlink(file)
  }
  file <- write_bytes(paste(c("1 2", "3 x"), collapse = "\r"))
  on.exit(unlink(file))
  expect_error(read_matrix(file), sprintf("line 2, field 2 of %s is \"x\", not a number", file), fixed = TRUE)
})
