# What a scan reports beside the tests: per marker its alleles, the counted allele's
# frequency and the observations with a call, among the rows the phenotype used;
# per-chromosome relationship matrices kept and given back; the plink2-style table.

# Frequency of the counted allele and number of observed calls per marker over the
# genotype rows `rows` (NULL: all) of the scan's `source`. `original` is the
# genotypes argument as given, whose missing calls the source's matrix no longer
# shows once imputed; over all rows the source's own summary serves.
scan_tallies <- function(original, source, rows, threads) {
  genotypes <- source$genotypes
  if (is.null(rows) && !is.null(source$summary) && is_bed(genotypes))
    return(list(frequency = unname(as.vector(source$summary$frequency)), observed = unname(source$summary$observed)))
  if (is_bed(genotypes)) {
    n <- nrow(genotypes$samples)
    m <- nrow(genotypes$map)
    counts <- if (is.null(rows))
      .Call("cbed_counts", genotypes$bed, as.integer(n), as.integer(m), seq_len(m), as.integer(threads),
            PACKAGE = "lumbra")
    else .Call("cbed_row_counts", genotypes$bed, as.integer(n), as.integer(m), seq_len(m), as.integer(rows),
               as.integer(threads), PACKAGE = "lumbra")
    observed <- (if (is.null(rows)) n else length(rows)) - counts[2, ]
    counted <- if (genotypes$counted == "A1") counts[1, ] else counts[4, ]
    return(list(frequency = (2 * counted + counts[3, ]) / (2 * observed), observed = observed))
  }
  # Without recorded missing calls or filters the source is the codes as given.
  if (isTRUE(source$record) && (is.matrix(original) || is.data.frame(original)) && anyNA(original)) {
    X <- if (is.null(rows)) genotypes else genotypes[rows, , drop = FALSE]
    missing <- is.na(if (is.null(rows)) original else original[rows, , drop = FALSE])
    if (is.data.frame(missing)) missing <- as.matrix(missing)
    X[missing] <- 0
    observed <- nrow(X) - colSums(missing)
    sums <- colSums(X)
  } else {
    used <- if (is.null(rows)) nrow(genotypes) else length(rows)
    observed <- rep(used, ncol(genotypes))
    # Sums of whole codes are exact in any order: the rows left out are taken off
    # the full sums rather than the rows used copied.
    left_out <- if (is.null(rows)) integer(0) else setdiff(seq_len(nrow(genotypes)), rows)
    sums <- if (length(left_out) <= used) colSums(genotypes) - colSums(genotypes[left_out, , drop = FALSE])
            else colSums(genotypes[rows, , drop = FALSE])
  }
  # The allele count over twice the calls, as a file's counts give it: the same bits.
  list(frequency = unname((sums + observed) / (2 * observed)), observed = unname(observed))
}

# Per-chromosome relationship matrices named by the genotyped individuals, so
# they can be given back as `kinship` and matched by ID.
named_kinships <- function(kinships, ids) {
  if (is.null(ids)) return(kinships)
  lapply(kinships, function(K) {
    dimnames(K) <- list(ids, ids)
    K
  })
}

# The genotype rows behind the observations `keep` (a logical vector, or NULL for
# all): the same rows, or with an incidence matrix the genotypes they refer to.
tally_rows <- function(keep, incidence) {
  if (!is.null(incidence)) {
    if (!is.null(keep)) incidence <- incidence[keep, , drop = FALSE]
    used <- which(colSums(incidence != 0) > 0)
    return(if (length(used) == ncol(incidence)) NULL else used)
  }
  if (is.null(keep) || all(keep)) NULL else which(keep)
}

# The counted and the other allele per marker: a file's own, else the map's
# columns allele1 and allele2 read with the allele the genotypes count
# (`counted`, see counted_allele()); NULL where neither tells them, as for a
# matrix without such a map, whose scan then has no allele columns.
scan_alleles <- function(genotypes, map, counted) {
  alleles <- if (is_bed(genotypes)) allele_labels(genotypes)
             else if (!is.null(map)) allele_labels(list(map = map, counted = counted))
  if (is.null(alleles)) return(NULL)
  list(counted = as.character(alleles$counted), other = as.character(alleles$other))
}

add_tallies <- function(result, tallies, alleles) {
  if (!is.null(alleles)) {
    result$allele_counted <- alleles$counted
    result$allele_other <- alleles$other
  }
  result$frequency <- tallies$frequency
  result$n_obs <- as.integer(tallies$observed)
  result
}

# A named list of relationship matrices, one per chromosome of the map, checked
# as single ones are, put in the order of the map's chromosomes and, when named,
# in the order of the first one's individuals, so one join of rows serves all.
check_kinship_list <- function(kinship, chromosome) {
  chromosomes <- as.character(unique(chromosome))
  have <- names(kinship)
  if (is.null(have) || any(have == "") || anyDuplicated(have))
    fail("`kinship` as a list must name each matrix by its chromosome, once each")
  absent <- setdiff(chromosomes, have)
  if (length(absent))
    fail("`kinship` has no matrix for %d chromosomes of the map (%s)", length(absent), quoted_head(absent))
  out <- lapply(chromosomes, function(c) tryCatch(check_kinship(kinship[[c]]), error = function(e)
    fail("`kinship[[\"%s\"]]`: %s", c, conditionMessage(e))))
  names(out) <- chromosomes
  first <- rownames(out[[1]])
  for (c in chromosomes[-1]) {
    have <- rownames(out[[c]])
    if (identical(have, first) || is.null(first) && is.null(have)) next
    at <- match(first, have)
    if (is.null(first) || is.null(have) || anyNA(at) || nrow(out[[c]]) != length(first))
      fail("`kinship[[\"%s\"]]` and `kinship[[\"%s\"]]` do not name the same individuals", c, chromosomes[1])
    out[[c]] <- out[[c]][at, at, drop = FALSE]
  }
  out
}

#' Write an association scan as a text table
#'
#' Writes a result of [gwas()] as plink2 writes its `--glm` tables:
#' tab-separated, a header line starting with `#`, the columns `#CHROM`,
#' `POS`, `ID`, `A1` (the counted allele), `AX` (the other allele), `A1_FREQ`,
#' `TEST`, `OBS_CT`, `BETA`, `SE`, `T_STAT` and `P`, `NA` for a value a marker
#' does not have (an untested marker, or alleles and positions the scan does not
#' know), and with `dominance` a second row per marker with `TEST` `DOMDEV`. A
#' case-control scan (`family = "binomial"`) has `FIRTH?` (`Y` for a marker
#' refitted by Firth's likelihood) before `TEST`, the log odds ratio as `BETA`,
#' and `Z_STAT` (the scan's `statistic`) in place of `T_STAT`; `P` is the
#' scan's `p`. The
#' table is written to a temporary file beside `file` and renamed to it when
#' complete, so `file` is never left half-written.
#'
#' @param x A result of [gwas()]; for several phenotypes one file is written per
#'   phenotype, named `file` followed by `.`, the phenotype and `.glm.linear`
#'   (`.glm.logistic` for a case-control scan).
#' @param file The file name (for several phenotypes, the prefix).
#' @param digits Significant digits of the numbers.
#' @return The file name(s), invisibly.
#' @examples
#' sim <- simulate_data(n = 100, m = 50, n_causal = 2, seed = 3)
#' scan <- gwas(sim$y, sim$genotypes, map = sim$map)
#' out <- tempfile(fileext = ".glm.linear")
#' write_gwas(scan, out)
#' read.table(out, header = TRUE, comment.char = "", nrows = 3)
#' @export
write_gwas <- function(x, file, digits = 6) {
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file))
    fail("`file` must be a single file name, not %s", show_value(file))
  digits <- check_count(digits, "digits", lower = 1, upper = 17)
  if (inherits(x, "lumbra_gwas_list")) {
    binomial <- vapply(x, function(scan) identical(attr(scan, "family"), "binomial"), NA)
    files <- paste0(file, ".", names(x), ifelse(binomial, ".glm.logistic", ".glm.linear"))
    for (k in seq_along(x)) write_gwas(x[[k]], files[k], digits)
    return(invisible(files))
  }
  if (!inherits(x, "lumbra_gwas")) fail("`x` must be a result of gwas(), not %s", describe(x))
  table <- gwas_table(x, digits)
  directory <- dirname(file)
  if (!dir.exists(directory)) fail("`file`: the folder '%s' does not exist", directory)
  partial <- tempfile(paste0(".", basename(file), "-"), tmpdir = directory)
  # Whatever stops the writing (an error, an interrupt), the partial table goes.
  on.exit(if (file.exists(partial)) unlink(partial), add = TRUE)
  tryCatch({
    writeLines(paste(names(table), collapse = "\t"), partial)
    if (nrow(table)) utils::write.table(table, partial, append = TRUE, sep = "\t", quote = FALSE,
                                        row.names = FALSE, col.names = FALSE, na = "NA")
  }, error = function(e) fail("`file` '%s' could not be written: %s", file, conditionMessage(e)))
  if (!file.rename(partial, file))
    fail("`file` '%s' could not be written (renaming the finished table failed)", file)
  invisible(file)
}

# The rows of the text table, numbers formatted to `digits` significant digits.
gwas_table <- function(x, digits) {
  m <- nrow(x)
  # Columns by their exact names: `$` would take a missing `t` for `test`.
  column <- function(name) x[[name, exact = TRUE]]
  text <- function(v) if (is.null(v)) rep(NA_character_, m) else as.character(v)
  number <- function(v) ifelse(is.na(v), NA_character_, formatC(v, digits = digits, format = "g", width = 1))
  binomial <- identical(attr(x, "family"), "binomial")
  rows <- function(test, beta, se, t, p) {
    table <- data.frame(
      `#CHROM` = text(column("chromosome")),
      POS = if (is.null(column("position"))) text(NULL) else format(column("position"), scientific = FALSE, trim = TRUE),
      ID = column("marker"), A1 = text(column("allele_counted")), AX = text(column("allele_other")),
      A1_FREQ = if (is.null(column("frequency"))) text(NULL) else number(column("frequency")),
      TEST = rep(test, m),
      OBS_CT = if (is.null(column("n_obs"))) text(NULL) else format(column("n_obs"), scientific = FALSE, trim = TRUE),
      BETA = number(beta), SE = number(se), T_STAT = number(t), P = number(p),
      check.names = FALSE, stringsAsFactors = FALSE)
    if (!binomial) return(table)
    names(table)[names(table) == "T_STAT"] <- "Z_STAT"
    firth <- ifelse(is.na(column("test")), NA_character_, ifelse(column("test") == "firth", "Y", "N"))
    cbind(table[1:6], `FIRTH?` = firth, table[-(1:6)], stringsAsFactors = FALSE)
  }
  table <- rows("ADD", column("estimate"), column("se"), column(if (binomial) "statistic" else "t"), column("p"))
  if (!is.null(column("dominance_estimate"))) {
    dominance <- rows("DOMDEV", column("dominance_estimate"), column("dominance_se"), column("dominance_t"),
                      column("dominance_p"))
    table <- rbind(table, dominance)[order(c(seq_len(m), seq_len(m))), , drop = FALSE]
  }
  table
}
