# Settings of the sampler and the terms of a mixed model.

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
#'   means; the other `niter - burnin` iterations are kept and averaged. Must
#'   leave at least one.
#' @param seed Seed of the chain: a whole number in \[0, 2^32 - 1\], or `NULL`
#'   (the default) to draw one from R's random number generator each time
#'   [lmm()] runs, so that [set.seed()] before the fit makes it reproducible.
#'   Several phenotypes fitted together use the seeds `seed`, `seed + 1`, ...
#'   in their order, counted modulo 2^32.
#' @param df_e,scale_e Degrees of freedom (positive) and scale (non-negative,
#'   or `NULL` for the default above) of the residual-variance prior.
#' @param r2 The share of the phenotypic variance that the default priors
#'   expect the random terms to explain, in (0, 1).
#' @param verbose If `TRUE`, show the progress of the fit on one console
#'   line that is updated in place: iterations done out of the total, time
#'   elapsed and the estimated time left. Several phenotypes are run in
#'   rounds of one chain per thread and the line moves after each round; a
#'   chain run alone moves it about a hundred times as it goes.
#' @param progress The same as `verbose`.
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
  if (burnin > niter - 1)
    fail("`burnin` (%d) must be at most `niter` - 1 (%d) so that some iterations are kept",
         burnin, niter - 1)
  # A NULL seed stays NULL: lmm() draws it when it runs, so one control object
  # reused after set.seed() gives a different chain each time.
  if (!is.null(seed)) seed <- as.double(check_count(seed, "seed", lower = 0, upper = 2^32 - 1))
  df_e <- check_number(df_e, "df_e", lower = 0)
  if (df_e <= 0) fail("`df_e` must be positive, not %s", format(df_e))
  if (!is.null(scale_e)) scale_e <- check_number(scale_e, "scale_e", lower = 0)
  r2 <- check_number(r2, "r2", 0, 1)
  if (r2 <= 0 || r2 >= 1) fail("`r2` must lie strictly between 0 and 1, not %s", format(r2))
  out <- list(niter = as.integer(niter), burnin = as.integer(burnin), seed = seed,
              df_e = df_e, scale_e = scale_e, r2 = r2,
              verbose = check_flag(verbose, "verbose"), progress = check_flag(progress, "progress"))
  out$thin <- check_thinning(thin, save_effects)
  class(out) <- "lumbra_lmm_control"
  out
}

#' @export
print.lumbra_lmm_control <- function(x, ...) {
  cat(sprintf("Gibbs sampler: %d iterations, burn-in %d, seed %s\n", x$niter, x$burnin,
              if (is.null(x$seed)) "drawn at each fit" else sprintf("%.0f", x$seed)))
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
#' @param scale Prior scale of the variance(s), positive, `NULL` for the
#'   default from the data, or (BayesA only) `"learn"`. A scale of 0 is refused
#'   for `"random"` and `"BayesA"` terms: a variance drawn at 0 stays there, so
#'   the chain would hold the coefficients at 0.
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
    if (scale == 0 && method != "fixed")
      fail("`scale` must be positive for a \"%s\" term: a zero scale holds its variance at 0", method)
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
