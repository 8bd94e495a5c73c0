# Quality control of genotype calls: per marker the calls by kind, the call rate and
# the Hardy-Weinberg exact test; per individual the call rate and heterozygosity.

#' Quality control of genotype calls
#'
#' Per marker, the numbers of the three genotypes and of missing calls, the call
#' rate, the frequency of the counted allele, the observed and expected
#' heterozygosity and the p-value of the exact test of Hardy-Weinberg
#' equilibrium (Wigginton, Cutler and Abecasis 2005, the test of
#' `plink2 --hardy`); per individual, the missing calls, the call rate, and the
#' heterozygous calls and their share of the observed ones (as
#' `plink2 --missing` and `--het` count them). A [bed_genotypes()] file is read
#' once, block by block, in compiled code; a matrix must hold calls (-1/0/1 or
#' 0/1/2, see `coding`, `NA` for a missing one), not imputed values.
#'
#' The exact test sums the probabilities, given the allele counts, of all
#' heterozygote counts no more likely than the observed one; a marker without
#' observed calls gets `NA`. The same counts decide the `hwe_p` and
#' `min_call_rate` filters of [gwas()], [allele_frequencies()] and the
#' relationship functions.
#'
#' @param genotypes A genotype matrix (individuals in rows, markers in columns)
#'   or a [bed_genotypes()] object.
#' @param coding Genotype coding of a matrix, as in [allele_frequencies()].
#' @param threads Number of threads reading a file.
#' @return A list of two data frames. `markers`: `marker`, `chromosome` and
#'   `position` (with a map), `counted` and `other` (the alleles, for a file),
#'   `hom_counted`, `het`, `hom_other` (genotype counts, the counted allele's
#'   homozygotes first), `missing`, `call_rate`, `frequency` (of the counted
#'   allele over the observed calls), `het_observed`, `het_expected` (shares of
#'   the observed calls) and `hwe_p`. `individuals`: `family` (for a file),
#'   `individual`, `missing`, `call_rate`, `het` and `heterozygosity` (the
#'   share of the observed calls that are heterozygous).
#' @examples
#' sim <- simulate_genotypes(100, 50, seed = 1)
#' qc <- genotype_qc(sim$genotypes)
#' head(qc$markers)
#' head(qc$individuals)
#' @export
genotype_qc <- function(genotypes, coding = "auto", threads = default_threads()) {
  threads <- check_threads(threads)
  tallies <- call_tallies(genotypes, coding, threads)
  calls <- tallies$calls
  observed <- calls[1, ] + calls[2, ] + calls[3, ]
  n <- length(tallies$sample_missing)
  m <- ncol(calls)
  frequency <- (2 * calls[1, ] + calls[2, ]) / (2 * observed)
  markers <- data.frame(marker = tallies$markers, stringsAsFactors = FALSE)
  if (!is.null(tallies$map)) {
    markers$chromosome <- tallies$map$chromosome
    markers$position <- tallies$map$position
  }
  if (!is.null(tallies$alleles)) {
    markers$counted <- tallies$alleles$counted
    markers$other <- tallies$alleles$other
  }
  markers$hom_counted <- calls[1, ]
  markers$het <- calls[2, ]
  markers$hom_other <- calls[3, ]
  markers$missing <- n - observed
  markers$call_rate <- observed / n
  markers$frequency <- frequency
  markers$het_observed <- calls[2, ] / observed
  markers$het_expected <- 2 * frequency * (1 - frequency)
  markers$hwe_p <- tallies$hardy_weinberg
  sample_observed <- m - tallies$sample_missing
  individuals <- data.frame(tallies$samples, missing = tallies$sample_missing, call_rate = sample_observed / m,
                            het = tallies$sample_het, heterozygosity = tallies$sample_het / sample_observed,
                            stringsAsFactors = FALSE)
  list(markers = markers, individuals = individuals)
}

# Calls by kind per marker (rows: counted homozygotes, heterozygotes, other
# homozygotes), the exact-test p-values, and per individual the missing and
# heterozygous calls, with the labels of both sides.
call_tallies <- function(genotypes, coding, threads) {
  if (is_bed(genotypes)) {
    n <- nrow(genotypes$samples)
    m <- nrow(genotypes$map)
    raw <- .Call("cbed_qc", genotypes$bed, as.integer(n), as.integer(m), seq_len(m), as.integer(threads),
                 PACKAGE = "lumbra")
    map <- genotype_map(genotypes)
    counted <- if (genotypes$counted == "A1") 1L else 4L
    calls <- raw$calls[c(counted, 3L, 5L - counted), , drop = FALSE]
    return(list(calls = calls, hardy_weinberg = raw$hardy_weinberg, sample_missing = as.vector(raw$sample_missing),
                sample_het = as.vector(raw$sample_het), markers = genotypes$map$marker, map = map,
                alleles = allele_labels(genotypes),
                samples = data.frame(family = genotypes$samples$family, individual = genotypes$samples$individual,
                                     stringsAsFactors = FALSE)))
  }
  X <- call_codes(genotypes, coding)
  calls <- matrix_calls(X)
  ids <- rownames(X)
  list(calls = calls, hardy_weinberg = hardy_weinberg_p(calls),
       sample_missing = as.vector(rowSums(is.na(X))), sample_het = as.vector(rowSums(X == 0, na.rm = TRUE)),
       markers = marker_names(X), map = NULL, alleles = NULL,
       samples = data.frame(individual = if (is.null(ids)) as.character(seq_len(nrow(X))) else ids,
                            stringsAsFactors = FALSE))
}

# A matrix of calls coded -1/0/1 with NA for the missing ones; imputed values are refused.
call_codes <- function(genotypes, coding) {
  X <- genotype_codes(genotypes, coding)
  odd <- which(!is.na(X) & X != -1 & X != 0 & X != 1)
  if (length(odd))
    fail("`genotypes` must hold genotype calls, but %d values are not calls (the first at row %d, column %d); give the calls before imputation, with NA for the missing ones",
         length(odd), (odd[1] - 1) %% nrow(X) + 1, (odd[1] - 1) %/% nrow(X) + 1)
  X
}

# Calls by kind of a -1/0/1 matrix: counted homozygotes, heterozygotes, other homozygotes.
matrix_calls <- function(X) {
  rbind(colSums(X == 1, na.rm = TRUE), colSums(X == 0, na.rm = TRUE), colSums(X == -1, na.rm = TRUE))
}

hardy_weinberg_p <- function(calls) {
  storage.mode(calls) <- "double"
  .Call("chardy_weinberg", calls, PACKAGE = "lumbra")
}

# The map columns a result carries, or NULL.
genotype_map <- function(genotypes) {
  map <- genotypes$map
  if (is.null(map) || !all(c("chromosome", "position") %in% names(map))) return(NULL)
  map[, c("chromosome", "position")]
}

# The counted and the other allele of every marker of a file, or NULL.
allele_labels <- function(genotypes) {
  map <- genotypes$map
  if (!all(c("allele1", "allele2") %in% names(map))) return(NULL)
  first <- counted_allele(genotypes) == "A1"
  list(counted = if (first) map$allele1 else map$allele2, other = if (first) map$allele2 else map$allele1)
}
