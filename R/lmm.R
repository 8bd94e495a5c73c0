#' Settings of the Gibbs sampler
#'
#' Chain length, burn-in, seed and the residual-variance prior of [lmm()].
#'
#' The residual variance has a scaled inverse chi-square prior with `df_e`
#' degrees of freedom and scale `scale_e`. When `scale_e` is `NULL` it is set
#' from the data so that the prior mode is `(1 - r2)` times the phenotypic
#' variance; the random terms whose `scale` is `NULL` share the remaining
#' `r2` equally in the same way (see [lmm_term()]).
#'
#' @param niter Number of iterations, burn-in included.
#' @param burnin Number of initial iterations left out of the posterior
#'   means; the iterations after it (`niter - burnin - 1` of them, since the
#'   iteration numbered `burnin` from 0 is the last one left out) are
#'   averaged. Must leave at least one.
#' @param seed Seed of the chain: a whole number in \[0, 2^32 - 1\], or `NULL`
#'   (the default) to draw one from R's random number generator, so that
#'   [set.seed()] makes a fit reproducible. Several phenotypes fitted together
#'   use the seeds `seed`, `seed + 1`, ... in their order.
#' @param df_e,scale_e Degrees of freedom (positive) and scale (non-negative,
#'   or `NULL` for the default above) of the residual-variance prior.
#' @param r2 The share of the phenotypic variance that the default priors
#'   expect the random terms to explain, in (0, 1).
#' @param verbose If `TRUE`, print the residual variance at every iteration.
#' @param progress If `TRUE`, report each finished phenotype when several are
#'   fitted at once.
#' @param save_effects If `TRUE`, keep samples of every coefficient and of
#'   every BayesA variance at every `thin`-th kept iteration, and the posterior
#'   standard deviation of the predictions (the fit's `samples` and
#'   `predicted_sd`; see [as.mcmc.lumbra_lmm()]). A request whose samples
#'   would not fit in memory is refused with their size.
#' @param thin Keep every `thin`-th kept iteration's samples (default 1 when
#'   `save_effects` is `TRUE`).
#' @return A list of class `"lumbra_lmm_control"`.
#' @examples
#' lmm_control(niter = 2000, burnin = 500, seed = 1)
#' @export
lmm_control <- function(niter = 5000, burnin = 1000, seed = NULL, df_e = 5, scale_e = NULL,
                        r2 = 0.5, verbose = FALSE, progress = FALSE, save_effects = FALSE, thin = NULL) {
  niter <- check_count(niter, "niter", lower = 1)
  burnin <- check_count(burnin, "burnin", lower = 0)
  if (burnin > niter - 2)
    fail("`burnin` (%d) must be at most `niter` - 2 (%d) so that some iterations are averaged",
         burnin, niter - 2)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1) - 1
  seed <- check_count(seed, "seed", lower = 0, upper = 2^32 - 1)
  df_e <- check_number(df_e, "df_e", lower = 0)
  if (df_e <= 0) fail("`df_e` must be positive, not %s", format(df_e))
  if (!is.null(scale_e)) scale_e <- check_number(scale_e, "scale_e", lower = 0)
  r2 <- check_number(r2, "r2", 0, 1)
  if (r2 <= 0 || r2 >= 1) fail("`r2` must lie strictly between 0 and 1, not %s", format(r2))
  out <- list(niter = as.integer(niter), burnin = as.integer(burnin), seed = as.double(seed),
              df_e = df_e, scale_e = scale_e, r2 = r2,
              verbose = check_flag(verbose, "verbose"), progress = check_flag(progress, "progress"))
  out$thin <- check_thinning(thin, save_effects)
  class(out) <- "lumbra_lmm_control"
  out
}

#' @export
print.lumbra_lmm_control <- function(x, ...) {
  cat(sprintf("Gibbs sampler: %d iterations, burn-in %d, seed %.0f\n", x$niter, x$burnin, x$seed))
  cat(sprintf("Residual variance prior: df %g, scale %s; prior R2 of the random terms %g\n",
              x$df_e, if (is.null(x$scale_e)) "from the data" else format(x$scale_e), x$r2))
  invisible(x)
}

#' A term of a mixed model
#'
#' Describes one term of [lmm()]: its design matrix, how its coefficients are
#' sampled and the prior of their variance.
#'
#' `"random"` coefficients share one variance (ridge regression, or GBLUP
#' when the design is a marker matrix); `"BayesA"` coefficients have one
#' variance each, so that every effect is shrunk by its own amount;
#' `"fixed"` coefficients have a flat prior. Variances have scaled inverse
#' chi-square priors with `df` degrees of freedom and scale `scale`. When
#' `scale` is `NULL` it is set from the data: the prior mode of the variance
#' is the share of the phenotypic variance given to the term (see
#' [lmm_control()]) divided by the sum of the column variances of the design;
#' for `"BayesA"` terms with `df` above 2 it is the prior mean of each marker
#' variance that is put there, `scale = share * (df - 2) / df`. The density of
#' a variance is that of `df * scale / X` with `X` chi-square with `df`
#' degrees of freedom, so BGLR's `S0` is `df * scale`.
#'
#' A `"BayesA"` term can learn its scale: with `scale = "learn"` the scale
#' gets a Gamma prior (shape 1.1 and rate `0.1 / s`, so its mode is the
#' default `s` above, at which the chain starts) and is drawn every iteration,
#' after the marker variances, from its full conditional: Gamma with shape
#' `1.1 + p * df / 2` and rate `0.1 / s + df / 2 * sum(1 / variances)`, `p`
#' the number of markers. Its draws are in the fit's term as `scale_samples`
#' (one per iteration), their posterior mean as `scale_learned`; `scale` is
#' the starting value.
#'
#' @param design The design matrix, one row per observation: a numeric
#'   (integer, logical) matrix, a data frame of numbers, a sparse matrix of the
#'   Matrix package, or a factor (turned into a sparse indicator matrix with
#'   one column per level).
#' @param method `"random"` (the default), `"BayesA"` or `"fixed"`.
#' @param df Prior degrees of freedom of the variance(s), positive.
#' @param scale Prior scale of the variance(s), non-negative, `NULL` for the
#'   default from the data, or (BayesA only) `"learn"`.
#' @return A list of class `"lumbra_term"`.
#' @examples
#' sim <- simulate_genotypes(10, 50, seed = 1)
#' lmm_term(sim$genotypes, "BayesA", df = 5)
#' lmm_term(factor(c("a", "b", "a")))
#' @export
lmm_term <- function(design, method = c("random", "BayesA", "fixed"), df = 5, scale = NULL) {
  if (missing(method)) method <- "random"
  check_choice(method, "method", c("random", "BayesA", "fixed"))
  design <- as_design(design, "design")
  df <- check_number(df, "df", lower = 0)
  if (df <= 0) fail("`df` must be positive, not %s", format(df))
  if (identical(scale, "learn")) {
    if (method != "BayesA") fail("`scale = \"learn\"` needs `method = \"BayesA\"`, not \"%s\"", method)
  } else if (!is.null(scale)) {
    scale <- check_number(scale, "scale", lower = 0)
  }
  out <- list(design = design, method = method, df = df, scale = scale)
  class(out) <- "lumbra_term"
  out
}

#' @export
print.lumbra_term <- function(x, ...) {
  cat(sprintf("%s term: %d x %d %s design; variance prior df %g, scale %s\n", x$method,
              nrow(x$design), ncol(x$design), if (is_sparse(x$design)) "sparse" else "dense",
              x$df, if (is.null(x$scale)) "from the data" else format(x$scale)))
  invisible(x)
}

as_design <- function(x, name) {
  if (is.factor(x) || is.character(x) && !is.matrix(x)) {
    if (anyNA(x)) fail("`%s` has %d missing values (NA)", name, sum(is.na(x)))
    x <- factor(x)
    out <- Matrix::sparseMatrix(i = seq_along(x), j = as.integer(x), x = 1,
                                dims = c(length(x), nlevels(x)),
                                dimnames = list(NULL, levels(x)))
    return(as_dgc(out, name))
  }
  as_any_matrix(x, name)
}

# Sum of the column variances of a design, the scale the prior of its
# variance refers to.
design_variance <- function(X) {
  n <- nrow(X)
  if (n < 2) return(0)
  sums <- if (is_sparse(X)) Matrix::colSums(X) else colSums(X)
  squares <- if (is_sparse(X)) Matrix::colSums(X^2) else colSums(X^2)
  sum(pmax(squares - sums^2 / n, 0)) / (n - 1)
}

#' Bayesian linear mixed model fitted by Gibbs sampling
#'
#' Fits \eqn{y = X b + \sum_k Z_k u_k + e}{y = Xb + sum(Z u) + e} with one
#' fixed term and any number of random terms, each sampled as random effects
#' with a common variance, as BayesA effects with one variance per
#' coefficient, or as further fixed effects. Missing phenotypes (`NA`) are
#' imputed during the chain and get predictions, which is how genomic
#' prediction of untested individuals is done: give them `NA` and read
#' [predict()] or [fitted()].
#'
#' Several phenotypes (the columns of a matrix or data frame `y`) are fitted
#' at once with the same designs and priors, one chain per thread.
#'
#' @param y A numeric vector of phenotypes with `NA` for the missing ones, or
#'   a matrix or data frame with one phenotype per column.
#' @param fixed The fixed-effect design: `NULL` (the default) for an intercept
#'   alone, a one-sided formula evaluated in `data` (for example
#'   `~ sex + age`), or a numeric matrix, data frame or sparse matrix with
#'   one row per observation.
#' @param random A named list of random terms, each a [lmm_term()] or a bare
#'   design (matrix, data frame, sparse matrix or factor) that is taken as a
#'   `"random"` term with the default prior; a single term may also be given
#'   without the list.
#' @param data A data frame for the `fixed` formula.
#' @param control Settings of the chain from [lmm_control()].
#' @param threads Number of threads: with several phenotypes they run one
#'   chain each; with one they share each coefficient update where
#'   [threaded_chain_pays()] says so, otherwise the chain runs on one thread.
#'   The fit's `kernel` element says which sweep ran.
#' @return For one phenotype, an object of class `"lumbra_lmm"` with methods
#'   `print`, `summary`, `plot`, `predict`, `fitted`, `residuals` and `coef`;
#'   for several, a list of them of class `"lumbra_lmm_list"`.
#' @seealso [lmm_term()], [lmm_control()], [summary.lumbra_lmm()],
#'   [plot.lumbra_lmm()].
#' @examples
#' sim <- simulate_data(n = 150, m = 200, n_causal = 10, h2 = 0.6, seed = 7)
#' y <- sim$y
#' y[1:30] <- NA                        # individuals to predict
#' fit <- lmm(y, random = list(markers = lmm_term(sim$genotypes, "BayesA")),
#'            control = lmm_control(niter = 600, burnin = 100, seed = 1))
#' fit
#' summary(fit)
#' cor(predict(fit)[1:30], sim$genetic_value[1:30])
#' plot(fit)
#' @export
lmm <- function(y, fixed = NULL, random = list(), data = NULL, control = lmm_control(),
                threads = default_threads()) {
  call <- match.call()
  threads <- check_threads(threads)
  if (!inherits(control, "lumbra_lmm_control"))
    fail("`control` must come from lmm_control(), not %s", describe(control))
  phenotypes <- as_phenotypes(y)
  n <- length(phenotypes[[1]])

  X <- fixed_design(fixed, data, n)
  terms <- as_terms(random, n)

  var_y <- mean(vapply(phenotypes, stats::var, 0, na.rm = TRUE))
  if (!is.finite(var_y) || var_y <= 0) fail("`y` has no variation among its observed values")
  n_default <- sum(vapply(terms, function(t) (is.null(t$scale) || identical(t$scale, "learn")) && t$method != "fixed", NA))
  term_lists <- lapply(terms, function(t) {
    scale <- t$scale
    learn <- identical(scale, "learn")
    if (is.null(scale) || learn)
      scale <- if (t$method == "fixed") 0 else default_scale(t, var_y, control$r2 / n_default)
    c(term_settings(t$design, t$method, scale, t$df), if (learn) list(scale_shape = 1.1, scale_rate = 0.1 / scale))
  })
  scale_e <- control$scale_e
  if (is.null(scale_e)) scale_e <- var_y * (1 - control$r2) * (control$df_e + 2) / control$df_e
  settings <- list(niter = control$niter, burnin = control$burnin, full_output = FALSE,
                   verbose = control$verbose, scale_e = scale_e, df_e = control$df_e,
                   seed = control$seed)
  if (!is.null(control$thin)) settings$thin <- control$thin
  check_sample_memory(settings, length(phenotypes), terms, X)

  dense_columns <- sum(vapply(c(list(X), lapply(terms, `[[`, "design")),
                              function(d) if (is_sparse(d)) 0 else ncol(d), 0))
  plan <- sampler_plan(length(phenotypes), n, dense_columns, threads)
  raw <- .Call("clmm", unname(phenotypes), X, term_settings(X, "fixed", 0, 0),
               unname(lapply(terms, `[[`, "design")), unname(term_lists), settings,
               as.integer(control$progress), plan$threads, PACKAGE = "lumbra")

  fits <- lapply(seq_along(phenotypes), function(k) {
    fit <- new_fit(raw[[k]], phenotypes[[k]], X, terms, control, scale_e, seed = control$seed + k - 1, call)
    fit$kernel <- plan$kernel
    add_samples(fit, raw[[k]], settings)
  })
  if (length(fits) == 1) return(fits[[1]])
  names(fits) <- names(phenotypes)
  class(fits) <- "lumbra_lmm_list"
  fits
}

as_phenotypes <- function(y) {
  if (is.data.frame(y) || is.matrix(y)) {
    labels <- rownames(y)
    names <- colnames(y)
    if (NCOL(y) == 0) fail("`y` has no columns")
    if (is.null(names)) names <- paste0("y", seq_len(NCOL(y)))
    columns <- lapply(seq_len(NCOL(y)), function(j) {
      column <- if (is.data.frame(y)) y[[j]] else y[, j]
      values <- as_numeric_vector(column, sprintf("y[, %d]", j), allow_na = TRUE)
      names(values) <- labels
      values
    })
    names(columns) <- names
  } else {
    columns <- list(y = as_numeric_vector(y, "y", allow_na = TRUE))
  }
  for (k in seq_along(columns)) {
    label <- if (length(columns) == 1) "`y`" else sprintf("`y` column \"%s\"", names(columns)[k])
    if (sum(!is.na(columns[[k]])) < 2)
      fail("%s needs at least 2 observed values, it has %d", label, sum(!is.na(columns[[k]])))
  }
  columns
}

fixed_design <- function(fixed, data, n) {
  if (is.null(fixed)) return(matrix(1, n, 1, dimnames = list(NULL, "(Intercept)")))
  if (inherits(fixed, "formula")) {
    if (length(fixed) != 2) fail("`fixed` must be a one-sided formula such as ~ x, without a response")
    if (is.null(data)) data <- environment(fixed)
    frame <- stats::model.frame(fixed, data = data, na.action = stats::na.pass)
    if (anyNA(frame)) fail("`fixed` has missing values in the variables of its formula")
    X <- stats::model.matrix(fixed, frame)
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
  } else {
    X <- as_any_matrix(fixed, "fixed")
  }
  check_size(nrow(X), n, "fixed", "rows", "y", "entries")
  X
}

as_terms <- function(random, n) {
  if (inherits(random, "lumbra_term") || !is.list(random) || is.data.frame(random)) random <- list(random)
  if (length(random) == 0) return(list())
  labels <- names(random)
  if (is.null(labels)) labels <- rep("", length(random))
  labels[labels == ""] <- paste0("term", seq_along(random))[labels == ""]
  if (anyDuplicated(labels)) fail("`random` has the term name \"%s\" twice", labels[anyDuplicated(labels)])
  if ("fixed" %in% labels) fail("`random` may not use the term name \"fixed\"")
  terms <- lapply(seq_along(random), function(k) {
    term <- random[[k]]
    if (!inherits(term, "lumbra_term")) {
      term <- tryCatch(lmm_term(term), error = function(e)
        fail("`random$%s` must be an lmm_term() or a design matrix: %s", labels[k], conditionMessage(e)))
    }
    check_size(nrow(term$design), n, sprintf("random$%s", labels[k]), "rows", "y", "entries")
    term
  })
  names(terms) <- labels
  terms
}

default_scale <- function(term, var_y, share) {
  spread <- design_variance(term$design)
  target <- var_y * share / if (spread > 0) spread else 1
  # BayesA: the prior mean of each marker variance at the target; elsewhere the mode.
  if (term$method == "BayesA" && term$df > 2) return(target * (term$df - 2) / term$df)
  target * (term$df + 2) / term$df
}

term_settings <- function(design, method, scale, df) {
  list(scale = scale, df = df, sparse_or_dense = if (is_sparse(design)) "sparse" else "dense",
       method = method)
}

# One phenotype's result list of the compiled sampler as a fit object with
# names taken from the inputs.
new_fit <- function(raw, y, X, terms, control, scale_e, seed, call) {
  effects <- raw[grepl("^Effect_", names(raw))]
  designs <- c(list(fixed = X), lapply(terms, `[[`, "design"))
  methods <- unname(c("fixed", vapply(terms, `[[`, "", "method")))
  names(effects) <- names(designs)
  term_results <- lapply(seq_along(effects), function(k) {
    posterior <- effects[[k]]$posterior
    estimates <- posterior$estimates_mean
    names(estimates) <- colnames(designs[[k]])
    out <- list(method = methods[k], estimates = estimates, ncol = ncol(designs[[k]]),
                scale = effects[[k]]$scale_prior, df = effects[[k]]$df_prior)
    if (methods[k] == "random") {
      out$variance <- posterior$variance_mean
      out$samples <- posterior$variance
    }
    if (methods[k] == "BayesA") {
      out$variances <- stats::setNames(posterior$variances_mean, colnames(designs[[k]]))
    }
    out
  })
  names(term_results) <- names(designs)
  predicted <- raw$Predicted
  names(predicted) <- names(y)
  out <- list(call = call, y = y, observed = !is.na(y), predicted = predicted,
              residual = list(variance = raw$Residual_Variance$Posterior_Mean,
                              samples = raw$Residual_Variance$Posterior,
                              scale = raw$Residual_Variance$scale_prior,
                              df = raw$Residual_Variance$df_prior),
              terms = term_results, niter = control$niter, burnin = control$burnin,
              n_samples = max(control$niter - control$burnin - 1L, 0L), seed = seed)
  class(out) <- "lumbra_lmm"
  out
}

# Draws that enter the posterior means: iterations after the burn-in.
kept <- function(samples, burnin) {
  first <- burnin + 2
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
  for (name in names(x$terms)) {
    term <- x$terms[[name]]
    detail <- switch(term$method,
      random = sprintf("variance %.4g", term$variance),
      BayesA = sprintf("mean coefficient variance %.4g", mean(term$variances)),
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
#' effects. A BayesA term has one variance per coefficient and no stored
#' chain; it is reported by the mean of its coefficient variances.
#'
#' @param object A result of [lmm()].
#' @param level Probability of the credible intervals.
#' @param ... Not used.
#' @return An object of class `"summary.lumbra_lmm"` holding the table
#'   `variances` (columns `mean`, `sd`, `lower`, `upper`, `ess`) and the vector
#'   `fixed`.
#' @examples
#' sim <- simulate_data(n = 100, m = 100, n_causal = 5, seed = 2)
#' fit <- lmm(sim$y, random = list(markers = sim$genotypes),
#'            control = lmm_control(niter = 500, burnin = 100, seed = 1))
#' summary(fit)
#' @export
summary.lumbra_lmm <- function(object, level = 0.95, ...) {
  level <- check_number(level, "level", 0, 1)
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  rows <- list()
  means <- c(Residual = object$residual$variance)
  for (name in names(object$terms)) {
    term <- object$terms[[name]]
    if (term$method == "random") means[name] <- term$variance
    if (term$method == "BayesA") means[name] <- mean(term$variances)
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
              fit_correlation = if (sum(observed) > 2)
                stats::cor(object$y[observed], object$predicted[observed]) else NA_real_)
  class(out) <- "summary.lumbra_lmm"
  out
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
  invisible(x)
}

#' Predictions of a mixed model fit
#'
#' Without `newdata`, the posterior mean of the linear predictor for every
#' observation of the fit, the missing ones included (their predictions are
#' the genomic predictions of the untested individuals). With `newdata`, the
#' sum over the given terms of the new design times the posterior means of
#' the term's coefficients.
#'
#' @param object A result of [lmm()].
#' @param newdata `NULL`, or a named list of design matrices for new
#'   observations, one element per term to include, named `"fixed"` or by the
#'   names of the random terms; each must have as many columns as the term.
#'   Terms left out contribute nothing (so `list(markers = Xnew)` predicts
#'   marker-based genetic values).
#' @param ... Not used.
#' @return A numeric vector of predictions, named by the observations (the
#'   row names of the first design in `newdata` that has them).
#' @examples
#' sim <- simulate_data(n = 120, m = 100, n_causal = 5, seed = 2)
#' train <- 1:100
#' fit <- lmm(sim$y[train], random = list(markers = sim$genotypes[train, ]),
#'            control = lmm_control(niter = 500, burnin = 100, seed = 1))
#' new <- predict(fit, newdata = list(fixed = matrix(1, 20, 1),
#'                                    markers = sim$genotypes[-train, ]))
#' cor(new, sim$y[-train])
#' @export
predict.lumbra_lmm <- function(object, newdata = NULL, ...) {
  if (is.null(newdata)) return(object$predicted)
  if (!is.list(newdata) || is.data.frame(newdata) || is.null(names(newdata)) || any(names(newdata) == ""))
    fail("`newdata` must be a named list of design matrices, named after the terms")
  unknown <- setdiff(names(newdata), names(object$terms))
  if (length(unknown))
    fail("`newdata` names a term the fit does not have: \"%s\" (terms: %s)", unknown[1],
         paste0("\"", names(object$terms), "\"", collapse = ", "))
  total <- NULL
  labels <- NULL
  for (name in names(newdata)) {
    design <- as_design(newdata[[name]], sprintf("newdata$%s", name))
    term <- object$terms[[name]]
    check_size(ncol(design), term$ncol, sprintf("newdata$%s", name), "columns",
               sprintf("term \"%s\"", name), "coefficients")
    part <- as.vector(as.matrix(design %*% term$estimates))
    if (is.null(labels)) labels <- rownames(design)
    if (!is.null(total) && length(part) != length(total))
      fail("`newdata` designs differ in their numbers of rows (%d and %d)", length(total), length(part))
    total <- if (is.null(total)) part else total + part
  }
  names(total) <- labels
  total
}

#' @export
fitted.lumbra_lmm <- function(object, ...) object$predicted[object$observed]

#' @export
residuals.lumbra_lmm <- function(object, ...) {
  (object$y - object$predicted)[object$observed]
}

#' @export
coef.lumbra_lmm <- function(object, ...) lapply(object$terms, `[[`, "estimates")

#' Trace and density plots of a mixed model fit
#'
#' For the residual variance and the variance of every random term (those
#' sampled with one common variance): the chain over all iterations, with the
#' end of the burn-in marked, and the density of the draws after the burn-in
#' with their posterior mean.
#'
#' @param x A result of [lmm()].
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' sim <- simulate_data(n = 100, m = 100, n_causal = 5, seed = 2)
#' fit <- lmm(sim$y, random = list(markers = sim$genotypes),
#'            control = lmm_control(niter = 500, burnin = 100, seed = 1))
#' plot(fit)
#' @export
plot.lumbra_lmm <- function(x, ...) {
  chains <- variance_chains(x)
  old <- graphics::par(mfrow = c(length(chains), 2), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  for (name in names(chains)) {
    samples <- chains[[name]]
    draw(list(seq_along(samples), samples, type = "l", col = "grey30", xlab = "Iteration",
              ylab = "Variance", main = sprintf("Trace: %s variance", name)), list(...))
    graphics::abline(v = x$burnin + 1, col = "firebrick", lty = 2)
    draws <- kept(samples, x$burnin)
    draws <- draws[is.finite(draws)]
    if (length(draws) >= 2 && stats::sd(draws) > 0) {
      density <- stats::density(draws)
      draw(list(density, main = sprintf("Density: %s variance", name), xlab = "Variance",
                ylab = "Density"), list(...))
      graphics::abline(v = mean(draws), col = "firebrick", lty = 2)
    } else {
      graphics::plot.new()
      graphics::title(main = sprintf("Density: %s variance", name))
    }
  }
  invisible(x)
}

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

#' @export
predict.lumbra_lmm_list <- function(object, newdata = NULL, ...) {
  sapply(object, stats::predict, newdata = newdata)
}
