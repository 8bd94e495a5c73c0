# PLINK binary files (.bed/.bim/.fam): reading into memory, writing, and the
# on-disk genotype object "lumbra_bed" whose blocks are decoded from the file on
# demand.

# The three file names of a PLINK prefix; "x.bed", "x.bim" and "x.fam" all name "x".
plink_files <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1 || is.na(prefix) || !nzchar(prefix))
    fail("`prefix` must be a single file name prefix, not %s", show_value(prefix))
  prefix <- sub("\\.(bed|bim|fam)$", "", path.expand(prefix))
  files <- paste0(prefix, c(".bed", ".bim", ".fam"))
  names(files) <- c("bed", "bim", "fam")
  files
}

require_files <- function(files) {
  absent <- files[!file.exists(files)]
  if (length(absent)) fail("PLINK file '%s' does not exist", absent[1])
  invisible(files)
}

# Whitespace-separated text with six fields per line, one vector per field: text,
# or numbers read as as.numeric() reads them where `numeric` is TRUE.
read_six_fields <- function(path, numeric = rep(FALSE, 6)) {
  .Call("cfield_table", path, 6L, numeric, PACKAGE = "lumbra")
}

# A numeric field of a table; the first entry that is not a number is named by line.
number_field <- function(value, path, what) {
  bad <- attr(value, "not_number")
  if (!is.null(bad)) fail("'%s' line %d: %s \"%s\" is not a number", path, bad[[1]], what, bad[[2]])
  value
}

read_bim <- function(path) {
  f <- read_six_fields(path, c(FALSE, FALSE, TRUE, TRUE, FALSE, FALSE))
  data.frame(chromosome = f[[1]], marker = f[[2]],
             cm = number_field(f[[3]], path, "genetic position"),
             position = number_field(f[[4]], path, "position"),
             allele1 = f[[5]], allele2 = f[[6]], stringsAsFactors = FALSE)
}

read_fam <- function(path) {
  f <- read_six_fields(path)
  if (!length(f[[1]])) fail("PLINK file '%s' lists no individuals", path)
  # The phenotype is named by individual, so that it meets genotypes by ID;
  # data.frame() and `$<-` would drop the names of a column.
  structure(list(family = f[[1]], individual = f[[2]], father = f[[3]], mother = f[[4]],
                 sex = suppressWarnings(as.integer(f[[5]])),
                 phenotype = stats::setNames(plink_values(f[[6]]), f[[2]])),
            class = "data.frame", row.names = c(NA, -length(f[[2]])))
}

check_counted <- function(counted) {
  if (length(counted) > 1) counted <- counted[1]
  check_choice(counted, "counted", c("A1", "A2"))
}

# Columns j (1-based) of a .bed file, rows all (NULL) or the listed ones, coded -1/0/1.
bed_read <- function(bed, n, m, columns, rows = NULL, count_a2 = FALSE, dimnames = NULL, impute = FALSE,
                     threads = 1L) {
  .Call("cbed_read", bed, as.integer(n), as.integer(m), as.integer(columns),
        if (is.null(rows)) NULL else as.integer(rows), count_a2,
        if (is.null(dimnames)) NULL else list(dimnames = dimnames), impute, as.integer(threads),
        PACKAGE = "lumbra")
}

#' Read and write PLINK binary files
#'
#' `read_plink()` reads the PLINK binary files `prefix.bed`, `prefix.bim` and
#' `prefix.fam` into memory; `write_plink()` writes a genotype matrix as these
#' three files so that other tools can read it. For genotypes that should stay on
#' disk, see [bed_genotypes()].
#'
#' The .bed file must be in the variant-major layout that PLINK 1.9 and 2 write
#' (third byte 0x01). Its 2-bit calls count copies of allele 1 (.bim column 5);
#' with `counted = "A2"` the genotypes count allele 2 instead (column 6, the
#' reference allele of plink2's `--export A`). A broken file is an error naming
#' the file: a wrong header, a size that does not match the .bim and .fam line
#' counts, a .bim or .fam line without six fields, a position that is not a
#' number.
#'
#' @param prefix The file name without extension (a name ending in `.bed`,
#'   `.bim` or `.fam` is accepted too).
#' @param counted Which allele the genotypes count: `"A1"` (the default) or `"A2"`.
#' @param impute `"none"` (the default) keeps missing calls as `NA`; `"mean"`
#'   replaces each by its marker's mean over the observed calls.
#' @param threads Number of threads for decoding.
#' @return `read_plink()`: a list with
#'   * `genotypes`: numeric matrix, individuals in rows (named by the .fam
#'     individual IDs), markers in columns (named by the .bim marker IDs), coded
#'     -1/0/1 (copies of the counted allele minus one), `NA` for a missing call;
#'   * `map`: data frame with `chromosome`, `marker`, `cm`, `position`,
#'     `allele1`, `allele2`;
#'   * `samples`: data frame with `family`, `individual`, `father`, `mother`,
#'     `sex`, `phenotype`. The phenotype is read as plink2 reads it: `-9` and
#'     `NA` are missing, and 0 is missing only in a case/control column (one
#'     holding only 0, 1 and 2); it is named by the individual IDs, so
#'     `gwas(d$samples$phenotype, d)` matches it to the genotypes by ID.
#'
#'   * `counted`: the allele the genotypes count, `"A1"` or `"A2"`.
#'
#'   The list has class `"lumbra_plink"`: [gwas()] takes it as `genotypes`
#'   together with its map and counted allele.
#' @seealso [bed_genotypes()] for genotypes decoded from the file block by block.
#' @examples
#' sim <- simulate_genotypes(8, 5, seed = 1)
#' X <- sim$genotypes
#' X[2, 3] <- NA
#' prefix <- file.path(tempdir(), "example")
#' write_plink(prefix, X)
#' d <- read_plink(prefix)
#' identical(unname(d$genotypes), unname(X))
#' d$map
#' @export
read_plink <- function(prefix, counted = c("A1", "A2"), impute = c("none", "mean"),
                       threads = default_threads()) {
  counted <- check_counted(counted)
  if (missing(impute)) impute <- "none"
  check_choice(impute, "impute", c("none", "mean"))
  threads <- check_threads(threads)
  files <- require_files(plink_files(prefix))
  map <- read_bim(files[["bim"]])
  samples <- read_fam(files[["fam"]])
  X <- bed_read(files[["bed"]], nrow(samples), nrow(map), seq_len(nrow(map)),
                count_a2 = counted == "A2", dimnames = list(samples$individual, map$marker),
                impute = impute == "mean", threads = threads)
  structure(list(genotypes = X, map = map, samples = samples, counted = counted), class = "lumbra_plink")
}

#' @rdname read_plink
#' @param x A `"lumbra_plink"` object.
#' @param ... Ignored.
#' @export
print.lumbra_plink <- function(x, ...) {
  cat(sprintf("<lumbra_plink> %d individuals x %d markers in memory; elements $genotypes, $map, $samples (counted allele %s)\n",
              nrow(x$samples), nrow(x$map), counted_allele(x)))
  invisible(x)
}

#' @rdname read_plink
#' @param genotypes A genotype matrix, individuals in rows and markers in
#'   columns, coded -1/0/1 or as allele counts 0/1/2 (see `coding`), `NA` for a
#'   missing call. The counted allele is written as allele 1.
#' @param map `NULL` or a data frame with one row per marker and the columns of
#'   `read_plink()`'s `map`; by default markers are named by the column names
#'   (or `m1`, `m2`, ...), on chromosome 0 at positions 1, 2, ..., with alleles
#'   "A" (counted) and "B". A map with only some of the columns (such as the
#'   `chromosome` and `position` of [simulate_genotypes()]) gets these defaults
#'   for the others, and 0 for `cm`.
#' @param samples `NULL` or a data frame with one row per individual and the
#'   columns of `read_plink()`'s `samples`; by default each individual (named by
#'   the row names, or `i1`, `i2`, ...) is its own family, with unknown parents,
#'   sex and phenotype.
#' @param coding How `genotypes` are coded, as in [allele_frequencies()].
#' @details `write_plink()` never leaves a mixed or half-written set: each of the
#'   three files is written under a temporary name in the folder of its target,
#'   and the three are renamed into place (the .bed last) only once all are
#'   complete. When writing fails part way (a full disk, a file-size limit, an
#'   interrupt, a read-only file of the set), the files already under `prefix`
#'   keep their old contents and no temporary file is left behind; a replaced
#'   file keeps its permissions. Every name written (individual, family and parent
#'   IDs, marker names, chromosomes and alleles, whether from `map`, `samples` or
#'   the row and column names of `genotypes`) must be neither `NA` nor empty and
#'   hold no white space, so that the set reads back as written.
#' @return `write_plink()`: `prefix`, invisibly.
#' @export
write_plink <- function(prefix, genotypes, map = NULL, samples = NULL, coding = "auto") {
  files <- plink_files(prefix)
  X <- genotype_codes(genotypes, coding)
  if (nrow(X) == 0) fail("`genotypes` has no rows; a PLINK file set needs at least one individual")
  if (ncol(X) == 0) fail("`genotypes` has no columns; a PLINK file set needs at least one marker")
  if (any(X != round(X), na.rm = TRUE))
    fail("`genotypes` must hold whole allele counts to be written as calls; found %s",
         format(X[which(X != round(X))[1]]))
  map <- plink_map(map, X)
  samples <- plink_samples(samples, X)
  phenotype <- samples$phenotype
  phenotype[is.na(phenotype)] <- -9
  samples$phenotype <- phenotype
  samples$sex[is.na(samples$sex)] <- 0L
  .Call("cwrite_plink", unname(files[c("bim", "fam", "bed")]),
        field_lines(map[c("chromosome", "marker", "cm", "position", "allele1", "allele2")]),
        field_lines(samples[c("family", "individual", "father", "mother", "sex", "phenotype")]), X,
        PACKAGE = "lumbra")
  invisible(sub("\\.(bed|bim|fam)$", "", prefix))
}

# The lines of a .bim or .fam file: the columns of `table`, separated by tabs.
field_lines <- function(table) {
  text <- lapply(table, function(col) {
    if (is.numeric(col)) format(col, scientific = FALSE, trim = TRUE, digits = 15) else as.character(col)
  })
  enc2native(do.call(paste, c(unname(text), sep = "\t")))
}

plink_map <- function(map, X) {
  m <- ncol(X)
  if (is.null(map)) {
    ids <- colnames(X)
    if (is.null(ids)) ids <- paste0("m", seq_len(m)) else check_names(ids, "`colnames(genotypes)`")
    return(data.frame(chromosome = "0", marker = ids, cm = 0, position = seq_len(m),
                      allele1 = "A", allele2 = "B", stringsAsFactors = FALSE))
  }
  if (is.data.frame(map) && nrow(map) == m) {
    defaults <- plink_map(NULL, X)
    defaults$cm <- 0
    for (column in setdiff(names(defaults), names(map))) map[[column]] <- defaults[[column]]
  }
  check_table(map, "map", m, "markers (columns of `genotypes`)",
              c("chromosome", "marker", "cm", "position", "allele1", "allele2"),
              c("chromosome", "marker", "allele1", "allele2"))
}

plink_samples <- function(samples, X) {
  n <- nrow(X)
  if (is.null(samples)) {
    ids <- rownames(X)
    if (is.null(ids)) ids <- paste0("i", seq_len(n)) else check_names(ids, "`rownames(genotypes)`")
    return(data.frame(family = ids, individual = ids, father = "0", mother = "0", sex = 0L,
                      phenotype = NA_real_, stringsAsFactors = FALSE))
  }
  check_table(samples, "samples", n, "individuals (rows of `genotypes`)",
              c("family", "individual", "father", "mother", "sex", "phenotype"),
              c("family", "individual", "father", "mother"))
}

# Columns `text` hold names, which must be neither NA nor empty; no value of any
# column may hold white space, which separates the fields of the files.
check_table <- function(table, name, rows, what, columns, text) {
  if (!is.data.frame(table)) fail("`%s` must be a data frame, not %s", name, describe(table))
  absent <- setdiff(columns, names(table))
  if (length(absent)) fail("`%s` has no column \"%s\"", name, absent[1])
  if (nrow(table) != rows) fail("`%s` has %d rows, there are %d %s", name, nrow(table), rows, what)
  for (column in columns) {
    values <- table[[column]]
    where <- sprintf("`%s` column \"%s\"", name, column)
    if (column %in% text) check_names(values, where) else check_names(values[!is.na(values)], where)
  }
  table
}

# Names written as fields of a .bim or .fam file, from whatever source: read back,
# an NA would be the name "NA", and an empty name or one with white space would
# shift the fields of its line.
check_names <- function(values, what) {
  if (is.factor(values)) values <- as.character(values)
  if (is.list(values) || !is.atomic(values)) fail("%s must hold text or numbers, not %s", what, describe(values))
  bad <- which(is.na(values))
  if (length(bad)) fail("%s has a missing (NA) value (position %d), which the files cannot hold", what, bad[1])
  values <- as.character(values)
  bad <- which(!nzchar(values))
  if (length(bad)) fail("%s has an empty value (position %d), which the files cannot hold", what, bad[1])
  bad <- which(grepl("[[:space:]]", values))
  if (length(bad))
    fail("%s has values with spaces, which the files cannot hold (\"%s\", position %d)", what,
         encodeString(values[bad[1]]), bad[1])
  invisible(values)
}

#' Genotypes that stay in a PLINK file
#'
#' `bed_genotypes()` opens a PLINK binary file set for reading in blocks: a light
#' object that knows the individuals and markers and decodes genotypes from the
#' .bed file only when asked. [genomic_relationship()],
#' [additive_relationship()], [dominance_relationship()],
#' [allele_frequencies()] and [gwas()] accept it in place of a genotype matrix and read it
#' block by block, so the genotypes never have to fit in memory; `x[i, j]` reads
#' the asked rows and columns into a matrix coded -1/0/1 like [read_plink()].
#'
#' The object holds the identity of the .bed file it opened (device, inode, size
#' and modification time): once that file changes or is replaced, as by a
#' [write_plink()] to the same prefix, every read is an error saying so, and the
#' set must be opened again. `as.matrix(x)` reads the whole set into memory
#' (refused where it would not fit), `t(x)` its transpose; `x[k]` with a matrix
#' `k` of two columns (rows and columns, as positions or names) reads those
#' elements, as for a matrix.
#'
#' A block holds `getOption("lumbra.block_markers", 1024)` markers of all
#' individuals as doubles, so a relationship matrix of n individuals needs its
#' n x n result plus about 8 n kilobytes per thousand markers of block. Missing
#' calls are replaced by their marker's mean over the observed calls, as for a
#' matrix, and the result is that of the same function on
#' `read_plink(prefix)$genotypes` up to rounding. Where the markers used have no
#' missing call, the genomic matrix without weights, the additive matrix with
#' `scaling = "vanraden"` and the dominance matrix are formed from the genotype
#' codes in exact integer arithmetic (blocks of eight times as many markers, one
#' byte each): the result is `identical()` to that of the matrix, whatever the
#' thread count or block size.
#'
#' @inheritParams read_plink
#' @param x A `"lumbra_bed"` object.
#' @param i,j Rows (individuals) and columns (markers): positive or negative
#'   indices, logical vectors or names; empty for all.
#' @param drop If `TRUE`, a result with one row or column becomes a vector.
#' @param ... Ignored.
#' @return An object of class `"lumbra_bed"`: a list with the file name `bed`,
#'   the `map` and `samples` tables of [read_plink()] and the `counted` allele.
#' @examples
#' sim <- simulate_genotypes(10, 30, seed = 2)
#' prefix <- file.path(tempdir(), "blocks")
#' write_plink(prefix, sim$genotypes)
#' g <- bed_genotypes(prefix)
#' g
#' dim(g)
#' g[1:3, c(2, 5)]
#' all.equal(genomic_relationship(g), genomic_relationship(sim$genotypes),
#'           check.attributes = FALSE)
#' @export
bed_genotypes <- function(prefix, counted = c("A1", "A2")) {
  counted <- check_counted(counted)
  files <- require_files(plink_files(prefix))
  map <- read_bim(files[["bim"]])
  samples <- read_fam(files[["fam"]])
  bed <- normalizePath(files[["bed"]])
  # Every later read refuses a file that is no longer the one opened here.
  attr(bed, "identity") <- .Call("cfile_identity", bed, PACKAGE = "lumbra")
  # Opening checks the header and the size against the .bim and .fam counts.
  bed_read(bed, nrow(samples), nrow(map), integer(0))
  structure(list(bed = bed, map = map, samples = samples, counted = counted), class = "lumbra_bed")
}

# The set restricted to its individuals `rows` (positions among its samples, in
# the order given): every later read of the file, in any routine, sees only those
# individuals, as if the file held them alone, so counts, frequencies, filters
# and imputed means are theirs. The selection travels as attributes of the path.
bed_rows <- function(genotypes, rows) {
  n <- nrow(genotypes$samples)
  rows <- as.integer(rows)
  if (!length(rows)) fail("`genotypes` has no individual left to read")
  if (identical(rows, seq_len(n))) return(genotypes)
  bed <- genotypes$bed
  held <- attr(bed, "rows")
  if (is.null(held)) attr(bed, "file_samples") <- as.integer(n)
  file_rows <- if (is.null(held)) rows else held[rows]
  attr(bed, "rows") <- if (identical(file_rows, seq_len(attr(bed, "file_samples")))) NULL else file_rows
  if (is.null(attr(bed, "rows"))) attr(bed, "file_samples") <- NULL
  genotypes$bed <- bed
  samples <- genotypes$samples[rows, , drop = FALSE]
  rownames(samples) <- NULL
  genotypes$samples <- samples
  genotypes
}

# The first look at a genotype argument, so an S4 one gets its class's namespace here.
is_bed <- function(x) inherits(load_class_package(x), "lumbra_bed")

#' @rdname bed_genotypes
#' @export
dim.lumbra_bed <- function(x) c(nrow(x$samples), nrow(x$map))

#' @rdname bed_genotypes
#' @export
dimnames.lumbra_bed <- function(x) list(x$samples$individual, x$map$marker)

#' @rdname bed_genotypes
#' @export
print.lumbra_bed <- function(x, ...) {
  cat(sprintf("<lumbra_bed> %d individuals x %d markers in '%s' (counted allele %s)\n",
              nrow(x$samples), nrow(x$map), x$bed, x$counted))
  invisible(x)
}

# Positions selected by an index argument over `size` entries named `labels`.
resolve_index <- function(index, size, labels, name) {
  if (missing(index)) return(NULL)
  if (is.character(index)) {
    at <- match(index, labels)
    if (anyNA(at)) fail("`%s` names \"%s\", which is not in the file", name, index[is.na(at)][1])
    return(at)
  }
  if (is.logical(index)) {
    if (anyNA(index)) fail("`%s` must not hold NA", name)
    if (length(index) != size)
      fail("`%s` is a logical vector of length %d, the file has %d", name, length(index), size)
    return(which(index))
  }
  if (!is.numeric(index) || anyNA(index) || any(index != round(index)))
    fail("`%s` must be whole positions, logicals or names", name)
  if (any(abs(index) > size)) fail("`%s` has positions beyond %d", name, size)
  if (any(index < 0)) {
    if (any(index > 0)) fail("`%s` mixes positive and negative positions", name)
    return(seq_len(size)[index])
  }
  as.integer(index[index != 0])
}

#' @rdname bed_genotypes
#' @export
`[.lumbra_bed` <- function(x, i, j, drop = TRUE) {
  n <- nrow(x$samples)
  m <- nrow(x$map)
  # x[k]: one index; as for a matrix, a two-column matrix picks elements.
  if (nargs() - as.integer(!missing(drop)) < 3) {
    if (missing(i)) return(as.matrix(x))
    return(bed_elements(x, i))
  }
  rows <- resolve_index(i, n, x$samples$individual, "i")
  columns <- resolve_index(j, m, x$map$marker, "j")
  if (is.null(columns)) columns <- seq_len(m)
  X <- bed_read(x$bed, n, m, columns, rows, count_a2 = x$counted == "A2",
                dimnames = list(x$samples$individual[if (is.null(rows)) seq_len(n) else rows],
                                x$map$marker[columns]))
  if (drop) X <- X[, , drop = TRUE]
  X
}

# The elements of a file-backed set picked by a two-column matrix of (row, column)
# positions or names, read column by column from the file.
bed_elements <- function(x, k) {
  if (!is.matrix(k) || ncol(k) != 2 || !(is.numeric(k) || is.character(k)))
    fail(paste("a \"lumbra_bed\" object takes x[i, j], or x[k] with a matrix `k` of two columns (rows and",
               "columns); found %s. Use as.matrix(x)[k] for positions in the whole matrix"), describe(k))
  rows <- resolve_index(k[, 1], nrow(x$samples), x$samples$individual, "k[, 1]")
  columns <- resolve_index(k[, 2], nrow(x$map), x$map$marker, "k[, 2]")
  if (length(rows) != nrow(k) || length(columns) != nrow(k))
    fail("`k` must hold positive positions or names of rows and columns")
  wanted <- sort(unique(columns))
  block <- bed_read(x$bed, nrow(x$samples), nrow(x$map), wanted, count_a2 = x$counted == "A2")
  block[cbind(rows, match(columns, wanted))]
}

#' @rdname bed_genotypes
#' @export
as.matrix.lumbra_bed <- function(x, ...) {
  n <- nrow(x$samples)
  m <- nrow(x$map)
  bytes <- 8 * n * m
  limit <- available_memory()
  if (bytes > limit)
    fail("the %d x %d genotypes of '%s' would take %.1f GB, more than the %.1f GB of memory available; read parts with x[i, j]",
         n, m, x$bed, bytes / 1e9, limit / 1e9)
  x[, , drop = FALSE]
}

#' @rdname bed_genotypes
#' @export
t.lumbra_bed <- function(x) t(as.matrix(x))
