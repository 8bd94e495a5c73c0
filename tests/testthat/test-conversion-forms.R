not_compatible <- "not compatible with requested type"

test_that("sparse arguments: S4, slots, class, in that order", {
  methods::setClass("fourSlots", representation(Dim = "integer", i = "integer", p = "integer", x = "numeric"))
  on.exit(methods::removeClass("fourSlots"))
  B <- diag(2)
  cases <- list(
    list(arg = diag(2),                         msg = "not an S4 object", type = "Rcpp::not_s4"),
    list(arg = Matrix::Matrix(c(1, 2, 3, 4), 2), msg = "no such slot",     type = "Rcpp::no_such_slot"),
    list(arg = methods::as(Matrix::Matrix(diag(2), sparse = TRUE), "TsparseMatrix"),
         msg = "no such slot", type = "Rcpp::no_such_slot"),
    list(arg = methods::new("fourSlots", Dim = c(2L, 2L), i = 0:1, p = c(0L, 1L, 2L), x = c(1, 1)),
         msg = "Need S4 class CsparseMatrix for an mapped sparse matrix", type = "std::invalid_argument"))
  for (k in cases) expect_failure_text(entry("ccp_sparse_dense", k$arg, B), k$msg, k$type)
})

test_that("classes that contain CsparseMatrix are read as the entries they store", {
  S <- Matrix::Matrix(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3), sparse = TRUE)
  expect_s4_class(S, "dsCMatrix")
  stored <- as.matrix(Matrix::triu(S))
  B <- matrix(as.double(1:6), 3)
  expect_equal(entry("ccp_sparse_dense", S, B), stored %*% B)
  empty <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0), dims = c(3, 3))
  expect_identical(entry("ccp_sparse_dense", empty, B), matrix(0, 3, 2))
})

test_that("sparse objects with inconsistent slots are refused, never read out of bounds", {
  A <- Matrix::sparseMatrix(i = c(1, 3, 2), j = c(1, 1, 2), x = c(1, 2, 3), dims = c(3, 2))
  B <- diag(2)
  broken <- list(
    within(list(), { a <- A; a@i[2] <- 3L }),
    within(list(), { a <- A; a@i[1] <- -1L }),
    within(list(), { a <- A; a@p[1] <- 1L }),
    within(list(), { a <- A; a@p <- c(0L, 2L, 1L) }),
    within(list(), { a <- A; a@p[3] <- 5L }),
    within(list(), { a <- A; a@x <- 1 }),
    within(list(), { a <- A; a@Dim <- c(3L, -1L) }),
    within(list(), { a <- A; a@Dim <- c(3L, 5L) }))
  for (k in broken) {
    cond <- condition_of(entry("ccp_sparse_dense", k$a, matrix(1, 2, 2)))
    expect_s3_class(cond, "std::invalid_argument")
    expect_match(conditionMessage(cond), "sparse matrix with inconsistent slots")
  }
})

test_that("text arguments need one string", {
  expect_failure_text(entry("cscanx", c("a.txt", "b.txt")), "expecting a single value", "Rcpp::not_compatible")
  expect_failure_text(entry("cscanx", 3), "expecting a string", "Rcpp::not_compatible")
})

test_that("thread counts follow R's coercion and stay as the last call left them", {
  A <- diag(2)
  counts <- list(list(arg = 3L, want = 3L), list(arg = 2.9, want = 2L), list(arg = TRUE, want = 1L),
                 list(arg = 0L, want = 1L), list(arg = -4L, want = 1L), list(arg = 1L, want = 1L))
  for (k in counts) {
    entry("ccp_dense_dense", A, A, k$arg)
    expect_identical(entry("get_max_threads"), k$want, info = deparse(k$arg))
  }
  expect_failure_text(entry("ccp_dense_dense", A, A, c(1L, 2L)), "expecting a single value", "Rcpp::not_compatible")
  expect_failure_text(entry("ccp_dense_dense", A, A, "2"), not_compatible, "Rcpp::not_compatible")
})

test_that("list arguments go through as.list and elements are read by name", {
  y <- c(1, 2, 3, 4)
  X <- matrix(1, 4, 1)
  term <- list(scale = 1, df = 4, sparse_or_dense = "dense", method = "fixed")
  control <- list(niter = 3, burnin = 1, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 4, seed = 1)
  fit <- function(phenotypes = list(y), ctl = control, fixed_term = term)
    entry("clmm", phenotypes, X, fixed_term, list(), list(), ctl, 0L, 1L)

  # A plain vector becomes a list of one-value phenotypes.
  expect_named(entry("clmm", c(1, 2), matrix(1, 1, 1), term, list(), list(), control, 0L, 1L),
               paste0("PHENOTYPE_", 1:2))
  expect_named(fit(list(a = y)), "PHENOTYPE_1")
  pointer <- new("externalptr")
  expect_failure_text(fit(pointer), conditionMessage(condition_of(as.list(pointer))), "Rcpp::eval_error")
  expect_failure_text(fit(ctl = control[names(control) != "seed"]), "index out of bounds",
                      "Rcpp::index_out_of_bounds")
  expect_failure_text(fit(fixed_term = unname(term)), "index out of bounds", "Rcpp::index_out_of_bounds")
  expect_failure_text(fit(fixed_term = replace(term, "method", list(1))), "expecting a string",
                      "Rcpp::not_compatible")
  expect_named(fit(ctl = c(control, extra = "ignored")), "PHENOTYPE_1")
})
