# Posterior samples of a fit: thinning settings, the memory check, the samples in
# the fit object and the coda methods.

# `thin` as lmm_control() keeps it: NULL (no samples of the coefficients) or a
# whole number of at least 1.
check_thinning <- function(thin, save_effects) {
  save_effects <- check_flag(save_effects, "save_effects")
  if (!is.null(thin)) thin <- check_count(thin, "thin", lower = 1)
  if (save_effects && is.null(thin)) thin <- 1L
  if (!save_effects && !is.null(thin))
    fail("`thin` (%d) applies to saved samples: set `save_effects = TRUE` as well", as.integer(thin))
  if (is.null(thin)) NULL else as.integer(thin)
}

# Memory the sampler can be given, in bytes: what Linux reports as available, or
# 8 GiB where that is not known.
available_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) == 1) return(as.numeric(gsub("[^0-9]", "", line)) * 1024)
  8 * 1024^3
}

# Refuses a call whose saved samples would not fit in memory; they exist twice
# while the result is handed to R. `control` is the sampler's control list.
check_sample_memory <- function(control, n_phenotypes, terms, X) {
  if (is.null(control$thin)) return(invisible(NULL))
  # In doubles: counts of draws times coefficients overflow integers.
  kept <- max(as.double(control$niter) - control$burnin - 1, 0)
  if (control$thin > kept)
    fail("`thin` (%d) is more than the %.0f iterations after the burn-in, so no sample would be saved; use a smaller `thin`",
         control$thin, kept)
  saved <- floor(kept / control$thin)
  per_draw <- as.double(ncol(X)) + sum(vapply(terms, function(t)
    as.double(ncol(t$design)) * if (t$method %in% c("BayesA", "BayesB", "BL")) 2 else 1, 0))
  bytes <- 2 * 8 * saved * per_draw * n_phenotypes
  limit <- available_memory()
  if (bytes > limit)
    fail("the samples asked for (`thin` = %d) would take %.1f GB, more than the %.1f GB of memory available; use a larger `thin`",
         control$thin, bytes / 1e9, limit / 1e9)
  invisible(NULL)
}

# Adds the saved samples of the compiled result `raw` to `fit`: for every term a
# matrix of coefficients (one row per saved iteration), for BayesA terms one of
# variances, and the posterior standard deviation of the predictions. `sampling`
# holds the sampler's thinning and burn-in index (iterations after it are kept);
# `units` and `scaled` map the unit-scale draws back to the phenotype's own scale
# as the posterior means are mapped.
add_samples <- function(fit, raw, sampling, units, scaled, terms) {
  fit <- add_learned_scales(fit, raw, scaled)
  if (is.null(sampling$thin)) return(fit)
  effects <- raw[grepl("^Effect_", names(raw))]
  draws <- function(values, labels) {
    out <- t(values)
    colnames(out) <- labels
    out
  }
  saved <- ncol(effects[[1]]$posterior$estimates_samples)
  first <- max(sampling$burnin, -1L) + 2L
  iterations <- as.integer(first - 1L + sampling$thin * seq_len(saved))
  coefficients <- lapply(seq_along(effects), function(k) {
    values <- effects[[k]]$posterior$estimates_samples
    values <- if (k == 1) apply(values, 2, map_fixed, units, scaled)
              else if (identical(terms[[k - 1]]$route, "eigen")) scaled$scale * back_solve(terms[[k - 1]], values)
              else scaled$scale * values
    draws(matrix(values, ncol = saved), names(fit$terms[[k]]$estimates))
  })
  names(coefficients) <- names(fit$terms)
  own <- vapply(effects, function(effect) !is.null(effect$posterior$variances_samples), NA)
  names(own) <- names(fit$terms)
  variances <- lapply(which(own), function(k)
    draws(scaled$scale^2 * effects[[k]]$posterior$variances_samples, names(fit$terms[[k]]$estimates)))
  fit$samples <- list(thin = sampling$thin, iterations = iterations, coefficients = coefficients,
                      variances = variances)
  fit$predicted_sd <- stats::setNames(scaled$scale * raw$Predicted_SD, names(fit$predicted))
  fit
}

# A BayesA term that learned its scale reports the scale's posterior mean and draws.
add_learned_scales <- function(fit, raw, scaled) {
  effects <- raw[grepl("^Effect_", names(raw))]
  for (k in seq_along(effects)) {
    posterior <- effects[[k]]$posterior
    if (is.null(posterior$scale) || fit$terms[[k]]$method == "BL") next
    fit$terms[[k]]$scale_learned <- scaled$scale^2 * posterior$scale_mean
    fit$terms[[k]]$scale_samples <- scaled$scale^2 * posterior$scale
  }
  fit
}

# Column labels "term:coefficient", by position where the design has no names.
sample_labels <- function(term, values) {
  labels <- colnames(values)
  if (is.null(labels) || anyNA(labels)) labels <- seq_len(ncol(values))
  paste0(term, ":", labels)
}

#' Posterior samples as coda objects
#'
#' Turns the chains of a fit from [lmm()] into a [coda::mcmc()] object, for
#' coda's diagnostics and summaries. A fit made with
#' `lmm_control(save_effects = TRUE)` gives, at every `thin`-th kept
#' iteration, the residual variance, the variance of every `"random"` term,
#' every coefficient (columns "term:coefficient") and every BayesA variance
#' (columns "term:variance:coefficient"). Without saved effects, the variance
#' chains alone, at every kept iteration.
#'
#' @param x A fit from [lmm()], or the list of fits of several phenotypes.
#' @param ... Not used.
#' @return An `"mcmc"` object; for a list of fits an `"mcmc.list"`, one chain
#'   per phenotype.
#' @examples
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   sim <- simulate_data(n = 100, m = 50, n_causal = 5, h2 = 0.5, seed = 1)
#'   fit <- lmm(sim$y, random = list(markers = lmm_term(sim$genotypes, "BayesA")),
#'              control = lmm_control(niter = 300, burnin = 100, seed = 1,
#'                                    save_effects = TRUE, thin = 5))
#'   draws <- coda::as.mcmc(fit)
#'   summary(draws)[[1]][1:3, ]
#' }
#' @exportS3Method coda::as.mcmc
as.mcmc.lumbra_lmm <- function(x, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) fail("as.mcmc() needs the package coda")
  # The kept iterations are the last n_samples of the chain.
  first <- length(x$residual$samples) - x$n_samples + 1L
  if (is.null(x$samples)) {
    at <- seq.int(first, length.out = x$n_samples)
    thin <- 1L
  } else {
    at <- x$samples$iterations
    thin <- x$samples$thin
  }
  columns <- list(residual_variance = x$residual$samples[at])
  for (term in names(x$terms)) {
    if (x$terms[[term]]$method == "random")
      columns[[paste0(term, ":variance")]] <- x$terms[[term]]$samples[at]
  }
  out <- do.call(cbind, columns)
  if (!is.null(x$samples)) {
    blocks <- lapply(names(x$samples$coefficients), function(term) {
      values <- x$samples$coefficients[[term]]
      colnames(values) <- sample_labels(term, values)
      values
    })
    variances <- lapply(names(x$samples$variances), function(term) {
      values <- x$samples$variances[[term]]
      colnames(values) <- sample_labels(paste0(term, ":variance"), values)
      values
    })
    out <- do.call(cbind, c(list(out), blocks, variances))
  }
  start <- if (length(at) > 0) at[1] else first
  coda::mcmc(out, start = start, thin = thin)
}

#' @rdname as.mcmc.lumbra_lmm
#' @exportS3Method coda::as.mcmc
as.mcmc.lumbra_lmm_list <- function(x, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) fail("as.mcmc() needs the package coda")
  coda::mcmc.list(lapply(unclass(x), as.mcmc.lumbra_lmm))
}
