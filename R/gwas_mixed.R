# The mixed-model side of the association scan: the relationship matrix and
# its checks (the eigen route and REML null model live in reml.R) and the
# leave-one-chromosome-out matrices; principal components live in pca.R.

# A relationship matrix as given: numeric, square, symmetric, finite, not all
# zero, with the same row and column names where it has them. Its rows meet
# the scan's by join_rows().
check_kinship <- function(kinship) {
  if (methods::is(kinship, "Matrix") || is.data.frame(kinship)) kinship <- as.matrix(kinship)
  if (!is.matrix(kinship) || !(is.numeric(kinship) || is.logical(kinship)))
    fail("`kinship` must be a numeric matrix, \"loco\" or NULL, not %s", describe(kinship))
  kinship <- as_numeric_matrix(kinship, "kinship")
  check_finite_values(kinship, "kinship")
  if (nrow(kinship) != ncol(kinship))
    fail("`kinship` must be square; it has %d rows and %d columns", nrow(kinship), ncol(kinship))
  if (!is.null(rownames(kinship)) && !is.null(colnames(kinship)) && !identical(rownames(kinship), colnames(kinship)))
    fail("`kinship` has different row and column names")
  if (is.null(rownames(kinship))) rownames(kinship) <- colnames(kinship)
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
