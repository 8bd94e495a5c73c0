# Argument checks and coercions shared by the exported functions. Every failure
# is an R error whose message names the argument, so the caller sees at once
# which input to fix; the compiled entry points then only ever see values of
# the exact storage type and shape they expect.

fail <- function(...) stop(sprintf(...), call. = FALSE)

# A short description of what a value is, for messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (methods::is(x, "Matrix")) return(sprintf("a \"%s\"", class(x)[1]))
  shape <- if (is.matrix(x)) "matrix" else if (is.list(x)) "list" else "vector"
  if (is.list(x) && !is.matrix(x)) return("a list")
  sprintf("a %s %s", typeof(x), shape)
}

show_value <- function(x) {
  if (length(x) != 1) return(sprintf("%s of length %d", describe(x), length(x)))
  format(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    fail("`%s` must be TRUE or FALSE, not %s", name, show_value(x))
  x
}

check_number <- function(x, name, lower = -Inf, upper = Inf) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x))
    fail("`%s` must be a single finite number, not %s", name, show_value(x))
  if (x < lower || x > upper)
    fail("`%s` must lie in [%s, %s], not %s", name, format(lower), format(upper), format(x))
  as.double(x)
}

check_count <- function(x, name, lower = 0, upper = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x))
    fail("`%s` must be a single whole number, not %s", name, show_value(x))
  if (x < lower || x > upper)
    fail("`%s` must be at least %s and at most %s, not %s", name, format(lower), format(upper), format(x))
  x
}

check_threads <- function(threads) as.integer(check_count(threads, "threads", lower = 1, upper = 1024))

check_choice <- function(x, name, choices) {
  if (!is.character(x) || length(x) != 1 || is.na(x) || !(x %in% choices))
    fail("`%s` must be one of %s, not %s", name,
         paste0("\"", choices, "\"", collapse = ", "), show_value(x))
  x
}

#' Default thread count
#'
#' The number of threads the package's functions use when their `threads`
#' argument is not given: the option `lumbra.threads`, or 1 when it is unset.
#' Set it once per session with `options(lumbra.threads = 4)`. After each
#' call the functions restore the OpenMP default team size they found (see
#' [max_threads()]).
#'
#' @return An integer.
#' @examples
#' default_threads()
#' old <- options(lumbra.threads = 2)
#' default_threads()
#' options(old)
#' @export
default_threads <- function() check_threads(getOption("lumbra.threads", 1L))

# Size mismatch in the house style: "`weights` has 3 entries, `X` has 5 columns".
check_size <- function(got, want, name, what, other, other_what) {
  if (got != want)
    fail("`%s` has %d %s, `%s` has %d %s", name, got, what, other, want, other_what)
  invisible(TRUE)
}

is_sparse <- function(x) methods::is(x, "sparseMatrix")

# Dense numeric matrix in double storage. Accepts numeric, integer and logical
# matrices and vectors (a vector is one column) and data frames whose columns
# are all numeric or logical. Dimnames are kept.
as_numeric_matrix <- function(x, name, allow_na = FALSE) {
  if (is.data.frame(x)) {
    bad <- names(x)[!vapply(x, function(col) (is.numeric(col) || is.logical(col)) && !is.factor(col), NA)]
    if (length(bad))
      fail("`%s` must hold numbers only; column \"%s\" is not numeric", name, bad[1])
    x <- as.matrix(x)
  } else if (methods::is(x, "Matrix")) {
    x <- as.matrix(x)
  }
  if (!(is.numeric(x) || is.logical(x)) || is.object(x) && !is.matrix(x) || is.list(x))
    fail("`%s` must be a numeric matrix, not %s", name, describe(x))
  if (!is.matrix(x)) x <- matrix(x, ncol = 1, dimnames = list(names(x), NULL))
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!allow_na && anyNA(x))
    fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x)))
  x
}

# Numeric vector in double storage; a one-column matrix or data frame counts.
as_numeric_vector <- function(x, name, allow_na = FALSE) {
  if (is.data.frame(x) || is.matrix(x)) {
    if (NCOL(x) != 1) fail("`%s` must be a numeric vector, not a %s with %d columns",
                           name, if (is.data.frame(x)) "data frame" else "matrix", NCOL(x))
    labels <- rownames(x)
    x <- if (is.data.frame(x)) x[[1]] else x[, 1]
    names(x) <- labels
  }
  if (!(is.numeric(x) || is.logical(x)) || is.factor(x) || is.list(x))
    fail("`%s` must be a numeric vector, not %s", name, describe(x))
  labels <- names(x)
  x <- as.double(x)
  names(x) <- labels
  if (!allow_na && anyNA(x))
    fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x)))
  if (any(is.infinite(x))) fail("`%s` has %d infinite values", name, sum(is.infinite(x)))
  x
}

# Any sparse matrix of the Matrix package as a general "dgCMatrix". Symmetric
# and triangular classes store only part of their entries; the compiled code
# reads the stored entries alone, so they are expanded here.
as_dgc <- function(x, name) {
  if (!is_sparse(x)) fail("`%s` must be a sparse matrix, not %s", name, describe(x))
  x <- methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (anyNA(x@x)) fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x@x)))
  x
}

# A matrix argument that may be dense or sparse: sparse stays sparse.
as_any_matrix <- function(x, name) {
  if (is_sparse(x)) as_dgc(x, name) else as_numeric_matrix(x, name)
}

# Genotype matrix coded -1/0/1 (copies of the counted allele minus one).
# Counts 0/1/2 are shifted; "auto" takes a matrix holding any value above 1 as
# counts and anything else as already centred.
as_genotypes <- function(x, name = "genotypes", coding = "auto") {
  check_choice(coding, "coding", c("auto", "centered", "counts"))
  if (is_sparse(x)) x <- as.matrix(x)
  x <- as_numeric_matrix(x, name, allow_na = TRUE)
  if (length(x) == 0) return(x)
  # One pass each (range() copies); an NA anywhere makes the minimum NA.
  range_x <- c(min(x), max(x))
  if (anyNA(range_x)) fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x)))
  if (coding == "auto") coding <- if (range_x[2] > 1) "counts" else "centered"
  if (coding == "counts") {
    if (range_x[1] < 0 || range_x[2] > 2)
      fail("`%s` coded as allele counts must lie in [0, 2]; found values from %s to %s",
           name, format(range_x[1]), format(range_x[2]))
    x <- x - 1
  } else if (range_x[1] < -1 || range_x[2] > 1) {
    fail("`%s` coded as -1/0/1 must lie in [-1, 1]; found values from %s to %s",
         name, format(range_x[1]), format(range_x[2]))
  }
  x
}

# Columns whose values are all equal carry no information. The compiled column
# variance is exactly 0 for a constant column (its mean is then exact) and
# positive otherwise, and needs no copy of the matrix.
polymorphic_columns <- function(x) {
  if (nrow(x) < 2) return(rep(FALSE, ncol(x)))
  as.vector(.Call("ccolmv", x, TRUE, PACKAGE = "lumbra")) > 0
}
