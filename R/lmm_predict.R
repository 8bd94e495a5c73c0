# Predictions of mixed model fits, for the fitted observations and for new ones.
# New designs are checked against what the fit saw: marker columns matched by
# name, the fit's coding, the factor levels and the formula of the fixed part.

# What a term's design looked like when fitted, for checking new designs: the
# coding of marker-like values ("centered" -1/0/1, "counts" 0/1/2, or NULL for
# other values) and the column means that fill missing calls of new rows.
design_layout <- function(design) {
  if (is_sparse(design) || !prod(dim(design))) return(list(coding = NULL, means = NULL))
  if (is_coded(design)) {
    statistics <- coded_statistics(design)
    return(list(coding = if (min(statistics["min", ]) < 0) "centered", means = statistics["mean", ],
                alleles = attr(design, "alleles")))
  }
  low <- min(design)
  high <- max(design)
  coding <- if (low >= -1 && high <= 1 && low < 0) "centered"
            else if (low >= 0 && high <= 2 && high > 1) "counts"
  list(coding = coding, means = colMeans(design), alleles = attr(design, "alleles"))
}

# A design's rows taken by a join keep the alleles of its markers.
keep_alleles <- function(design, from) {
  attr(design, "alleles") <- attr(from, "alleles")
  design
}

# The formula of the fixed part with its factor levels and contrasts, so that a
# data frame of new observations gets the same columns; NULL without a formula.
fixed_layout <- function(fixed, data) {
  if (!inherits(fixed, "formula")) return(NULL)
  if (is.null(data)) data <- environment(fixed)
  frame <- stats::model.frame(fixed, data = data, na.action = stats::na.pass)
  layout <- stats::terms(frame)
  list(terms = layout, xlevels = stats::.getXlevels(layout, frame),
       contrasts = attr(stats::model.matrix(layout, frame), "contrasts"))
}

#' Predictions of a mixed model fit
#'
#' Without `newdata`, the posterior mean of the linear predictor for every
#' observation of the fit, the missing ones included (their predictions are
#' the genomic predictions of the untested individuals), or with
#' `type = "genetic"` the random terms alone, without the fixed part. With
#' `newdata`, the sum over the given terms of the new design times the
#' posterior means of the term's coefficients.
#'
#' New designs are checked against the fit. Columns are matched by name when
#' both the fit's term and the new design name them (marker names, factor
#' levels): a column of the fit that the new design lacks, or one the fit does
#' not know, is an error naming them, and columns in another order are put in
#' the fit's order. A marker design must have the fit's coding: new values above
#' 1 for a term fitted on -1/0/1 codes, or negative ones for a term fitted on
#' 0/1/2 counts, are refused. Missing calls (`NA`) of a new design are filled
#' with the column means of the design the term was fitted on. A factor gets
#' the fit's levels (a level the fit did not see is an error). A
#' [bed_genotypes()] object is read by marker name, in the coding of the fit's
#' term (see [lmm_term()]).
#'
#' @param object A result of [lmm()].
#' @param newdata `NULL`, a data frame of new observations for the fixed part
#'   (read through the fit's `fixed` formula), or a named list of designs for
#'   new observations, one element per term to include, named `"fixed"` or by
#'   the names of the random terms; `fixed` may be a data frame for the formula.
#'   Terms left out contribute nothing (so `list(markers = Xnew)` predicts
#'   marker-based genetic values).
#' @param type `"link"` (the default): the linear predictor, the fixed part and
#'   the random terms; `"genetic"`: the random terms alone (with `newdata`, a
#'   `fixed` element is then left out); `"probabilities"` (an ordinal fit,
#'   without `newdata`): the posterior mean probability of every category, one
#'   row per observation; `"response"`: the linear predictor of a Gaussian fit,
#'   the probabilities of an ordinal one.
#' @param ... Not used.
#' @return A numeric vector of predictions, named by the observations (the
#'   row names of the first design in `newdata` that has them), or with
#'   `type = "probabilities"` a matrix.
#' @examples
#' sim <- simulate_data(n = 120, m = 100, n_causal = 5, seed = 2)
#' train <- 1:100
#' fit <- lmm(sim$y[train], random = list(markers = sim$genotypes[train, ]),
#'            control = lmm_control(niter = 3000, burnin = 500, seed = 1))
#' new <- predict(fit, newdata = list(fixed = matrix(1, 20, 1),
#'                                    markers = sim$genotypes[-train, ]))
#' cor(new, sim$y[-train])
#' # Marker columns are matched by name, whatever their order.
#' shuffled <- sim$genotypes[-train, sample(100)]
#' all.equal(predict(fit, newdata = list(markers = shuffled)),
#'           predict(fit, newdata = list(markers = sim$genotypes[-train, ])))
#' head(predict(fit, type = "genetic"))
#' @export
predict.lumbra_lmm <- function(object, newdata = NULL, type = c("link", "response", "genetic", "probabilities"), ...) {
  if (missing(type)) type <- "link"
  check_choice(type, "type", c("link", "response", "genetic", "probabilities"))
  # The linear predictor is the response of a Gaussian fit; an ordinal fit's is its categories' probabilities.
  if (type == "response") type <- if (is.null(object$probabilities)) "link" else "probabilities"
  if (type == "probabilities") {
    if (is.null(object$probabilities)) fail("`type = \"probabilities\"` needs a fit with `response = \"ordinal\"`")
    if (!is.null(newdata)) fail("`type = \"probabilities\"` gives the fit's own observations; leave `newdata` out")
    return(object$probabilities)
  }
  if (is.null(newdata)) {
    if (type == "link") return(object$predicted)
    return(object$predicted - object$fixed_part)
  }
  if (is.data.frame(newdata)) {
    if (is.null(object$fixed_layout))
      fail("`newdata` is a data frame, which is read through the fit's `fixed` formula, but the fit has no formula; give a named list of designs")
    if (type == "genetic")
      fail("`newdata` is a data frame for the fixed part, which `type = \"genetic\"` leaves out; give the random terms' designs in a named list")
    newdata <- list(fixed = newdata)
  }
  if (!is.list(newdata) || is.null(names(newdata)) || any(names(newdata) == ""))
    fail("`newdata` must be a named list of design matrices, named after the terms, or a data frame for the fixed formula")
  unknown <- setdiff(names(newdata), names(object$terms))
  if (length(unknown))
    fail("`newdata` names a term the fit does not have: \"%s\" (terms: %s)", unknown[1],
         paste0("\"", names(object$terms), "\"", collapse = ", "))
  if (type == "genetic") newdata <- newdata[names(newdata) != "fixed"]
  if (!length(newdata)) fail("`newdata` has no random term to predict from with `type = \"genetic\"`")
  total <- NULL
  labels <- NULL
  for (name in names(newdata)) {
    term <- object$terms[[name]]
    if (term$method == "kernel")
      fail("`newdata$%s`: a kernel term has no design to apply to new rows; its genetic values for every individual of the kernel are in the fit's `terms$%s$genetic_values`",
           name, name)
    x <- newdata[[name]]
    if (is_bed(x) || is_coded(x)) {
      part <- blockwise_prediction(x, term, sprintf("newdata$%s", name))
      rows <- if (is_bed(x)) x$samples$individual else rownames(x)
    } else {
      design <- new_design(x, term, sprintf("newdata$%s", name), if (name == "fixed") object$fixed_layout)
      part <- as.vector(as.matrix(design %*% term$estimates))
      rows <- row_ids(design)
    }
    if (is.null(labels)) labels <- rows
    if (!is.null(total) && length(part) != length(total))
      fail("`newdata` designs differ in their numbers of rows (%d and %d)", length(total), length(part))
    total <- if (is.null(total)) part else total + part
  }
  names(total) <- labels
  total
}

# A new design for `term`, its columns in the fit's order and its values in the
# fit's coding.
new_design <- function(x, term, name, formula = NULL) {
  load_class_package(x)
  wanted <- names(term$estimates)
  if (is.data.frame(x) && !is.null(formula)) return(formula_rows(x, formula, wanted, name))
  if (is.factor(x) || is.character(x) && !is.matrix(x)) return(factor_design(x, wanted, name))
  if (is_sparse(x)) {
    design <- as_dgc(x, name)
  } else {
    design <- as_numeric_matrix(x, name, allow_na = TRUE)
    check_finite_values(design, name, allow_na = TRUE)
  }
  design <- match_columns(design, wanted, term$ncol, name)
  if (!is_sparse(design)) design <- in_fit_coding(design, term, name)
  design
}

# Columns put in the fit's order by name when both sides name them; by position
# (with the count checked) when either side does not.
match_columns <- function(design, wanted, count, name) {
  have <- colnames(design)
  if (is.null(have) || is.null(wanted)) {
    check_size(ncol(design), count, name, "columns", sprintf("term \"%s\"", sub("^newdata\\$", "", name)),
               "coefficients")
    return(design)
  }
  if (anyDuplicated(have)) fail("`%s` has the column \"%s\" twice", name, have[anyDuplicated(have)])
  absent <- setdiff(wanted, have)
  extra <- setdiff(have, wanted)
  if (length(absent) || length(extra)) {
    size <- if (ncol(design) != count)
      sprintf("`%s` has %d columns, `term \"%s\"` has %d coefficients: ", name, ncol(design),
              sub("^newdata\\$", "", name), count)
    else sprintf("`%s` does not have the columns of the fit: ", name)
    parts <- c(if (length(absent)) sprintf("%d of the fit missing (%s)", length(absent), quoted_head(absent)),
               if (length(extra)) sprintf("%d unknown to the fit (%s)", length(extra), quoted_head(extra)))
    fail("%s%s", size, paste(parts, collapse = "; "))
  }
  if (identical(have, wanted)) return(design)
  design[, match(wanted, have), drop = FALSE]
}

quoted_head <- function(v) {
  paste0(paste0("\"", utils::head(v, 5), "\"", collapse = ", "),
         if (length(v) > 5) sprintf(" and %d more", length(v) - 5) else "")
}

# Values in the coding the term was fitted on, missing calls filled with the
# fit's column means.
in_fit_coding <- function(design, term, name) {
  observed <- design[!is.na(design)]
  if (length(observed) && identical(term$coding, "centered") && max(observed) > 1)
    fail("`%s` holds values above 1 (up to %s), but term \"%s\" was fitted on -1/0/1 codes; 0/1/2 allele counts are given as `%s - 1`",
         name, format(max(observed)), sub("^newdata\\$", "", name), name)
  if (length(observed) && identical(term$coding, "counts") && min(observed) < 0)
    fail("`%s` holds negative values (down to %s), but term \"%s\" was fitted on 0/1/2 allele counts; -1/0/1 codes are given as `%s + 1`",
         name, format(min(observed)), sub("^newdata\\$", "", name), name)
  missing <- which(is.na(design))
  if (length(missing)) {
    if (is.null(term$means))
      fail("`%s` has %d missing values (NA or NaN)", name, length(missing))
    design[missing] <- term$means[(missing - 1) %/% nrow(design) + 1]
  }
  design
}

# Indicator columns of a factor over the fit's levels.
factor_design <- function(x, levels, name) {
  if (anyNA(x)) fail("`%s` has %d missing values (NA)", name, sum(is.na(x)))
  unseen <- setdiff(unique(as.character(x)), levels)
  if (length(unseen))
    fail("`%s` has %d levels the fit did not see (%s)", name, length(unseen), quoted_head(unseen))
  x <- factor(as.character(x), levels = levels)
  out <- Matrix::sparseMatrix(i = seq_along(x), j = as.integer(x), x = 1, dims = c(length(x), length(levels)),
                              dimnames = list(names(x), levels))
  as_dgc(out, name)
}

# The fixed columns of new observations through the fit's formula.
formula_rows <- function(data, formula, wanted, name) {
  frame <- tryCatch(
    stats::model.frame(stats::delete.response(formula$terms), data = data, na.action = stats::na.pass,
                       xlev = formula$xlevels),
    error = function(e) fail("`%s` does not fit the formula of the fit: %s", name, conditionMessage(e)))
  X <- stats::model.matrix(formula$terms, frame, contrasts.arg = formula$contrasts)
  if (!identical(colnames(X), wanted))
    fail("`%s` gives the fixed columns %s through the formula, the fit has %s", name, quoted_head(colnames(X)),
         quoted_head(wanted))
  rownames(X) <- row_ids(data)
  X
}

# New genotypes of a file (or a coded design) times a term's coefficients, a
# block of markers at a time, so no double copy of all of them is held. A file's
# markers are read by name in the fit's coding: a marker whose file counts the
# fit's other allele has its codes turned round; its missing calls get the fit's
# means.
blockwise_prediction <- function(x, term, name) {
  wanted <- names(term$estimates)
  if (is_coded(x)) {
    # Its columns' positions, put in the fit's order as a matrix's would be.
    probe <- matrix(seq_len(ncol(x)), 1, ncol(x), dimnames = list(NULL, colnames(x)))
    at <- as.vector(match_columns(probe, wanted, term$ncol, name))
    block <- function(columns) coded_columns(x, at[columns])
    n <- nrow(x)
  } else {
    if (is.null(wanted))
      fail("`%s` is a bed_genotypes() file, read by marker name, but the term was fitted on a design without column names", name)
    at <- match(wanted, x$map$marker)
    if (anyNA(at))
      fail("`%s` lacks %d markers of the fit (%s)", name, sum(is.na(at)), quoted_head(wanted[is.na(at)]))
    sign <- rep(1, length(at))
    if (!is.null(term$alleles)) {
      mine <- allele_labels(x)
      same <- mine$counted[at] == term$alleles$counted & mine$other[at] == term$alleles$other
      swapped <- mine$counted[at] == term$alleles$other & mine$other[at] == term$alleles$counted
      if (!all(same | swapped))
        fail("`%s` gives other alleles than the fit for %d markers (%s)", name, sum(!(same | swapped)),
             quoted_head(wanted[!(same | swapped)]))
      sign[swapped] <- -1
    }
    n <- nrow(x$samples)
    block <- function(columns) {
      B <- bed_read(x$bed, n, nrow(x$map), at[columns], count_a2 = x$counted == "A2")
      B <- B * rep(sign[columns], each = n)
      if (identical(term$coding, "counts")) B <- B + 1
      B
    }
  }
  total <- numeric(n)
  for (columns in column_blocks(length(at))) {
    B <- in_fit_coding(block(columns), list(coding = term$coding, means = term$means[columns]), name)
    total <- total + drop(B %*% term$estimates[columns])
  }
  total
}
