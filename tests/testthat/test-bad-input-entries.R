# Bad input at the compiled entry points: it never runs code, never ends the process and
# never hangs without an interrupt check; cases that could end the process run in a
# child R process.

mm_term <- function(method = "fixed") list(scale = 1, df = 4, sparse_or_dense = "dense", method = method)
mm_control <- list(niter = 10L, burnin = 2L, full_output = FALSE, verbose = FALSE,
                   scale_e = 1, df_e = 4, seed = 7)
set.seed(41)
mm_y <- rnorm(12)
mm_X <- cbind(1, rnorm(12))
mm_Z <- matrix(rnorm(36), 12)

mm_call <- function(phenotypes = list(mm_y), fixed_term = mm_term(), designs = list(mm_Z),
                    terms = list(mm_term("random")), control = mm_control)
  .Call("clmm", phenotypes, mm_X, fixed_term, designs, terms, control, 0L, 1L, PACKAGE = "lumbra")

# The printed output and the outcome (result or condition) of `expr`.
outcome_of <- function(expr) {
  printed <- utils::capture.output(value <- tryCatch(expr, error = function(e) e))
  list(printed = printed, value = value)
}

test_that("a language object given for a list is converted as as.list() converts it, never run", {
  flag <- tempfile()
  on.exit(unlink(flag))
  run_me <- list(quote(cat("side effect\n")), call("writeLines", "ran", flag),
                 quote(stop("evaluated")), as.name("mm_y"))
  slots <- c("phenotypes", "fixed_term", "designs", "terms", "control")
  for (slot in slots) for (code in run_me) {
    args <- stats::setNames(list(code), slot)
    got <- outcome_of(do.call(mm_call, args, quote = TRUE))
    expect_identical(got$printed, character(), info = paste(slot, deparse(code)))
    expect_s3_class(got$value, "error")
    expect_false(conditionMessage(got$value) == "evaluated", info = slot)
  }
  expect_false(file.exists(flag))
  # The same inside a list of terms.
  got <- outcome_of(mm_call(terms = list(quote(cat("side effect\n")))))
  expect_identical(got$printed, character())

  # A call with named arguments converts to those elements, as as.list() gives them:
  # the fit is the one from the plain lists.
  expected <- mm_call()
  as_call <- function(x) as.call(c(quote(cat), "side effect\n", x))
  expect_identical(names(as.list(as_call(mm_control)))[-(1:2)], names(mm_control))
  for (got in list(outcome_of(mm_call(control = as_call(mm_control))),
                   outcome_of(mm_call(fixed_term = as_call(mm_term()))),
                   outcome_of(mm_call(terms = list(as_call(mm_term("random"))))),
                   outcome_of(mm_call(control = as.pairlist(mm_control))))) {
    expect_identical(got$printed, character())
    expect_identical(got$value, expected)
  }
})

test_that("thread counts beyond the maximum are reduced, and a count the system refuses is an R error", {
  child <- in_child_r(c(
    'm <- matrix(1, 2, 2)',
    'for (n in list(1e9, 2147483647L, 100000L)) {',
    '  invisible(.Call("ccp_dense_dense", m, m, n, PACKAGE = "lumbra"))',
    '  cat("applied", .Call("get_max_threads", PACKAGE = "lumbra"), "\\n")',
    '}',
    'y <- rnorm(10); X <- matrix(1, 10, 1)',
    'term <- list(scale = 1, df = 4, sparse_or_dense = "dense", method = "fixed")',
    'ctl <- list(niter = 3L, burnin = 1L, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 4, seed = 1)',
    'G <- matrix(c(-1, 0, 1, 1, 0, -1, 0, 1, 1), 3)',
    'calls <- list(',
    '  quote(.Call("clmm", list(y, y), X, term, list(), list(), ctl, 0L, 1e9, PACKAGE = "lumbra")),',
    '  quote(.Call("clmm", list(y), X, term, list(), list(), ctl, 0L, 1e9, PACKAGE = "lumbra")),',
    '  quote(.Call("cgrm", G, 0, FALSE, 0, 1e9, PACKAGE = "lumbra")),',
    '  quote(.Call("camat", G, 0, 0L, 1e9, PACKAGE = "lumbra")),',
    '  quote(.Call("cdmat", G, 0, 1e9, PACKAGE = "lumbra")),',
    '  quote(.Call("ccross", G, rep(1, 3), 1e9, PACKAGE = "lumbra")),',
    '  quote(.Call("ccov", G, 0, rep(1 / 3, 3), 0L, 1e9, PACKAGE = "lumbra")),',
    '  quote(.Call("cGWAS", rnorm(3), G, diag(3), matrix(0), cbind(rep(1, 3)), FALSE, FALSE, FALSE, FALSE, 1e9,',
    '              PACKAGE = "lumbra")))',
    'for (call in calls) { r <- eval(call); cat("applied", .Call("get_max_threads", PACKAGE = "lumbra"), "\\n") }',
    'cat("still running\\n")'))
  expect_identical(child$status, 0L)
  expect_identical(tail(child$output, 1), "still running")
  most <- 4L * parallel::detectCores()
  applied <- as.integer(sub("applied ([0-9]+) ", "\\1", grep("^applied", child$output, value = TRUE)))
  expect_length(applied, 11)
  expect_true(all(applied >= 1L & applied <= most))

  # Under an address-space limit the threads' stacks cannot all be had: an R error
  # naming the count, and the process goes on (the OpenMP runtime would exit). Four
  # threads are allowed on any machine, even one pinned to a single core, and three
  # 2 GB stacks never fit under the limit.
  skip_on_os("windows")
  # The address sanitizer's shadow memory does not fit under such a limit.
  skip_if(nzchar(Sys.getenv("LUMBRA_SANITIZER")), "address-space limit under the sanitizer")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c('suppressPackageStartupMessages(library(lumbra))', 'm <- matrix(1, 2, 2)',
               'cat(tryCatch({.Call("ccp_dense_dense", m, m, 4L, PACKAGE = "lumbra"); "no error"},',
               '             error = conditionMessage), "\\n")',
               'cat("still running\\n")'), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2("bash", c("-c", shQuote(sprintf(
    "ulimit -v 4000000; OMP_STACKSIZE=2G R_LIBS=%s '%s' --vanilla '%s' 2>&1",
    paste(.libPaths(), collapse = ":"), rscript, script))), stdout = TRUE))
  expect_identical(tail(out, 1), "still running")
  expect_match(out[length(out) - 1], "`threads` is 4 but the system could start only", fixed = TRUE)
})

test_that("the R functions put back the OpenMP default they found", {
  old <- .Call("cthread_default", PACKAGE = "lumbra")
  on.exit(.Call("cset_thread_default", old, PACKAGE = "lumbra"))
  .Call("cset_thread_default", 2L, PACKAGE = "lumbra")
  m <- matrix(rnorm(16), 4)
  calls <- list(quote(matprod(m, m, threads = 1)), quote(matprod(m, m, threads = 3)),
                quote(weighted_tcrossprod(m, threads = 1)), quote(weighted_cov(m, threads = 1)),
                quote(try(weighted_cov(m[1, , drop = FALSE], threads = 1), silent = TRUE)))
  for (call in calls) {
    eval(call)
    expect_identical(max_threads(), 2L, info = deparse(call))
    expect_identical(.Call("get_max_threads", PACKAGE = "lumbra"), 2L)
  }
  # The entry points themselves keep setting it.
  invisible(.Call("ccp_dense_dense", m, m, 3L, PACKAGE = "lumbra"))
  expect_identical(max_threads(), 3L)
  for (bad in list(0L, -1L, NA_integer_, 1e9)) {
    expect_error(.Call("cset_thread_default", bad, PACKAGE = "lumbra"), "`team` is", fixed = TRUE)
  }
  expect_identical(max_threads(), 3L)
})

# Runs `expr` with an elapsed-time limit: a computation that checks for interrupts
# stops with R's time-limit error, one that does not runs to its end.
under_time_limit <- function(expr, seconds = 0.2) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  tryCatch({
    expr
    "finished"
  }, error = function(e) conditionMessage(e))
}

test_that("long solves and sparse products stop at an interrupt or a time limit", {
  n <- 2500
  A <- matrix(0.5, n, n)
  diag(A) <- 1
  B <- diag(n)
  expect_match(under_time_limit(.Call("csolve", A, B, PACKAGE = "lumbra")), "time limit", fixed = TRUE)
  rm(A, B)
  set.seed(42)
  S1 <- Matrix::sparseMatrix(i = rep(1:1000, 1000), j = rep(1:1000, each = 1000), x = 1, dims = c(1000, 1000))
  S2 <- Matrix::sparseMatrix(i = sample.int(1000, 5000 * 200, TRUE), j = rep(1:5000, each = 200), x = 1,
                             dims = c(1000, 5000))
  expect_match(under_time_limit(.Call("ccp_sparse_sparse", S1, S2, PACKAGE = "lumbra")), "time limit",
               fixed = TRUE)
})

test_that("a solve in blocks gives the same numbers as the formula", {
  set.seed(43)
  for (n in c(3, 31, 40, 300)) {
    A <- crossprod(matrix(rnorm(n * (n + 5)), n + 5)) + diag(n)
    B <- matrix(rnorm(n * 300), n)
    expect_equal(.Call("csolve", A, B, PACKAGE = "lumbra"), solve(A, B), tolerance = 1e-9, info = n)
  }
})

write_bytes <- function(text) {
  file <- tempfile(fileext = ".txt")
  writeBin(charToRaw(text), file)
  file
}

test_that("cscanx stops at an interrupt on a file without line feeds", {
  skip_if_not(file.exists("/dev/zero"))
  expect_match(under_time_limit(.Call("cscanx", "/dev/zero", PACKAGE = "lumbra"), seconds = 0.05),
               "time limit|no line feed")
})

test_that("the strict reader's bad input: a table of files and arguments", {
  read <- function(file, header = FALSE, ids = 0L, sep = "", na = "NA")
    .Call("cread_table", file, header, ids, 0L, sep, na, PACKAGE = "lumbra")
  files <- list(
    list(text = "1 2\n3 x\n", msg = "line 2, field 2 of %s is \"x\", not a number"),
    list(text = "1 2\n3 4abc\n", msg = "line 2, field 2 of %s is \"4abc\", not a number"),
    list(text = "1 2\n3 1e\n", msg = "line 2, field 2 of %s is \"1e\", not a number"),
    list(text = "1 2\n3 4 5\n", msg = "line 2 of %s has 3 fields, line 1 has 2"),
    list(text = "\n\n1 2\n3\n", msg = "line 4 of %s has 1 fields, line 3 has 2"),
    list(text = "a b\n1 2\n", msg = "line 1, field 1 of %s is \"a\", not a number"),
    list(text = "1 2\n-\n", msg = "line 2, field 1 of %s is \"-\", not a number"),
    list(text = paste0("1 ", strrep("9", 50), "z\n"), msg = sprintf("is \"%s...\", not a number", strrep("9", 40))))
  for (k in files) {
    file <- write_bytes(k$text)
    expected <- if (grepl("%s", k$msg, fixed = TRUE)) sprintf(k$msg, file) else k$msg
    expect_error(read(file), expected, fixed = TRUE, info = k$text)
    unlink(file)
  }
  file <- write_bytes("a 1\n")
  on.exit(unlink(file))
  expect_error(read(file, ids = 3L), sprintf("line 1 of %s has 2 fields, fewer than the 3 identifier columns", file),
               fixed = TRUE)
  args <- list(
    list(args = list(file, FALSE, -1L, 0L, "", "NA"), msg = "`id_columns` is -1"),
    list(args = list(file, FALSE, NA_integer_, 0L, "", "NA"), msg = "`id_columns` is NA"),
    list(args = list(file, FALSE, 1L, 2L, "", "NA"), msg = "`row_names` is 2; it must lie in 0..1"),
    list(args = list(file, FALSE, 1L, -1L, "", "NA"), msg = "`row_names` is -1"),
    list(args = list(file, FALSE, 0L, 0L, ",;", "NA"), msg = "`sep` is \",;\""),
    list(args = list(file, FALSE, 0L, 0L, "\n", "NA"), msg = "`sep` must not be a line feed"),
    list(args = list(file, FALSE, 0L, 0L, "", 1), msg = "`na` is not text"),
    list(args = list(1, FALSE, 0L, 0L, "", "NA"), msg = "expecting a string"),
    list(args = list(file, "yes", 0L, 0L, "", "NA"), msg = "not compatible with requested type"),
    list(args = list(file.path(tempdir(), "none.txt"), FALSE, 0L, 0L, "", "NA"), msg = "error while opening file"))
  for (k in args) expect_error(do.call(.Call, c("cread_table", k$args, PACKAGE = "lumbra")), k$msg, fixed = TRUE)
  skip_if_not(file.exists("/dev/zero"))
  expect_error(read("/dev/zero"), "/dev/zero is not a regular file", fixed = TRUE)
})

test_that("out of memory is an R error of class std::bad_alloc that names the size asked for", {
  skip_on_os("windows")
  # The address sanitizer's shadow memory does not fit under the address-space limit.
  skip_if(nzchar(Sys.getenv("LUMBRA_SANITIZER")), "address-space limit under the sanitizer")
  # Each result needs 1e5 x 1e5 doubles (74.5 GB), or 1e5 x 999997 saved draws, far
  # beyond the child's 4 GB limit; the draws of 2e9 iterations fail inside Eigen,
  # where no size is known.
  result <- "could not allocate 74.5 GB for the 100000 x 100000 result (std::bad_alloc)"
  cases <- list(
    list(call = 'cgrm", tall, 0, FALSE, 0, 1L', msg = result),
    list(call = 'cgrm", tall, rep(1, 2), TRUE, 0, 1L', msg = result),
    list(call = 'camat", tall, 0, 0L, 1L', msg = result),
    list(call = 'camat", tall, 0, 1L, 1L', msg = result),
    list(call = 'cdmat", tall, 0, 1L', msg = result),
    list(call = 'ccross", tall, rep(1, 2), 1L', msg = result),
    list(call = 'ccov", t(tall), 0, rep(0.5, 2), 0L, 1L', msg = result),
    list(call = 'ccp_dense_dense", tall, t(tall), 1L', msg = result),
    list(call = 'ccp_sparse_dense", Matrix::Matrix(tall, sparse = TRUE), t(tall)', msg = result),
    list(call = 'clmm", list(y), X, term("fixed"), list(Z), list(term("random")), thinned, 0L, 1L',
         msg = "could not allocate 745.1 GB for the 100000 x 999997 matrix of saved samples (std::bad_alloc)"),
    list(call = 'clmm", list(y), X, term("fixed"), list(), list(), endless, 0L, 1L',
         msg = "out of memory (std::bad_alloc)"))
  if (!requireNamespace("Matrix", quietly = TRUE)) cases[[9]] <- NULL
  child <- in_child_r(c(
    'tall <- matrix(c(0, 1, 2, 1), 1e5, 2)',
    'term <- function(method) list(scale = 1, df = 4, sparse_or_dense = "dense", method = method)',
    'endless <- list(niter = 2000000000L, burnin = 2L, full_output = FALSE, verbose = FALSE,',
    '                scale_e = 1, df_e = 4, seed = 7)',
    'thinned <- modifyList(endless, list(niter = 1000000L, thin = 1L))',
    'set.seed(1); y <- rnorm(12); X <- cbind(1, rnorm(12)); Z <- matrix(rnorm(12 * 1e5), 12)',
    'show <- function(e) cat("caught", paste(class(e), collapse = "|"), conditionMessage(e), sep = "\\t", "\\n")',
    vapply(cases, function(k) sprintf('tryCatch({.Call("%s, PACKAGE = "lumbra"); cat("no error\\n")}, error = show)',
                                     k$call), ""),
    'cat("still running\\n")'), memory_limit_kb = 4e6)
  expect_identical(child$status, 0L)
  expect_identical(tail(child$output, 1), "still running")
  caught <- grep("^caught\t", child$output, value = TRUE)
  expect_length(caught, length(cases))
  fields <- strsplit(sub("\t ?$", "", caught), "\t", fixed = TRUE)
  for (k in seq_along(cases)) {
    expect_identical(fields[[k]][2], "std::bad_alloc|C++Error|error|condition", info = cases[[k]]$call)
    expect_identical(fields[[k]][3], cases[[k]]$msg, info = cases[[k]]$call)
  }
})

test_that("PLINK routines given no samples, bad counts or codes, or NA file names fail in R, never end it", {
  child <- in_child_r(c(
    'p <- file.path(tempdir(), "zero"); write_plink(p, matrix(c(-1, 0, 1), 3, 10))',
    'writeBin(as.raw(c(0x6c, 0x1b, 1)), paste0(p, ".bed")); file.create(paste0(p, ".fam"))',
    'bed <- paste0(p, ".bed")',
    'show <- function(e) cat("caught", conditionMessage(e), "\\n")',
    'tryCatch(bed_genotypes(p), error = show)',
    'tryCatch(read_plink(p), error = show)',
    'for (n in list(0L, -1L, NA_integer_)) {',
    '  tryCatch(.Call("cbed_read", bed, n, 10L, 1L, NULL, FALSE, NULL, FALSE, 1L, PACKAGE = "lumbra"), error = show)',
    '  tryCatch(.Call("cbed_counts", bed, n, 10L, 1L, 1L, PACKAGE = "lumbra"), error = show)',
    '}',
    'tryCatch(.Call("cbed_read", bed, 1L, -1L, integer(0), NULL, FALSE, NULL, FALSE, 1L, PACKAGE = "lumbra"),',
    '         error = show)',
    'tryCatch(.Call("cbed_read", bed, 2147483647L, 2147483647L, 1L, NULL, FALSE, NULL, FALSE, 1L,',
    '               PACKAGE = "lumbra"), error = show)',
    'cat("still running\\n")'))
  expect_identical(child$status, 0L)
  expect_identical(tail(child$output, 1), "still running")
  caught <- sub(" $", "", sub("^caught ", "", grep("^caught", child$output, value = TRUE)))
  fam <- "lists no individuals"
  expect_length(caught, 10)
  expect_match(caught[1:2], fam, fixed = TRUE)
  expect_identical(caught[3:8], rep(c("samples is 0; a .bed file set needs at least 1",
                                      "samples is -1; a .bed file set needs at least 1",
                                      "samples is NA; a .bed file set needs at least 1"), each = 2))
  expect_identical(caught[9], "variants is -1; a .bed file set needs at least 0")
  expect_match(caught[10], "has 3 bytes, expected 1152921504069976067 = 3 + 2147483647 variants", fixed = TRUE)

  X <- matrix(c(-1, 0, 1, 1, 0, -1), 3)
  prefix <- write_plink(tempfile("codes"), X, coding = "centered")
  bed <- paste0(prefix, ".bed")
  relationship <- function(form) .Call("cbed_relationship", bed, 3L, 2L, 1:2, form, NULL, 0, FALSE, 1024L, TRUE,
                                       NULL, 1L, PACKAGE = "lumbra")
  for (form in list(4L, -1L, NA_integer_))
    expect_error(relationship(form), sprintf("form is %s, not a relationship form code in 0..3",
                                             if (is.na(form)) "NA" else form), fixed = TRUE)
  expect_equal(relationship(0L), genomic_relationship(X), ignore_attr = TRUE)
  here <- setwd(tempdir())
  on.exit(setwd(here))
  for (call in list(quote(.Call("cbed_write", NA_character_, X, PACKAGE = "lumbra")),
                    quote(.Call("cbed_read", NA_character_, 3L, 2L, 1L, NULL, FALSE, NULL, FALSE, 1L,
                                PACKAGE = "lumbra")),
                    quote(.Call("cfield_table", NA_character_, 6L, rep(FALSE, 6), PACKAGE = "lumbra")),
                    quote(.Call("cfile_identity", NA_character_, PACKAGE = "lumbra"))))
    expect_error(eval(call), "path is NA, not a file name", fixed = TRUE, info = deparse(call))
  expect_error(.Call("cbed_write", "", X, PACKAGE = "lumbra"), "path is empty, not a file name", fixed = TRUE)
  expect_error(.Call("cwrite_plink", c(NA, "b", "c"), "x", c("a", "b", "c"), X, PACKAGE = "lumbra"),
               "targets must not hold NA or an empty name", fixed = TRUE)
  expect_false(file.exists("NA"))
  expect_error(.Call("cfield_table", paste0(prefix, ".bim"), -1L, logical(0), PACKAGE = "lumbra"),
               "fields must be a positive count", fixed = TRUE)
  # The identity a held set records is checked at every open.
  path <- structure(bed, identity = "0:0:0:0.0")
  expect_error(.Call("cbed_counts", path, 3L, 2L, 1:2, 1L, PACKAGE = "lumbra"), "changed since it was opened",
               fixed = TRUE)
})

test_that("routines that work in place copy a total that another variable shares", {
  total <- matrix(c(1, 2, 3, 4), 2)
  shared <- total
  mirrored <- .Call("cmirror_lower", total, PACKAGE = "lumbra")
  expect_identical(mirrored, matrix(c(1, 2, 2, 4), 2))
  expect_identical(shared, matrix(c(1, 2, 3, 4), 2))
  expect_identical(total, matrix(c(1, 2, 3, 4), 2))
  kept <- list(total)
  added <- .Call("cadd_cross", kept[[1]], matrix(1, 2, 2), PACKAGE = "lumbra")
  expect_identical(added, total + 1)
  expect_identical(kept[[1]], matrix(c(1, 2, 3, 4), 2))
  expect_identical(shared, matrix(c(1, 2, 3, 4), 2))
  # An unshared buffer is the result itself, changed in place.
  own <- function() {
    buffer <- matrix(0, 2, 2)
    address <- .Internal(address(buffer))
    buffer <- .Call("cadd_cross", buffer, matrix(1, 2, 2), PACKAGE = "lumbra")
    identical(.Internal(address(buffer)), address)
  }
  expect_true(own())
})

test_that("reading a large .bed and the eigendecomposition of a kinship stop at an interrupt or a time limit", {
  set.seed(44)
  X <- matrix(sample(c(-1, 0, 1), 2000 * 20000, TRUE), 2000)
  prefix <- write_plink(tempfile("large"), X)
  rm(X)
  expect_match(under_time_limit(read_plink(prefix), seconds = 0.02), "time limit", fixed = TRUE)
  unlink(paste0(prefix, c(".bed", ".bim", ".fam")))
  n <- 1200
  K <- matrix(0.3, n, n) + diag(n) + outer(seq_len(n), seq_len(n), function(i, j) cos(i * j) / n)
  K <- (K + t(K)) / 2
  expect_match(under_time_limit(.Call("csymmetric_eigen", K, PACKAGE = "lumbra"), seconds = 0.05), "time limit",
               fixed = TRUE)
  # Once interrupted, the next decomposition runs as before; it is eigen()'s own.
  small <- K[1:60, 1:60]
  expect_identical(.Call("csymmetric_eigen", small, PACKAGE = "lumbra"), eigen(small, symmetric = TRUE)[1:2])
  expect_error(.Call("csymmetric_eigen", matrix(NA_real_, 2, 2), PACKAGE = "lumbra"),
               "A has infinite or missing values", fixed = TRUE)
})
