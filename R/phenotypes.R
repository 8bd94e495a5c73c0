# PLINK phenotype and covariate values: the phenotype column of a .fam file and
# the columns of a phenotype or covariate file, read as plink2 reads them.

# Tokens that stand for a missing value in every column.
missing_tokens <- c("NA", "na", "NaN", "nan", "nA", "Na")

# One column of PLINK values as plink2 reads it: numbers where every value that
# is not missing is a number, where -9 is missing; a column holding only 0, 1
# and 2 is case/control coded 1/2 and its 0 is missing too, while 0 is a value
# of a quantitative trait. `categorical` allows a factor for any other column,
# with "NONE" missing as well; without it such values are missing.
plink_values <- function(tokens, missing = "-9", categorical = FALSE) {
  absent <- tokens %in% c(missing_tokens, missing)
  values <- suppressWarnings(as.numeric(tokens))
  numeric <- !is.na(values) | absent
  if (categorical && !all(numeric)) {
    tokens[absent | tokens == "NONE"] <- NA
    return(factor(tokens))
  }
  values[absent | values %in% suppressWarnings(as.numeric(missing))] <- NA
  if (all(values %in% c(0, 1, 2) | is.na(values))) values[values %in% 0] <- NA
  values
}

#' Read a PLINK phenotype or covariate file
#'
#' Reads a whitespace-separated phenotype or covariate file as plink2's
#' `--pheno` and `--covar` do: family and individual IDs first (`FID IID`, or
#' `IID` alone after a header `#IID`), then one column per variable. Values
#' `-9` and `NA` are missing; a column holding only 0, 1 and 2 is case/control
#' (1 control, 2 case, 0 missing, as in plink2); a column with any value that
#' is not a number is categorical and becomes a factor (`NONE` missing).
#'
#' Rows are named by the individual IDs, so [gwas()] and [lmm()] match them to
#' the genotypes by ID: `gwas(ph["height"], bed_genotypes(prefix))`, or
#' `gwas(ph$height, g, fixed = ~ age + sex, data = ph, id = "IID")` for a
#' column taken out of the table.
#'
#' @param file The file name.
#' @param header `NA` (the default) takes the first line as a header when its
#'   first field is `FID`, `#FID`, `IID` or `#IID` (as plink2 does); `TRUE` or
#'   `FALSE` say so. Without a header the variables are named `PHENO1`,
#'   `PHENO2`, ...
#' @param missing Further text that stands for a missing value (besides `NA`);
#'   `"-9"` by default, PLINK's missing phenotype code.
#' @return A data frame with the columns `FID` (absent for an `#IID` header)
#'   and `IID` (text), then one column per variable (numeric or factor), and
#'   row names the individual IDs.
#' @seealso [read_plink()], whose `samples$phenotype` follows the same rules.
#' @examples
#' file <- tempfile(fileext = ".txt")
#' writeLines(c("#FID IID height status group",
#'              "f1 i1 1.71 1 north", "f2 i2 -9 2 south", "f3 i3 0 0 NONE"), file)
#' ph <- read_phenotypes(file)
#' ph
#' str(ph)
#' @export
read_phenotypes <- function(file, header = NA, missing = "-9") {
  if (!is.character(file) || length(file) != 1 || is.na(file))
    fail("`file` must be a single file name, not %s", show_value(file))
  if (!file.exists(file)) fail("phenotype file '%s' does not exist", file)
  if (!is.logical(header) || length(header) != 1) fail("`header` must be TRUE, FALSE or NA, not %s", show_value(header))
  if (!is.character(missing)) fail("`missing` must be text, not %s", describe(missing))
  lines <- readLines(file, warn = FALSE)
  lines <- lines[grepl("[^[:space:]]", lines)]
  if (!length(lines)) fail("phenotype file '%s' is empty", file)
  fields <- strsplit(trimws(lines), "[[:space:]]+")
  first <- fields[[1]]
  if (is.na(header)) header <- toupper(sub("^#", "", first[1])) %in% c("FID", "IID")
  has_fid <- !(header && toupper(sub("^#", "", first[1])) == "IID")
  if (header) fields <- fields[-1]
  width <- if (header) length(first) else length(fields[[1]])
  id_columns <- if (has_fid) 2L else 1L
  if (width < id_columns) fail("phenotype file '%s' has no %s column", file, if (has_fid) "FID and IID" else "IID")
  counts <- lengths(fields)
  if (any(counts != width)) {
    bad <- which(counts != width)[1]
    fail("phenotype file '%s' line %d has %d fields, the %s has %d", file, bad + header, counts[bad],
         if (header) "header" else "first line", width)
  }
  table <- matrix(unlist(fields, use.names = FALSE), ncol = width, byrow = TRUE)
  names <- if (header) sub("^#", "", first) else
    c(if (has_fid) "FID", "IID", if (width > id_columns) paste0("PHENO", seq_len(width - id_columns)))
  iid <- table[, id_columns]
  if (anyDuplicated(iid))
    fail("phenotype file '%s' names the individual \"%s\" twice", file, iid[anyDuplicated(iid)])
  out <- lapply(seq_len(width), function(j) {
    if (j <= id_columns) table[, j] else plink_values(table[, j], missing, categorical = TRUE)
  })
  names(out) <- make.unique(names)
  out <- as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
  rownames(out) <- iid
  out
}
