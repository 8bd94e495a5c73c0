# Methods of mixed model fits: printing, summaries, predictions, fitted values,
# residuals and coefficients, for one phenotype and for several.

# Draws that enter the posterior means: iterations after the burn-in.
kept <- function(samples, burnin) {
  first <- burnin + 1
  if (first > length(samples)) return(numeric(0))
  samples[first:length(samples)]
}

# The variance chains of a fit: the residual variance and every term with a
# common variance.
variance_chains <- function(object) {
  chains <- list(Residual = object$residual$samples)
  for (name in names(object$terms)) {
    term <- object$terms[[name]]
    if (!is.null(term$samples)) chains[[name]] <- term$samples
  }
  chains
}

#' @export
print.lumbra_lmm <- function(x, ...) {
  cat("Bayesian linear mixed model fitted by Gibbs sampling\n")
  cat(sprintf("%d observations (%d missing, predicted); %d iterations, burn-in %d, %d kept; seed %.0f\n",
              length(x$y), sum(!x$observed), x$niter, x$burnin, x$n_samples, x$seed))
  cat(sprintf("Residual variance: %.4g\n", x$residual$variance))
  if (!is.null(x$fit)) cat(sprintf("DIC %.1f (pD %.1f)\n", x$fit[["DIC"]], x$fit[["pD"]]))
  for (name in names(x$terms)) {
    term <- x$terms[[name]]
    detail <- switch(term$method,
      random = , kernel = sprintf("variance %.4g", term$variance),
      BayesA = , BL = sprintf("mean coefficient variance %.4g", mean(term$variances)),
      BayesB = sprintf("mean coefficient variance %.4g, pi %.3g", mean(term$variances), term$pi),
      BayesC = sprintf("variance %.4g, pi %.3g", term$variance, term$pi),
      fixed = "flat prior")
    cat(sprintf("  %-12s %-7s %5d coefficients, %s\n", name, term$method, term$ncol, detail))
  }
  invisible(x)
}

#' Summary of a mixed model fit
#'
#' Posterior means, standard deviations and equal-tailed credible intervals
#' of the residual variance and of the variance of every random term, with the
#' effective sample size of each chain, and the posterior means of the fixed
#' effects. A term with one variance per coefficient (BayesA, BayesB, BL) is
#' reported by the mean of its coefficient variances and the chain of that
#' mean. The fit's deviance information criterion is printed too: DIC, pD
#' and the mean log-likelihood of the observed values (see [lmm()]).
#'
#' @param object A result of [lmm()].
#' @param level Probability of the credible intervals.
#' @param ... Not used.
#' @return An object of class `"summary.lumbra_lmm"` holding the table
#'   `variances` (columns `mean`, `sd`, `lower`, `upper`, `ess`), the vector
#'   `fixed` and `information` (DIC, pD, mean log-likelihood).
#' @examples
#' sim <- simulate_data(n = 100, m = 100, n_causal = 5, seed = 2)
#' fit <- lmm(sim$y, random = list(markers = sim$genotypes),
#'            control = lmm_control(niter = 3000, burnin = 500, seed = 1))
#' summary(fit)
#' @export
summary.lumbra_lmm <- function(object, level = 0.95, ...) {
  level <- check_number(level, "level", 0, 1)
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  rows <- list()
  means <- c(Residual = object$residual$variance)
  for (name in names(object$terms)) {
    term <- object$terms[[name]]
    if (term$method %in% c("random", "BayesC", "kernel")) means[name] <- term$variance
    if (term$method %in% c("BayesA", "BayesB", "BL")) means[name] <- mean(term$variances)
  }
  chains <- variance_chains(object)
  table <- t(vapply(names(means), function(name) {
    draws <- if (is.null(chains[[name]])) numeric(0) else kept(chains[[name]], object$burnin)
    if (length(draws) == 0 || !all(is.finite(draws))) return(c(means[[name]], NA, NA, NA, NA))
    c(means[[name]], stats::sd(draws), stats::quantile(draws, probs, names = FALSE),
      effective_size(draws))
  }, numeric(5)))
  colnames(table) <- c("mean", "sd", "lower", "upper", "ess")
  table <- as.data.frame(table)
  table$method <- c("residual", vapply(names(means)[-1], function(name) object$terms[[name]]$method, ""))
  observed <- object$observed
  out <- list(call = object$call, variances = table, fixed = object$terms$fixed$estimates,
              level = level, n = length(object$y), missing = sum(!observed),
              niter = object$niter, burnin = object$burnin, n_samples = object$n_samples,
              information = object$fit,
              fit_correlation = fit_correlation(object$y[observed], object$predicted[observed]))
  class(out) <- "summary.lumbra_lmm"
  out
}

# A model with an intercept alone predicts one value for all: no correlation.
fit_correlation <- function(y, predicted) {
  if (length(y) <= 2 || stats::sd(predicted) == 0) return(NA_real_)
  stats::cor(y, predicted)
}

#' @export
print.summary.lumbra_lmm <- function(x, ...) {
  cat("Bayesian linear mixed model fitted by Gibbs sampling\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations, %d missing; %d iterations, burn-in %d, %d kept\n\n",
              x$n, x$missing, x$niter, x$burnin, x$n_samples))
  cat(sprintf("Variances (posterior mean, sd, %g%% interval, effective sample size):\n", 100 * x$level))
  print(x$variances, digits = 4)
  cat("\nFixed effects (posterior means):\n")
  print(x$fixed, digits = 4)
  cat(sprintf("\nCorrelation of observed and fitted values: %.3f\n", x$fit_correlation))
  if (!is.null(x$information))
    cat(sprintf("DIC %.1f, pD %.1f, mean log-likelihood %.1f\n", x$information[["DIC"]], x$information[["pD"]],
                x$information[["mean_log_likelihood"]]))
  invisible(x)
}

#' @export
fitted.lumbra_lmm <- function(object, ...) object$predicted[object$observed]

#' @export
residuals.lumbra_lmm <- function(object, ...) {
  (object$y - object$predicted)[object$observed]
}

#' @export
coef.lumbra_lmm <- function(object, ...) lapply(object$terms, `[[`, "estimates")

#' @export
print.lumbra_lmm_list <- function(x, ...) {
  cat(sprintf("Mixed model fits of %d phenotypes\n", length(x)))
  for (name in names(x)) {
    fit <- x[[name]]
    cat(sprintf("  %-12s residual variance %.4g, %d missing\n", name, fit$residual$variance,
                sum(!fit$observed)))
  }
  invisible(x)
}

#' Methods for the fits of several phenotypes
#'
#' [lmm()] with several phenotypes returns a list of fits, one per phenotype,
#' of class `"lumbra_lmm_list"`. Its methods apply the single-fit method to
#' each phenotype and put the results side by side.
#'
#' @param object,x A result of [lmm()] with several phenotypes.
#' @param newdata,type As in [predict.lumbra_lmm()].
#' @param level As in [summary.lumbra_lmm()].
#' @param ask For `plot`, whether to wait for the user before each
#'   phenotype's page of plots (the default in an interactive session with
#'   more than one phenotype).
#' @param ... Passed to the single-fit methods.
#' @return `predict`: a matrix with one row per observation (or row of
#'   `newdata`) and one column per phenotype. `fitted` and `residuals`: a
#'   matrix with one row per observation and one column per phenotype, `NA`
#'   where that phenotype is missing. `coef`: a list with one element per
#'   phenotype, each the list of [coef()] of its fit. `summary`: an object of
#'   class `"summary.lumbra_lmm_list"` holding the single summaries
#'   (`summaries`) and one table of all their variances (`variances`, with a
#'   column `phenotype`). `plot`: `x`, invisibly.
#' @examples
#' sim <- simulate_data(n = 100, m = 100, n_causal = 5, seed = 2)
#' y <- cbind(trait = sim$y, masked = replace(sim$y, 1:20, NA))
#' fits <- lmm(y, random = list(markers = sim$genotypes),
#'             control = lmm_control(niter = 3000, burnin = 500, seed = 1))
#' summary(fits)
#' head(predict(fits))
#' @name lmm_list_methods
NULL

#' @rdname lmm_list_methods
#' @export
predict.lumbra_lmm_list <- function(object, newdata = NULL, type = c("link", "response", "genetic", "probabilities"),
                                    ...) {
  if (missing(type)) type <- "link"
  columns <- lapply(object, stats::predict, newdata = newdata, type = type, ...)
  out <- do.call(cbind, columns)
  colnames(out) <- names(object)
  out
}

#' @rdname lmm_list_methods
#' @export
fitted.lumbra_lmm_list <- function(object, ...) {
  out <- do.call(cbind, lapply(object, function(fit) ifelse(fit$observed, fit$predicted, NA_real_)))
  colnames(out) <- names(object)
  rownames(out) <- names(object[[1]]$predicted)
  out
}

#' @rdname lmm_list_methods
#' @export
residuals.lumbra_lmm_list <- function(object, ...) {
  out <- do.call(cbind, lapply(object, function(fit) fit$y - fit$predicted))
  colnames(out) <- names(object)
  rownames(out) <- names(object[[1]]$predicted)
  out
}

#' @rdname lmm_list_methods
#' @export
coef.lumbra_lmm_list <- function(object, ...) lapply(object, stats::coef)

#' @rdname lmm_list_methods
#' @export
summary.lumbra_lmm_list <- function(object, level = 0.95, ...) {
  summaries <- lapply(object, summary, level = level, ...)
  variances <- do.call(rbind, lapply(names(summaries), function(name) {
    table <- summaries[[name]]$variances
    data.frame(phenotype = name, component = rownames(table), table, row.names = NULL,
               stringsAsFactors = FALSE)
  }))
  out <- list(summaries = summaries, variances = variances, level = level,
              fit_correlation = vapply(summaries, `[[`, 0, "fit_correlation"))
  class(out) <- "summary.lumbra_lmm_list"
  out
}

#' @export
print.summary.lumbra_lmm_list <- function(x, ...) {
  cat(sprintf("Mixed model fits of %d phenotypes\n", length(x$summaries)))
  cat(sprintf("Variances (posterior mean, sd, %g%% interval, effective sample size):\n", 100 * x$level))
  print(x$variances, digits = 4)
  cat("\nCorrelation of observed and fitted values:\n")
  print(x$fit_correlation, digits = 3)
  invisible(x)
}
