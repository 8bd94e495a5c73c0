library(Matrix)

test_that("dense products equal %*% for shapes around the register blocks, on 1 and 4 threads", {
  set.seed(11)
  shapes <- list(c(2, 3, 2), c(1, 1, 1), c(17, 33, 13), c(8, 256, 6), c(131, 257, 143), c(5, 900, 700),
                 c(9, 0, 7), c(0, 4, 3))
  for (d in shapes) {
    A <- matrix(rnorm(d[1] * d[2]), d[1], d[2])
    B <- matrix(rnorm(d[2] * d[3]), d[2], d[3])
    for (threads in c(1L, 4L, 7L)) {
      result <- lumbra_call("ccp_dense_dense", A, B, threads)
      expect_equal(dim(result), d[c(1, 3)])
      expect_equal(result, A %*% B, tolerance = 1e-12, info = paste(d, collapse = "x"))
    }
  }
})

test_that("the four products agree in every storage form; only sparse x sparse is sparse", {
  set.seed(12)
  A <- rsparsematrix(40, 30, 0.1)
  B <- rsparsematrix(30, 25, 0.1)
  expected <- as.matrix(A) %*% as.matrix(B)
  expect_equal(lumbra_call("ccp_dense_dense", as.matrix(A), as.matrix(B), 2L), expected)
  expect_equal(lumbra_call("ccp_dense_sparse", as.matrix(A), B), expected)
  expect_equal(lumbra_call("ccp_sparse_dense", A, as.matrix(B)), expected)
  product <- lumbra_call("ccp_sparse_sparse", A, B)
  expect_s4_class(product, "dgCMatrix")
  expect_true(validObject(product))
  expect_equal(as.matrix(product), expected)
  expect_equal(product, A %*% B)
  # The first argument is the left factor: A %*% B, not crossprod.
  A <- matrix(1:6 + 0, 2, 3)
  B <- matrix(c(1, 0, 2, 1, 3, 1) + 0, 3, 2)
  expect_equal(lumbra_call("ccp_dense_dense", A, B, 1L), A %*% B)
})

test_that("sparse matrices work in a process where the package alone left Matrix (and Rcpp) unloaded", {
  set.seed(14)
  A <- rsparsematrix(7, 6, 0.4)
  B <- rsparsematrix(6, 5, 0.4)
  S <- forceSymmetric(Matrix::crossprod(A))
  D <- matrix(rnorm(30), 6, 5)
  given <- tempfile(fileext = ".rds")
  got <- tempfile(fileext = ".rds")
  on.exit(unlink(c(given, got)))
  G <- Matrix(matrix(sample(0:2, 42, replace = TRUE), 7, 6), sparse = TRUE)
  saveRDS(list(A = A, B = B, S = S, D = D, G = G), given)
  # Objects read back from a file, so nothing but the package's own code loads Matrix.
  child <- in_child_r(c(
    "before <- c('Matrix', 'Rcpp') %in% loadedNamespaces()",
    sprintf("x <- readRDS('%s')", given),
    "out <- list(before = before, sparse = matprod(x$A, x$B), dense = matprod(x$A, x$D),",
    "            symmetric = matprod(x$S, x$D), direct = .Call('ccp_sparse_sparse', x$A, x$B, PACKAGE = 'lumbra'),",
    "            means = column_means(x$G), relationship = dim(genomic_relationship(x$G, coding = 'counts')),",
    "            attached = 'package:Matrix' %in% search())",
    sprintf("saveRDS(out, '%s')", got)))
  expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
  out <- readRDS(got)
  expect_identical(out$before, c(FALSE, FALSE))
  expect_false(out$attached)
  dense_A <- as.matrix(A)
  for (product in list(out$sparse, out$direct)) {
    expect_s4_class(product, "dgCMatrix")
    expect_equal(as.matrix(product), dense_A %*% as.matrix(B))
  }
  expect_equal(out$dense, dense_A %*% D)
  expect_equal(out$symmetric, crossprod(dense_A) %*% D)
  expect_equal(out$means, colMeans(as.matrix(G)))
  expect_identical(out$relationship, c(7L, 7L))
})

test_that("sparse x sparse keeps cancelling positions and handles empty operands", {
  A <- sparseMatrix(i = c(1, 1), j = c(1, 2), x = c(1, 1), dims = c(1, 2))
  B <- sparseMatrix(i = c(1, 2), j = c(1, 1), x = c(1, -1), dims = c(2, 1))
  product <- lumbra_call("ccp_sparse_sparse", A, B)
  expect_equal(dim(product), c(1L, 1L))
  expect_identical(product@x, 0)
  expect_identical(product@i, 0L)
  empty <- sparseMatrix(i = integer(0), j = integer(0), x = numeric(0), dims = c(3, 4))
  expect_equal(length(lumbra_call("ccp_sparse_sparse", empty, rsparsematrix(4, 2, 0.5))@x), 0)
  expect_equal(lumbra_call("ccp_sparse_dense", empty, matrix(1, 4, 2)), matrix(0, 3, 2))
  expect_equal(lumbra_call("ccp_dense_sparse", matrix(1, 2, 3), empty), matrix(0, 2, 4))
})

test_that("sparse x sparse stores every reached position, rows ascending, for short and long result columns", {
  set.seed(21)
  # Short columns sort their rows, long ones take a pass over all rows; row counts
  # above 256 and 65536 need two and three bytes of row index.
  cases <- list(list(rows = 50, inner = 40, columns = 30, density = c(0.05, 0.05)),
                list(rows = 300, inner = 200, columns = 40, density = c(0.01, 0.02)),
                list(rows = 300, inner = 200, columns = 40, density = c(0.2, 0.3)),
                list(rows = 70000, inner = 30, columns = 6, density = c(0.001, 0.5)),
                list(rows = 70000, inner = 30, columns = 6, density = c(0.3, 0.5)))
  for (case in cases) {
    A <- rsparsematrix(case$rows, case$inner, case$density[1])
    B <- rsparsematrix(case$inner, case$columns, case$density[2])
    B[, 2] <- 0
    B <- drop0(B)
    # Explicit zeros are stored entries: they reach positions like any other.
    A@x[seq(1, length(A@x), by = 3)] <- 0
    B@x[seq(2, length(B@x), by = 4)] <- 0
    product <- lumbra_call("ccp_sparse_sparse", A, B)
    info <- sprintf("%d x %d x %d", case$rows, case$inner, case$columns)
    expect_true(validObject(product), info = info)
    pattern <- function(S) sparseMatrix(i = S@i + 1L, p = S@p, x = rep(1, length(S@x)), dims = dim(S))
    reached <- which(as.matrix(pattern(A) %*% pattern(B)) > 0)
    positions <- product@i + 1 + case$rows * rep(seq_len(case$columns) - 1, diff(product@p))
    expect_identical(positions, as.numeric(reached), info = info)
    expect_equal(as.matrix(product), as.matrix(A %*% B), tolerance = 1e-13, info = info)
    expect_equal(diff(product@p)[2], 0L, info = info)
  }
})

test_that("ccross forms X diag(d) X', exactly symmetric, on any thread count", {
  set.seed(13)
  X <- matrix(rnorm(150 * 700), 150, 700)
  d <- runif(700)
  result <- lumbra_call("ccross", X, d, 1L)
  expect_equal(result, tcrossprod(sweep(X, 2, d, `*`), X), tolerance = 1e-12)
  expect_identical(result, t(result))
  expect_equal(lumbra_call("ccross", X, d, 4L), result, tolerance = 1e-13)
  expect_equal(lumbra_call("ccross", X, rep(1, 700), 2L), tcrossprod(X), tolerance = 1e-12)
  expect_identical(lumbra_call("ccross", X, rep(0, 700), 2L), matrix(0, 150, 150))
  expect_identical(lumbra_call("ccross", matrix(0, 4, 0), numeric(0), 1L), matrix(0, 4, 4))
})

test_that("non-conforming sizes are refused with both sizes named", {
  cases <- list(
    list(name = "ccp_dense_dense", args = list(matrix(1, 2, 3), matrix(1, 2, 2), 1L),
         msg = "`A` has 3 columns, `B` has 2 rows"),
    list(name = "ccp_dense_sparse", args = list(matrix(1, 2, 1), rsparsematrix(3, 2, 0.5)),
         msg = "`A` has 1 column, `B` has 3 rows"),
    list(name = "ccp_sparse_dense", args = list(rsparsematrix(3, 2, 0.5), matrix(1, 4, 2)),
         msg = "`A` has 2 columns, `B` has 4 rows"),
    list(name = "ccp_sparse_sparse", args = list(rsparsematrix(3, 2, 0.5), rsparsematrix(5, 2, 0.5)),
         msg = "`A` has 2 columns, `B` has 5 rows"),
    list(name = "ccross", args = list(matrix(1, 2, 5), c(1, 2, 3), 1L),
         msg = "`column_weights` has 3 entries, `X` has 5 columns"))
  for (k in cases) expect_error(do.call(lumbra_call, c(k$name, k$args)), k$msg, fixed = TRUE)
})

test_that("arguments are converted as views, thread count first", {
  cases <- list(
    list(args = list(matrix(1:4, 2), matrix(1, 2, 2), 1L), msg = "Wrong R type for mapped vector"),
    list(args = list(rsparsematrix(2, 2, 1), matrix(1, 2, 2), 1L), msg = "not compatible with requested type"),
    list(args = list(matrix(1, 2, 2), matrix(1, 2, 2), c(1L, 2L)), msg = "expecting a single value"),
    list(args = list(matrix(1:4, 2), matrix(1, 2, 2), "two"), msg = "not compatible with requested type"))
  for (k in cases) expect_error(do.call(lumbra_call, c("ccp_dense_dense", k$args)), k$msg, fixed = TRUE)
  expect_error(lumbra_call("ccp_sparse_dense", matrix(1, 2, 2), matrix(1, 2, 2)), "not an S4 object", fixed = TRUE)
  # A plain vector is one column.
  expect_equal(lumbra_call("ccp_dense_dense", matrix(1:3 + 0, 1), c(1, 2, 3), 1L), matrix(14, 1, 1))
})

test_that("thread settings stay as the last product left them; dimnames are not carried", {
  A <- matrix(1, 2, 2, dimnames = list(c("a", "b"), c("c", "d")))
  result <- lumbra_call("ccp_dense_dense", A, A, 3L)
  expect_equal(lumbra_call("get_max_threads"), 3L)
  expect_null(dimnames(result))
  lumbra_call("ccross", A, c(1, 1), 0L)
  expect_equal(lumbra_call("get_max_threads"), 1L)
})
