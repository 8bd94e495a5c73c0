#' Product of two matrices, dense or sparse
#'
#' `A %*% B` for any mix of dense matrices and sparse matrices of the Matrix
#' package, computed in compiled code. Two dense operands use a blocked,
#' multithreaded product; a dense and a sparse operand a product over the
#' stored entries; two sparse operands give a sparse result.
#'
#' @param A,B Numeric (or integer, logical) matrices, data frames of numbers,
#'   or sparse matrices of the Matrix package. `A` must have as many columns as
#'   `B` has rows.
#' @param threads Number of threads (used when both operands are dense).
#' @return A numeric matrix, or a "dgCMatrix" when both operands are sparse.
#'   Dimension names are taken from the rows of `A` and the columns of `B`.
#' @examples
#' A <- matrix(rnorm(6), 2)
#' B <- matrix(rnorm(6), 3)
#' all.equal(matprod(A, B), A %*% B)
#' S <- Matrix::rsparsematrix(3, 4, 0.5)
#' matprod(A, S)
#' @export
matprod <- function(A, B, threads = default_threads()) {
  threads <- check_threads(threads)
  A <- as_any_matrix(A, "A")
  B <- as_any_matrix(B, "B")
  if (ncol(A) != nrow(B))
    fail("`A` has %d columns, `B` has %d rows", ncol(A), nrow(B))
  out <- if (is_sparse(A) && is_sparse(B)) {
    .Call("ccp_sparse_sparse", A, B, PACKAGE = "lumbra")
  } else if (is_sparse(A)) {
    .Call("ccp_sparse_dense", A, B, PACKAGE = "lumbra")
  } else if (is_sparse(B)) {
    .Call("ccp_dense_sparse", A, B, PACKAGE = "lumbra")
  } else {
    with_thread_default(.Call("ccp_dense_dense", A, B, threads, PACKAGE = "lumbra"))
  }
  if (!is.null(rownames(A)) || !is.null(colnames(B))) dimnames(out) <- list(rownames(A), colnames(B))
  out
}

#' Column-weighted outer product
#'
#' \eqn{X \mathrm{diag}(w) X'}{X diag(w) X'}, the sum over columns of
#' \eqn{w_j x_j x_j'}; with all weights 1 this is `tcrossprod(X)`.
#'
#' @param X A numeric matrix (or data frame of numbers).
#' @param weights A numeric vector with one weight per column of `X`; the
#'   default gives every column weight 1.
#' @param threads Number of threads for the product.
#' @return A symmetric n x n numeric matrix, n the number of rows of `X`.
#' @examples
#' X <- matrix(rnorm(12), 3)
#' all.equal(weighted_tcrossprod(X, 1:4), X %*% diag(1:4) %*% t(X))
#' @export
weighted_tcrossprod <- function(X, weights = rep(1, ncol(X)), threads = default_threads()) {
  threads <- check_threads(threads)
  X <- as_numeric_matrix(X, "X")
  weights <- as_numeric_vector(weights, "weights")
  check_size(length(weights), ncol(X), "weights", "entries", "X", "columns")
  out <- with_thread_default(.Call("ccross", X, weights, threads, PACKAGE = "lumbra"))
  if (!is.null(rownames(X))) dimnames(out) <- list(rownames(X), rownames(X))
  out
}

#' Weighted covariance or correlation matrix with shrinkage
#'
#' The covariance matrix of the columns of `X` with observation weights `w`,
#' \eqn{Z' \mathrm{diag}(w) Z / (1 - \sum w_i^2)}{Z' diag(w) Z / (1 - sum(w^2))},
#' where \eqn{Z} holds the columns centred on their weighted means
#' \eqn{\sum_i w_i x_{ij}}{sum(w x)}; it is unbiased for weights that sum to 1,
#' and the default equal weights 1/n give `cov(X)`. The matrix is then shrunk
#' towards the identity: \eqn{(1 - \lambda) S + \lambda I}{(1 - lambda) S + lambda I};
#' with `correlation = TRUE` it is the weighted correlation matrix with
#' \eqn{\lambda}{lambda} added to the diagonal.
#'
#' @param X A numeric matrix (or data frame of numbers), observations in rows.
#' @param weights Non-negative observation weights, one per row of `X`, not
#'   all zero. They are divided by their sum, so only their ratios matter
#'   (equal weights of any size give `cov(X)`); the default gives every row
#'   1/n.
#' @param lambda A number in \[0, 1\]: the amount of shrinkage.
#' @param correlation If `TRUE`, the correlation matrix instead of the
#'   covariance matrix.
#' @param threads Number of threads for the product.
#' @return A p x p numeric matrix, p the number of columns of `X`.
#' @examples
#' X <- matrix(rnorm(40), 10)
#' all.equal(weighted_cov(X), cov(X), check.attributes = FALSE)
#' weighted_cov(X, lambda = 0.1, correlation = TRUE)
#' @export
weighted_cov <- function(X, weights = NULL, lambda = 0, correlation = FALSE,
                         threads = default_threads()) {
  threads <- check_threads(threads)
  X <- as_numeric_matrix(X, "X")
  check_finite_values(X, "X")
  if (nrow(X) < 2) fail("`X` needs at least 2 rows, it has %d", nrow(X))
  lambda <- check_number(lambda, "lambda", 0, 1)
  correlation <- check_flag(correlation, "correlation")
  weights <- if (is.null(weights)) rep(1 / nrow(X), nrow(X)) else as_numeric_vector(weights, "weights")
  check_size(length(weights), nrow(X), "weights", "entries", "X", "rows")
  if (any(weights < 0)) fail("`weights` must not be negative; weight %s of row %d", format(weights[weights < 0][1]),
                             which(weights < 0)[1])
  total <- sum(weights)
  if (!(total > 0)) fail("`weights` are all zero; give at least two rows a positive weight")
  if (!is.finite(total)) fail("`weights` sum to %s; give smaller weights", format(total))
  weights <- weights / total
  if (sum(weights^2) >= 1 - sqrt(.Machine$double.eps))
    fail("`weights` put all weight on one row; their squares must sum to less than 1")
  out <- with_thread_default(.Call("ccov", X, lambda, weights, as.integer(correlation), threads,
                                   PACKAGE = "lumbra"))
  if (!is.null(colnames(X))) dimnames(out) <- list(colnames(X), colnames(X))
  out
}

#' Solve a symmetric positive definite system
#'
#' Solves \eqn{A x = B} by Cholesky decomposition. Only the lower triangle of
#' `A` (the diagonal included) is read.
#'
#' @param A A symmetric positive definite numeric matrix.
#' @param B A numeric matrix or vector of right-hand sides with as many rows
#'   as `A`.
#' @return A numeric matrix with the solutions in its columns.
#' @examples
#' A <- crossprod(matrix(rnorm(20), 5)) + diag(4)
#' b <- rnorm(4)
#' all.equal(chol_solve(A, b), solve(A, cbind(b)), check.attributes = FALSE)
#' @export
chol_solve <- function(A, B) {
  A <- as_numeric_matrix(A, "A")
  B <- as_numeric_matrix(B, "B")
  check_finite_values(A, "A")
  check_finite_values(B, "B")
  if (nrow(A) != ncol(A)) fail("`A` must be square; it has %d rows and %d columns", nrow(A), ncol(A))
  check_size(nrow(B), nrow(A), "B", "rows", "A", "rows")
  out <- tryCatch(.Call("csolve", A, B, PACKAGE = "lumbra"), "std::domain_error" = function(e)
    fail("`A` is not positive definite: %s", conditionMessage(e)))
  if (!solves_system(A, B, out)) fail("`A` is not positive definite")
  if (!is.null(colnames(A)) || !is.null(colnames(B))) dimnames(out) <- list(colnames(A), colnames(B))
  out
}

# The Cholesky solve returns numbers even when the decomposition broke down on
# a non-positive pivot. A Cholesky solve of a positive definite matrix is
# backward stable, so its residual is at rounding level; one random combination
# of the right-hand sides checks that in O(n^2) (a fixed irrational pattern,
# so R's random number stream is left alone).
solves_system <- function(A, B, X) {
  if (length(X) == 0) return(TRUE)
  if (!all(is.finite(X)) || any(diag(A) <= 0)) return(FALSE)
  full <- A
  full[upper.tri(full)] <- t(A)[upper.tri(A)]
  v <- 0.5 + (seq_len(ncol(B)) * 0.6180339887498949) %% 1
  x <- X %*% v
  residual <- full %*% x - B %*% v
  scale <- max(abs(full)) * max(abs(x)) * nrow(A) + max(abs(B %*% v))
  max(abs(residual)) <= 1e-8 * scale
}

#' Read a numeric matrix from a text file
#'
#' Reads a plain text file of numbers, one matrix row per line, in one fast
#' pass. Every field must be a number (as R writes numbers: `1`, `-0.25`,
#' `1.5e-8`, `Inf`, `NaN`) or a missing-value code from `na`, which is read as
#' `NA`; any other field is an error naming its line and field, so text never
#' turns silently into numbers. A leading UTF-8 byte-order mark is skipped and
#' lines holding only white space are ignored. There is no quoting: a
#' separator always separates (one pair of double quotes around a name or an
#' identifier is removed).
#'
#' A PLINK `.raw` export, for example, reads with
#' `read_matrix(path, header = TRUE, id_columns = 6, row_names = 2)`: the
#' marker names become the column names, the individual IDs the row names.
#'
#' The compiled entry point `cscanx` keeps its own, lenient reading (each field
#' as C's `atof` reads it, no header or missing values).
#'
#' @param file Path to a regular file (not a device or pipe).
#' @param header If `TRUE`, the first line holds a name for every column
#'   (identifier columns included).
#' @param id_columns Number of leading columns of identifiers on every line,
#'   kept as text instead of read as numbers.
#' @param row_names Which identifier column (1 to `id_columns`) gives the row
#'   names; 0 for none.
#' @param sep `""` (the default) for fields separated by any run of white
#'   space, or a single character such as `","` or `"\t"` that separates
#'   fields; white space around a field is then dropped and an empty field
#'   is `NA`.
#' @param na Fields that stand for a missing value.
#' @return A numeric matrix with one row per line and one column per numeric
#'   field. With identifier columns, the attribute `"ids"` holds them as a
#'   character matrix (one row per row of the result).
#' @examples
#' path <- tempfile()
#' writeLines(c("1 2 3", "4 NA 6"), path)
#' read_matrix(path)
#' writeLines(c("id,a,b", "x1,1,2", "x2,,4"), path)
#' read_matrix(path, header = TRUE, id_columns = 1, sep = ",")
#' @export
read_matrix <- function(file, header = FALSE, id_columns = 0, row_names = if (id_columns > 0) 1 else 0,
                        sep = "", na = "NA") {
  if (!is.character(file) || length(file) != 1 || is.na(file))
    fail("`file` must be a single file name, not %s", show_value(file))
  header <- check_flag(header, "header")
  id_columns <- as.integer(check_count(id_columns, "id_columns"))
  row_names <- as.integer(check_count(row_names, "row_names", upper = id_columns))
  if (!is.character(sep) || length(sep) != 1 || is.na(sep) || nchar(sep, "bytes") > 1 ||
      grepl("[0-9A-Za-z.+\"\n-]", sep))
    fail("`sep` must be \"\" or one character other than a letter, digit, sign, \".\", quote or line feed, not %s",
         show_value(sep))
  if (!is.character(na) || anyNA(na)) fail("`na` must be a character vector without NA, not %s", show_value(na))
  path <- path.expand(file)
  if (!file.exists(path)) fail("`file` does not exist: %s", file)
  if (dir.exists(path)) fail("`file` is a directory: %s", file)
  if (file.access(path, 4) != 0) fail("`file` cannot be read: %s", file)
  tryCatch(.Call("cread_table", path, header, id_columns, row_names, sep, na, PACKAGE = "lumbra"),
           error = function(e) {
             hint <- if (grepl("not a number$", conditionMessage(e)))
               "; give missing-value codes in `na`, text columns in `id_columns`, a line of names with `header = TRUE`"
             else ""
             fail("`file`: %s%s", conditionMessage(e), hint)
           })
}
