# The mixed-model side of the association scan: the relationship matrix and
# its checks (the eigen route and REML null model live in reml.R),
# leave-one-chromosome-out matrices and principal components.

# A relationship matrix given for the `n` observations (or genotyped rows):
# numeric, square, symmetric, finite, not all zero, ordered like `ids` when
# both carry names.
check_kinship <- function(kinship, n, ids, against) {
  if (methods::is(kinship, "Matrix") || is.data.frame(kinship)) kinship <- as.matrix(kinship)
  if (!is.matrix(kinship) || !(is.numeric(kinship) || is.logical(kinship)))
    fail("`kinship` must be a numeric matrix, \"loco\" or NULL, not %s", describe(kinship))
  kinship <- as_numeric_matrix(kinship, "kinship")
  check_finite_values(kinship, "kinship")
  if (nrow(kinship) != ncol(kinship))
    fail("`kinship` must be square; it has %d rows and %d columns", nrow(kinship), ncol(kinship))
  if (nrow(kinship) != n)
    fail("`kinship` has %d rows and columns, %s", nrow(kinship), against)
  kinship <- align_rows(kinship, ids, "kinship", "y", both = TRUE)
  scale <- max(abs(kinship))
  if (scale == 0) fail("`kinship` is all zero")
  transposed <- t(kinship)
  asym <- abs(kinship - transposed)
  if (max(asym) > 1e-8 * scale) {
    at <- which(asym == max(asym), arr.ind = TRUE)[1, ]
    fail("`kinship` is not symmetric: entry [%d, %d] is %s but entry [%d, %d] is %s",
         at[1], at[2], format(kinship[at[1], at[2]]), at[2], at[1], format(kinship[at[2], at[1]]))
  }
  (kinship + transposed) / 2
}

# Centred genotype columns and their sample variances, as genomic_relationship()
# uses them; monomorphic columns contribute nothing.
centred_block <- function(X) {
  means <- colMeans(X)
  C <- X - rep(means, each = nrow(X))
  list(C = C, variance = colSums(C^2) / (nrow(X) - 1))
}

# One pass over the markers: the cross-product of every chromosome's centred
# markers; each chromosome's relationship matrix is the total minus its own
# block, scaled by the variances of the markers that remain. `progress`, a
# progress_line() or NULL, counts the markers read.
loco_kinships <- function(genotypes, chromosome, block_columns, threads, progress = NULL) {
  chromosomes <- unique(chromosome)
  n <- genotype_rows(genotypes)
  blocks <- lapply(chromosomes, function(c) matrix(0, n, n))
  variance <- numeric(length(chromosomes))
  done <- 0L
  for (i in seq_along(chromosomes)) {
    columns <- which(chromosome == chromosomes[i])
    for (start in block_starts(length(columns), block_columns)) {
      part <- columns[start:min(start + block_columns - 1, length(columns))]
      centred <- centred_block(marker_block(genotypes, part))
      blocks[[i]] <- blocks[[i]] + with_thread_default(
        .Call("ccross", centred$C, rep(1, ncol(centred$C)), threads, PACKAGE = "lumbra"))
      variance[i] <- variance[i] + sum(centred$variance)
      done <- done + length(part)
      if (!is.null(progress)) progress$update(done)
    }
  }
  if (!is.null(progress)) progress$close()
  total <- Reduce(`+`, blocks)
  out <- lapply(seq_along(chromosomes), function(i) {
    rest <- sum(variance) - variance[i]
    if (rest <= 0)
      fail("`kinship` \"loco\": chromosome %s holds every polymorphic marker, so no markers are left for its relationship matrix",
           format(chromosomes[i]))
    (total - blocks[[i]]) / rest
  })
  names(out) <- as.character(chromosomes)
  out
}

#' Principal components of a genotype matrix
#'
#' The leading principal components of the centred genotypes (each marker
#' centred on its mean), computed from the eigendecomposition of
#' \eqn{C C'}{CC'}; their scores are the usual covariates that account for
#' population structure in an association scan (see the `n_pcs` argument of
#' [gwas()]).
#'
#' A [bed_genotypes()] file is read block by block: its components come from
#' the eigendecomposition of its [genomic_relationship()] (missing calls
#' imputed by their marker's mean, as there), rescaled by the markers'
#' variances, and agree with those of the genotypes in memory up to the sign
#' of each component.
#'
#' @inheritParams allele_frequencies
#' @param genotypes Genotype matrix, one column per marker, coded -1/0/1 or
#'   0/1/2 (see `coding`), or a [bed_genotypes()] file.
#' @param k Number of components, at least 1 and less than the number of
#'   individuals.
#' @param threads Number of threads of the cross-product.
#' @return A numeric matrix with one row per individual (named by the row
#'   names of `genotypes`) and `k` columns `PC1`, `PC2`, ..., holding the
#'   scores \eqn{u_i \sqrt{\lambda_i}}{u sqrt(lambda)}; the attribute
#'   `"variance"` gives each component's variance (eigenvalue over n - 1).
#' @examples
#' sim <- simulate_genotypes(50, 200, seed = 1)
#' pcs <- principal_components(sim$genotypes, 3)
#' dim(pcs)
#' @export
principal_components <- function(genotypes, k, coding = "auto", threads = default_threads()) {
  threads <- check_threads(threads)
  check_genotype_value(genotypes)
  if (isTRUE(NCOL(genotypes) == 0)) fail("`genotypes` has no markers (columns), so it has no principal components")
  if (is_bed(genotypes)) return(file_components(genotypes, k, threads))
  X <- as_genotypes(genotypes, coding = coding)
  n <- nrow(X)
  k <- check_count(k, "k", lower = 1, upper = max(1, min(n - 1, ncol(X))))
  if (n < 2) fail("`genotypes` needs at least 2 individuals (rows), it has %d", n)
  C <- centred_block(X)$C
  cross <- with_thread_default(.Call("ccross", C, rep(1, ncol(C)), threads, PACKAGE = "lumbra"))
  e <- eigen(cross, symmetric = TRUE)
  values <- pmax(e$values[seq_len(k)], 0)
  scores <- e$vectors[, seq_len(k), drop = FALSE] * rep(sqrt(values), each = n)
  dimnames(scores) <- list(rownames(X), paste0("PC", seq_len(k)))
  attr(scores, "variance") <- values / (n - 1)
  scores
}

# Components of a file: C C' is its genomic relationship matrix times the sum of
# the variances of the markers it used, which the call counts of those markers
# give (an imputed call adds nothing to a centred marker).
file_components <- function(genotypes, k, threads) {
  n <- nrow(genotypes$samples)
  m <- nrow(genotypes$map)
  if (n < 2) fail("`genotypes` needs at least 2 individuals (rows), it has %d", n)
  k <- check_count(k, "k", lower = 1, upper = max(1, min(n - 1, m)))
  G <- genomic_relationship(genotypes, threads = threads)
  used <- as.integer(attr(G, "markers"))
  counts <- .Call("cbed_counts", genotypes$bed, as.integer(n), as.integer(m), used, as.integer(threads),
                  PACKAGE = "lumbra")
  observed <- n - counts[2, ]
  total <- 2 * counts[1, ] + counts[3, ]
  squares <- sum(4 * counts[1, ] + counts[3, ] - total^2 / observed)
  e <- eigen(G, symmetric = TRUE)
  values <- pmax(e$values[seq_len(k)], 0) * squares / (n - 1)
  scores <- e$vectors[, seq_len(k), drop = FALSE] * rep(sqrt(values), each = n)
  dimnames(scores) <- list(rownames(G), paste0("PC", seq_len(k)))
  attr(scores, "variance") <- values / (n - 1)
  scores
}
