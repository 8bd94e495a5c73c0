# Calls an entry point of the compiled library by name.
entry <- function(name, ...) .Call(name, ..., PACKAGE = "lumbra")

# The condition raised by `expr`, or NULL when it succeeds.
condition_of <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# Expects `expr` to fail with exactly `message` and a condition whose first class is `type`.
expect_failure_text <- function(expr, message, type) {
  cond <- condition_of(expr)
  expect_false(is.null(cond), info = message)
  if (is.null(cond)) return(invisible())
  expect_identical(conditionMessage(cond), message)
  expect_identical(class(cond), c(type, "C++Error", "error", "condition"))
}

# Evaluates `expr` with the kernel switch `variable` set to "1", the variable restored
# afterwards.
with_kernel_switch <- function(variable, expr) {
  old <- Sys.getenv(variable, unset = NA)
  do.call(Sys.setenv, stats::setNames(list("1"), variable))
  on.exit(if (is.na(old)) Sys.unsetenv(variable) else do.call(Sys.setenv, stats::setNames(list(old), variable)))
  expr
}

# The portable micro-kernels forced (LUMBRA_PORTABLE_KERNELS).
with_portable_kernels <- function(expr) with_kernel_switch("LUMBRA_PORTABLE_KERNELS", expr)

# At most the AVX2 kernels (LUMBRA_AVX2_KERNELS): on a CPU with AVX-512 VNNI the
# integer cross product then takes its AVX2 kernel in place of the 512-bit one.
with_avx2_kernels <- function(expr) with_kernel_switch("LUMBRA_AVX2_KERNELS", expr)

# Runs R code in a fresh R process with the package loaded, for cases that could end the
# process; `memory_limit_kb` caps the child's address space (`ulimit -v`), so that a huge
# request fails instead of taking the machine's memory. Returns the exit status and what
# the child printed.
in_child_r <- function(code, memory_limit_kb = NULL) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(lumbra))", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- if (is.null(memory_limit_kb)) {
    suppressWarnings(system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE))
  } else {
    suppressWarnings(system2("bash", c("-c", shQuote(sprintf(
      "ulimit -v %d && R_LIBS=%s '%s' --vanilla '%s' 2>&1", as.integer(memory_limit_kb),
      shQuote(paste(.libPaths(), collapse = ":")), rscript, script))), stdout = TRUE))
  }
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), output = out)
}

# The product A %*% b without the BLAS, its sums taken column by column in double as
# the reference BLAS takes them: inputs of tests that pin exact numbers are then the
# same bits whichever BLAS R loads.
product_without_blas <- function(A, b) {
  total <- numeric(nrow(A))
  for (j in seq_len(ncol(A))) total <- total + A[, j] * b[j]
  total
}
