#' Principal components of a genotype matrix
#'
#' The leading principal components of the centred genotypes \eqn{C} (each
#' marker centred on its mean): the eigenvectors of \eqn{C C'}{CC'} scaled to
#' scores, with the marker loadings and the share of the variance each
#' component explains. Their scores are the usual covariates that account for
#' population structure in an association scan (see the `n_pcs` argument of
#' [gwas()]).
#'
#' @section Methods:
#' `method = "eigen"` forms the n x n matrix \eqn{C C'}{CC'} (for a
#' [bed_genotypes()] file its [genomic_relationship()], rescaled by the
#' markers' variances) and takes its full eigendecomposition: O(n^2) memory and
#' O(n^2 m + n^3) time, exact, fast up to a few thousand individuals.
#'
#' `method = "randomized"` never forms that matrix. It runs a block Lanczos
#' iteration (a block Krylov method, as randomized PCA in the manner of
#' Musco and Musco 2015, with thick restarts) whose only operation is the
#' product \eqn{C (C' Q)}{C(C'Q)} for a block \eqn{Q} of k + 10 vectors,
#' computed in one pass over the markers, block by block (read from the file
#' for a [bed_genotypes()] file; genotype codes -1/0/1 take the package's
#' exact table product). The start block is a fixed pseudo-random one (the
#' session's random numbers are left as they were), so the result is
#' reproducible. It stops when every one of the k Ritz pairs has a residual
#' \eqn{\|C C' v - \theta v\|}{|CC'v - theta v|} below `tolerance` times the
#' largest eigenvalue; the principal angles between its subspace and the exact
#' one are then of the order of that residual over the gap to the next
#' eigenvalue. Memory is O(n (k + 10) + block): ten blocks of k + 10 vectors
#' and their images, and one block of markers. Time is O(n m k) per pass, a
#' few tens of passes for components well separated from the rest.
#'
#' `method = "auto"` (the default) takes `"eigen"` up to 2000 individuals and
#' `"randomized"` above.
#'
#' Components come in decreasing order of their variance, and the sign of each
#' is fixed so that its score of largest absolute value (the first such
#' individual on a tie) is positive; both methods therefore return the same
#' components.
#'
#' Missing calls, of a matrix (`NA`) as of a file, are imputed by their
#' marker's mean over the observed calls (they add nothing to the centred
#' genotypes); a marker without calls is left out of a matrix. The filters
#' `min_maf`, `max_missing`, `hwe_p` and `min_call_rate` leave markers out as in
#' [genomic_relationship()]; the loadings then have one row per marker kept.
#'
#' @inheritParams allele_frequencies
#' @param genotypes Genotype matrix, one column per marker, coded -1/0/1 or
#'   0/1/2 (see `coding`), or a [bed_genotypes()] file.
#' @param k Number of components, at least 1 and less than the number of
#'   individuals.
#' @param threads Number of threads of the products.
#' @param method `"auto"`, `"eigen"` or `"randomized"` (see "Methods").
#' @param tolerance Relative residual at which the randomized method stops.
#' @param max_passes Largest number of passes over the markers of the
#'   randomized method; it warns when it stops there unconverged.
#' @param min_maf,max_missing,hwe_p,min_call_rate Marker filters, as in
#'   [genomic_relationship()].
#' @return A numeric matrix with one row per individual (named by the row
#'   names of `genotypes`) and `k` columns `PC1`, `PC2`, ..., holding the
#'   scores \eqn{u_i \sqrt{\lambda_i}}{u sqrt(lambda)}. Attributes:
#'   `"variance"`, each component's variance (eigenvalue over n - 1);
#'   `"share"`, the share of the total variance of the centred genotypes it
#'   explains; `"loadings"`, an m x k matrix of the unit-length marker loadings
#'   \eqn{C' u_i / \sqrt{\lambda_i}}{C'u / sqrt(lambda)}, so that the scores are
#'   \eqn{C}{C} times the loadings; `"method"`, the method used, and for the
#'   randomized one `"passes"`, the passes over the markers.
#' @examples
#' sim <- simulate_genotypes(50, 200, seed = 1)
#' pcs <- principal_components(sim$genotypes, 3)
#' dim(pcs)
#' attr(pcs, "share")
#' @export
principal_components <- function(genotypes, k, coding = "auto", threads = default_threads(),
                                 method = c("auto", "eigen", "randomized"), tolerance = 1e-9,
                                 max_passes = 100, min_maf = 0, max_missing = 1, hwe_p = 0, min_call_rate = 0) {
  threads <- check_threads(threads)
  method <- check_choice(if (length(method) > 1) method[1] else method, "method",
                         c("auto", "eigen", "randomized"))
  tolerance <- check_number(tolerance, "tolerance", lower = 0)
  max_passes <- check_count(max_passes, "max_passes", lower = 1)
  check_genotype_value(genotypes)
  if (isTRUE(NCOL(genotypes) == 0)) fail("`genotypes` has no markers (columns), so it has no principal components")
  filters <- check_filters(min_maf, max_missing, hwe_p, min_call_rate)
  genotypes <- component_genotypes(genotypes, coding, filters, threads)
  if (!is_bed(genotypes)) coding <- "centered"
  operator <- genotype_operator(genotypes, coding, threads)
  n <- operator$n
  if (n < 2) fail("`genotypes` needs at least 2 individuals (rows), it has %d", n)
  k <- check_count(k, "k", lower = 1, upper = max(1, min(n - 1, operator$m)))
  if (method == "auto") method <- if (n <= 2000) "eigen" else "randomized"
  found <- if (method == "eigen") eigen_components(genotypes, operator, k, threads)
  else lanczos_components(operator, k, tolerance, max_passes)
  finish_components(found, operator, k, method)
}

# The genotypes the components are taken from, missing calls treated alike for a
# matrix and a file: the markers the filters keep (and that have calls), each
# missing call replaced by its marker's mean. A file stays a file, restricted to
# those markers; a matrix becomes its codes -1/0/1 so imputed.
component_genotypes <- function(genotypes, coding, filters, threads) {
  if (is_bed(genotypes)) {
    summary <- marker_summary(genotypes, threads = threads)
    keep <- summary$observed > 0
    if (filters$active) keep <- keep & filtered_markers(summary, filters, nrow(genotypes$samples))
    if (!any(keep)) fail("`genotypes` has no marker left after the filters")
    if (!filters$active && all(keep)) return(genotypes)
    genotypes$filters <- filters
    genotypes$used <- which(keep)
    return(genotypes)
  }
  if (!filters$active && !anyNA(genotypes)) return(as_genotypes(genotypes, coding = coding))
  survey <- survey_coding(genotype_survey(genotypes, threads = threads), coding)
  summary <- surveyed_summary(survey, filters, threads)
  keep <- summary$observed > 0
  if (filters$active) keep <- keep & filtered_markers(summary, filters, nrow(survey$x))
  if (!any(keep)) fail("`genotypes` has no marker left after the filters")
  taken_genotypes(survey, which(keep), threads)
}

# The centred genotypes as an operator, read block by block: `square(Q)` is
# C C' Q and `cross(U)` is C' U, each one pass over the markers; `total()` is
# the sum of squares of C, known after the first pass.
genotype_operator <- function(genotypes, coding, threads) {
  if (is_bed(genotypes)) {
    n <- nrow(genotypes$samples)
    used <- if (is.null(genotypes$used)) seq_len(nrow(genotypes$map)) else genotypes$used
    ids <- genotypes$samples$individual
    markers <- genotypes$map$marker[used]
    source <- genotypes
  } else {
    source <- double_genotypes(as_genotypes(genotypes, coding = coding))
    n <- nrow(source)
    used <- seq_len(ncol(source))
    ids <- rownames(source)
    markers <- colnames(source)
  }
  m <- length(used)
  rows <- seq_len(n)
  total <- NULL
  product <- function(V, kind) {
    found <- centred_product(source, used, rows, V, kind, threads)
    total <<- sum(found$squares)
    found$product
  }
  list(n = n, m = m, ids = ids, markers = markers, genotypes = if (is_bed(genotypes)) NULL else source,
       square = function(Q) product(Q, "square"), cross = function(U) product(U, "cross"),
       total = function() total)
}

# A genotype matrix held as doubles, as centred_product() reads it.
double_genotypes <- function(X) {
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}

# The rows of a .bed file to read: NULL (every sample, read by whole bytes) or
# their positions.
read_rows <- function(rows) if (is.null(rows)) NULL else as.integer(rows)

# One product with the centred genotypes C = X - 1 mu' of the markers `columns`
# and the individuals `rows` (mu their means over those rows, each missing call
# taken as its marker's mean over all individuals, as a decoded .bed block
# fills it; `rows` NULL for every individual of a file), read block by block in compiled code: C' V
# ("cross"), C V ("times") or C C' V ("square"), with the markers' means and
# centred sums of squares. `genotypes` is a bed_genotypes() object or a double
# matrix.
centred_product <- function(genotypes, columns, rows, V, kind, threads) {
  code <- match(kind, c("cross", "times", "square"))
  with_thread_default(if (is_bed(genotypes))
    .Call("cbed_centred_products", genotypes$bed, nrow(genotypes$samples), nrow(genotypes$map),
          as.integer(columns), read_rows(rows), genotypes$counted == "A2", V, code, as.integer(threads),
          PACKAGE = "lumbra")
  else .Call("cmatrix_centred_products", genotypes, as.integer(columns), as.integer(rows), V, code,
             as.integer(threads), PACKAGE = "lumbra"))
}

# The products K_c V of the leave-one-out operators without the scale: the
# markers `columns` come in segments of `sizes` markers, and column j of the
# product is the sum of C_s C_s' V[, j] over the segments s other than
# left_out[j] (0 keeps them all), each segment read once; the means and
# squares of the markers (NA for a segment every column leaves out).
left_out_product <- function(genotypes, columns, rows, V, sizes, left_out, threads) {
  with_thread_default(if (is_bed(genotypes))
    .Call("cbed_left_out_products", genotypes$bed, nrow(genotypes$samples), nrow(genotypes$map),
          as.integer(columns), read_rows(rows), genotypes$counted == "A2", V, as.integer(sizes),
          as.integer(left_out), as.integer(threads), PACKAGE = "lumbra")
  else .Call("cmatrix_left_out_products", genotypes, as.integer(columns), as.integer(rows), V, as.integer(sizes),
             as.integer(left_out), as.integer(threads), PACKAGE = "lumbra"))
}

# Eigenvectors and eigenvalues of C C' from the full eigendecomposition.
eigen_components <- function(genotypes, operator, k, threads) {
  n <- operator$n
  if (is_bed(genotypes)) {
    f <- if (is.null(genotypes$filters)) check_filters() else genotypes$filters
    G <- genomic_relationship(genotypes, threads = threads, min_maf = f$min_maf, max_missing = f$max_missing,
                              hwe_p = f$hwe_p, min_call_rate = f$min_call_rate)
    used <- as.integer(attr(G, "markers"))
    counts <- .Call("cbed_counts", genotypes$bed, as.integer(n), nrow(genotypes$map), used,
                    as.integer(threads), PACKAGE = "lumbra")
    observed <- n - counts[2, ]
    sums <- 2 * counts[1, ] + counts[3, ]
    # C C' is the genomic relationship matrix times the sum of the variances of
    # the markers it used, which their call counts give (squares / (n - 1)).
    squares <- sum(4 * counts[1, ] + counts[3, ] - sums^2 / observed)
    e <- eigen(G, symmetric = TRUE)
    values <- e$values * squares / (n - 1)
    total <- squares
  } else {
    C <- centred_block(operator$genotypes)$C
    e <- eigen(with_thread_default(.Call("ccross", C, rep(1, ncol(C)), threads, PACKAGE = "lumbra")),
               symmetric = TRUE)
    values <- e$values
    total <- sum(C^2)
  }
  list(vectors = e$vectors[, seq_len(k), drop = FALSE], values = pmax(values[seq_len(k)], 0), total = total)
}

# The k leading eigenpairs of C C' by block Lanczos with full
# reorthogonalisation. The images C C' Q of the basis are kept, so the
# Rayleigh-Ritz step and the residuals cost no pass; each pass adds the block
# of the residuals of the leading Ritz pairs, and when the basis would exceed
# ten blocks it restarts from its leading nine blocks of Ritz vectors and their
# images (a thick restart: only the least important directions are dropped).
lanczos_components <- function(operator, k, tolerance, max_passes) {
  n <- operator$n
  size <- min(n, k + 10L)
  limit <- min(n, 10L * size)
  basis <- orthonormal_columns(start_block(n, size))
  images <- operator$square(basis)
  passes <- 1L
  repeat {
    T <- crossprod(basis, images)
    e <- eigen((T + t(T)) / 2, symmetric = TRUE)
    keep <- seq_len(min(size, ncol(basis)))
    ritz <- basis %*% e$vectors[, keep, drop = FALSE]
    ritz_images <- images %*% e$vectors[, keep, drop = FALSE]
    residuals <- ritz_images - ritz * rep(e$values[keep], each = n)
    norms <- sqrt(colSums(residuals^2))
    scale <- max(e$values[1], .Machine$double.xmin)
    converged <- max(norms[seq_len(k)]) <= tolerance * scale || ncol(basis) >= n
    if (converged || passes >= max_passes) break
    if (ncol(basis) + size > limit) {
      kept <- e$vectors[, seq_len(min(ncol(basis), limit - size)), drop = FALSE]
      basis <- basis %*% kept
      images <- images %*% kept
    }
    fresh <- orthonormal_columns(residuals, against = basis, most = n - ncol(basis))
    if (ncol(fresh) == 0) break
    basis <- cbind(basis, fresh)
    images <- cbind(images, operator$square(fresh))
    passes <- passes + 1L
  }
  if (!converged && max(norms[seq_len(k)]) > tolerance * scale)
    warning(sprintf("principal_components(): the randomized method stopped after %d passes with a relative residual of %s (tolerance %s); components with nearly equal variances may be mixed",
                    passes, format(max(norms[seq_len(k)]) / scale, digits = 3), format(tolerance)),
            call. = FALSE)
  list(vectors = ritz[, seq_len(k), drop = FALSE], values = pmax(e$values[seq_len(k)], 0),
       total = operator$total(), passes = passes)
}

# A fixed pseudo-random block of standard normal draws (one stream per
# `seed`), drawn without changing the session's random number stream.
start_block <- function(n, size, seed = 2024L) {
  kinds <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had_seed) assign(".Random.seed", seed, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(seed)
  matrix(stats::rnorm(n * size), n, size)
}

# An orthonormal basis of the columns of Z after removing their components
# along the orthonormal columns `against` (twice, for rounding), at most
# `most` columns; columns that vanish are dropped.
orthonormal_columns <- function(Z, against = NULL, most = ncol(Z)) {
  scale <- max(sqrt(colSums(Z^2)), .Machine$double.xmin)
  for (round in 1:2) if (!is.null(against)) Z <- Z - against %*% crossprod(against, Z)
  decomposition <- qr(Z)
  R <- qr.R(decomposition)
  rank <- sum(abs(diag(R)) > 1e-10 * scale)
  Q <- qr.Q(decomposition)[, seq_len(min(rank, most)), drop = FALSE]
  if (!is.null(against)) Q <- Q - against %*% crossprod(against, Q)
  Q
}

# Scores, variances, shares and loadings of the components found, in
# decreasing order of variance and with the sign rule of the help page.
finish_components <- function(found, operator, k, method) {
  n <- operator$n
  vectors <- found$vectors
  order <- order(found$values, decreasing = TRUE)
  vectors <- vectors[, order, drop = FALSE]
  values <- found$values[order]
  signs <- apply(vectors, 2, function(u) {
    at <- which.max(abs(u))
    if (u[at] < 0) -1 else 1
  })
  vectors <- vectors * rep(signs, each = n)
  roots <- sqrt(values)
  scores <- vectors * rep(roots, each = n)
  loadings <- operator$cross(vectors)
  loadings <- loadings * rep(ifelse(roots > 0, 1 / roots, 0), each = nrow(loadings))
  labels <- paste0("PC", seq_len(k))
  dimnames(scores) <- list(operator$ids, labels)
  dimnames(loadings) <- list(operator$markers, labels)
  attr(scores, "variance") <- values / (n - 1)
  attr(scores, "share") <- if (found$total > 0) values / found$total else rep(0, k)
  attr(scores, "loadings") <- loadings
  attr(scores, "method") <- method
  if (!is.null(found$passes)) attr(scores, "passes") <- found$passes
  scores
}
