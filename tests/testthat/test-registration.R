# Native routines are registered with their argument counts: a wrong count is an R error
# naming the routine, and calls by name keep working.

test_that("a wrong argument count is an R error in a process that keeps running", {
  cases <- list(
    list(call = '.Call("cGWAS", 1, PACKAGE = "lumbra")',                       name = "cGWAS", want = 10),
    list(call = '.Call("ccov", matrix(1, 2, 2), 0, c(0.5, 0.5), 0L, PACKAGE = "lumbra")', name = "ccov", want = 5),
    list(call = '.Call("clmm", PACKAGE = "lumbra")',                           name = "clmm", want = 8),
    list(call = '.Call("clmm_terms", PACKAGE = "lumbra")', name = "clmm_terms", want = 8),
    list(call = '.Call("clmm_conditional_draws", 1, PACKAGE = "lumbra")', name = "clmm_conditional_draws", want = 4),
    list(call = '.Call("cmaf", 1, 2, PACKAGE = "lumbra")',                     name = "cmaf", want = 1))
  code <- unlist(lapply(cases, function(k)
    sprintf('cat(tryCatch({%s; "no error"}, error = conditionMessage), "\\n")', k$call)))
  child <- in_child_r(c(code, 'cat("still running\\n")'))
  expect_identical(child$status, 0L)
  expect_identical(tail(child$output, 1), "still running")
  for (k in seq_along(cases)) {
    expect_match(child$output[k], sprintf("expecting %d for '%s'", cases[[k]]$want, cases[[k]]$name),
                 fixed = TRUE)
  }
})

test_that("routines are registered and still found by name", {
  routines <- getDLLRegisteredRoutines("lumbra")$.Call
  expect_true(all(c("cGWAS", "clmm", "cgrm", "cscanx", "get_max_threads") %in% names(routines)))
  expect_identical(routines$ccov$numParameters, 5L)
  expect_identical(.Call("ctrace", diag(3), PACKAGE = "lumbra"), 3)
})
