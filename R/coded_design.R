# A term's marker design as the sampler streams it, decoded from a .bed file
# without a double copy: the calls as one byte each (`codes`, a raw matrix of the
# unit codes, 64 x code, so 0x40, 0x00, 0xc0 for 1, 0, -1; a missing call 0x00)
# and, apart, the missing calls' imputed values (each its marker's mean over the
# observed calls) in compressed-column form: column j's are `values[k]` at the
# 0-based rows `rows[k]`, k in starts[j] + 1 ... starts[j + 1]. The value of a
# call is its code plus its imputed value. A mean is not a code, so it cannot
# share the bytes; kept apart, it costs memory and time only for the calls that
# are missing, and columns without missing calls are swept exactly as an
# in-memory matrix of their codes. Compiled code gives blocks of columns as
# doubles, and the column statistics, where R needs them.

coded_design <- function(codes, starts, rows, values, alleles = NULL) {
  structure(list(codes = codes, starts = starts, rows = rows, values = values), class = "lumbra_codes",
            alleles = alleles)
}

is_coded <- function(x) inherits(x, "lumbra_codes")

#' @export
dim.lumbra_codes <- function(x) dim(x$codes)

#' @export
dimnames.lumbra_codes <- function(x) dimnames(x$codes)

# Rows only, as the joins take them; a row taken twice keeps its imputed calls twice.
#' @export
`[.lumbra_codes` <- function(x, i, j, drop = FALSE) {
  if (!missing(j)) fail("a coded marker design is subset by rows only, as `x[i, ]`")
  n <- nrow(x)
  at <- stats::setNames(seq_len(n), rownames(x))[i]
  if (anyNA(at)) fail("a coded marker design has no row %s", show_value(i[is.na(at)][1]))
  columns <- rep(seq_len(ncol(x)), diff(x$starts))
  hits <- split(seq_along(at), factor(at, levels = seq_len(n)))[x$rows + 1L]
  taken <- lengths(hits)
  rows <- unlist(hits, use.names = FALSE) - 1L
  columns <- rep(columns, taken)
  order <- order(columns, rows)
  coded_design(x$codes[at, , drop = FALSE], c(0L, cumsum(tabulate(columns, ncol(x)))),
               as.integer(rows[order]), rep(x$values, taken)[order], attr(x, "alleles"))
}

#' @export
as.matrix.lumbra_codes <- function(x, ...) coded_columns(x, seq_len(ncol(x)))

# Columns of a coded design as doubles, imputed.
coded_columns <- function(x, columns) {
  out <- .Call("ccoded_columns", x, as.integer(columns), PACKAGE = "lumbra")
  dimnames(out) <- list(rownames(x), colnames(x)[columns])
  out
}

# Per column: the smallest and largest value, the mean (as colMeans() gives it)
# and the variance (as the in-memory design's is taken), in one pass.
coded_statistics <- function(x) {
  out <- .Call("ccoded_statistics", x, PACKAGE = "lumbra")
  dimnames(out) <- list(c("min", "max", "mean", "variance"), colnames(x))
  out
}

# The blocks of columns turned into doubles at a time, as many as a file's
# blocks (block_markers()).
column_blocks <- function(m) {
  width <- block_markers()
  lapply(block_starts(m, width), function(first) first:min(m, first + width - 1L))
}

# X X' of a coded design, block by block.
coded_tcrossprod <- function(x) {
  K <- matrix(0, nrow(x), nrow(x))
  for (columns in column_blocks(ncol(x))) K <- K + tcrossprod(coded_columns(x, columns))
  dimnames(K) <- list(rownames(x), rownames(x))
  K
}

# The markers of a file as a coded design: `used` (1-based) decoded counting the
# object's allele, a missing call imputed by its marker's mean over the observed
# ones (a marker must have some).
bed_coded_design <- function(genotypes, used, threads) {
  n <- nrow(genotypes$samples)
  decoded <- .Call("cbed_unit_codes", genotypes$bed, as.integer(n), nrow(genotypes$map), as.integer(used),
                   genotypes$counted == "A2",
                   list(dimnames = list(genotypes$samples$individual, genotypes$map$marker[used])),
                   as.integer(threads), PACKAGE = "lumbra")
  missing <- diff(decoded$starts)
  coded_design(decoded$codes, decoded$starts, decoded$rows, rep(decoded$code_sums / (n - missing), missing))
}
