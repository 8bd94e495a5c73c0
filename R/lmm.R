# Fitting mixed models: lmm() and what it needs to set up and run the chains.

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
    # Unnamed columns (all, or some, as cbind(y, rev(y)) leaves) are named by position.
    if (is.null(names)) names <- rep("", NCOL(y))
    blank <- is.na(names) | !nzchar(names)
    names[blank] <- paste0("y", seq_len(NCOL(y)))[blank]
    names <- make.unique(names)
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
    observed <- columns[[k]][!is.na(columns[[k]])]
    if (all(observed == observed[1])) fail("%s has no variation among its observed values", label)
    spread <- stats::var(observed)
    if (!is.finite(spread) || spread < .Machine$double.xmin)
      fail("%s varies too little for double arithmetic (variance %s, values from %s to %s); rescale it", label,
           format(spread, digits = 3), format(min(observed), digits = 3), format(max(observed), digits = 3))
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
