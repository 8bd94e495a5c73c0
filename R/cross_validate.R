# cross_validate(): k-fold and leave-one-group-out cross-validation of lmm() and
# gblup() fits, each refitted from the inputs it records.

#' Cross-validation of mixed model fits
#'
#' Each model is refitted once per fold from the inputs its fit records, with
#' the phenotypes of the fold masked (`NA`), and the predictions of the masked
#' individuals are compared with their phenotypes. The folds are formed over
#' the observed phenotypes of the fits (which must be the same phenotype), at
#' random in `folds` near-equal parts reproducible from `seed`, or one fold per
#' level of `groups` (leave one family, environment or year out). All models
#' see the same folds.
#'
#' A [lmm()] fit is refitted with its control settings and seed; a [gblup()]
#' fit without prediction error variances, which prediction does not need.
#' With `future = TRUE` the refits run as futures under the current
#' [future::plan()] (see [lumbra_future]), one per model and fold, each
#' carrying its model's inputs.
#'
#' @param fits A fit of [lmm()] (one phenotype) or [gblup()], or a named list
#'   of them.
#' @param folds Number of folds, at least 2 and at most the number of
#'   observed phenotypes; not used with `groups`.
#' @param seed `NULL` (the folds drawn from R's generator, so `set.seed()`
#'   before the call reproduces them) or a number: the folds depend on it
#'   alone, and R's generator is left as it was.
#' @param groups `NULL`, or a vector with one entry per phenotype (per entry
#'   of the fits' `y`), whose levels are the folds.
#' @param future Whether to run the refits as futures.
#' @return A data frame of class `"lumbra_cv"` with one row per model and
#'   fold and the columns `model`, `fold`, `n` (masked phenotypes), `accuracy`
#'   (correlation of predictions and masked phenotypes), `slope` (regression
#'   of the phenotypes on the predictions; 1 means unbiased predictions) and
#'   `mse` (mean squared prediction error); the attribute `"folds"` gives the
#'   fold of each phenotype (`NA` where missing). `summary()` gives the mean,
#'   standard deviation and standard error over folds for every model;
#'   `plot()` the accuracy of each model fold by fold.
#' @examples
#' sim <- simulate_data(n = 200, m = 300, n_causal = 10, h2 = 0.6, seed = 3)
#' G <- genomic_relationship(sim$genotypes)
#' fits <- list(GBLUP = gblup(sim$y, G),
#'              kernel = gblup(sim$y, gaussian_kernel(sim$genotypes)))
#' cv <- cross_validate(fits, folds = 5, seed = 1)
#' summary(cv)
#' plot(cv)
#' @export
cross_validate <- function(fits, folds = 10, seed = NULL, groups = NULL, future = FALSE) {
  check_flag(future, "future")
  if (inherits(fits, c("lumbra_lmm", "lumbra_gblup"))) fits <- list(model = fits)
  if (!is.list(fits) || length(fits) == 0 || is.null(names(fits)) || any(names(fits) == "") ||
      anyDuplicated(names(fits)))
    fail("`fits` must be a fit of lmm() or gblup(), or a list of them with a distinct name for each")
  for (name in names(fits)) {
    fit <- fits[[name]]
    if (inherits(fit, "lumbra_lmm_list"))
      fail("`fits$%s` holds several phenotypes; cross-validate the fit of one phenotype", name)
    if (!inherits(fit, c("lumbra_lmm", "lumbra_gblup")))
      fail("`fits$%s` is not a fit of lmm() or gblup(), it is %s", name, describe(fit))
    if (is.null(fit$inputs)) fail("`fits$%s` does not record its inputs; fit it again with this version", name)
  }
  y <- fits[[1]]$y
  for (name in names(fits)[-1])
    if (!isTRUE(all.equal(unname(fits[[name]]$y), unname(y))))
      fail("`fits$%s` was fitted to other phenotypes than `fits$%s`; cross-validation compares fits of one phenotype",
           name, names(fits)[1])
  assignment <- fold_assignment(y, folds, seed, groups)
  labels <- if (is.factor(assignment)) levels(assignment) else as.character(sort(unique(assignment)))
  tasks <- list()
  for (name in names(fits)) for (label in labels) {
    test <- which(as.character(assignment) == label)
    tasks[[length(tasks) + 1L]] <- list(model = name, fold = label, test = test,
                                        kind = class(fits[[name]])[1], inputs = fits[[name]]$inputs)
  }
  predictions <- if (future) {
    require_future()
    pieces <- lapply(tasks, function(task) list(list(data = task, label = sprintf("model \"%s\", fold %s",
                                                                                  task$model, task$fold))))
    future_map(pieces, refit_fold, what = "the cross-validation fits")
  } else {
    lapply(tasks, refit_fold)
  }
  rows <- lapply(seq_along(tasks), function(k) {
    observed <- y[tasks[[k]]$test]
    predicted <- predictions[[k]]
    data.frame(model = tasks[[k]]$model, fold = tasks[[k]]$fold, n = length(observed),
               accuracy = fit_correlation(observed, predicted), slope = prediction_slope(observed, predicted),
               mse = mean((observed - predicted)^2), stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  out$model <- factor(out$model, levels = names(fits))
  out$fold <- factor(out$fold, levels = labels)
  attr(out, "folds") <- assignment
  class(out) <- c("lumbra_cv", "data.frame")
  out
}

# The fold of every phenotype, NA where the phenotype is missing.
fold_assignment <- function(y, folds, seed, groups) {
  observed <- which(!is.na(y))
  if (!is.null(groups)) {
    if (length(groups) != length(y))
      fail("`groups` has %d entries, the fits' `y` has %d", length(groups), length(y))
    if (anyNA(groups[observed])) fail("`groups` is missing (NA) for an observed phenotype")
    groups <- factor(groups)
    out <- factor(rep(NA, length(y)), levels = levels(droplevels(groups[observed])))
    out[observed] <- as.character(groups[observed])
    if (nlevels(out) < 2) fail("`groups` has %d level among the observed phenotypes; it needs at least 2",
                               nlevels(out))
    return(out)
  }
  folds <- check_count(folds, "folds", lower = 2, upper = length(observed))
  draw <- function() sample(rep_len(seq_len(folds), length(observed)))
  order <- if (is.null(seed)) draw() else with_seed(check_number(seed, "seed"), draw())
  out <- rep(NA_integer_, length(y))
  out[observed] <- as.integer(order)
  out
}

# Evaluates `expr` with R's generator seeded by `seed`, leaving the caller's
# generator state as it was.
with_seed <- function(seed, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed)
  expr
}

# One refit with the fold's phenotypes masked; the predictions of the fold.
refit_fold <- function(task) {
  inputs <- task$inputs
  y <- inputs$y
  y[task$test] <- NA
  inputs$y <- y
  fit <- if (task$kind == "lumbra_gblup") {
    inputs$pev <- FALSE
    do.call(gblup, inputs)
  } else {
    do.call(lmm, inputs)
  }
  unname(stats::predict(fit)[task$test])
}

prediction_slope <- function(observed, predicted) {
  if (length(observed) < 2 || stats::var(predicted) == 0) return(NA_real_)
  stats::cov(observed, predicted) / stats::var(predicted)
}

#' @export
print.lumbra_cv <- function(x, ...) {
  folds <- nlevels(x$fold)
  cat(sprintf("Cross-validation of %d model%s over %d folds\n", nlevels(x$model),
              if (nlevels(x$model) > 1) "s" else "", folds))
  print(summary(x)$table, digits = 3)
  invisible(x)
}

#' @rdname cross_validate
#' @param object,x A result of `cross_validate()`.
#' @param ... Not used by `summary()`; passed to [graphics::matplot()] by `plot()`.
#' @export
summary.lumbra_cv <- function(object, ...) {
  measures <- c("accuracy", "slope", "mse")
  table <- do.call(rbind, lapply(levels(object$model), function(model) {
    rows <- object[object$model == model, , drop = FALSE]
    values <- unlist(lapply(measures, function(m) {
      v <- rows[[m]]
      k <- sum(!is.na(v))
      c(mean(v, na.rm = TRUE), stats::sd(v, na.rm = TRUE), stats::sd(v, na.rm = TRUE) / sqrt(k))
    }))
    names(values) <- paste(rep(measures, each = 3), c("mean", "sd", "se"), sep = "_")
    data.frame(model = model, t(values), check.names = FALSE, stringsAsFactors = FALSE)
  }))
  rownames(table) <- NULL
  out <- list(table = table, folds = nlevels(object$fold))
  class(out) <- "summary.lumbra_cv"
  out
}

#' @export
print.summary.lumbra_cv <- function(x, ...) {
  cat(sprintf("Cross-validation over %d folds (mean, sd and standard error over folds)\n", x$folds))
  print(x$table, digits = 3)
  invisible(x)
}

#' @rdname cross_validate
#' @export
plot.lumbra_cv <- function(x, ...) {
  wide <- vapply(levels(x$model), function(model) {
    rows <- x[x$model == model, , drop = FALSE]
    rows$accuracy[match(levels(x$fold), as.character(rows$fold))]
  }, numeric(nlevels(x$fold)))
  wide <- matrix(wide, nrow = nlevels(x$fold))
  # Headroom above the lines for the legend.
  span <- range(wide, na.rm = TRUE)
  if (!all(is.finite(span))) span <- c(0, 1)
  limits <- c(span[1], span[2] + 0.3 * max(diff(span), 0.05))
  graphics::matplot(seq_len(nrow(wide)), wide, type = "b", pch = 19, lty = 1, xaxt = "n", ylim = limits,
                    xlab = "fold", ylab = "accuracy (correlation with masked phenotypes)",
                    col = seq_len(ncol(wide)), ...)
  graphics::axis(1, at = seq_len(nrow(wide)), labels = levels(x$fold))
  graphics::legend("top", legend = levels(x$model), col = seq_len(ncol(wide)), lty = 1, pch = 19,
                   bty = "n", horiz = TRUE)
  invisible(x)
}
