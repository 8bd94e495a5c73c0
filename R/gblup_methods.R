# Methods of gblup() fits: printing, summaries, predictions, fitted values,
# residuals and coefficients.

#' @export
print.lumbra_gblup <- function(x, ...) {
  cat("Genomic BLUP by", x$method, "\n")
  cat(sprintf("%d observations (%d missing), %d individuals predicted; h2 %.3f, restricted log-likelihood %.4f\n",
              sum(x$observed), sum(!x$observed), nrow(x$genetic), x$h2, x$loglik))
  for (k in seq_len(nrow(x$variances)))
    cat(sprintf("  %-12s variance %.4g (share %.3f)\n", x$variances$component[k], x$variances$variance[k],
                x$variances$share[k]))
  invisible(x)
}

#' Summary of a genomic BLUP fit
#'
#' The variance components with their shares of the phenotypic variance, the
#' fixed effects with standard errors and z values, the restricted
#' log-likelihood, and the distribution of the reliabilities of the genetic
#' values of the phenotyped and the unphenotyped individuals.
#'
#' @param object A result of [gblup()].
#' @param ... Not used.
#' @return An object of class `"summary.lumbra_gblup"` holding `variances`,
#'   `fixed` (columns `estimate`, `se`, `z`), `h2`, `loglik` and
#'   `reliability` (quartiles by group, when prediction error variances were
#'   computed).
#' @examples
#' sim <- simulate_data(n = 150, m = 300, n_causal = 10, seed = 2)
#' summary(gblup(sim$y, genomic_relationship(sim$genotypes)))
#' @export
summary.lumbra_gblup <- function(object, ...) {
  fixed <- object$fixed
  fixed$z <- fixed$estimate / fixed$se
  reliability <- NULL
  if (!is.null(object$genetic$reliability)) {
    groups <- split(object$genetic$reliability, ifelse(object$genetic$observed, "phenotyped", "predicted"))
    reliability <- t(vapply(groups, stats::quantile, numeric(5), probs = c(0, 0.25, 0.5, 0.75, 1)))
  }
  out <- list(call = object$call, method = object$method, variances = object$variances, fixed = fixed,
              h2 = object$h2, loglik = object$loglik, n = sum(object$observed), missing = sum(!object$observed),
              individuals = nrow(object$genetic), reliability = reliability,
              fit_correlation = fit_correlation(object$y[object$observed], object$predicted[object$observed]))
  class(out) <- "summary.lumbra_gblup"
  out
}

#' @export
print.summary.lumbra_gblup <- function(x, ...) {
  cat("Genomic BLUP by", x$method, "\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations, %d missing; %d individuals in the relationship matrices\n\n", x$n, x$missing,
              x$individuals))
  cat("Variance components:\n")
  print(x$variances, digits = 4, row.names = FALSE)
  cat(sprintf("h2 %.4f; restricted log-likelihood %.4f\n\nFixed effects:\n", x$h2, x$loglik))
  print(x$fixed, digits = 4)
  if (!is.null(x$reliability)) {
    cat("\nReliability of the genetic values (quantiles):\n")
    print(x$reliability, digits = 3)
  }
  cat(sprintf("\nCorrelation of observed and fitted values: %.3f\n", x$fit_correlation))
  invisible(x)
}

#' Predictions of a genomic BLUP fit
#'
#' Without `newdata`, the predictions of the individuals of the fit: every
#' entry of `y` (missing ones included) or every individual of the
#' relationship matrices. With `newdata`, the genetic values of new
#' individuals from their relationships to the phenotyped ones, as
#' `rrBLUP::kin.blup()` and sommer predict: for each component
#' \eqn{\hat g_k(new) = \hat\sigma_k^2 K_k[new, o] V^{-1}(y - X\hat b)}{g_k(new)
#' = s2_k K_k[new, o] V^-1 (y - X b)} over the phenotyped individuals o, the
#' BLUP given the fitted variance components.
#'
#' `newdata` is, for a fit with one relationship matrix, the cross-relationship
#' matrix of the new individuals (rows) to the individuals of the fit
#' (columns, named by the IDs of the fit's matrix; the columns of every
#' phenotyped individual must be there, others are ignored, and a wider matrix
#' such as the rows of the new individuals in a kinship covering both is fine).
#' For a fit made with `markers`, it is the marker matrix of the new
#' individuals, coded and centred as the fitted markers were (columns matched
#' by name when both have names, else by position): the predictions are
#' `newdata %*% marker_effects`. For several components, a list with one such
#' element per component, named as the fit's `variances$component`. Without
#' IDs in the fit, the columns are taken by position and must be one per
#' individual of the fit.
#'
#' @param object A result of [gblup()].
#' @param newdata `NULL`, or the new individuals' relationships (see Details).
#' @param type `"response"` for \eqn{X\hat b + \sum_k \hat g_k}{X b + sum(g)}
#'   (for new individuals only when the fit's fixed part is the intercept
#'   alone), `"genetic"` for the total genetic value of every individual of the
#'   relationship matrices, or of the new ones.
#' @param ... Not used.
#' @return A named numeric vector.
#' @examples
#' sim <- simulate_data(n = 150, m = 300, n_causal = 10, seed = 2)
#' y <- replace(sim$y, 1:30, NA)
#' G <- genomic_relationship(sim$genotypes)
#' fit <- gblup(y, G)
#' cor(predict(fit)[1:30], sim$y[1:30])
#' head(predict(fit, type = "genetic"))
#' # The same 30 as new individuals: fitted on the others only.
#' others <- gblup(sim$y[-(1:30)], G[-(1:30), -(1:30)])
#' head(predict(others, newdata = G[1:30, ], type = "genetic"))
#' @export
predict.lumbra_gblup <- function(object, newdata = NULL, type = c("response", "genetic"), ...) {
  type <- match.arg(type)
  if (!is.null(newdata)) {
    genetic <- new_genetic_values(object, newdata)
    if (type == "genetic") return(genetic)
    if (!isTRUE(object$intercept_only))
      fail("`newdata` gives the new individuals' relationships but not their fixed effects; use `type = \"genetic\"` and add the fixed part of your own design")
    return(object$fixed$estimate[1] + genetic)
  }
  if (type == "response") return(object$predicted)
  stats::setNames(object$genetic$blup, rownames(object$genetic))
}

# The total genetic value of new individuals, sum over components of
# theta_k K_k[new, o] w with w = V^{-1}(y - X b) over the phenotyped individuals.
new_genetic_values <- function(object, newdata) {
  if (is.null(object$weights)) fail("`object` was made by an older version of gblup(); refit it to predict new individuals")
  components <- object$variances$component[-nrow(object$variances)]
  if (length(components) == 1 && !(is.list(newdata) && !is.data.frame(newdata)))
    newdata <- stats::setNames(list(newdata), components)
  if (!is.list(newdata) || is.data.frame(newdata) || is.null(names(newdata)) ||
      !setequal(names(newdata), components) || anyDuplicated(names(newdata)))
    fail("`newdata` must be a list with one matrix per component of the fit, named %s",
         paste0("\"", components, "\"", collapse = ", "))
  parts <- lapply(components, function(k) {
    name <- if (length(components) == 1) "newdata" else sprintf("newdata$%s", k)
    if (k == "markers") return(new_marker_values(object, newdata[[k]], name))
    cross <- cross_relationship(object, newdata[[k]], name)
    theta <- object$variances$variance[match(k, object$variances$component)]
    stats::setNames(theta * as.vector(cross %*% object$weights), rownames(cross))
  })
  labels <- lapply(parts, names)
  if (length(parts) > 1 && !all(vapply(labels, identical, NA, labels[[1]])))
    fail("the matrices of `newdata` must have the same rows, in the same order")
  Reduce(`+`, parts)
}

# The columns of the phenotyped individuals of a cross-relationship matrix.
cross_relationship <- function(object, K, name) {
  load_class_package(K)
  if (is_matrix_class(K, "Matrix") || is.data.frame(K)) K <- as.matrix(K)
  K <- as_numeric_matrix(K, name)
  check_finite_values(K, name)
  wanted <- names(object$weights)
  if (is.null(wanted)) {
    if (ncol(K) != nrow(object$genetic))
      fail("`%s` has %d columns; without IDs in the fit it needs one per individual of the fit (%d)", name,
           ncol(K), nrow(object$genetic))
    return(K[, object$phenotyped, drop = FALSE])
  }
  if (is.null(colnames(K)))
    fail("`%s` has no column names; name its columns by the IDs of the fit's individuals to match them", name)
  at <- match(wanted, colnames(K))
  if (anyNA(at))
    fail("`%s` has no column for %d phenotyped individuals of the fit: %s", name, sum(is.na(at)),
         paste0("\"", utils::head(wanted[is.na(at)], 5), "\"", collapse = ", "))
  K[, at, drop = FALSE]
}

# Genetic values of new individuals' markers from the fit's marker effects.
new_marker_values <- function(object, M, name) {
  M <- as_numeric_matrix(M, name)
  check_finite_values(M, name)
  effects <- object$marker_effects
  if (!is.null(colnames(M)) && !is.null(names(effects))) {
    at <- match(names(effects), colnames(M))
    if (anyNA(at))
      fail("`%s` has no column for %d markers of the fit: %s", name, sum(is.na(at)),
           paste0("\"", utils::head(names(effects)[is.na(at)], 5), "\"", collapse = ", "))
    M <- M[, at, drop = FALSE]
  } else if (ncol(M) != length(effects)) {
    fail("`%s` has %d columns, the fit has %d markers", name, ncol(M), length(effects))
  }
  stats::setNames(as.vector(M %*% effects), rownames(M))
}

#' @export
fitted.lumbra_gblup <- function(object, ...) object$predicted[object$observed]

#' @export
residuals.lumbra_gblup <- function(object, ...) (object$y - object$predicted)[object$observed]

#' @export
coef.lumbra_gblup <- function(object, ...) {
  out <- list(fixed = stats::setNames(object$fixed$estimate, rownames(object$fixed)), genetic = object$blups)
  if (!is.null(object$marker_effects)) out$markers <- object$marker_effects
  out
}
