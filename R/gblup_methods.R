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
#' @param object A result of [gblup()].
#' @param type `"response"` for \eqn{X\hat b + \sum_k \hat g_k}{X b + sum(g)}
#'   for every entry of `y`, the missing ones included; `"genetic"` for the
#'   total genetic value of every individual of the relationship matrices.
#' @param ... Not used.
#' @return A named numeric vector.
#' @examples
#' sim <- simulate_data(n = 150, m = 300, n_causal = 10, seed = 2)
#' y <- replace(sim$y, 1:30, NA)
#' fit <- gblup(y, genomic_relationship(sim$genotypes))
#' cor(predict(fit)[1:30], sim$y[1:30])
#' head(predict(fit, type = "genetic"))
#' @export
predict.lumbra_gblup <- function(object, type = c("response", "genetic"), ...) {
  type <- match.arg(type)
  if (type == "response") return(object$predicted)
  stats::setNames(object$genetic$blup, rownames(object$genetic))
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
