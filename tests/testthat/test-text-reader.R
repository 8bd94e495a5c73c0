write_text <- function(text) {
  file <- tempfile(fileext = ".txt")
  writeBin(charToRaw(text), file)
  file
}
read_text <- function(text) {
  file <- write_text(text)
  on.exit(unlink(file))
  lumbra_call("cscanx", file)
}

test_that("lines become rows, fields columns, each field read as atof reads it", {
  cases <- list(
    list(text = "1 2 3\n4 5 6\n", expected = matrix(c(1, 4, 2, 5, 3, 6), 2)),
    list(text = "1 2 3\n4 5 6", expected = matrix(c(1, 4, 2, 5, 3, 6), 2)),
    list(text = "1\t2   3 \r\n\t4 5\t\t6\r\n", expected = matrix(c(1, 4, 2, 5, 3, 6), 2)),
    list(text = "1.5e2 -0.25 NA 3abc 1,5\n", expected = matrix(c(150, -0.25, 0, 3, 1), 1)),
    list(text = "1,2,3\n4,5,6\n", expected = matrix(c(1, 4), 2)),
    list(text = "height weight\n1.5 60\n", expected = matrix(c(0, 1.5, 0, 60), 2)),
    list(text = "+.5 -.5e1 1e 1e+ .e1 - x\n", expected = matrix(c(0.5, -5, 1, 1, 0, 0, 0), 1)),
    list(text = "inf -Infinity nan 0x10 0x1p3 007 1E-3\n", expected = matrix(c(Inf, -Inf, NaN, 16, 8, 7, 0.001), 1)),
    list(text = "12345678901234567890123 0.1000000000000000000001 1e400 4e-320\n",
         expected = matrix(c(1.2345678901234567e22, 0.1, Inf, 4e-320), 1)),
    list(text = "", expected = matrix(0, 0, 0)),
    list(text = "\n\n", expected = matrix(0, 2, 0)),
    list(text = " \t\r\n", expected = matrix(0, 1, 0)))
  for (k in cases) expect_identical(read_text(k$text), k$expected, info = k$text)
  expect_identical(1 / read_text("-0 0\n")[1, ], c(-Inf, Inf))
})

test_that("decimal numbers are read exactly as the C library reads them", {
  set.seed(51)
  values <- c(rnorm(3000), rnorm(1000) * 10^sample(-300:300, 1000, TRUE), 2^-1074, .Machine$double.xmax)
  file <- tempfile()
  on.exit(unlink(file))
  writeLines(paste(sprintf("%.17g", values), collapse = " "), file)
  expect_identical(lumbra_call("cscanx", file), matrix(values, 1))
  short <- round(matrix(rnorm(600), 200, 3), 4)
  write.table(short, file, row.names = FALSE, col.names = FALSE)
  expect_identical(lumbra_call("cscanx", file), unname(short))
})

test_that("lines longer than the read buffer and lines across buffer ends are whole", {
  set.seed(52)
  file <- tempfile()
  on.exit(unlink(file))
  long <- round(runif(300000), 3)
  writeLines(paste(long, collapse = " "), file)
  expect_identical(lumbra_call("cscanx", file), matrix(long, 1))
  wide <- matrix(round(rnorm(3000 * 70), 5), 3000, 70)
  write.table(wide, file, row.names = FALSE, col.names = FALSE)
  expect_identical(lumbra_call("cscanx", file), unname(wide))
})

test_that("failures are errors: unopenable file, unreadable file, ragged lines", {
  missing <- file.path(tempdir(), "no-such-file.txt")
  expect_error(lumbra_call("cscanx", missing),
               paste0("error while opening file ", missing, ": No such file or directory"), fixed = TRUE)
  expect_error(lumbra_call("cscanx", tempdir()), paste0("error while reading file ", tempdir(), ": "), fixed = TRUE)
  cases <- list(
    list(text = "1 2 3\n4 5\n", msg = "line 2 of %s has 2 fields, line 1 has 3"),
    list(text = "1 2\n3 4\n\n", msg = "line 3 of %s has 0 fields, line 1 has 2"),
    list(text = "1 2\n\n3 4\n", msg = "line 2 of %s has 0 fields, line 1 has 2"),
    list(text = "\n1 2\n", msg = "line 2 of %s has 2 fields, line 1 has 0"),
    list(text = "1\n2 3 4\n", msg = "line 2 of %s has 3 fields, line 1 has 1"))
  for (k in cases) {
    file <- write_text(k$text)
    expect_error(lumbra_call("cscanx", file), sprintf(k$msg, file), fixed = TRUE)
    unlink(file)
  }
})

test_that("the file name is text of length one", {
  expect_error(lumbra_call("cscanx", 3), "expecting a string", fixed = TRUE)
  expect_error(lumbra_call("cscanx", c("a", "b")), "expecting a single value", fixed = TRUE)
})
