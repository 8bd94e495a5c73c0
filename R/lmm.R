# Fitting mixed models: lmm() and what it needs to set up and run the chains.

as_design <- function(x, name) {
  load_class_package(x)
  if ((is.matrix(x) && is.numeric(x) || is.data.frame(x)) && anyNA(x))
    fail("`%s` has %d missing values (NA or NaN), which a design cannot have: give the genotypes as a bed_genotypes() file, whose missing calls lmm_term() replaces by the marker means, or replace them first, as in `X[is.na(X)] <- colMeans(X, na.rm = TRUE)[col(X)[is.na(X)]]`",
         name, sum(is.na(x)))
  if (is.factor(x) || is.character(x) && !is.matrix(x)) {
    if (anyNA(x)) fail("`%s` has %d missing values (NA)", name, sum(is.na(x)))
    x <- factor(x)
    out <- Matrix::sparseMatrix(i = seq_along(x), j = as.integer(x), x = 1,
                                dims = c(length(x), nlevels(x)),
                                dimnames = list(names(x), levels(x)))
    return(as_dgc(out, name))
  }
  # Missing values are refused by the one pass of the finiteness check.
  x <- if (is_sparse(x)) as_dgc(x, name) else as_numeric_matrix(x, name, allow_na = TRUE)
  check_finite_values(x, name)
  x
}

# Sum of the column variances of a design, the scale the prior of its
# variance refers to, without a copy of the design: a dense design is read in
# place by the compiled column statistics, a sparse one in blocks of columns.
design_variance <- function(X) {
  n <- nrow(X)
  if (n < 2 || ncol(X) == 0) return(0)
  if (is_coded(X)) return(sum(coded_statistics(X)["variance", ]))
  if (!is_sparse(X) && is.double(X)) return(sum(.Call("ccolmv", X, TRUE, PACKAGE = "lumbra")))
  width <- max(1L, as.integer(2^20 %/% n))
  total <- 0
  for (first in seq(1L, ncol(X), by = width)) {
    block <- X[, first:min(ncol(X), first + width - 1L), drop = FALSE]
    sums <- if (is_sparse(block)) Matrix::colSums(block) else colSums(block)
    squares <- if (is_sparse(block)) Matrix::colSums(block^2) else colSums(block^2)
    total <- total + sum(pmax(squares - sums^2 / n, 0))
  }
  total / (n - 1)
}

# A kernel matrix as lmm_term() keeps it: square, symmetric up to rounding,
# finite; its row names (or column names) are the individuals' IDs.
as_kernel <- function(K, name) {
  load_class_package(K)
  K <- as_numeric_matrix(if (is_sparse(K)) as.matrix(K) else K, name)
  if (nrow(K) != ncol(K)) fail("`%s` must be a square kernel matrix; it has %d rows and %d columns", name, nrow(K), ncol(K))
  check_finite_values(K, name)
  if (!is.null(rownames(K)) && !is.null(colnames(K)) && !identical(rownames(K), colnames(K)))
    fail("`%s` has different row and column names", name)
  if (is.null(rownames(K))) rownames(K) <- colnames(K)
  asymmetry <- max(abs(K - t(K)))
  if (asymmetry > 1e-8 * max(1, max(abs(K))))
    fail("`%s` is not symmetric: K[i, j] and K[j, i] differ by up to %s", name, format(asymmetry, digits = 3))
  K
}

# A kernel term matched to the phenotypes: `rows` gives the row of K of every
# observation (by name when both are named, else by position), `spread` the sum
# of the column variances over those rows of the design its decomposition gives,
# trace(C K C) / (n - 1) with C the centring matrix, which the default prior
# scale reads.
kernel_design <- function(term, n, ids, name, mode = "match") {
  K <- term$design
  if (mode == "match" && is.null(ids) != is.null(rownames(K)))
    fail("`%s` %s individual IDs but `y` %s; name both (row names of the kernel, names of `y`) to match them by ID, or match the rows by position with `ids = \"position\"`",
         name, if (is.null(ids)) "has" else "has no", if (is.null(ids)) "has none" else "has")
  rows <- if (mode == "match" && !is.null(ids) && !is.null(rownames(K))) {
    at <- match(ids, rownames(K))
    if (anyNA(at))
      fail("`%s` has no row for %d individuals of `y`: %s", name, sum(is.na(at)),
           paste0("\"", utils::head(ids[is.na(at)], 5), "\"", collapse = ", "))
    at
  } else {
    if (nrow(K) != n)
      fail("`%s` has %d rows, `y` has %d entries; name both (row names of the kernel, names of `y`) to match them by ID",
           name, nrow(K), n)
    seq_len(n)
  }
  block <- K[rows, rows, drop = FALSE]
  term$kernel <- K
  term$rows <- rows
  term$name <- name
  term$spread <- if (n > 1) max(sum(diag(block)) - sum(block) / n, 0) / (n - 1) else 0
  term$design <- matrix(0, n, 0)
  term
}

# Eigenvalues of a kernel kept and checked: those below `tolerance` x the
# largest dropped, K refused when one is below -tolerance x the largest.
kernel_eigen <- function(K, tolerance, name) {
  decomposition <- eigen(K, symmetric = TRUE)
  values <- decomposition$values
  top <- max(values[1], 0)
  if (top <= 0) fail("`%s` has no positive eigenvalue: it is not a kernel matrix", name)
  if (values[length(values)] < -tolerance * top)
    fail("`%s` is not positive semi-definite: its smallest eigenvalue is %s, the largest %s (tolerance %s relative)",
         name, format(values[length(values)], digits = 3), format(top, digits = 3), format(tolerance))
  keep <- which(values > tolerance * top)
  list(vectors = decomposition$vectors, keep = keep, root = sqrt(values[keep]))
}

# The sampler's design of a kernel term: K decomposed once, U sqrt(d) for every
# row of K (`all`) and for the observations (`design`): O(n r) per iteration.
decompose_kernel <- function(term) {
  if (is.null(term$kernel)) return(term)
  e <- kernel_eigen(term$kernel, term$tolerance, term$name)
  term$eigen <- list(vectors = e$vectors[, e$keep, drop = FALSE], root = e$root)
  all <- term$eigen$vectors * rep(e$root, each = nrow(term$kernel))
  rownames(all) <- rownames(term$kernel)
  colnames(all) <- paste0("eigen", e$keep)
  term$all <- all
  term$design <- all[term$rows, , drop = FALSE]
  rownames(term$design) <- NULL
  term
}

# A model whose one random term is a kernel (or a ridge term on the eigen
# route, the kernel XX'), fitted to phenotypes that share
# their missing values, is sampled rotated: with K_oo = U D U' over the
# observed individuals, U'y = U'X b + D^(1/2) a + U'e, and U'e has the same
# distribution as e. The kernel term's design is then the diagonal D^(1/2) (a
# sparse matrix), so an iteration costs O(n q) for q fixed columns instead of
# O(n r). The genetic values of all individuals of K are K[, o] U D^(-1/2) a,
# the posterior mean given those of the observed ones. Not with an ordinal
# response or saved samples (their draws are not rotated back).
kernel_rotation <- function(terms, phenotypes, control) {
  if (length(terms) != 1 || is.null(terms[[1]]$kernel) || !is.null(control$thin) ||
      identical(control$response, "ordinal")) return(NULL)
  pattern <- is.na(phenotypes[[1]])
  if (!all(vapply(phenotypes, function(y) identical(is.na(y), pattern), NA))) return(NULL)
  term <- terms[[1]]
  observed <- which(!pattern)
  columns <- term$rows[observed]
  e <- kernel_eigen(term$kernel[columns, columns, drop = FALSE], term$tolerance, term$name)
  m <- length(observed)
  term$design <- as_dgc(Matrix::sparseMatrix(i = e$keep, j = seq_along(e$keep), x = e$root, dims = c(m, length(e$keep)),
                                             dimnames = list(NULL, paste0("eigen", e$keep))), term$name)
  term$kriging <- list(columns = columns, vectors = e$vectors[, e$keep, drop = FALSE], root = e$root)
  terms[[1]] <- term
  list(terms = terms, observed = observed, vectors = e$vectors)
}

# Genetic values of every individual of a kernel from eigen coefficients `a`.
kernel_values <- function(term, a) {
  if (is.null(term$kriging)) return(stats::setNames(as.vector(term$all %*% a), rownames(term$all)))
  k <- term$kriging
  stats::setNames(as.vector(term$kernel[, k$columns, drop = FALSE] %*% (k$vectors %*% (a / k$root))),
                  rownames(term$kernel))
}

# A rotated chain's prediction of every observation on the unit scale, in place
# of the rotated one it reports.
unrotate <- function(raw, terms, design) {
  b <- raw$Effect_1$posterior$estimates_mean
  g <- kernel_values(terms[[1]], raw$Effect_2$posterior$estimates_mean)
  raw$Predicted <- as.vector(design %*% b) + unname(g[terms[[1]]$rows])
  raw
}

#' Bayesian linear mixed model fitted by Gibbs sampling
#'
#' Fits \eqn{y = X b + \sum_k Z_k u_k + e}{y = Xb + sum(Z u) + e} with one
#' fixed term and any number of random terms, each sampled as random effects
#' with a common variance, as BayesA effects with one variance per
#' coefficient, with variable selection (BayesB, BayesC), as a Bayesian LASSO,
#' as a kernel (RKHS) term given by a relationship matrix, or as further fixed
#' effects (see [lmm_term()]). Missing phenotypes (`NA`) are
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
#' Rows are matched by individual ID when `y` (names or row names), `fixed`
#' or `data` (row names, or the column named by `id`) and the designs of
#' `random` (row names) all carry IDs: the individuals present in all of them
#' are used, in the order of `y`; a message says how many each input lost and
#' the fit's element `individuals` records it. When some inputs carry IDs and
#' others do not, the call is an error that says how to name them, unless
#' `ids = "position"`; inputs without IDs on every side are matched by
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
#'   chain each; with one they share the chain's coefficient updates in blocks
#'   where [threaded_chain_pays()] says so (the same chain as on one thread, up
#'   to rounding), otherwise the chain runs on one thread. The fit's `kernel`
#'   element says which sweep ran.
#' @param future If `TRUE`, the phenotypes' chains run as futures under the
#'   current [future::plan()], in groups of `chunk_size` consecutive phenotypes;
#'   every chain is the one the plain call gives (see [lumbra_future]). The
#'   designs travel to every future; progress is not shown.
#' @param chunk_size Phenotypes per future with `future = TRUE`. Each group runs
#'   one chain per core of its worker.
#' @param ids `"match"` (the default) matches the rows of the inputs by their
#'   IDs; `"position"` takes them in the order given, whatever IDs they carry.
#' @param id `NULL`, or the name of the column of `data` that holds the
#'   individual IDs of its rows; a `y` without names then has the IDs of
#'   `data`'s rows.
#' @param response `"gaussian"` (the default) or `"ordinal"`: `y` holds
#'   categories (a factor, an ordered factor, or numbers whose sorted distinct
#'   values are the categories; two for a binary trait) of the probit model
#'   `P(y = c) = pnorm(t[c] - eta) - pnorm(t[c - 1] - eta)` with `t[1] = 0`
#'   (the intercept takes the location) and the residual variance of the
#'   liability 1. Every iteration draws each liability from its normal
#'   truncated to its category's interval (missing values: untruncated), then
#'   each free threshold uniformly between the largest liability below it and
#'   the smallest above it (Albert and Chib). The priors from the data take the
#'   liability's variance as `1 / (1 - r2)`. The fit adds `probabilities` (the
#'   posterior mean probability of every category for every observation,
#'   missing ones included; `predict(fit, type = "probabilities")`),
#'   `thresholds` and `threshold_samples`; `predicted` is the linear predictor
#'   on the liability scale.
#' @return For one phenotype, an object of class `"lumbra_lmm"` with methods
#'   `print`, `summary`, `plot`, `predict`, `fitted`, `residuals` and `coef`.
#'   Its `terms` hold, per term, the posterior means (`estimates`) and standard
#'   deviations (`estimates_sd`) of the coefficients, those of the variance(s)
#'   (`variance`, `variance_sd` or `variances`, `variances_sd`) and the chain of
#'   every iteration (`samples`: the variance, or the mean coefficient variance
#'   for BayesA, BayesB and BL terms); BayesB and BayesC terms the posterior
#'   inclusion probability of every coefficient (`inclusion`) and `pi`
#'   (`pi_samples` when learned); BL terms `lambda2`; kernel terms the
#'   `genetic_values` of every individual of the kernel with their posterior
#'   standard deviations (`genetic_values_sd`). Values that are linear maps of
#'   a term's coefficients (genetic values of a kernel, marker effects solved
#'   back on the eigen route, an intercept beside centred fixed columns) get
#'   their standard deviations from the covariance matrix of the coefficients'
#'   draws, which the sampler keeps for those terms (r^2 work per draw for r
#'   coefficients, and once at the end about what forming the kernel cost):
#'   from every kept draw for up to 200 coefficients, beyond that from about
#'   250 draws spread evenly over the kept iterations. `fit` holds the
#'   deviance information criterion: `DIC` = mean deviance + `pD`, `pD` = mean
#'   deviance - deviance at the posterior means of the linear predictor and the
#'   residual variance, and `mean_log_likelihood`, over the observed values;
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
#'            control = lmm_control(niter = 3000, burnin = 500, seed = 1))
#' fit
#' summary(fit)
#' cor(predict(fit)[1:30], sim$genetic_value[1:30])
#' plot(fit)
#' @export
lmm <- function(y, fixed = NULL, random = list(), data = NULL, control = lmm_control(),
                threads = default_threads(), future = FALSE, chunk_size = 8,
                response = c("gaussian", "ordinal"), ids = c("match", "position"), id = NULL) {
  call <- match.call()
  threads <- check_threads(threads)
  control <- as_control(control)
  ids <- check_ids(ids)
  if (missing(response)) response <- "gaussian"
  check_choice(response, "response", c("gaussian", "ordinal"))
  inputs <- list(fixed = fixed, random = random, data = data, threads = threads, response = response)
  given <- y
  ordinal <- response == "ordinal"
  if (ordinal) {
    categories <- as_categories(y)
    y <- categories$codes
    control$response <- "ordinal"
  }
  phenotypes <- as_phenotypes(y)
  n <- length(phenotypes[[1]])
  load_class_package(fixed)
  if (!is.null(data) && !inherits(fixed, "formula"))
    fail("`data` is read only by a `fixed` formula, but `fixed` is %s; give `fixed` as a formula such as ~ x, or leave `data` out",
         describe(fixed))
  if (!is.null(id) && !is.data.frame(data)) fail("`id` names the ID column of `data`, but `data` is not a data frame")

  fixed_rows <- fixed_design(fixed, data, id)
  terms <- as_terms(random)
  y_ids <- names(phenotypes[[1]])
  if (is.null(y_ids) && !is.null(id) && nrow(data) == n) y_ids <- data_ids(data, id)
  # A kernel may hold individuals without phenotypes, whose genetic values the
  # fit predicts: it is not joined with the designs but gives rows to them.
  kernels <- vapply(terms, function(term) term$method == "kernel", NA)
  joined <- join_rows(c(list(join_input("y", y_ids, n, "entries"),
                             if (!is.null(fixed)) join_input(fixed_rows$name, rownames(fixed_rows$design),
                                                             nrow(fixed_rows$design))),
                        lapply(names(terms)[!kernels], function(k)
                          join_input(sprintf("random$%s", k), rownames(terms[[k]]$design), nrow(terms[[k]]$design)))),
                      ids, hint = id_hint)
  if (!is.null(joined$rows)) {
    phenotypes <- lapply(phenotypes, take_rows, at = joined$rows$y)
    check_phenotypes(phenotypes, y)
    for (k in names(terms)[!kernels])
      terms[[k]]$design <- keep_alleles(take_rows(terms[[k]]$design, joined$rows[[sprintf("random$%s", k)]]),
                                        terms[[k]]$design)
  }
  n <- length(joined$used)
  for (k in names(terms)[kernels])
    terms[[k]] <- kernel_design(terms[[k]], n, joined$ids, sprintf("random$%s", k), ids)
  ids <- joined$ids
  X <- if (is.null(fixed)) matrix(1, n, 1, dimnames = list(NULL, "(Intercept)"))
       else take_rows(fixed_rows$design, joined$rows[[fixed_rows$name]])
  terms <- lapply(terms, choose_route, n_chain_iterations = control$niter * length(phenotypes))
  layout <- fixed_layout(fixed, data)
  # How each design looked, for checking new designs in predict(): computed once for all phenotypes.
  layouts <- lapply(c(list(fixed = X), lapply(terms, term_columns)), design_layout)
  seed <- control$seed
  if (is.null(seed)) seed <- draw_seed()

  # The sampler works on a unit scale: fixed columns centred and scaled, each
  # phenotype centred and divided by its own standard deviation when a prior
  # is built from the data. Its Gaussian chain maps back exactly, so every
  # phenotype gets the priors it would get alone, and the fixed effects'
  # prior is flat whatever the units of their columns.
  units <- fixed_units(X)
  rotation <- kernel_rotation(terms, phenotypes, control)
  terms <- if (is.null(rotation)) lapply(terms, decompose_kernel) else rotation$terms
  learned <- vapply(terms, function(t) identical(prior_value(t), "learn"), NA)
  from_data <- vapply(terms, function(t) is.null(prior_value(t)) && t$method != "fixed", NA) | learned
  # An ordinal response is sampled as categories on the liability scale, whose
  # residual variance is 1: the priors from the data take the total variance as
  # 1 / (1 - r2).
  scaled <- lapply(phenotypes, phenotype_units, centre = !ordinal && (!is.na(units$intercept) || !is.null(units$offset)),
                   standardise = !ordinal && (is.null(control$scale_e) || any(from_data)))
  total <- if (ordinal) 1 / (1 - control$r2) else 1
  priors <- lapply(scaled, function(p) {
    settings <- lapply(terms, function(t) {
      # A fixed term's scale is not read by the sampler; it is only reported back.
      value <- prior_value(t)
      learn <- identical(value, "learn")
      # lambda^2 of a BL term is a rate: on the unit scale it is multiplied by var(y).
      scale <- if (t$method == "fixed") (if (is.null(value)) 0 else value)
               else if (is.null(value) || learn) default_scale(t, total, control$r2 / sum(from_data))
               else if (t$method == "BL") value * p$scale^2
               else value / p$scale^2
      # A learned scale starts at the default, the mode of its Gamma prior.
      c(term_settings(t$design, sampler_method(t$method), scale, t$df),
        if (learn) list(scale_shape = 1.1, scale_rate = 0.1 / scale),
        selection_settings(t),
        if (needs_covariance(t)) list(covariance = TRUE, covariance_every = covariance_every(t, control)),
        if (!is.null(t$eigen)) list(block_width = kernel_block_width))
    })
    scale_e <- if (is.null(control$scale_e)) (1 - control$r2) * (control$df_e + 2) / control$df_e
               else control$scale_e / p$scale^2
    list(settings = settings, scale_e = scale_e,
         fixed = if (intercept_beside_covariates(units)) list(covariance = TRUE))
  })

  sampling <- list(niter = control$niter, burnin = control$burnin - 1L, thin = control$thin)
  check_sample_memory(sampling, length(phenotypes), terms, X)
  dense_columns <- sum(vapply(c(list(X), lapply(terms, `[[`, "design")),
                              function(d) if (is_sparse(d)) 0 else ncol(d), 0))
  plan <- sampler_plan(length(phenotypes), n, dense_columns, threads)
  values <- lapply(scaled, `[[`, "values")
  design <- units$design
  if (!is.null(rotation)) {
    rotate <- function(x) as.matrix(crossprod(rotation$vectors, as.matrix(x)))
    values <- lapply(values, function(v) drop(rotate(v[rotation$observed])))
    design <- rotate(design[rotation$observed, , drop = FALSE])
  }
  raw <- if (use_future(future, chunk_size))
    future_chains(values, design, terms, priors, control, seed, plan$threads, chunk_size, plan$block_size)
  else run_chains(values, design, terms, priors, control, seed, plan$threads, plan$block_size)
  if (!is.null(rotation)) raw <- lapply(raw, unrotate, terms, units$design)

  fits <- lapply(seq_along(phenotypes), function(k) {
    fit <- new_fit(raw[[k]], phenotypes[[k]], ids, X, units, scaled[[k]], terms, control,
                   seed = (seed + k - 1) %% 2^32, call)
    fit$kernel <- plan$kernel
    fit$individuals <- joined$table
    if (ordinal) fit <- add_categories(fit, raw[[k]], categories$levels)
    # What cross_validate() refits from: this phenotype alone, with its own seed.
    fit$inputs <- c(list(y = if (is.matrix(given) || is.data.frame(given)) phenotypes[[k]] else given), inputs)
    fit$inputs$control <- control
    fit$inputs$control$seed <- fit$seed
    fit$fixed_layout <- layout
    for (term in names(fit$terms)) fit$terms[[term]] <- c(fit$terms[[term]], layouts[[term]])
    add_samples(fit, raw[[k]], sampling, units, scaled[[k]], terms)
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

# Runs the chains of all phenotypes. Phenotypes whose priors on the unit scale
# agree share one compiled call (one chain per thread); the others run alone.
# With `verbose` the calls are cut into rounds of one chain per thread so the
# progress line can move between them; a chain's draws depend only on its seed,
# so the rounds change no result. A single phenotype on several threads is
# sampled in blocks of `block_size` coefficients per hand-over (0: one).
run_chains <- function(values, X, terms, priors, control, seed, threads, block_size = 0L) {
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
    if (identical(control$response, "ordinal")) settings$ordinal <- TRUE
    if (m == 1 && threads > 1 && block_size > 0) settings$block_size <- as.integer(block_size)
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
    raw[g] <- with_thread_default(.Call("clmm_terms", unname(values[g]), X, c(term_settings(X, "fixed", 0, 0), prior$fixed),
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
  check_phenotypes(columns, y)
}

# Each phenotype has at least 2 observed values, finite and varying.
check_phenotypes <- function(columns, y) {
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

# The fixed design with one row per row of `fixed` (or of `data`), named by
# their IDs where they have them, and the argument its rows belong to.
fixed_design <- function(fixed, data, id = NULL) {
  if (is.null(fixed)) return(NULL)
  if (inherits(fixed, "formula")) {
    frame <- if (is.null(data)) environment(fixed) else data
    X <- formula_design(fixed, frame)
    rownames(X) <- if (is.data.frame(frame)) data_ids(frame, id) else NULL
    check_finite_values(X, "fixed")
    return(list(design = X, name = if (is.data.frame(data)) "data" else "fixed"))
  }
  X <- as_any_matrix(fixed, "fixed")
  check_finite_values(X, "fixed")
  list(design = X, name = "fixed")
}

as_terms <- function(random) {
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
      trusted_term$checked <- attr(term, "checked")
      on.exit(trusted_term$checked <- NULL)
      term <- tryCatch(do.call(lmm_term, settings), error = function(e)
        fail("`%s` is not a valid lmm_term(): %s", name, conditionMessage(e)))
    } else {
      term <- tryCatch(lmm_term(term), error = function(e)
        fail("`%s` must be an lmm_term() or a design matrix: %s", name, conditionMessage(e)))
    }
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
  spread <- if (is.null(term$spread)) design_variance(term$design) else term$spread
  target <- var_y * share / if (spread > 0) spread else 1
  # Laplace coefficients of variance 2 / lambda^2 at the target.
  if (term$method == "BL") return(2 / target)
  # Variable selection: the included coefficients carry the target between them.
  if (term$method %in% c("BayesB", "BayesC")) target <- target / prior_inclusion(term)
  # BayesA and BayesB: the prior mean of each marker variance at the target;
  # elsewhere the mode.
  if (term$method %in% c("BayesA", "BayesB") && term$df > 2) return(target * (term$df - 2) / term$df)
  target * (term$df + 2) / term$df
}

# The value that a term's prior takes from the user or from the data: lambda^2
# for BL, the scale otherwise.
prior_value <- function(term) if (term$method == "BL") term$lambda2 else term$scale

# The columns a term's coefficients belong to: the markers of a ridge term
# sampled on the eigen route, the sampler's design otherwise.
term_columns <- function(term) if (is.null(term$markers)) term$design else term$markers

# How a ridge term is sampled (`sampling = "auto"`): on the eigen route when its
# design is dense with more columns p than rows n, n is at most 10,000 (the route
# holds two n x n matrices) and the chains of the call have at least
# n + 4 n^2 / p iterations in all, so that the set-up (XX' and its
# eigendecomposition, about 2 n^2 p + 8 n^3 flops) costs at most what the
# single-site sweep would spend over those of the eigen sweep (2 n p against
# 2 n r flops an iteration).
choose_route <- function(term, n_chain_iterations) {
  if (term$method != "random") return(term)
  X <- term$design
  n <- nrow(X)
  p <- ncol(X)
  route <- if (is.null(term$sampling)) "auto" else term$sampling
  if (route == "auto")
    route <- if (!is_sparse(X) && p > n && n <= 10000 && n_chain_iterations >= n + 4 * n^2 / p) "eigen"
             else "single-site"
  if (route != "eigen") return(term)
  # Sampled as the kernel term of K = XX', rotated where a lone kernel would be.
  term$markers <- X
  term$kernel <- if (is_coded(X)) coded_tcrossprod(X) else tcrossprod(if (is_sparse(X)) as.matrix(X) else X)
  term$rows <- seq_len(n)
  term$name <- "the eigen route's XX'"
  term$spread <- design_variance(X)
  term$route <- "eigen"
  term
}

# Marker effects of eigen coefficients a (a vector, or one column per draw):
# b = X' U D^(-1/2) a, the posterior mean of b given the genetic values U D^(1/2) a
# (over the observed rows, on the rotated route).
back_solve <- function(term, a) {
  a <- as.matrix(a)
  basis <- if (is.null(term$kriging)) term$eigen else term$kriging
  X <- if (is.null(term$kriging)) term$markers else term$markers[term$kriging$columns, , drop = FALSE]
  genetic <- basis$vectors %*% (a / basis$root)
  out <- if (is_sparse(X)) as.matrix(Matrix::crossprod(X, genetic))
         else if (is_coded(X)) do.call(rbind, lapply(column_blocks(ncol(X)), function(columns)
           crossprod(coded_columns(X, columns), genetic)))
         else crossprod(X, genetic)
  if (ncol(out) == 1) drop(out) else out
}

# Kernel terms are random terms on the eigenvectors scaled by the root eigenvalues.
sampler_method <- function(method) if (method == "kernel") "random" else method

# pi, or its prior mean when it is learned.
prior_inclusion <- function(term) {
  if (identical(term$pi, "learn")) term$pi_prior[1] / sum(term$pi_prior) else term$pi
}

selection_settings <- function(term) {
  if (!term$method %in% c("BayesB", "BayesC")) return(NULL)
  if (!identical(term$pi, "learn")) return(list(pi = term$pi))
  list(pi = prior_inclusion(term), pi_shape1 = term$pi_prior[1], pi_shape2 = term$pi_prior[2])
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
  designs <- c(list(fixed = X), lapply(terms, term_columns))
  methods <- unname(c("fixed", vapply(terms, `[[`, "", "method")))
  names(effects) <- names(designs)
  term_results <- lapply(seq_along(effects), function(k) {
    posterior <- effects[[k]]$posterior
    method <- methods[k]
    labels <- colnames(designs[[k]])
    eigen_route <- k > 1 && identical(terms[[k - 1]]$route, "eigen")
    estimates <- if (k == 1) map_fixed(posterior$estimates_mean, units, scaled)
                 else if (eigen_route) scaled$scale * back_solve(terms[[k - 1]], posterior$estimates_mean)
                 else scaled$scale * posterior$estimates_mean
    names(estimates) <- labels
    covariance <- posterior$estimates_covariance
    sds <- if (k == 1) map_fixed_sd(posterior$estimates_sd, covariance, units, scaled)
           else if (eigen_route) scaled$scale * back_solved_sd(terms[[k - 1]], covariance)
           else scaled$scale * posterior$estimates_sd
    out <- list(method = method, estimates = estimates,
                estimates_sd = stats::setNames(sds, labels), ncol = ncol(designs[[k]]),
                scale = effects[[k]]$scale_prior * if (method == "fixed") 1 else if (method == "BL") 1 / s2 else s2,
                df = effects[[k]]$df_prior)
    if (method %in% c("random", "BayesC", "kernel")) {
      out$samples <- s2 * posterior$variance
      # A term without columns has no coefficient sums; its chain draws from the prior.
      out$variance <- if (out$ncol == 0) mean(kept(out$samples, control$burnin))
                      else s2 * posterior$variance_mean
      out$variance_sd <- s2 * posterior$variance_sd
    }
    if (method %in% c("BayesA", "BayesB", "BL")) {
      out$variances <- stats::setNames(s2 * posterior$variances_mean, labels)
      out$variances_sd <- stats::setNames(s2 * posterior$variances_sd, labels)
      # The chain of the mean coefficient variance.
      out$samples <- s2 * posterior$variance
    }
    if (method %in% c("BayesB", "BayesC")) {
      out$inclusion <- stats::setNames(posterior$inclusion_mean, labels)
      out$pi <- if (identical(terms[[k - 1]]$pi, "learn")) posterior$pi_mean else terms[[k - 1]]$pi
      out$pi_sd <- posterior$pi_sd
      if (!is.null(posterior$pi)) out$pi_samples <- posterior$pi
    }
    if (method == "BL") {
      out$lambda2 <- if (is.null(posterior$scale_mean)) out$scale else posterior$scale_mean / s2
      if (!is.null(posterior$scale)) {
        out$lambda2_samples <- posterior$scale / s2
        out$lambda2_sd <- posterior$scale_sd / s2
      }
    }
    if (eigen_route) out$route <- "eigen"
    if (method == "kernel") {
      out$genetic_values <- kernel_values(terms[[k - 1]], estimates)
      spread <- kernel_values_sd(terms[[k - 1]], covariance, posterior$variance_mean)
      out$genetic_values_sd <- stats::setNames(scaled$scale * spread, names(out$genetic_values))
      if (!is.null(terms[[k - 1]]$kriging)) out$route <- "rotated"
    }
    out
  })
  names(term_results) <- names(designs)
  predicted <- scaled$centre + scaled$scale * raw$Predicted
  names(predicted) <- ids
  if (is.null(names(y))) names(y) <- ids
  residual <- list(variance = s2 * raw$Residual_Variance$Posterior_Mean,
                   samples = s2 * raw$Residual_Variance$Posterior,
                   scale = s2 * raw$Residual_Variance$scale_prior,
                   df = raw$Residual_Variance$df_prior)
  out <- list(call = call, y = y, observed = !is.na(y), predicted = predicted,
              residual = residual, fixed_part = as.vector(as.matrix(X %*% term_results$fixed$estimates)),
              terms = term_results, niter = control$niter, burnin = control$burnin,
              n_samples = control$niter - control$burnin, seed = seed,
              fit = deviance_information(raw$Log_Likelihood_Mean, y, predicted, residual, scaled))
  class(out) <- "lumbra_lmm"
  out
}

# Categories 1, 2, ... of an ordinal response (a factor, ordered factor, or
# numbers, whose sorted distinct values are the categories), by column.
as_categories <- function(y) {
  code <- function(x, name) {
    if (is.factor(x)) return(list(codes = as.numeric(as.integer(x)), levels = levels(x)))
    if (!is.numeric(x) && !is.logical(x))
      fail("`%s` must be a factor or numbers for an ordinal response, not %s", name, describe(x))
    levels <- sort(unique(x[!is.na(x)]))
    list(codes = as.numeric(match(x, levels)), levels = as.character(levels))
  }
  if (is.data.frame(y) || is.matrix(y)) {
    columns <- lapply(seq_len(NCOL(y)), function(j) code(if (is.data.frame(y)) y[[j]] else y[, j], sprintf("y[, %d]", j)))
    codes <- do.call(cbind, lapply(columns, `[[`, "codes"))
    dimnames(codes) <- list(row_ids(y), colnames(y))
    levels <- unique(unlist(lapply(columns, `[[`, "levels")))
    if (length(columns) > 1 && !all(vapply(columns, function(k) identical(k$levels, columns[[1]]$levels), NA)))
      fail("the columns of `y` have different categories; fit them one at a time")
    return(list(codes = codes, levels = columns[[1]]$levels))
  }
  out <- code(y, "y")
  if (length(out$levels) < 2) fail("`y` has %d category; an ordinal response needs at least 2", length(out$levels))
  names(out$codes) <- names(y)
  out
}

# An ordinal fit's category probabilities, thresholds and the deviance at the
# posterior means of the linear predictor and the thresholds.
add_categories <- function(fit, raw, levels) {
  probabilities <- raw$Category_Probabilities
  dimnames(probabilities) <- list(names(fit$predicted), levels)
  thresholds <- raw$Thresholds_Mean
  names(thresholds) <- paste(levels[-length(levels)], levels[-1], sep = "|")
  fit$response <- "ordinal"
  fit$levels <- levels
  fit$probabilities <- probabilities
  fit$thresholds <- thresholds
  fit$threshold_samples <- raw$Thresholds
  observed <- fit$observed
  cuts <- c(-Inf, thresholds, Inf)
  category <- as.integer(fit$y[observed])
  eta <- fit$predicted[observed]
  at_means <- -2 * sum(log(stats::pnorm(cuts[category + 1] - eta) - stats::pnorm(cuts[category] - eta)))
  mean_deviance <- -2 * raw$Log_Likelihood_Mean
  pD <- mean_deviance - at_means
  fit$fit <- c(DIC = mean_deviance + pD, pD = pD, mean_log_likelihood = raw$Log_Likelihood_Mean)
  fit
}

# DIC = mean deviance + pD, pD = mean deviance - deviance at the posterior means
# (of the linear predictor and the residual variance), over the observed values.
# The sampler's log-likelihood is on the unit scale; dividing the phenotype by
# its standard deviation s shifts it by -n log(s).
deviance_information <- function(unit_log_likelihood, y, predicted, residual, scaled) {
  observed <- !is.na(y)
  n <- sum(observed)
  mean_log_likelihood <- unit_log_likelihood - n * log(scaled$scale)
  mean_deviance <- -2 * mean_log_likelihood
  at_means <- n * log(2 * pi * residual$variance) + sum((y[observed] - predicted[observed])^2) / residual$variance
  pD <- mean_deviance - at_means
  c(DIC = mean_deviance + pD, pD = pD, mean_log_likelihood = mean_log_likelihood)
}

# Posterior standard deviations of the fixed effects on the phenotype's scale.
# An intercept beside centred columns is the combination c'b of all the unit-scale
# coefficients that map_fixed() forms, whose standard deviation is sqrt(c' S c)
# with S the covariance of their draws.
map_fixed_sd <- function(sd, covariance, units, scaled) {
  out <- scaled$scale * sd / units$spread
  i <- units$intercept
  if (!is.na(i) && intercept_beside_covariates(units)) {
    combination <- -scaled$scale * units$centre / units$spread / units$level
    combination[i] <- scaled$scale
    out[i] <- sqrt(max(drop(crossprod(combination, covariance %*% combination)), 0))
  }
  out
}

# Whether the intercept is a combination of several fixed coefficients.
intercept_beside_covariates <- function(units) !is.na(units$intercept) && any(units$centre != 0)

# The dense U sqrt(d) design of an unrotated kernel term is swept on the chain's
# thread this many columns per pass over the residuals: one pass from memory per
# iteration, several columns' loads in flight. Measured (bench/lmm_priors.R,
# n = 5000): 4 to 16 columns all run within 20 % of the memory's read bandwidth,
# 8 the fastest; one at a time takes 1.6 to 2 times as long.
kernel_block_width <- 8L

# Terms whose reported values are linear maps of their coefficients keep the
# covariance matrix of the coefficient draws: kernel terms (genetic values of
# every individual of the kernel) and ridge terms on the eigen route (marker
# effects solved back).
needs_covariance <- function(term) term$method == "kernel" || identical(term$route, "eigen")

# Which kept draws enter the covariance: every one for up to 200 coefficients;
# beyond, about 250 spread over the kept iterations, so that its r^2 work per draw
# costs in all about a tenth of the term's eigendecomposition.
covariance_every <- function(term, control) {
  kept <- control$niter - control$burnin
  r <- ncol(term$design)
  as.integer(if (r <= 200) 1 else max(1, floor(kept / 250)))
}

# Standard deviations sqrt(diag(M S M')) of the map M a of draws a with covariance S.
mapped_sd <- function(M, S) sqrt(pmax(rowSums((M %*% S) * M), 0))

# Posterior standard deviations of the genetic values on the unit scale. On the
# rotated route kernel_values() are E[g | g_o], the mean given the observed
# individuals' values; g itself adds the kriging variance s2 (K - K_.o K_oo^+ K_o.)
# on the diagonal, taken at the posterior mean of s2 (`variance`).
kernel_values_sd <- function(term, covariance, variance) {
  if (is.null(term$kriging)) return(mapped_sd(term$all, covariance))
  k <- term$kriging
  M <- term$kernel[, k$columns, drop = FALSE] %*% (k$vectors * rep(1 / k$root, each = nrow(k$vectors)))
  kriging <- pmax(diag(term$kernel) - rowSums(M^2), 0)
  sqrt(mapped_sd(M, covariance)^2 + variance * kriging)
}

# Standard deviations of back_solve() on the unit scale: the diagonal of X' W S W' X
# with W = U D^(-1/2), through the n x n matrix W S W' (n^2 p flops, what forming
# XX' cost).
back_solved_sd <- function(term, covariance) {
  basis <- if (is.null(term$kriging)) term$eigen else term$kriging
  X <- if (is.null(term$kriging)) term$markers else term$markers[term$kriging$columns, , drop = FALSE]
  W <- basis$vectors * rep(1 / basis$root, each = nrow(basis$vectors))
  S <- W %*% tcrossprod(covariance, W)
  quadratic <- function(X) if (is_sparse(X)) Matrix::colSums(X * (S %*% X)) else colSums(X * (S %*% X))
  values <- if (is_coded(X)) unlist(lapply(column_blocks(ncol(X)), function(columns)
    quadratic(coded_columns(X, columns))))
    else quadratic(X)
  sqrt(pmax(as.vector(values), 0))
}
