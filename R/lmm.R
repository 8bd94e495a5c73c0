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

as_design <- function(x, name) {
  load_class_package(x)
  if (is.factor(x) || is.character(x) && !is.matrix(x)) {
    if (anyNA(x)) fail("`%s` has %d missing values (NA)", name, sum(is.na(x)))
    x <- factor(x)
    out <- Matrix::sparseMatrix(i = seq_along(x), j = as.integer(x), x = 1,
                                dims = c(length(x), nlevels(x)),
                                dimnames = list(NULL, levels(x)))
    return(as_dgc(out, name))
  }
  x <- as_any_matrix(x, name)
  check_finite_values(x, name)
  x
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
#' at once with the same designs, one chain per thread. Each phenotype's fit
#' is the one it would get alone with its seed (`seed + k - 1` for the k-th):
#' priors set from the data are set from that phenotype's own variance.
#' Masked copies of one phenotype as further columns give a cross-validation
#' in one call (see the vignette).
#'
#' The fixed effects have a flat prior whatever the units of their columns:
#' the chain runs with the fixed columns centred and scaled (and the phenotype
#' centred, when there is an intercept, and divided by its standard deviation
#' when a prior is set from the data), and every result is mapped back
#' exactly to the original scale.
#'
#' Rows are matched by name when `y` has names (or row names) and a design,
#' `fixed` or `data` has row names: the rows are put in the order of `y`, and
#' names that differ are an error listing them. Otherwise rows are matched by
#' position.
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
#' @param data A data frame for the `fixed` formula (an error when `fixed` is
#'   not a formula, since it would not be read).
#' @param control Settings of the chain from [lmm_control()].
#' @param threads Number of threads: with several phenotypes they run one
#'   chain each; with one they share each coefficient update where
#'   [threaded_chain_pays()] says so, otherwise the chain runs on one thread.
#'   The fit's `kernel` element says which sweep ran.
#' @param future If `TRUE`, the phenotypes' chains run as futures under the
#'   current [future::plan()], in groups of `chunk_size` consecutive phenotypes;
#'   every chain is the one the plain call gives (see [lumbra_future]). The
#'   designs travel to every future; progress is not shown.
#' @param chunk_size Phenotypes per future with `future = TRUE`. Each group runs
#'   one chain per core of its worker.
#' @return For one phenotype, an object of class `"lumbra_lmm"` with methods
#'   `print`, `summary`, `plot`, `predict`, `fitted`, `residuals` and `coef`;
#'   for several, a list of them of class `"lumbra_lmm_list"` (see
#'   [lmm_list_methods]). A warning says when a variance chain has an
#'   effective sample size below 100 after the burn-in.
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
                threads = default_threads(), future = FALSE, chunk_size = 8) {
  call <- match.call()
  threads <- check_threads(threads)
  control <- as_control(control)
  phenotypes <- as_phenotypes(y)
  n <- length(phenotypes[[1]])
  ids <- names(phenotypes[[1]])
  load_class_package(fixed)
  if (!is.null(data) && !inherits(fixed, "formula"))
    fail("`data` is read only by a `fixed` formula, but `fixed` is %s; give `fixed` as a formula such as ~ x, or leave `data` out",
         describe(fixed))

  X <- fixed_design(fixed, data, n, ids)
  terms <- as_terms(random, n, ids)
  if (is.null(ids)) ids <- first_row_names(c(list(X), lapply(terms, `[[`, "design")))
  seed <- control$seed
  if (is.null(seed)) seed <- draw_seed()

  # The sampler works on a unit scale: fixed columns centred and scaled, each
  # phenotype centred and divided by its own standard deviation when a prior
  # is built from the data. Its Gaussian chain maps back exactly, so every
  # phenotype gets the priors it would get alone, and the fixed effects'
  # prior is flat whatever the units of their columns.
  units <- fixed_units(X)
  learned <- vapply(terms, function(t) identical(t$scale, "learn"), NA)
  from_data <- vapply(terms, function(t) is.null(t$scale) && t$method != "fixed", NA) | learned
  scaled <- lapply(phenotypes, phenotype_units, centre = !is.na(units$intercept) || !is.null(units$offset),
                   standardise = is.null(control$scale_e) || any(from_data))
  priors <- lapply(scaled, function(p) {
    settings <- lapply(terms, function(t) {
      # A fixed term's scale is not read by the sampler; it is only reported back.
      learn <- identical(t$scale, "learn")
      scale <- if (t$method == "fixed") (if (is.null(t$scale)) 0 else t$scale)
               else if (is.null(t$scale) || learn) default_scale(t, 1, control$r2 / sum(from_data))
               else t$scale / p$scale^2
      # A learned scale starts at the default, the mode of its Gamma prior.
      c(term_settings(t$design, t$method, scale, t$df),
        if (learn) list(scale_shape = 1.1, scale_rate = 0.1 / scale))
    })
    scale_e <- if (is.null(control$scale_e)) (1 - control$r2) * (control$df_e + 2) / control$df_e
               else control$scale_e / p$scale^2
    list(settings = settings, scale_e = scale_e)
  })

  sampling <- list(niter = control$niter, burnin = control$burnin - 1L, thin = control$thin)
  check_sample_memory(sampling, length(phenotypes), terms, X)
  dense_columns <- sum(vapply(c(list(X), lapply(terms, `[[`, "design")),
                              function(d) if (is_sparse(d)) 0 else ncol(d), 0))
  plan <- sampler_plan(length(phenotypes), n, dense_columns, threads)
  raw <- if (use_future(future, chunk_size))
    future_chains(lapply(scaled, `[[`, "values"), units$design, terms, priors, control, seed, plan$threads, chunk_size)
  else run_chains(lapply(scaled, `[[`, "values"), units$design, terms, priors, control, seed, plan$threads)

  fits <- lapply(seq_along(phenotypes), function(k) {
    fit <- new_fit(raw[[k]], phenotypes[[k]], ids, X, units, scaled[[k]], terms, control,
                   seed = (seed + k - 1) %% 2^32, call)
    fit$kernel <- plan$kernel
    add_samples(fit, raw[[k]], sampling, units, scaled[[k]])
  })
  names(fits) <- names(phenotypes)
  warn_short_chains(fits)
  if (length(fits) == 1) return(fits[[1]])
  class(fits) <- "lumbra_lmm_list"
  fits
}

# A chain seed from R's generator, so that set.seed() before a fit makes it
# reproducible.
draw_seed <- function() as.double(sample.int(.Machine$integer.max, 1) - 1)

# A control object checked again by its constructor, whatever was edited in it.
as_control <- function(control) {
  if (!inherits(control, "lumbra_lmm_control"))
    fail("`control` must come from lmm_control(), not %s", describe(control))
  settings <- unclass(control)[intersect(names(control), names(formals(lmm_control)))]
  settings$save_effects <- !is.null(control$thin)
  tryCatch(do.call(lmm_control, settings), error = function(e)
    fail("`control` is not valid: %s", conditionMessage(e)))
}

first_row_names <- function(designs) {
  for (design in designs) if (!is.null(rownames(design))) return(rownames(design))
  NULL
}

# Runs the chains of all phenotypes. Phenotypes whose priors on the unit scale
# agree share one compiled call (one chain per thread); the others run alone.
# With `verbose` the calls are cut into rounds of one chain per thread so the
# progress line can move between them; a chain's draws depend only on its seed,
# so the rounds change no result.
run_chains <- function(values, X, terms, priors, control, seed, threads) {
  m <- length(values)
  groups <- split(seq_len(m), cumsum(c(TRUE, !vapply(seq_len(m)[-1], function(k)
    identical(priors[[k]], priors[[k - 1]]), NA))))
  show <- control$verbose || control$progress
  if (show) {
    groups <- unlist(lapply(groups, function(g) split(g, ceiling(seq_along(g) / threads))), recursive = FALSE)
    started <- Sys.time()
    show_progress(0, m * control$niter, started)
  }
  designs <- unname(lapply(terms, `[[`, "design"))
  raw <- vector("list", m)
  for (g in groups) {
    prior <- priors[[g[1]]]
    settings <- list(niter = control$niter, burnin = control$burnin - 1L, full_output = FALSE,
                     verbose = FALSE, scale_e = prior$scale_e, df_e = control$df_e,
                     seed = (seed + g[1] - 1) %% 2^32)
    if (!is.null(control$thin)) settings$thin <- control$thin
    # A lone chain runs in one compiled call; it moves the line itself, about a
    # hundred times, carrying on the counts and the clock of this one.
    if (show && length(g) == 1) {
      settings$progress_every <- as.integer(max(1, ceiling(control$niter / 100)))
      settings$progress_done <- (g - 1) * control$niter
      settings$progress_total <- m * control$niter
      settings$progress_elapsed <- as.double(difftime(Sys.time(), started, units = "secs"))
    }
    # A phenotype run alone out of several gets the one-thread chain it would
    # get when fitted by itself.
    call_threads <- if (length(g) == 1 && m > 1) 1L else threads
    raw[g] <- with_thread_default(.Call("clmm", unname(values[g]), X, term_settings(X, "fixed", 0, 0),
                                        designs, unname(prior$settings), settings, 0L, call_threads,
                                        PACKAGE = "lumbra"))
    if (show) show_progress(max(g) * control$niter, m * control$niter, started)
  }
  if (show) cat("\n")
  raw
}

# One console line in the style of R's text progress bars, rewritten in place.
show_progress <- function(done, total, started) {
  elapsed <- as.double(difftime(Sys.time(), started, units = "secs"))
  share <- if (total > 0) done / total else 1
  width <- 30
  filled <- round(width * share)
  left <- if (done > 0) elapsed * (total - done) / done else NA
  cat(sprintf("\r  |%s%s| %3d%%  %d/%d iterations  elapsed %s  left %s", strrep("=", filled),
              strrep(" ", width - filled), round(100 * share), as.integer(done), as.integer(total),
              clock(elapsed), if (is.na(left)) "?" else clock(left)))
  utils::flush.console()
}

clock <- function(seconds) {
  seconds <- round(seconds)
  sprintf("%d:%02d:%02d", seconds %/% 3600, (seconds %/% 60) %% 60, seconds %% 60)
}

# A warning for variance chains too correlated to trust their summaries.
warn_short_chains <- function(fits) {
  low <- character(0)
  for (name in names(fits)) {
    fit <- fits[[name]]
    chains <- variance_chains(fit)
    for (chain in names(chains)) {
      draws <- kept(chains[[chain]], fit$burnin)
      if (length(draws) < 4 || !all(is.finite(draws))) next
      ess <- effective_size(draws)
      if (ess < 100)
        low <- c(low, sprintf("%s%s (%.0f)", if (length(fits) > 1) paste0(name, ": ") else "", chain, ess))
    }
  }
  if (length(low))
    warning(sprintf("effective sample size below 100 for the variance chain%s %s; run a longer chain (`niter`)",
                    if (length(low) > 1) "s" else "", paste(low, collapse = ", ")), call. = FALSE)
}

as_phenotypes <- function(y) {
  if (is.data.frame(y) || is.matrix(y)) {
    labels <- row_ids(y)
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
    single <- length(columns) == 1 && !is.matrix(y) && !is.data.frame(y)
    label <- if (length(columns) == 1) "`y`" else sprintf("`y` column \"%s\"", names(columns)[k])
    if (sum(!is.na(columns[[k]])) < 2)
      fail("%s needs at least 2 observed values, it has %d", label, sum(!is.na(columns[[k]])))
    check_finite_values(columns[[k]], if (single) "y" else sprintf("y[, %d]", k))
    spread <- stats::var(columns[[k]], na.rm = TRUE)
    if (!is.finite(spread) || spread <= 0) fail("%s has no variation among its observed values", label)
  }
  columns
}

fixed_design <- function(fixed, data, n, ids = NULL) {
  if (is.null(fixed)) return(matrix(1, n, 1, dimnames = list(NULL, "(Intercept)")))
  if (inherits(fixed, "formula")) {
    if (is.null(data)) data <- environment(fixed)
    if (is.data.frame(data)) data <- align_rows(data, ids, "data", "y")
    X <- formula_design(fixed, data)
    # Rows are in the order of `y` now; the frame's own row labels say nothing more.
    rownames(X) <- NULL
    check_finite_values(X, "fixed")
  } else {
    X <- as_any_matrix(fixed, "fixed")
    check_finite_values(X, "fixed")
  }
  check_size(nrow(X), n, "fixed", "rows", "y", "entries")
  align_rows(X, ids, "fixed", "y")
}

as_terms <- function(random, n, ids = NULL) {
  if (inherits(random, "lumbra_term") || !is.list(random) || is.data.frame(random)) random <- list(random)
  if (length(random) == 0) return(list())
  labels <- names(random)
  if (is.null(labels)) labels <- rep("", length(random))
  labels[labels == ""] <- paste0("term", seq_along(random))[labels == ""]
  if (anyDuplicated(labels)) fail("`random` has the term name \"%s\" twice", labels[anyDuplicated(labels)])
  if ("fixed" %in% labels) fail("`random` may not use the term name \"fixed\"")
  terms <- lapply(seq_along(random), function(k) {
    term <- random[[k]]
    name <- sprintf("random$%s", labels[k])
    if (inherits(term, "lumbra_term")) {
      # Checked again by the constructor: the object may have been edited.
      settings <- unclass(term)[intersect(names(term), names(formals(lmm_term)))]
      term <- tryCatch(do.call(lmm_term, settings), error = function(e)
        fail("`%s` is not a valid lmm_term(): %s", name, conditionMessage(e)))
    } else {
      term <- tryCatch(lmm_term(term), error = function(e)
        fail("`%s` must be an lmm_term() or a design matrix: %s", name, conditionMessage(e)))
    }
    check_size(nrow(term$design), n, name, "rows", "y", "entries")
    term$design <- align_rows(term$design, ids, name, "y")
    term
  })
  names(terms) <- labels
  terms
}

# The fixed design on the sampler's unit scale. With an intercept (a constant,
# non-zero column) the other columns are centred and divided by their standard
# deviations; without one they are only divided by their root mean squares, so
# the model stays the same. When the columns still span the constant (levels
# of a factor without an intercept), `offset` holds the combination that
# gives it, so the phenotype can be centred all the same. `map_fixed()` turns
# the coefficients back.
fixed_units <- function(X) {
  p <- ncol(X)
  dense <- if (is_sparse(X)) as.matrix(X) else X
  constant <- vapply(seq_len(p), function(j) all(dense[, j] == dense[1, j]), NA)
  intercept <- which(constant & dense[1, ] != 0)[1]
  centre <- numeric(p)
  spread <- rep(1, p)
  vary <- which(!constant)
  if (!is.na(intercept)) {
    centre[vary] <- colMeans(dense[, vary, drop = FALSE])
    spread[vary] <- apply(dense[, vary, drop = FALSE], 2, stats::sd)
  } else {
    spread[vary] <- sqrt(colMeans(dense[, vary, drop = FALSE]^2))
  }
  offset <- NULL
  if (is.na(intercept) && length(vary)) {
    decomposition <- qr(dense)
    combination <- qr.coef(decomposition, rep(1, nrow(dense)))
    combination[is.na(combination)] <- 0
    if (max(abs(dense %*% combination - 1)) < 1e-9) {
      offset <- combination
    } else {
      # Through the origin the coefficients carry the phenotype's mean, which
      # may be large against the prior's width of about 30 phenotypic standard
      # deviations; columns of root mean square `wide_gain` make the
      # coefficients that much smaller and the prior that much flatter.
      spread[vary] <- spread[vary] / wide_gain
    }
  }
  design <- X
  if (length(vary)) {
    if (!is.na(intercept) || !is_sparse(X)) {
      design <- sweep(sweep(dense, 2, centre), 2, spread, "/")
    } else {
      design <- as_dgc(X %*% Matrix::Diagonal(x = 1 / spread), "fixed")
    }
  }
  list(design = design, centre = centre, spread = spread, intercept = intercept,
       level = if (is.na(intercept)) NA_real_ else dense[1, intercept], offset = offset)
}

wide_gain <- 1000

map_fixed <- function(b, units, scaled) {
  out <- scaled$scale * b / units$spread
  i <- units$intercept
  if (!is.na(i)) out[i] <- scaled$scale * b[i] + (scaled$centre - sum(units$centre * out)) / units$level
  if (!is.null(units$offset)) out <- out + scaled$centre * units$offset
  out
}

# A phenotype on the unit scale: centred when the model has an intercept to
# take the mean, divided by its standard deviation when priors come from it.
phenotype_units <- function(y, centre, standardise) {
  observed <- y[!is.na(y)]
  shift <- if (centre) mean(observed) else 0
  scale <- if (standardise) stats::sd(observed) else 1
  list(values = unname((y - shift) / scale), centre = shift, scale = scale)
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

# One phenotype's result list of the compiled sampler as a fit object on the
# phenotype's own scale, with names taken from the inputs.
new_fit <- function(raw, y, ids, X, units, scaled, terms, control, seed, call) {
  s2 <- scaled$scale^2
  effects <- raw[grepl("^Effect_", names(raw))]
  designs <- c(list(fixed = X), lapply(terms, `[[`, "design"))
  methods <- unname(c("fixed", vapply(terms, `[[`, "", "method")))
  names(effects) <- names(designs)
  term_results <- lapply(seq_along(effects), function(k) {
    posterior <- effects[[k]]$posterior
    estimates <- if (k == 1) map_fixed(posterior$estimates_mean, units, scaled)
                 else scaled$scale * posterior$estimates_mean
    names(estimates) <- colnames(designs[[k]])
    out <- list(method = methods[k], estimates = estimates, ncol = ncol(designs[[k]]),
                scale = effects[[k]]$scale_prior * if (methods[k] == "fixed") 1 else s2,
                df = effects[[k]]$df_prior)
    if (methods[k] == "random") {
      out$samples <- s2 * posterior$variance
      # A term without columns has no coefficient sums; its chain draws from the prior.
      out$variance <- if (out$ncol == 0) mean(kept(out$samples, control$burnin))
                      else s2 * posterior$variance_mean
    }
    if (methods[k] == "BayesA") {
      out$variances <- stats::setNames(s2 * posterior$variances_mean, colnames(designs[[k]]))
    }
    out
  })
  names(term_results) <- names(designs)
  predicted <- scaled$centre + scaled$scale * raw$Predicted
  names(predicted) <- ids
  if (is.null(names(y))) names(y) <- ids
  out <- list(call = call, y = y, observed = !is.na(y), predicted = predicted,
              residual = list(variance = s2 * raw$Residual_Variance$Posterior_Mean,
                              samples = s2 * raw$Residual_Variance$Posterior,
                              scale = s2 * raw$Residual_Variance$scale_prior,
                              df = raw$Residual_Variance$df_prior),
              terms = term_results, niter = control$niter, burnin = control$burnin,
              n_samples = control$niter - control$burnin, seed = seed)
  class(out) <- "lumbra_lmm"
  out
}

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
plot.lumbra_lmm <- function(x, ...) plot_fit(x, "", ...)

plot_fit <- function(x, label, ...) {
  chains <- variance_chains(x)
  old <- graphics::par(mfrow = c(length(chains), 2), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  for (name in names(chains)) {
    samples <- chains[[name]]
    draw(list(seq_along(samples), samples, type = "l", col = "grey30", xlab = "Iteration",
              ylab = "Variance", main = sprintf("%sTrace: %s variance", label, name)), list(...))
    graphics::abline(v = x$burnin + 0.5, col = "firebrick", lty = 2)
    draws <- kept(samples, x$burnin)
    draws <- draws[is.finite(draws)]
    if (length(draws) >= 2 && stats::sd(draws) > 0) {
      density <- stats::density(draws)
      draw(list(density, main = sprintf("%sDensity: %s variance", label, name), xlab = "Variance",
                ylab = "Density"), list(...))
      graphics::abline(v = mean(draws), col = "firebrick", lty = 2)
    } else {
      graphics::plot.new()
      graphics::title(main = sprintf("%sDensity: %s variance", label, name))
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

#' Methods for the fits of several phenotypes
#'
#' [lmm()] with several phenotypes returns a list of fits, one per phenotype,
#' of class `"lumbra_lmm_list"`. Its methods apply the single-fit method to
#' each phenotype and put the results side by side.
#'
#' @param object,x A result of [lmm()] with several phenotypes.
#' @param newdata As in [predict.lumbra_lmm()].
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
#'             control = lmm_control(niter = 500, burnin = 100, seed = 1))
#' summary(fits)
#' head(predict(fits))
#' @name lmm_list_methods
NULL

#' @rdname lmm_list_methods
#' @export
predict.lumbra_lmm_list <- function(object, newdata = NULL, ...) {
  columns <- lapply(object, stats::predict, newdata = newdata, ...)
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

#' @rdname lmm_list_methods
#' @export
plot.lumbra_lmm_list <- function(x, ask = length(x) > 1 && grDevices::dev.interactive(), ...) {
  ask <- check_flag(ask, "ask")
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (name in names(x)) plot_fit(x[[name]], paste0(name, " - "), ...)
  invisible(x)
}
