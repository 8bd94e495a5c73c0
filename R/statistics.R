#' Allele frequencies of a genotype matrix
#'
#' The frequency of the counted allele at each marker. Genotypes are in rows
#' (individuals) and columns (markers), coded either as -1/0/1 (copies of the
#' counted allele minus one) or as allele counts 0/1/2.
#'
#' @param genotypes A numeric, integer or logical matrix or a data frame of
#'   numbers, one row per individual and one column per marker, `NA` for a
#'   missing call; or a [bed_genotypes()] object, read from its file in blocks
#'   (its coding is fixed by the file).
#' @param coding How the genotypes are coded: `"auto"` (the default) decides
#'   only when the values prove it, taking a matrix with a value above 1 as
#'   allele counts 0/1/2 and one with a negative value as -1/0/1, and refuses
#'   a matrix of values in \[0, 1\] alone (it fits both codings);
#'   `"centered"` and `"counts"` say so explicitly.
#' @param impute With `"mean"` (the default) missing calls are allowed and the
#'   frequencies are those of the observed calls; `"none"` makes a missing call
#'   an error.
#' @param min_maf,max_missing,hwe_p,min_call_rate Marker filters as in
#'   [genomic_relationship()]: with any set, only the frequencies of the markers
#'   kept are returned.
#' @inheritParams lumbra_future
#' @return A numeric vector with one frequency per marker, named by the column
#'   names of `genotypes`. Frequencies are not folded: values above 0.5 are
#'   returned as they are. A marker without observed calls has frequency `NaN`.
#'   With missing calls, filters or a file, the attributes `markers` and
#'   `missing` (missing calls among the markers returned) are set.
#' @examples
#' X <- matrix(c(0L, 1L, 2L, 2L, 2L, 1L), 3)   # allele counts
#' allele_frequencies(X)
#' allele_frequencies(X - 1L)                  # the same markers coded -1/0/1
#' @export
allele_frequencies <- function(genotypes, coding = "auto", impute = c("mean", "none"),
                               min_maf = 0, max_missing = 1, hwe_p = 0, min_call_rate = 0, future = FALSE,
                               chunk_size = 8192) {
  check_genotype_value(genotypes)
  impute <- check_impute(impute)
  filters <- check_filters(min_maf, max_missing, hwe_p, min_call_rate)
  if (use_future(future, chunk_size)) return(future_frequencies(genotypes, coding, impute, filters, chunk_size))
  if (filters$active || is_bed(genotypes) || anyNA(genotypes))
    return(observed_frequencies(genotypes, coding, impute, filters))
  X <- as_genotypes(genotypes, coding = coding)
  if (nrow(X) == 0) fail("`genotypes` has no rows")
  out <- .Call("cmaf", X, PACKAGE = "lumbra")
  stats::setNames(as.vector(out), colnames(X))
}

#' Column means and variances
#'
#' Means or sample variances (denominator n - 1) of the columns of a numeric
#' matrix, computed in one pass over the data in compiled code.
#'
#' @param X A numeric, integer or logical matrix or vector, or a data frame of
#'   numbers.
#' @return A numeric vector with one value per column, named by the column
#'   names of `X`.
#' @examples
#' X <- matrix(c(1, 3, 2, 6), 2)
#' column_means(X)
#' column_variances(X)
#' @export
column_means <- function(X) {
  X <- as_numeric_matrix(X, "X")
  if (nrow(X) == 0) fail("`X` has no rows")
  stats::setNames(as.vector(.Call("ccolmv", X, FALSE, PACKAGE = "lumbra")), colnames(X))
}

#' @rdname column_means
#' @export
column_variances <- function(X) {
  X <- as_numeric_matrix(X, "X")
  if (nrow(X) < 2) fail("`X` needs at least 2 rows for a variance, it has %d", nrow(X))
  stats::setNames(as.vector(.Call("ccolmv", X, TRUE, PACKAGE = "lumbra")), colnames(X))
}

#' Trace of a matrix
#'
#' The sum of the diagonal entries `X[1, 1] + X[2, 2] + ...` up to the smaller
#' of the two dimensions.
#'
#' @param X A numeric matrix (integer and logical matrices are converted).
#' @return A number; 0 for an empty matrix.
#' @examples
#' matrix_trace(diag(3))
#' @export
matrix_trace <- function(X) {
  X <- as_numeric_matrix(X, "X", allow_na = TRUE)
  .Call("ctrace", X, PACKAGE = "lumbra")
}

#' OpenMP threads available to the library
#'
#' `max_threads()` reports the OpenMP default team size of R's thread;
#' `has_openmp()` tells whether the library was built with OpenMP.
#'
#' The package's functions with a `threads` argument run their compiled code on
#' that many threads and then put back the OpenMP default team size they found,
#' so other packages' parallel code in the same session is not affected (the
#' compiled entry points themselves, called with `.Call`, leave their count in
#' place). A count larger than four threads per processor (or than the OpenMP
#' thread limit, `OMP_THREAD_LIMIT`) is reduced to that maximum before it
#' reaches OpenMP, and a count the system cannot start is an R error.
#'
#' @return An integer, or a logical for `has_openmp()`.
#' @seealso [default_threads()] for the count used when `threads` is not given.
#' @examples
#' has_openmp()
#' max_threads()
#' @export
max_threads <- function() .Call("get_max_threads", PACKAGE = "lumbra")

#' @rdname max_threads
#' @export
has_openmp <- function() identical(.Call("check_openmp", PACKAGE = "lumbra"), 1L)
