# The vignette's code runs from start to end with the installed package: its
# R chunks are read from the source tree or from the installed documentation
# and evaluated in order in a fresh environment.

vignette_source <- function() {
  candidates <- c(file.path("..", "..", "vignettes", "lumbra.Rmd"),
                  system.file("doc", "lumbra.Rmd", package = "lumbra"))
  found <- candidates[nzchar(candidates) & file.exists(candidates)]
  if (length(found)) found[1] else NULL
}

chunk_code <- function(lines) {
  starts <- grep("^```\\{r", lines)
  code <- character(0)
  for (start in starts) {
    header <- lines[start]
    ends <- grep("^```\\s*$", lines)
    end <- ends[ends > start][1]
    if (grepl("include\\s*=\\s*FALSE|eval\\s*=\\s*FALSE", header)) next
    code <- c(code, lines[seq_len(end - start - 1) + start])
  }
  code
}

test_that("the vignette code runs and its fits predict the hidden individuals", {
  path <- vignette_source()
  skip_if(is.null(path), "vignette source not found")
  code <- chunk_code(readLines(path))
  expect_gt(length(code), 20)
  env <- new.env(parent = globalenv())
  with_null_device(capture.output(without_ess_warning(eval(parse(text = code), envir = env))))
  expect_s3_class(env$scan, "lumbra_gwas")
  expect_s3_class(env$bayesA, "lumbra_lmm")
  expect_true(all(env$accuracy[, "genetic"] > 0.3))
  expect_gt(env$accuracy["BayesA", "genetic"], env$accuracy["ridge", "genetic"] - 0.1)
  # The mixed-model scan of the structured population removes the inflation.
  expect_gt(attr(env$naive, "lambda"), 2)
  expect_lt(abs(attr(env$mixed, "lambda") - 1), 0.2)
  # Cross-validation by masked copies: every fold predicts its hidden individuals.
  expect_s3_class(env$cv, "lumbra_lmm_list")
  expect_identical(dim(env$predicted), c(400L, 4L))
  expect_true(all(env$fold_accuracy > 0.4))
})
