# gblup(): REML genomic best linear unbiased prediction with one or several
# relationship matrices. The REML machinery is in reml.R.

#' REML genomic BLUP with one or several relationship matrices
#'
#' Fits \eqn{y = X b + \sum_k g_k + e}{y = Xb + sum(g_k) + e} with
#' \eqn{g_k \sim N(0, \sigma_k^2 K_k)}{g_k ~ N(0, s2_k K_k)} and
#' \eqn{e \sim N(0, \sigma_e^2 I)}{e ~ N(0, s2_e I)}, the variance components
#' by restricted maximum likelihood (REML), and returns the best linear
#' unbiased predictions (BLUPs) of the genetic values of every individual of
#' the relationship matrices, phenotyped or not, with their prediction error
#' variances and reliabilities.
#'
#' With one matrix the restricted likelihood, with the fixed effects and
#' \eqn{\sigma_g^2}{s2_g} profiled out, is maximised over \eqn{\log\delta}{log
#' delta}, \eqn{\delta = \sigma_e^2/\sigma_g^2}{delta = s2_e / s2_g}, in a basis
#' where the matrix is banded: one orthogonal reduction to band form (LAPACK's
#' `dsytrd_sy2sb`, matrix-matrix products) replaces the eigendecomposition,
#' and each likelihood evaluation is a banded Cholesky factorisation. The
#' prediction error variances need one Cholesky factorisation and one
#' triangular inversion more (`pev = FALSE` skips them). With several
#' matrices, the components are found by average-information REML (AI-REML)
#' from equal starting shares of the phenotypic variance, with step halving.
#' Both use R's LAPACK and BLAS, and their threads.
#'
#' Rows are matched by name: the names of `y` must be row names of the
#' matrices (individuals of the matrices without a phenotype, or with `NA`,
#' are predicted), and `fixed` or `data` carry the names of `y`. An input
#' without names next to one with names is an error unless `ids =
#' "position"`: then, and without names anywhere, `y` has one entry per row
#' of the matrices.
#' The matrices must be symmetric, of one size, with the same row and column
#' names, and positive semi-definite up to rounding (eigenvalues above
#' \eqn{-(10^{-8} + 100 n \epsilon)}{-(1e-8 + 100 n eps)} times the largest).
#'
#' `markers` is the `Z = markers` use of rrBLUP's `mixed.solve()`: the
#' relationship matrix \eqn{M M'/m}{M M' / m} of the marker matrix as given
#' (centre the columns for the usual genomic scale) is one more component,
#' named `"markers"`, and the marker effects are solved back from the BLUPs:
#' \eqn{\hat u = \sigma^2_{markers}/m \; M' V^{-1}(y - X\hat b)}{u = s2 / m
#' M' V^-1 (y - X b)}, with marker variance \eqn{\sigma^2_{markers}/m}{s2 /
#' m} (rrBLUP's `Vu`).
#'
#' @param y A numeric vector of phenotypes, `NA` for individuals to predict;
#'   named by individual to match the relationship matrices by name.
#' @param kinship A relationship matrix (symmetric, one row and column per
#'   individual), a named list of them, or `NULL` with `markers`.
#' @param fixed The fixed-effect design: `NULL` for an intercept alone, a
#'   one-sided formula evaluated in `data`, or a numeric matrix with one row
#'   per entry of `y`.
#' @param data A data frame for the `fixed` formula, one row per entry of `y`.
#' @param markers `NULL`, or a marker matrix with one row per individual (see
#'   Details).
#' @param pev Whether to compute prediction error variances and reliabilities.
#' @param threads Number of threads of the marker cross-product and of the
#'   copies of the matrix in the fit with one matrix; BLAS and LAPACK use
#'   their own threads.
#' @param ids `"match"` (the default) matches `y`, `fixed` or `data`, the
#'   matrices and `markers` by their IDs and refuses an input without IDs next
#'   to one with IDs; `"position"` takes them in the order given.
#' @return An object of class `"lumbra_gblup"` with methods `print`,
#'   `summary`, `predict`, `fitted`, `residuals` and `coef`, holding
#'   `variances` (a data frame of the components, `"Residual"` last, with
#'   their variances and shares of the phenotypic variance), `h2` (the genetic
#'   share, summed over the components), `fixed` (estimates with standard
#'   errors), `loglik` (the restricted log-likelihood of the error contrasts,
#'   rrBLUP's `LL`), `genetic` (one row per individual of the matrices:
#'   `observed`, `blup`, `pev`, `reliability` of the total genetic value),
#'   `blups` (one column per component), `marker_effects` and
#'   `marker_variance` with `markers`, and the inputs for [cross_validate()].
#' @seealso [cross_validate()], [lmm()] for Bayesian fits, [genomic_relationship()].
#' @examples
#' sim <- simulate_data(n = 200, m = 400, n_causal = 20, h2 = 0.5, seed = 1)
#' G <- genomic_relationship(sim$genotypes)
#' y <- sim$y
#' y[1:40] <- NA                          # individuals to predict
#' fit <- gblup(y, G)
#' fit
#' summary(fit)
#' cor(predict(fit)[1:40], sim$genetic_value[1:40])
#' @export
gblup <- function(y, kinship = NULL, fixed = NULL, data = NULL, markers = NULL, pev = TRUE,
                  threads = default_threads(), ids = c("match", "position")) {
  call <- match.call()
  inputs <- list(y = y, kinship = kinship, fixed = fixed, data = data, markers = markers, pev = pev,
                 threads = threads)
  threads <- check_threads(threads)
  ids <- check_ids(ids)
  check_flag(pev, "pev")
  if (is.matrix(y) || is.data.frame(y)) {
    if (NCOL(y) != 1) fail("`y` must be one phenotype (a vector), not %d columns", NCOL(y))
  }
  y <- as_numeric_vector(y, "y", allow_na = TRUE)
  inputs$y <- y
  if (!is.null(data) && !inherits(fixed, "formula"))
    fail("`data` is read only by a `fixed` formula, but `fixed` is %s", describe(fixed))
  relationships <- relationship_list(kinship, markers, threads, ids)
  rows <- phenotype_rows(y, rownames(relationships$matrices[[1]]), nrow(relationships$matrices[[1]]),
                         relationships$name, ids)
  fixed_rows <- fixed_design(fixed, data)
  X <- if (is.null(fixed)) matrix(1, length(y), 1, dimnames = list(NULL, "(Intercept)")) else {
    joined <- join_rows(list(join_input("y", names(y), length(y), "entries"),
                             join_input(fixed_rows$name, rownames(fixed_rows$design), nrow(fixed_rows$design))),
                        ids, subset = FALSE, hint = id_hint)
    take_rows(fixed_rows$design, joined$rows[[fixed_rows$name]])
  }
  ids <- rownames(relationships$matrices[[1]])
  observed <- !is.na(y)
  n <- sum(observed)
  Xo <- X[observed, , drop = FALSE]
  if (n < ncol(X) + 2)
    fail("`y` has %d observed values, too few for %d fixed effects and the variance components", n, ncol(X))
  if (qr(Xo)$rank < ncol(X)) fail("`fixed` has collinear columns among the observed individuals")
  if (stats::var(y[observed]) <= 0) fail("`y` has no variation among its observed values")

  fit <- if (length(relationships$matrices) == 1)
    single_fit(relationships$matrices[[1]], rows[observed], y[observed], Xo, pev, relationships$name, threads)
  else several_fit(relationships$matrices, rows[observed], y[observed], Xo, pev)
  names(fit$beta) <- colnames(X)
  N <- nrow(relationships$matrices[[1]])
  genetic <- data.frame(observed = seq_len(N) %in% rows[observed], blup = rowSums(fit$blups),
                        row.names = ids)
  if (pev) {
    genetic$pev <- fit$pev
    genetic$reliability <- 1 - fit$pev / fit$genetic_variance
  }
  rownames(fit$blups) <- ids
  predicted <- drop(X %*% fit$beta) + genetic$blup[rows]
  names(predicted) <- names(y)
  total <- sum(fit$theta)
  components <- c(names(relationships$matrices), "Residual")
  out <- list(call = call, inputs = inputs, y = y, observed = observed, predicted = predicted,
              variances = data.frame(component = components, variance = fit$theta, share = fit$theta / total,
                                     row.names = NULL, stringsAsFactors = FALSE),
              h2 = 1 - fit$theta[length(fit$theta)] / total,
              fixed = data.frame(estimate = fit$beta, se = sqrt(diag(fit$beta_covariance)),
                                 row.names = colnames(X)),
              loglik = fit$loglik, method = fit$method, iterations = fit$iterations,
              genetic = genetic, blups = fit$blups,
              # What predict() needs for new individuals: g_k(new) = theta_k K_k[new, o] w.
              weights = stats::setNames(fit$weights, ids[rows[observed]]),
              phenotyped = rows[observed], individuals = ids,
              intercept_only = is.null(fixed))
  if (!is.null(relationships$markers)) {
    M <- relationships$markers
    k <- match("markers", names(relationships$matrices))
    out$marker_variance <- fit$theta[k] / ncol(M)
    out$marker_effects <- out$marker_variance *
      drop(crossprod(M[rows[observed], , drop = FALSE], fit$weights))
    names(out$marker_effects) <- colnames(M)
    out$marker_columns <- ncol(M)
  }
  class(out) <- "lumbra_gblup"
  out
}

# The relationship matrices as a named list, each checked, all on the same
# individuals in the same order; the markers' matrix joins as "markers".
relationship_list <- function(kinship, markers, threads, ids = "match") {
  if (is.null(kinship) && is.null(markers)) fail("`kinship` is missing: give a relationship matrix or `markers`")
  single <- !is.null(kinship) && !(is.list(kinship) && !is.data.frame(kinship))
  matrices <- if (is.null(kinship)) list() else if (single) list(kinship = kinship) else kinship
  if (!single && length(matrices)) {
    if (is.null(names(matrices)) || any(names(matrices) == "") || anyDuplicated(names(matrices)))
      fail("`kinship` as a list must name each matrix once, such as list(A = A, G = G)")
  }
  label <- function(k) if (single) "kinship" else sprintf("kinship$%s", names(matrices)[k])
  matrices <- lapply(seq_along(matrices), function(k) check_relationship(matrices[[k]], label(k)))
  names(matrices) <- if (single) "kinship" else names(kinship)
  if (!is.null(markers)) {
    if ("markers" %in% names(matrices)) fail("`kinship` names a matrix \"markers\", the name `markers` takes")
    markers <- as_numeric_matrix(markers, "markers")
    check_finite_values(markers, "markers")
    if (length(matrices)) {
      joined <- join_rows(list(join_input(label(1), rownames(matrices[[1]]), nrow(matrices[[1]])),
                               join_input("markers", rownames(markers), nrow(markers))),
                          ids, subset = FALSE, hint = id_hint)
      markers <- take_rows(markers, joined$rows$markers)
    }
    if (ncol(markers) == 0) fail("`markers` has no columns")
    K <- weighted_tcrossprod(markers, rep(1 / ncol(markers), ncol(markers)), threads)
    dimnames(K) <- list(rownames(markers), rownames(markers))
    if (length(matrices)) dimnames(K) <- dimnames(matrices[[1]])
    matrices$markers <- K
  }
  sizes <- vapply(matrices, nrow, 0L)
  if (any(sizes != sizes[1]))
    fail("the relationship matrices differ in size: %s",
         paste(sprintf("%s %d x %d", names(matrices), sizes, sizes), collapse = ", "))
  first <- rownames(matrices[[1]])
  for (k in seq_along(matrices)[-1]) {
    if (is.null(first) != is.null(rownames(matrices[[k]])))
      fail("`kinship`: some matrices have row names and others do not; name all or none")
    joined <- join_rows(list(join_input(sprintf("kinship$%s", names(matrices)[1]), first, nrow(matrices[[1]])),
                             join_input(sprintf("kinship$%s", names(matrices)[k]), rownames(matrices[[k]]),
                                        nrow(matrices[[k]]))),
                        ids, subset = FALSE, hint = id_hint)
    matrices[[k]] <- take_rows(matrices[[k]], joined$rows[[2]], both = TRUE)
  }
  list(matrices = matrices, markers = markers,
       name = if (single) "kinship" else if (length(matrices) == 1) names(matrices) else "kinship")
}

# A relationship matrix: numeric, square, finite, symmetric up to rounding,
# with one set of names for rows and columns. A matrix of doubles is read in one
# compiled pass (finiteness, scale and symmetry together), without copies.
check_relationship <- function(K, name) {
  load_class_package(K)
  if (is_matrix_class(K, "Matrix") || is.data.frame(K)) K <- as.matrix(K)
  if (!is.matrix(K) || !(is.numeric(K) || is.logical(K)))
    fail("`%s` must be a numeric matrix, not %s", name, describe(K))
  if (!is.double(K)) K <- as_numeric_matrix(K, name, allow_na = TRUE)
  if (nrow(K) != ncol(K)) fail("`%s` must be square; it has %d rows and %d columns", name, nrow(K), ncol(K))
  if (nrow(K) == 0) fail("`%s` has no rows", name)
  if (!is.null(rownames(K)) && !is.null(colnames(K)) && !identical(rownames(K), colnames(K)))
    fail("`%s` has different row and column names", name)
  # Setting names copies the matrix, so only when there is a name to set.
  if (is.null(rownames(K)) && !is.null(colnames(K))) rownames(K) <- colnames(K)
  scan <- .Call("crelationship_asymmetry", K, PACKAGE = "lumbra")
  scale <- scan[4]
  if (scan[5] == 0 || scale > sqrt(.Machine$double.xmax / nrow(K))) {
    if (anyNA(K)) fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(K)))
    check_finite_values(K, name)
  }
  if (scale == 0) fail("`%s` is all zero", name)
  if (scan[3] > 1e-8 * scale) {
    i <- scan[1]
    j <- scan[2]
    fail("`%s` is not symmetric: entry [%d, %d] is %s but entry [%d, %d] is %s", name, i, j,
         format(K[i, j]), j, i, format(K[j, i]))
  }
  K
}

# Which row of the relationship matrices each entry of `y` is.
phenotype_rows <- function(y, ids, N, name, mode = "match") {
  if (mode == "match" && is.null(names(y)) && !is.null(ids) && length(y) == N)
    fail("`y` has no individual IDs but `%s` has; name the entries of `y` by individual ID, or match the rows by position with `ids = \"position\"`",
         name)
  if (mode == "match" && !is.null(names(y)) && !is.null(ids)) {
    if (anyNA(names(y))) fail("`y` has a missing (NA) name")
    if (anyDuplicated(names(y))) fail("`y` names the individual \"%s\" twice", names(y)[anyDuplicated(names(y))])
    rows <- match(names(y), ids)
    if (anyNA(rows)) {
      absent <- names(y)[is.na(rows)]
      fail("%d of the names of `y` are not individuals of `%s` (%s)", length(absent), name,
           paste0(paste0("\"", utils::head(absent, 5), "\"", collapse = ", "),
                  if (length(absent) > 5) sprintf(" and %d more", length(absent) - 5) else ""))
    }
    return(rows)
  }
  if (length(y) != N)
    fail("`y` has %d entries, `%s` has %d rows; give `y` one entry per row, or names matching the row names",
         length(y), name, N)
  seq_len(N)
}

# One matrix: the band route. The blups come from H^{-1} r, H = K_oo + delta I.
single_fit <- function(K, rows, y, X, pev, name, threads = 1L) {
  fit <- band_reml(K, rows, y, X, name, threads = threads)
  N <- nrow(K)
  others <- setdiff(seq_len(N), rows)
  blups <- numeric(N)
  blups[rows] <- (y - drop(X %*% fit$beta)) - fit$delta * fit$alpha
  cross <- K[others, rows, drop = FALSE]
  if (length(others)) blups[others] <- drop(cross %*% fit$alpha)
  A <- crossprod(X, fit$solved_x)
  A_inverse <- chol2inv(chol(A))
  out <- list(theta = c(fit$sigma_g2, fit$sigma_e2), beta = fit$beta, loglik = fit$loglik,
              beta_covariance = fit$sigma_g2 * A_inverse, method = "REML, one relationship matrix (band route)",
              iterations = NA_integer_, blups = matrix(blups, ncol = 1, dimnames = list(NULL, name)),
              weights = fit$alpha / fit$sigma_g2, genetic_variance = fit$sigma_g2 * diag(K))
  if (pev) {
    M <- X - fit$delta * fit$solved_x
    # The band reduction's reflectors are garbage by now: collected, they leave
    # room for the factorisation, which R's heap does not see. A full collection
    # takes longer than smaller matrices are worth.
    if (8 * length(rows)^2 > 2^28) invisible(gc(verbose = FALSE))
    parts <- with_thread_default(.Call("creml_shifted_inverse", K, as.integer(rows), fit$delta, cbind(X, t(cross)),
                                       threads, PACKAGE = "lumbra"))
    values <- numeric(N)
    values[rows] <- fit$delta - fit$delta^2 * parts$diagonal + rowSums((M %*% A_inverse) * M)
    if (length(others)) {
      LX <- parts$solved[, seq_len(ncol(X)), drop = FALSE]
      W <- parts$solved[, -seq_len(ncol(X)), drop = FALSE]
      B <- crossprod(W, LX)
      values[others] <- diag(K)[others] - colSums(W^2) + rowSums((B %*% A_inverse) * B)
    }
    out$pev <- fit$sigma_g2 * values
  }
  out
}

# Several matrices: AI-REML on the observations' blocks, then the BLUPs of each
# component, theta_k K_k[, o] P y, and the prediction error variances of the
# total genetic value, diag(G - G[, o] P G[o, ]) with G = sum_k theta_k K_k.
several_fit <- function(matrices, rows, y, X, pev) {
  blocks <- lapply(matrices, function(K) K[rows, rows, drop = FALSE])
  for (name in names(blocks))
    check_psd_values(eigen(blocks[[name]], symmetric = TRUE, only.values = TRUE)$values, sprintf("kinship$%s", name))
  fit <- ai_reml(blocks, y, X)
  rm(blocks)
  k <- length(matrices)
  blups <- vapply(seq_len(k), function(i) fit$theta[i] * drop(matrices[[i]][, rows, drop = FALSE] %*% fit$Py),
                  numeric(nrow(matrices[[1]])))
  blups <- matrix(blups, ncol = k, dimnames = list(NULL, names(matrices)))
  G <- Reduce(`+`, Map(`*`, matrices, fit$theta[seq_len(k)]))
  out <- list(theta = fit$theta, beta = fit$beta, loglik = fit$loglik, beta_covariance = fit$beta_covariance,
              method = sprintf("REML, %d relationship matrices (average information)", k),
              iterations = fit$iterations, blups = blups, weights = fit$Py, genetic_variance = diag(G))
  if (pev) {
    cross <- G[, rows, drop = FALSE]
    out$pev <- diag(G) - rowSums((cross %*% fit$P) * cross)
  }
  out
}
