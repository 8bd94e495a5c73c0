# Case-control scans: gwas(family = "binomial"). The null logistic model of the
# covariates is fitted once per phenotype here; every marker is then tested in
# compiled code by the score test from the null fitted probabilities, and
# markers with a small score p-value are refitted there by Newton-Raphson or by
# Firth's penalised likelihood.

# The tests a row of a case-control scan can come from, in the order of the
# codes the compiled scan returns (0 is a marker without an estimable effect).
logistic_tests <- c("score", "logistic", "firth")

check_family <- function(family) {
  if (is.character(family) && length(family) > 1) family <- family[1]
  check_choice(family, "family", c("gaussian", "binomial"))
}

logistic_gwas <- function(y, genotypes, fixed, intercept, transform, incidence, dominance, map, coding,
                          verbose, threads, kinship, data, n_pcs, impute, filters, future,
                          chunk_size, refit_p, firth_mac, ids = "match", id = NULL, counted = "A1") {
  threads <- check_threads(threads)
  future <- use_future(future, chunk_size)
  verbose <- check_flag(verbose, "verbose")
  intercept <- check_flag(intercept, "intercept")
  n_pcs <- check_count(n_pcs, "n_pcs")
  refit_p <- check_number(refit_p, "refit_p", 0, 1)
  # Inf sends every refitted marker to Firth's fit.
  if (!identical(firth_mac, Inf)) firth_mac <- check_number(firth_mac, "firth_mac", 0)
  loco <- identical(kinship, "loco")
  unsupported <- c(kinship = !is.null(kinship) && !loco, transform = !is.null(transform),
                   incidence = !is.null(incidence), dominance = !identical(dominance, FALSE))
  if (unsupported[["kinship"]])
    fail(paste("`kinship` with family = \"binomial\" must be \"loco\" (leave-one-chromosome-out genetic",
               "predictions as offsets of the logistic model) or NULL, not %s; a given relationship matrix is",
               "supported with family = \"gaussian\". Principal components (`n_pcs`) and covariates in `fixed`",
               "also correct for structure"), describe(kinship))
  if (any(unsupported))
    fail("`%s` is not supported with family = \"binomial\"; it is available with family = \"gaussian\"",
         names(unsupported)[unsupported][1])

  phenotypes <- binary_phenotypes(y)
  Y <- phenotypes$Y
  N <- nrow(Y)
  rows <- scan_rows(Y, genotypes, fixed, data, intercept, id, check_ids(ids))
  Y <- rows$Y
  Fm <- rows$Fm
  # The genotypes as given (of the individuals used): the scan's own copy has its
  # missing calls imputed.
  original <- rows$genotypes
  source <- scan_source(original, coding, impute, filters, threads)
  genotypes <- source$genotypes
  m <- marker_count(genotypes)
  markers <- marker_names(genotypes)
  if (n_pcs > 0)
    Fm <- cbind(Fm, unname(principal_components(genotypes, n_pcs, coding = "centered", threads = threads)))
  if (!is.null(map)) map <- check_map(map, m)
  if (loco && is.null(map)) fail("`kinship` \"loco\" needs a `map` giving the chromosome of every marker")
  Y[!stats::complete.cases(Fm), ] <- NA

  setups <- lapply(seq_len(ncol(Y)), function(j) logistic_setup(Y[, j], Fm, colnames(Y)[j], refit_p, firth_mac))
  tested <- if (isTRUE(source$record)) which(source$keep) else seq_len(m)
  strata <- if (loco) loco_strata(genotypes, source, Y, Fm, setups, map$chromosome, tested, refit_p, firth_mac,
                                  threads, verbose)
            else list(list(at = seq_along(tested), setups = setups))
  if (is_bed(genotypes)) genotypes <- file_view(genotypes)
  fits <- lapply(setups, function(s) empty_logistic(length(tested)))
  for (stratum in strata) {
    part <- if (future) future_logistic(genotypes, tested[stratum$at], stratum$setups, chunk_size)
            else logistic_scan(genotypes, tested[stratum$at], stratum$setups, threads, verbose)
    for (j in seq_along(fits)) fits[[j]] <- store_logistic(fits[[j]], stratum$at, part[[j]])
  }
  if (loco) setups <- lapply(seq_along(setups), function(j) loco_record(setups[[j]], strata, j))
  alleles <- scan_alleles(source$genotypes, map, counted)
  out <- lapply(seq_along(setups), function(j) {
    result <- logistic_result(fits[[j]], tested, m, markers, map, setups[[j]])
    # The counted allele's frequency and the observed calls over the rows the phenotype used.
    result <- add_tallies(result, scan_tallies(original, source, setups[[j]]$rows, threads), alleles)
    record_individuals(record_markers(result, source, markers), rows$joined)
  })
  if (phenotypes$single) return(out[[1]])
  names(out) <- colnames(Y)
  class(out) <- "lumbra_gwas_list"
  out
}

# Phenotypes as an N x q matrix of 0 (control), 1 (case) and NA, one named column
# each: numbers 0/1, logicals, or factors of two levels whose first is the control.
binary_phenotypes <- function(y) {
  single <- NCOL(y) == 1 && !is.list(y) || is.data.frame(y) && ncol(y) == 1
  if (is.data.frame(y)) {
    columns <- as.list(y)
  } else if (is.matrix(y)) {
    columns <- lapply(seq_len(ncol(y)), function(j) y[, j])
    names(columns) <- colnames(y)
  } else if (is.atomic(y) || is.factor(y)) {
    columns <- list(y)
  } else {
    fail("`y` must be a vector, matrix or data frame of 0/1, logical or two-level factor phenotypes, not %s",
         describe(y))
  }
  if (!length(columns)) fail("`y` has no phenotype columns")
  labels <- names(columns)
  if (is.null(labels)) labels <- if (length(columns) == 1) "y" else paste0("y", seq_along(columns))
  labels[is.na(labels) | labels == ""] <- paste0("y", which(is.na(labels) | labels == ""))
  labels <- make.unique(labels)
  values <- lapply(seq_along(columns), function(j) binary_values(columns[[j]], labels[j], single))
  Y <- matrix(as.double(unlist(values)), ncol = length(values),
              dimnames = list(if (is.data.frame(y)) row_ids(y) else if (is.matrix(y)) rownames(y) else names(y),
                              labels))
  list(Y = Y, single = single)
}

binary_values <- function(v, label, single) {
  name <- if (single) "`y`" else sprintf("`y` column \"%s\"", label)
  if (is.factor(v)) {
    if (nlevels(v) != 2)
      fail("%s is a factor with %d levels; family = \"binomial\" needs 2 (the first for controls)",
           name, nlevels(v))
    return(as.integer(v) - 1)
  }
  if (is.logical(v)) return(as.integer(v))
  if (!is.numeric(v))
    fail("%s must be coded 0 (control) and 1 (case), TRUE/FALSE or as a two-level factor, not %s",
         name, describe(v))
  other <- unique(v[!is.na(v) & v != 0 & v != 1])
  if (length(other))
    fail("%s must be coded 0 (control) and 1 (case) for family = \"binomial\"; it holds %s",
         name, paste(utils::head(format(other), 5), collapse = ", "))
  as.double(v)
}

# kinship = "loco": the markers of each chromosome c (positions `at` in
# `tested`) are tested against null models with the offset
#   o_c = g_c / (p (1 - p)),
# g_c the leave-one-chromosome-out genetic predictions of the 0/1 phenotype by
# the streamed mixed model (after the covariates), p the proportion of cases:
# g_c on the linear scale moves the probability by about g_c, and
# logit(p + g) = logit(p) + g / (p (1 - p)) to first order. This is step 2 of
# regenie (Mbatchou et al. 2021, Nat Genet 53:1097), whose step 1 gives
# predictions on the logit scale by ridge logistic regression; here they come
# from the linear mixed model of the streamed route, linearised at the
# prevalence.
loco_strata <- function(genotypes, source, Y, Fm, setups, chromosome, tested, refit_p, firth_mac, threads,
                        verbose) {
  offsets <- lapply(seq_along(setups), function(j) {
    setup <- setups[[j]]
    fitted <- streamed_loco_predictions(genotypes, source, Y[, j], setup$name, setup$fixed, chromosome, threads,
                                        verbose)
    prevalence <- mean(setup$y)
    full <- matrix(NA_real_, nrow(Y), length(fitted$chromosomes))
    full[!is.na(Y[, j]), ] <- fitted$predictions / (prevalence * (1 - prevalence))
    list(offsets = full, h2 = fitted$h2, chromosomes = fitted$chromosomes)
  })
  chromosomes <- offsets[[1]]$chromosomes
  lapply(seq_along(chromosomes), function(c) {
    list(chromosome = chromosomes[c], at = which(chromosome[tested] == chromosomes[c]),
         setups = lapply(seq_along(setups), function(j) {
           # The covariates were settled, with their warning about aliased columns, in `setups`.
           setup <- suppressWarnings(logistic_setup(Y[, j], Fm, setups[[j]]$name, refit_p, firth_mac,
                                                    offsets[[j]]$offsets[, c]))
           c(setup, list(h2 = offsets[[j]]$h2))
         }))
  })
}

# A phenotype's null model record with kinship = "loco": one row per chromosome.
loco_record <- function(setup, strata, j) {
  rows <- lapply(strata, function(stratum) {
    s <- stratum$setups[[j]]
    cbind(data.frame(chromosome = as.character(stratum$chromosome), stringsAsFactors = FALSE), s$record,
          h2 = s$h2, offset_sd = stats::sd(s$offset))
  })
  setup$record <- do.call(rbind, rows)
  setup
}

# Everything a phenotype needs before the markers: its rows, covariates without
# aliased columns, the null logistic model (with a fixed `offset` in its linear
# predictor, NULL for none) and the settings of the compiled scan.
logistic_setup <- function(y, Fm, name, refit_p, firth_mac, offset = NULL) {
  keep <- !is.na(y)
  yk <- y[keep]
  cases <- sum(yk == 1)
  controls <- sum(yk == 0)
  if (cases == 0 || controls == 0)
    fail("phenotype \"%s\" has %d cases and %d controls; a case-control scan needs both", name, cases, controls)
  Fk <- drop_aliased(Fm[keep, , drop = FALSE])
  if (length(yk) - ncol(Fk) - 1 < 1)
    fail("too few observations: %d for %d fixed covariates and the marker (phenotype \"%s\")",
         length(yk), ncol(Fk), name)
  offset <- if (is.null(offset)) numeric(length(yk)) else offset[keep]
  null <- logistic_null_model(yk, Fk, offset, name)
  # Centring the markers leaves the score test as it is only where the covariates
  # hold the constant.
  centre <- ncol(Fk) > 0 && max(abs(stats::lm.fit(Fk, rep(1, length(yk)))$residuals)) < 1e-8
  list(rows = if (all(keep)) NULL else which(keep), y = yk, offset = offset, fixed = Fk, fitted = null$fitted,
       coefficients = null$coefficients, record = null$record,
       settings = c(stats::qnorm(refit_p / 2, lower.tail = FALSE), firth_mac, centre),
       details = list(n = length(yk), df = length(yk) - ncol(Fk) - 1, covariates = colnames(Fk)),
       name = name)
}

# The null model: logistic regression of the phenotype on the covariates alone,
# fitted to a tight tolerance so that its score equations hold to rounding (the
# score test of each marker relies on them).
logistic_null_model <- function(y, Fk, offset, name) {
  warned <- NULL
  fit <- withCallingHandlers(
    stats::glm.fit(Fk, y, family = stats::binomial(), offset = offset, control = stats::glm.control(epsilon = 1e-12, maxit = 100)),
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  extreme <- fit$fitted.values < 1e-10 | fit$fitted.values > 1 - 1e-10
  if (!fit$converged || any(extreme))
    fail(paste("the null model of phenotype \"%s\" (the covariates without a marker) has no finite fit:",
               "the covariates separate cases from controls%s; drop or merge the covariates that do"),
         name, if (is.null(warned)) "" else sprintf(" (glm.fit: %s)", warned))
  coefficients <- fit$coefficients
  record <- data.frame(cases = sum(y == 1), controls = sum(y == 0), loglik = -fit$deviance / 2,
                       deviance = fit$deviance, iterations = fit$iter)
  attr(record, "coefficients") <- coefficients
  list(fitted = as.double(fit$fitted.values), coefficients = as.double(coefficients), record = record)
}

# What the compiled scan needs of a file, small enough to travel to a worker.
file_view <- function(genotypes) {
  list(bed = genotypes$bed, n = nrow(genotypes$samples), m = nrow(genotypes$map),
       count_a2 = genotypes$counted == "A2")
}

# One phenotype's compiled scan of the marker columns `columns` of an in-memory
# matrix (NULL for all of them) or of a file_view().
logistic_native <- function(genotypes, columns, setup, threads) {
  if (!is.matrix(genotypes))
    return(.Call("cbed_logistic_scan", genotypes$bed, genotypes$n, genotypes$m, as.integer(columns),
                 setup$rows, genotypes$count_a2, setup$y, setup$offset, setup$fixed, setup$fitted, setup$coefficients,
                 setup$settings, threads, PACKAGE = "lumbra"))
  X <- if (is.null(columns)) genotypes else genotypes[, columns, drop = FALSE]
  .Call("clogistic_scan", X, setup$rows, setup$y, setup$offset, setup$fixed, setup$fitted, setup$coefficients,
        setup$settings, threads, PACKAGE = "lumbra")
}

logistic_fields <- c("estimate", "se", "statistic", "likelihood_ratio", "case_mean", "control_mean", "test")

empty_logistic <- function(count) {
  out <- lapply(logistic_fields, function(f) rep(NA_real_, count))
  names(out) <- logistic_fields
  out$test <- integer(count)
  out
}

store_logistic <- function(fit, at, part) {
  for (f in logistic_fields) fit[[f]][at] <- part[[f]]
  fit
}

# The scan of the markers `tested` for every phenotype: in one compiled call per
# phenotype, or with a progress line in blocks of markers, each phenotype's block
# after the other. Each marker's fit depends on that marker alone, so the blocks
# change no result.
logistic_scan <- function(genotypes, tested, setups, threads, verbose) {
  fits <- lapply(setups, function(s) empty_logistic(length(tested)))
  whole <- !verbose && is.matrix(genotypes) && length(tested) == ncol(genotypes)
  step <- if (verbose) 8192L else max(1L, length(tested))
  progress <- if (verbose) progress_line(length(tested)) else NULL
  for (start in block_starts(length(tested), step)) {
    at <- start:min(start + step - 1L, length(tested))
    for (j in seq_along(setups))
      fits[[j]] <- store_logistic(fits[[j]], at,
                                  logistic_native(genotypes, if (whole) NULL else tested[at], setups[[j]], threads))
    if (verbose) progress$update(at[length(at)])
  }
  if (verbose) progress$close()
  fits
}

# The same scan as futures, `chunk_size` tested markers per future, every
# phenotype in each; a file's chunk is read by its worker.
future_logistic <- function(genotypes, tested, setups, chunk_size) {
  chunks <- marker_chunks(length(tested), chunk_size)
  fits <- lapply(setups, function(s) empty_logistic(length(tested)))
  payload <- function(k) {
    part <- tested[chunks[[k]]]
    if (is.matrix(genotypes)) list(genotypes = genotypes[, part, drop = FALSE], columns = NULL)
    else list(genotypes = genotypes, columns = part)
  }
  consume <- function(parts, k) {
    for (j in seq_along(parts)) fits[[j]] <<- store_logistic(fits[[j]], chunks[[k]], parts[[j]])
  }
  future_stream(length(chunks), payload, logistic_chunk, list(setups = setups), consume,
                label = function(k) chunk_label(k, chunks), what = "the scan", ordered = FALSE)
  fits
}

# Runs on a worker.
logistic_chunk <- function(chunk, setups) {
  threads <- worker_threads()
  lapply(setups, function(setup) logistic_native(chunk$genotypes, chunk$columns, setup, threads))
}

# A phenotype's result: one row per marker, NA for markers not tested.
logistic_result <- function(fit, tested, m, markers, map, setup) {
  full <- function(values, missing = NA_real_) {
    out <- rep(missing, m)
    out[tested] <- values
    out
  }
  code <- full(fit$test, 0L)
  estimate <- full(fit$estimate)
  se <- full(fit$se)
  refitted <- !is.na(code) & code > 1L
  # A refitted marker is tested by its likelihood ratio, signed by its estimate so that
  # every row's p-value is that of its statistic as a standard normal deviate.
  z <- full(fit$statistic)
  z[refitted] <- sign(estimate[refitted]) * sqrt(full(fit$likelihood_ratio)[refitted])
  result <- data.frame(marker = markers, estimate = estimate, se = se, statistic = z, stringsAsFactors = FALSE)
  log_p <- stats::pnorm(-abs(z), log.p = TRUE) + log(2)
  result$p <- exp(log_p)
  result$log10_p <- -log_p / log(10)
  result$p_wald <- ifelse(refitted, 2 * stats::pnorm(-abs(estimate / se)), NA_real_)
  result$test <- factor(logistic_tests[ifelse(code > 0L, code, NA_integer_)], levels = logistic_tests)
  result$case_frequency <- (full(fit$case_mean) + 1) / 2
  result$control_frequency <- (full(fit$control_mean) + 1) / 2
  if (!is.null(map)) {
    result$chromosome <- map$chromosome
    result$position <- map$position
  }
  details <- setup$details
  attr(result, "n") <- details$n
  attr(result, "df") <- details$df
  attr(result, "covariates") <- details$covariates
  attr(result, "phenotype") <- setup$name
  attr(result, "family") <- "binomial"
  attr(result, "null_model") <- setup$record
  attr(result, "lambda") <- inflation_from_log10_p(result$log10_p)
  class(result) <- c("lumbra_gwas", "data.frame")
  result
}
