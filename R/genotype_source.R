# Genotypes as the relationship matrices and the frequencies take them: a matrix
# (possibly with missing calls) or a "lumbra_bed" file read in blocks. Here live
# the missing-call handling (codes kept NA, means over observed calls), the marker
# filters and the record of which markers a result used.

check_impute <- function(impute) {
  if (length(impute) > 1) impute <- impute[1]
  check_choice(impute, "impute", c("mean", "none"))
}

# The marker filters of a call, checked; `active` when any of them can leave a marker out.
check_filters <- function(min_maf = 0, max_missing = 1, hwe_p = 0, min_call_rate = 0) {
  out <- list(min_maf = check_number(min_maf, "min_maf", 0, 0.5),
              max_missing = check_number(max_missing, "max_missing", 0, 1),
              hwe_p = check_number(hwe_p, "hwe_p", 0, 1),
              min_call_rate = check_number(min_call_rate, "min_call_rate", 0, 1))
  out$active <- out$min_maf > 0 || out$max_missing < 1 || out$hwe_p > 0 || out$min_call_rate > 0
  out
}

# The map a genotype argument carries with it: that of a file or of a
# read_plink() result; NULL for a matrix.
carried_map <- function(genotypes) {
  if (is_bed(genotypes) || inherits(genotypes, "lumbra_plink")) genotypes$map else NULL
}

# The allele a genotype argument counts: a file's or a read_plink() result's
# `counted`; a matrix is taken to count allele 1 of its map, as write_plink()
# writes it and read_plink() reads it by default.
counted_allele <- function(genotypes) {
  counted <- if (is.list(genotypes) && !is.data.frame(genotypes)) genotypes$counted
  if (is.null(counted)) "A1" else counted
}

# Genotypes coded -1/0/1 with missing calls kept as NA. as_genotypes decides the
# coding from the values and rejects NA, so it sees the matrix with every missing
# call standing in as one of the matrix's own values: the set of values, and with
# it the coding and its range checks, stays as it is.
genotype_codes <- function(x, coding = "auto", name = "genotypes") {
  if (is_sparse(x)) x <- as.matrix(x)
  x <- as_numeric_matrix(x, name, allow_na = TRUE)
  missing <- which(is.na(x))
  if (!length(missing)) return(as_genotypes(x, name, coding))
  observed <- x[!is.na(x)]
  x[missing] <- if (length(observed)) observed[1] else 0
  x <- as_genotypes(x, name, coding)
  x[missing] <- NA_real_
  x
}

# Each missing call replaced by its column's mean over the observed calls; a column
# without observed calls stays NA.
impute_column_means <- function(X) {
  missing <- which(is.na(X))
  if (!length(missing)) return(X)
  means <- colMeans(X, na.rm = TRUE)
  X[missing] <- means[(missing - 1) %/% nrow(X) + 1]
  X
}

# Per marker: observed and missing calls, the frequency of the counted allele over
# the observed ones, (for a file) whether the observed calls are all the same, and
# (for a file, or with `calls`) the calls by kind (see matrix_calls()).
marker_summary <- function(genotypes, X = NULL, threads = 1L, calls = FALSE) {
  if (is_bed(genotypes)) {
    n <- nrow(genotypes$samples)
    m <- nrow(genotypes$map)
    counts <- .Call("cbed_counts", genotypes$bed, as.integer(n), as.integer(m), seq_len(m),
                    as.integer(threads), PACKAGE = "lumbra")
    observed <- n - counts[2, ]
    first <- if (genotypes$counted == "A1") counts[1, ] else counts[4, ]
    frequency <- (2 * first + counts[3, ]) / (2 * observed)
    constant <- pmax(counts[1, ], counts[3, ], counts[4, ]) == observed
    return(list(observed = observed, missing = counts[2, ], frequency = frequency, constant = constant,
                calls = counts[c(1L, 3L, 4L), , drop = FALSE]))
  }
  observed <- nrow(X) - colSums(is.na(X))
  frequency <- (colMeans(X, na.rm = TRUE) + 1) / 2
  list(observed = observed, missing = nrow(X) - observed, frequency = frequency,
       calls = if (calls) matrix_calls(X))
}

# Markers kept by the filters; a marker without observed calls is never kept.
filtered_markers <- function(summary, filters, n) {
  maf <- pmin(summary$frequency, 1 - summary$frequency)
  keep <- summary$observed > 0 & maf >= filters$min_maf & summary$missing / n <= filters$max_missing &
    summary$observed / n >= filters$min_call_rate
  if (filters$hwe_p > 0) {
    p <- hardy_weinberg_p(summary$calls)
    keep <- keep & !is.na(p) & p >= filters$hwe_p
  }
  keep
}

# The genotype argument of the relationship matrices, ready for the computation:
# `X` (in-memory genotypes, imputed; NULL for a file), `keep` (the markers used, a
# logical vector over the columns), `imputed` (missing calls among them), and
# `record` (whether the result reports `keep` and `imputed`).
prepare_genotypes <- function(genotypes, coding, drop_monomorphic, impute, filters, threads = 1L) {
  check_genotype_value(genotypes)
  impute <- check_impute(impute)
  if (is_bed(genotypes)) return(prepare_bed(genotypes, drop_monomorphic, impute, filters, threads))
  prepare_matrix(genotypes, coding, drop_monomorphic, impute, filters, threads)
}

coding_choices <- c("auto", "centered", "counts")

# An in-memory matrix read by one compiled pass (genotype_survey()), then the
# markers kept written out, coded -1/0/1 and imputed, by another. Without filters
# and with no missing call, or where one is an error, the checks come in the order
# of as_genotypes() (the coding's name before the values); otherwise in that of
# genotype_codes().
prepare_matrix <- function(genotypes, coding, drop_monomorphic, impute, filters, threads) {
  filtered <- filters$active
  choice_first <- !filtered &&
    (impute == "none" || !(is.character(coding) && length(coding) == 1 && coding %in% coding_choices) &&
       !anyNA(genotypes))
  if (choice_first) check_choice(coding, "coding", coding_choices)
  survey <- genotype_survey(genotypes, threads = threads)
  missing <- sum(survey$missing)
  plain <- !filtered && (impute == "none" || missing == 0)
  if (plain && missing > 0) fail("`genotypes` has %.0f missing values (NA or NaN)", missing)
  survey <- survey_coding(survey, coding)
  n <- nrow(survey$x)
  if (n < 2) fail("`genotypes` needs at least 2 individuals (rows), it has %d", n)
  check_flag(drop_monomorphic, "drop_monomorphic")
  if (plain) {
    keep <- if (drop_monomorphic) !survey$constant else rep(TRUE, ncol(survey$x))
    if (!any(keep)) fail("`genotypes` has no polymorphic marker")
    return(list(X = taken_genotypes(survey, which(keep), threads), keep = keep, imputed = 0, record = FALSE))
  }
  if (impute == "none" && missing > 0) fail("`genotypes` has %.0f missing values (NA or NaN)", missing)
  keep <- filtered_markers(surveyed_summary(survey, filters, threads), filters, n)
  # Imputing keeps a constant marker constant and a varying one varying.
  if (drop_monomorphic) keep <- keep & !survey$constant
  if (!any(keep)) fail("`genotypes` has no marker left after the filters")
  list(X = taken_genotypes(survey, which(keep), threads), keep = keep, imputed = sum(survey$missing[keep]),
       record = TRUE)
}

# The values of a genotype matrix (double, or integer and logical as they are) and,
# per marker, its missing calls, whether its observed calls are all the same and
# their means as colMeans() forms them, in the matrix's own values and less 1.
genotype_survey <- function(genotypes, name = "genotypes", threads = 1L) {
  x <- genotypes
  if (is_sparse(x)) x <- as.matrix(x)
  if (!(is.matrix(x) && (is.integer(x) || is.logical(x)) && !is.object(x)))
    x <- as_numeric_matrix(x, name, allow_na = TRUE)
  c(list(x = x, name = name),
    with_thread_default(.Call("cgenotype_survey", x, as.integer(threads), PACKAGE = "lumbra")))
}

# The coding of a surveyed matrix decided from its observed values, as
# as_genotypes() decides it; `mean` becomes that of the -1/0/1 codes.
survey_coding <- function(survey, coding) {
  check_choice(coding, "coding", coding_choices)
  survey$shift <- if (length(survey$x)) genotype_shift(if (is.null(survey$range)) c(0, 0) else survey$range,
                                                       survey$name, coding) else 0
  if (survey$shift == 1) survey$mean <- survey$shifted_mean
  survey
}

# marker_summary() of a surveyed matrix, with the calls by kind where the filters
# test Hardy-Weinberg equilibrium.
surveyed_summary <- function(survey, filters, threads = 1L) {
  list(observed = nrow(survey$x) - survey$missing, missing = survey$missing, frequency = (survey$mean + 1) / 2,
       calls = if (filters$hwe_p > 0)
         matrix_calls(taken_genotypes(survey, seq_along(survey$missing), threads, impute = FALSE)))
}

# Columns `columns` of a surveyed matrix coded -1/0/1, each missing call replaced
# by its marker's mean (or NA without `impute`); the matrix itself when it already
# is that.
taken_genotypes <- function(survey, columns, threads, impute = TRUE) {
  x <- survey$x
  if (survey$shift == 0 && is.double(x) && length(columns) == ncol(x) && all(survey$missing == 0)) return(x)
  fill <- if (impute) survey$mean[columns] else rep(NA_real_, length(columns))
  X <- with_thread_default(.Call("cgenotype_take", x, as.integer(columns), as.double(survey$shift),
                                 as.double(fill), as.integer(threads), PACKAGE = "lumbra"))
  labels <- dimnames(x)
  if (!is.null(labels)) {
    if (!is.null(labels[[2]])) labels[[2]] <- labels[[2]][columns]
    dimnames(X) <- labels
  }
  X
}

prepare_bed <- function(genotypes, drop_monomorphic, impute, filters, threads) {
  n <- nrow(genotypes$samples)
  if (n < 2) fail("`genotypes` needs at least 2 individuals (rows), it has %d", n)
  check_flag(drop_monomorphic, "drop_monomorphic")
  summary <- marker_summary(genotypes, threads = threads)
  if (impute == "none" && any(summary$missing > 0))
    fail("`genotypes` has %.0f missing values (NA or NaN)", sum(summary$missing))
  keep <- filtered_markers(summary, filters, n)
  if (drop_monomorphic) keep <- keep & !summary$constant
  if (!any(keep)) fail("`genotypes` has no marker left after the filters")
  list(X = NULL, keep = keep, imputed = sum(summary$missing[keep]), record = TRUE, source = genotypes)
}

# The used markers (positions named by marker) and the imputed calls as attributes.
record_markers <- function(result, prepared, labels) {
  if (!isTRUE(prepared$record)) return(result)
  used <- which(prepared$keep)
  if (!is.null(labels)) names(used) <- if (length(used) == length(labels)) labels else labels[used]
  attr(result, "markers") <- used
  attr(result, "imputed") <- prepared$imputed
  result
}

relationship_forms <- c(genomic = 0L, additive_vanraden = 1L, additive_yang = 2L, dominance = 3L)

# Markers decoded from a file at a time: n x block doubles are held at once (or,
# on the exact route of a complete file, n x 8 block one-byte codes).
block_markers <- function() {
  as.integer(check_count(getOption("lumbra.block_markers", 1024L), "option lumbra.block_markers", lower = 1))
}

# A relationship matrix of a "lumbra_bed" from blocks of markers decoded from the
# file. The genomic (unweighted), VanRaden and dominance forms decode the blocks
# to codes: without missing calls the matrix is exact, the same bits as the matrix
# call's; with missing calls the integer route with exact corrections for the
# imputed calls. Names and
# attributes are set on the fresh result in compiled code, so it is never copied.
bed_relationship <- function(prepared, form, weights, lambda, threads) {
  source <- prepared$source
  ids <- source$samples$individual
  used <- which(prepared$keep)
  names(used) <- source$map$marker[used]
  .Call("cbed_relationship", source$bed, nrow(source$samples), nrow(source$map),
        used, relationship_forms[[form]],
        if (length(weights)) as.double(weights) else NULL, as.double(lambda),
        source$counted == "A2", block_markers(), prepared$imputed == 0,
        list(dimnames = list(ids, ids), markers = used, imputed = prepared$imputed),
        as.integer(threads), PACKAGE = "lumbra")
}

# Frequencies over the observed calls of the markers the filters keep.
observed_frequencies <- function(genotypes, coding, impute, filters) {
  impute <- check_impute(impute)
  if (is_bed(genotypes)) {
    n <- nrow(genotypes$samples)
    labels <- genotypes$map$marker
    summary <- marker_summary(genotypes)
  } else {
    survey <- survey_coding(genotype_survey(genotypes), coding)
    n <- nrow(survey$x)
    labels <- colnames(survey$x)
    summary <- surveyed_summary(survey, filters)
  }
  if (n == 0) fail("`genotypes` has no rows")
  if (impute == "none" && any(summary$missing > 0))
    fail("`genotypes` has %.0f missing values (NA or NaN)", sum(summary$missing))
  keep <- if (filters$active) filtered_markers(summary, filters, n) else rep(TRUE, length(summary$observed))
  used <- which(keep)
  out <- as.vector(summary$frequency)[used]
  names(out) <- labels[used]
  if (!is.null(labels)) names(used) <- labels[used]
  attr(out, "markers") <- used
  attr(out, "missing") <- sum(summary$missing[keep])
  out
}

# The genotypes of an association scan: `genotypes` (coded -1/0/1, missing calls
# imputed, or a "lumbra_bed" whose blocks are imputed as they are read), the
# markers the filters keep, and whether the scan records them. Without missing
# calls or filters this is the scan's plain in-memory matrix.
# With `deferred`, a file's summary is left to the scan that tallies the calls as
# it reads them (see settled_source()), so the file is read once; only for a
# file without filters whose missing calls are imputed.
scan_source <- function(genotypes, coding, impute, filters, threads, deferred = FALSE) {
  check_genotype_value(genotypes)
  impute <- check_impute(impute)
  filtered <- filters$active
  if (deferred && is_bed(genotypes) && !filtered && impute == "mean")
    return(list(genotypes = genotypes, record = TRUE, deferred = TRUE, threads = threads))
  if (is_bed(genotypes)) {
    summary <- marker_summary(genotypes, threads = threads)
    if (impute == "none" && any(summary$missing > 0))
      fail("`genotypes` has %.0f missing values (NA or NaN)", sum(summary$missing))
  } else {
    if (impute == "none" && !filtered || !filtered && !anyNA(genotypes))
      return(list(genotypes = scan_genotypes(genotypes, coding), record = FALSE))
    if (is.matrix(genotypes) && is.numeric(genotypes))
      check_finite_values(genotypes, "genotypes", allow_na = TRUE)
    X <- genotype_codes(genotypes, coding)
    if (impute == "none" && anyNA(X))
      fail("`genotypes` has %d missing values (NA or NaN)", sum(is.na(X)))
    summary <- marker_summary(X, X, calls = filters$hwe_p > 0)
    genotypes <- impute_column_means(X)
  }
  keep <- filtered_markers(summary, filters, nrow(genotypes))
  list(genotypes = genotypes, keep = keep, imputed = sum(summary$missing[keep]), record = TRUE, summary = summary)
}

# A deferred source completed from a scan's tallies of every marker (`observed`
# calls and the counted allele's `frequency` among them, as marker_summary() gives
# them), or without them from a pass over the file: the source scan_source() gives
# without `deferred`. Without filters a marker is kept when it has a call.
settled_source <- function(source, tallies = NULL) {
  if (!isTRUE(source$deferred)) return(source)
  genotypes <- source$genotypes
  if (is.null(tallies)) return(scan_source(genotypes, "auto", "mean", check_filters(), source$threads))
  observed <- tallies$observed
  keep <- observed > 0
  n <- as.double(nrow(genotypes$samples))
  imputed <- if (all(keep)) n * length(keep) - sum(observed) else sum(n - observed[keep])
  list(genotypes = genotypes, keep = keep, imputed = imputed, record = TRUE,
       summary = list(observed = observed, frequency = tallies$frequency))
}

# Markers the filters left out of a scan get no estimate.
untested_markers <- function(fits, source, columns) {
  if (!isTRUE(source$record)) return(fits)
  lapply(fits, function(fit) {
    fit$estimable <- fit$estimable & source$keep[columns]
    fit
  })
}

# Columns of a "lumbra_bed", every individual, missing calls imputed as decoded.
bed_block <- function(genotypes, columns, threads = default_threads()) {
  bed_read(genotypes$bed, nrow(genotypes$samples), nrow(genotypes$map), columns,
           count_a2 = genotypes$counted == "A2", impute = TRUE, threads = threads)
}

# The markers of a file as a term's design: filtered, decoded -1/0/1 and each
# missing call replaced by its marker's mean; a marker without calls cannot be
# imputed and is left out. Decoded into the sampler's one-byte codes, imputed
# calls apart (coded_design.R). The alleles of the markers used go along, so new
# genotypes can be read in the fit's coding.
term_genotypes <- function(genotypes, filters, threads = default_threads()) {
  n <- nrow(genotypes$samples)
  summary <- marker_summary(genotypes, threads = threads)
  keep <- summary$observed > 0
  if (filters$active) keep <- keep & filtered_markers(summary, filters, n)
  if (!any(keep)) fail("`design` has no marker left after the filters")
  used <- which(keep)
  X <- bed_coded_design(genotypes, used, threads)
  alleles <- allele_labels(genotypes)
  if (!is.null(alleles)) attr(X, "alleles") <- list(counted = alleles$counted[used], other = alleles$other[used])
  X
}
