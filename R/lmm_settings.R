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
#' Describes one term of [lmm()]: its design matrix (or relationship matrix),
#' how its coefficients are sampled and the prior of their variance.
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
#' **Variable selection.** `"BayesC"`: each coefficient is 0 with probability
#' `1 - pi`, otherwise normal with one variance shared by the included
#' coefficients (scaled inverse chi-square prior, `df`, `scale`). `"BayesB"`:
#' the same, with one variance per coefficient as in BayesA (the variance of an
#' excluded coefficient is drawn from its prior). The indicator of coefficient
#' j is drawn with the coefficient integrated out: with `V = s2e / (x'x +
#' s2e / v)`, `m = V x'y* / s2e` (y* the residuals with the coefficient's
#' contribution added back, `v` its variance) the odds of inclusion are
#' `pi / (1 - pi) * sqrt(V / v) * exp(m^2 / (2 V))`. With `pi = "learn"`, pi has
#' a Beta(`pi_prior[1]`, `pi_prior[2]`) prior (default uniform; BGLR's
#' `probIn` and `counts` are `pi_prior = counts * c(probIn, 1 - probIn)`),
#' starts at its prior mean and is drawn every iteration from Beta(`a + k`,
#' `b + p - k`), `k` the number of included coefficients. The default scale
#' puts the prior mode (BayesC) or mean (BayesB, `df > 2`) of the variance of
#' an included coefficient at the term's share divided by `pi` (its prior mean
#' when learned) and by the sum of the column variances.
#'
#' **Bayesian LASSO** (`"BL"`): `b_j ~ N(0, tau_j^2)`, `tau_j^2 ~
#' Exponential(rate lambda^2 / 2)`, so each coefficient is Laplace with rate
#' `lambda` a priori (variance `2 / lambda^2`). `1 / tau_j^2` is drawn from its
#' inverse Gaussian full conditional (mean `lambda / |b_j|`, shape
#' `lambda^2`). The default `lambda2` makes `2 / lambda^2` the term's share
#' divided by the sum of the column variances; `lambda2 = "learn"` gives
#' `lambda^2` a Gamma prior (shape 1.1, rate `0.1 / l`, `l` that default, its
#' mode) and draws it from Gamma(`1.1 + p`, `0.1 / l + sum(tau^2) / 2`).
#' Unlike BGLR's BL the coefficients' prior is not scaled by the residual
#' variance.
#'
#' **Kernel terms** (`"kernel"`): `design` is a symmetric positive
#' semi-definite n x n relationship or kernel matrix K (pedigree A, genomic G,
#' a Gaussian kernel, a product for G x E) and the term is `g ~ N(0, s2 K)`.
#' [lmm()] decomposes K once, `K = U diag(d) U'` (R's [eigen()]), drops the
#' eigenvalues below `tolerance` times the largest (and refuses K when one is
#' below `-tolerance` times the largest: not positive semi-definite beyond
#' rounding), and samples `g = U sqrt(d) a` with `a ~ N(0, s2 I)`: a
#' `"random"` term on the r columns of `U sqrt(d)`, O(n r) per iteration. On
#' one thread its coefficients are drawn eight at a time from one pass over
#' their columns (the same single-site Gibbs draws, each corrected for the
#' ones before it through the eight columns' cross-products), so the n x r
#' design streams from memory once per iteration at close to the memory's
#' bandwidth. Rows
#' of K are matched to the phenotypes by name (both named) or by position;
#' individuals of K without a phenotype get genetic values too (the fit's
#' term `genetic_values`, one per row of K). Several kernel terms in one model
#' are kernel averaging (multi-kernel RKHS). A kernel term that is the model's
#' only random term, fitted to phenotypes that share their missing values
#' (without saved samples, not ordinal), is sampled rotated: with
#' `K_oo = U D U'` over the observed individuals the whole model is multiplied
#' by `U'`, the kernel term's design becomes the diagonal `D^(1/2)`, and an
#' iteration costs O(n q) for q fixed columns; the genetic values of the other
#' individuals of K are `K[, o] U D^(-1/2) a`, their posterior mean given the
#' observed ones' (the fit's term says `route = "rotated"`); their posterior
#' standard deviations (`genetic_values_sd`) add the kriging variance
#' `s2 diag(K - K[, o] K_oo^+ K[o, ])` at the posterior mean of `s2`, so they
#' estimate those of the unrotated chain. On the eigen route the standard
#' deviations of the marker effects are those of their back-solved draws,
#' `E[b | g]`.
#'
#' **Marker files.** A [bed_genotypes()] `design` is decoded straight into the
#' one byte per call that the sampler streams (no matrix of doubles is made):
#' the term's `design` is then a `"lumbra_codes"` object holding a raw matrix
#' of the codes and, apart, a sparse matrix of the imputed values of the
#' missing calls (each its marker's mean over the observed calls, where the
#' code byte is 0); `as.matrix()` gives the doubles, `x[i, ]` takes rows. A
#' mean is not a code, so each imputed value is added to its column's sums
#' apart: a fit whose kept markers have no missing calls draws exactly the
#' chain of the same markers in memory (from [read_plink()], filtered and
#' imputed in R), and one with missing calls agrees with it to rounding (the
#' predictions, formed from the codes, always to rounding). With one
#' phenotype on several threads, a term with imputed calls sweeps on the
#' chain's thread. The column statistics, the eigen route's `X X'` and
#' predictions read the codes in blocks of `getOption("lumbra.block_markers")`
#' markers.
#'
#' @param design The design matrix, one row per observation: a
#'   [bed_genotypes()] file (its markers coded -1/0/1, counted as the object
#'   says, filtered by `min_maf` and the other filters, a missing call replaced
#'   by its marker's mean; a marker without calls is left out), a numeric
#'   (integer, logical) matrix, a data frame of numbers, a sparse matrix of the
#'   Matrix package, or a factor (turned into a sparse indicator matrix with
#'   one column per level). For `"kernel"`, the square kernel matrix.
#' @param method `"random"` (the default), `"BayesA"`, `"fixed"`, `"BayesB"`,
#'   `"BayesC"`, `"BL"` or `"kernel"`.
#' @param df Prior degrees of freedom of the variance(s), positive (at least 1
#'   for BayesB and BayesC).
#' @param scale Prior scale of the variance(s), positive, `NULL` for the
#'   default from the data, or (BayesA only) `"learn"`. A scale of 0 is refused
#'   for `"random"` and `"BayesA"` terms: a variance drawn at 0 stays there, so
#'   the chain would hold the coefficients at 0.
#' @param pi BayesB and BayesC: prior probability that a coefficient is in the
#'   model, in (0, 1], or `"learn"`.
#' @param pi_prior The two shapes of the Beta prior of a learned `pi`.
#' @param lambda2 BL: `lambda^2`, positive, `NULL` for the default from the
#'   data, or `"learn"`.
#' @param tolerance Kernel terms and the eigen route: eigenvalues below
#'   `tolerance` times the largest are dropped.
#' @param sampling `"random"` terms: `"single-site"` (the Gibbs sweep over the
#'   coefficients), `"eigen"` (the n-dimensional eigen parameterisation: the
#'   term is sampled as the kernel term of `K = X X'` and the marker effects are
#'   back-solved, `b = X' U D^(-1/2) a`, the posterior mean of `b` given the
#'   genetic values; their posterior standard deviations are then `NA`), or
#'   `"auto"`: the eigen route (rotated as a lone kernel term is, when the term
#'   is the model's only random term) when the design is dense with more columns p than
#'   rows n, n is at most 10,000 and the call's chains have at least
#'   `n + 4 n^2 / p` iterations in all (phenotypes times `niter`), so the
#'   set-up (about `2 n^2 p + 8 n^3` flops) costs at most what the cheaper
#'   iterations save.
#' @param min_maf,max_missing,hwe_p,min_call_rate Marker filters of a
#'   [bed_genotypes()] `design`, as in [genomic_relationship()].
#' @return A list of class `"lumbra_term"`.
#' @examples
#' sim <- simulate_genotypes(10, 50, seed = 1)
#' lmm_term(sim$genotypes, "BayesA", df = 5)
#' lmm_term(sim$genotypes, "BayesC", pi = "learn")
#' lmm_term(factor(c("a", "b", "a")))
#' @export
lmm_term <- function(design, method = c("random", "BayesA", "fixed", "BayesB", "BayesC", "BL", "kernel"),
                     df = 5, scale = NULL, pi = 0.05, pi_prior = c(1, 1), lambda2 = NULL, tolerance = 1e-8,
                     sampling = c("auto", "single-site", "eigen"), min_maf = 0, max_missing = 1, hwe_p = 0,
                     min_call_rate = 0) {
  if (missing(method)) method <- "random"
  check_choice(method, "method", term_kinds)
  filters <- check_filters(min_maf, max_missing, hwe_p, min_call_rate)
  if (is_bed(design)) {
    if (method == "kernel") fail("`design` is a bed_genotypes() file, which is a marker design, not a kernel matrix")
    design <- term_genotypes(design, filters)
  } else if (filters$active) {
    fail("`min_maf`, `max_missing`, `hwe_p` and `min_call_rate` filter the markers of a bed_genotypes() `design`; a matrix is given as it is to be used")
  }
  design <- term_design(design, method)
  df <- check_number(df, "df", lower = 0)
  if (df <= 0) fail("`df` must be positive, not %s", format(df))
  if (method %in% c("BayesB", "BayesC") && df < 1)
    fail("`df` must be at least 1 for a \"%s\" term, not %s", method, format(df))
  if (identical(scale, "learn")) {
    if (method != "BayesA") fail("`scale = \"learn\"` needs `method = \"BayesA\"`, not \"%s\"", method)
  } else if (!is.null(scale)) {
    scale <- check_number(scale, "scale", lower = 0)
    if (scale == 0 && method != "fixed")
      fail("`scale` must be positive for a \"%s\" term: a zero scale holds its variance at 0", method)
  }
  if (!identical(pi, "learn")) {
    pi <- check_number(pi, "pi", 0, 1)
    if (pi <= 0) fail("`pi` must be in (0, 1] or \"learn\", not %s", format(pi))
  }
  if (!is.numeric(pi_prior) || length(pi_prior) != 2 || !all(is.finite(pi_prior)) || any(pi_prior <= 0))
    fail("`pi_prior` must be two positive numbers (the Beta shapes), not %s", show_value(pi_prior))
  if (!is.null(lambda2) && !identical(lambda2, "learn")) {
    lambda2 <- check_number(lambda2, "lambda2", lower = 0)
    if (lambda2 <= 0) fail("`lambda2` must be positive, \"learn\" or NULL, not %s", format(lambda2))
  }
  tolerance <- check_number(tolerance, "tolerance", 0, 1)
  if (missing(sampling)) sampling <- "auto"
  check_choice(sampling, "sampling", c("auto", "single-site", "eigen"))
  if (sampling == "eigen" && method != "random")
    fail("`sampling = \"eigen\"` is for \"random\" terms, not \"%s\"", method)
  out <- list(design = design, method = method, df = df, scale = scale, pi = pi,
              pi_prior = as.double(pi_prior), lambda2 = lambda2, tolerance = tolerance, sampling = sampling)
  class(out) <- "lumbra_term"
  attr(out, "checked") <- list(design = design, kernel = method == "kernel")
  out
}

# lmm() rebuilds every term with lmm_term(), since the object may have been
# edited; a design it checked before, unchanged and for the same kind of term, is
# not read again (identical() sees the very same object at once).
trusted_term <- new.env(parent = emptyenv())

term_design <- function(design, method) {
  if (is_coded(design)) {
    if (method == "kernel") fail("`design` is a coded marker design, not a kernel matrix")
    return(design)
  }
  checked <- trusted_term$checked
  if (!is.null(checked) && checked$kernel == (method == "kernel") && identical(design, checked$design)) return(design)
  if (method == "kernel") as_kernel(design, "design") else as_design(design, "design")
}

term_kinds <- c("random", "BayesA", "fixed", "BayesB", "BayesC", "BL", "kernel")

#' @export
print.lumbra_term <- function(x, ...) {
  cat(sprintf("%s term: %d x %d %s design; variance prior df %g, scale %s\n", x$method,
              nrow(x$design), ncol(x$design),
              if (is_sparse(x$design)) "sparse" else if (is_coded(x$design)) "one-byte coded" else "dense",
              x$df, if (is.null(x$scale)) "from the data" else format(x$scale)))
  invisible(x)
}
