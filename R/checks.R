# Argument checks and coercions shared by the exported functions. Every failure
# is an R error whose message names the argument, so the caller sees at once
# which input to fix; the compiled entry points then only ever see values of
# the exact storage type and shape they expect.

fail <- function(...) stop(sprintf(...), call. = FALSE)

# A short description of what a value is, for messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  if (is.symbol(x)) return("a symbol")
  if (is.language(x)) return("a call")
  load_class_package(x)
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (is_matrix_class(x, "Matrix")) return(sprintf("a \"%s\"", class(x)[1]))
  shape <- if (is.matrix(x)) "matrix" else if (is.list(x)) "list" else "vector"
  if (is.list(x) && !is.matrix(x)) return("a list")
  type <- typeof(x)
  sprintf("%s %s %s", if (grepl("^[aeiou]", type)) "an" else "a", type, shape)
}

show_value <- function(x) {
  if (length(x) != 1) return(sprintf("%s of length %d", describe(x), length(x)))
  format(x)
}

# A genotype argument is data (a matrix, data frame, vector or an S4 or "lumbra_bed"
# object), never a function, environment or piece of code.
check_genotype_value <- function(x, name = "genotypes") {
  if (!is.atomic(x) && !is.list(x) && !isS4(x))
    fail("`%s` must be a numeric matrix, not %s", name, describe(x))
  invisible(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    fail("`%s` must be TRUE or FALSE, not %s", name, show_value(x))
  x
}

check_number <- function(x, name, lower = -Inf, upper = Inf) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x))
    fail("`%s` must be a single finite number, not %s", name, show_value(x))
  if (x < lower || x > upper)
    fail("`%s` must lie in [%s, %s], not %s", name, format(lower), format(upper), format(x))
  as.double(x)
}

check_count <- function(x, name, lower = 0, upper = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x))
    fail("`%s` must be a single whole number, not %s", name, show_value(x))
  if (x < lower || x > upper)
    fail("`%s` must be at least %s and at most %s, not %s", name, format(lower), format(upper), format(x))
  x
}

check_threads <- function(threads) as.integer(check_count(threads, "threads", lower = 1, upper = 1024))

check_choice <- function(x, name, choices) {
  if (!is.character(x) || length(x) != 1 || is.na(x) || !(x %in% choices))
    fail("`%s` must be one of %s, not %s", name,
         paste0("\"", choices, "\"", collapse = ", "), show_value(x))
  x
}

#' Default thread count
#'
#' The number of threads the package's functions use when their `threads`
#' argument is not given. As in data.table, it is half the logical cores of the
#' machine (at least 1) unless told otherwise:
#' * the option `lumbra.threads`, set with `options(lumbra.threads = 4)`, wins;
#' * else the environment variable `LUMBRA_THREADS` (for example in
#'   `~/.Renviron` or a batch job's script);
#' * else half the cores, no more than the environment variables
#'   `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS` allow, and at most 2 where
#'   `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check --as-cran` does, so
#'   examples and tests stay within CRAN's limit).
#'
#' After each call the functions restore the OpenMP default team size they
#' found (see [max_threads()]).
#'
#' @return An integer.
#' @examples
#' default_threads()
#' old <- options(lumbra.threads = 2)
#' default_threads()
#' options(old)
#' @export
default_threads <- function() {
  option <- getOption("lumbra.threads")
  if (!is.null(option))
    return(as.integer(check_count(option, "options(lumbra.threads)", lower = 1, upper = 1024)))
  variable <- Sys.getenv("LUMBRA_THREADS")
  if (nzchar(variable)) {
    value <- suppressWarnings(as.numeric(variable))
    if (is.na(value) || value != round(value) || value < 1 || value > 1024)
      fail("the environment variable LUMBRA_THREADS must be a whole number from 1 to 1024, not \"%s\"", variable)
    return(as.integer(value))
  }
  half_the_cores()
}

# Half the logical cores, within the OpenMP limits of the environment and the
# 2 cores that R CMD check allows where it says so.
half_the_cores <- function() {
  cores <- parallel::detectCores()
  team <- if (is.na(cores)) 1L else max(1L, as.integer(cores %/% 2))
  for (limit in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    value <- suppressWarnings(as.integer(Sys.getenv(limit)))
    if (!is.na(value) && value >= 1) team <- min(team, value)
  }
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) team <- min(team, 2L)
  team
}

# Size mismatch in the house style: "`weights` has 3 entries, `X` has 5 columns".
check_size <- function(got, want, name, what, other, other_what) {
  if (got != want)
    fail("`%s` has %d %s, `%s` has %d %s", name, got, what, other, want, other_what)
  invisible(TRUE)
}

# R's dispatch on an S4 object looks its class up, and attaches the class's
# package when its namespace is not loaded (as after readRDS() in a fresh
# session; lumbra itself does not load Matrix). Loading the namespace first finds
# the class without attaching anything.
load_class_package <- function(x) {
  if (isS4(x)) {
    package <- attr(class(x), "package")
    if (is.character(package) && length(package) == 1) requireNamespace(package, quietly = TRUE)
  }
  invisible(x)
}

# Whether `x` is an object of the Matrix package's class `class` (or one it
# contains); only S4 objects can be.
is_matrix_class <- function(x, class) {
  if (!isS4(x)) return(FALSE)
  load_class_package(x)
  methods::is(x, class)
}

is_sparse <- function(x) is_matrix_class(x, "sparseMatrix")

# Dense numeric matrix in double storage. Accepts numeric, integer and logical
# matrices and vectors (a vector is one column) and data frames whose columns
# are all numeric or logical. Dimnames are kept.
as_numeric_matrix <- function(x, name, allow_na = FALSE) {
  load_class_package(x)
  if (is.data.frame(x)) {
    bad <- names(x)[!vapply(x, function(col) (is.numeric(col) || is.logical(col)) && !is.factor(col), NA)]
    if (length(bad))
      fail("`%s` must hold numbers only; column \"%s\" is not numeric", name, bad[1])
    x <- as.matrix(x)
  } else if (is_matrix_class(x, "Matrix")) {
    x <- as.matrix(x)
  }
  if (!(is.numeric(x) || is.logical(x)) || is.object(x) && !is.matrix(x) || is.list(x))
    fail("`%s` must be a numeric matrix, not %s", name, describe(x))
  if (!is.matrix(x)) x <- matrix(x, ncol = 1, dimnames = list(names(x), NULL))
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!allow_na && anyNA(x))
    fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x)))
  x
}

# Numeric vector in double storage; a one-column matrix or data frame counts.
as_numeric_vector <- function(x, name, allow_na = FALSE) {
  if (is.data.frame(x) || is.matrix(x)) {
    if (NCOL(x) != 1) fail("`%s` must be a numeric vector, not a %s with %d columns",
                           name, if (is.data.frame(x)) "data frame" else "matrix", NCOL(x))
    labels <- rownames(x)
    x <- if (is.data.frame(x)) x[[1]] else x[, 1]
    names(x) <- labels
  }
  if (!(is.numeric(x) || is.logical(x)) || is.factor(x) || is.list(x))
    fail("`%s` must be a numeric vector, not %s", name, describe(x))
  labels <- names(x)
  x <- as.double(x)
  names(x) <- labels
  if (!allow_na && anyNA(x))
    fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x)))
  if (any(is.infinite(x))) fail("`%s` has %d infinite values", name, sum(is.infinite(x)))
  x
}

# Refuses values that cannot be squared and summed: infinite entries, entries
# whose square overflows, and columns whose sum of squares does. Works on
# vectors (NA allowed and skipped), dense and "dgCMatrix" matrices (NA allowed
# where `allow_na`, for callers that impute or drop it). A dense double matrix is
# read once, in place, by compiled code; positions are looked up only on failure.
check_finite_values <- function(x, name, allow_na = FALSE) {
  if (is_sparse(x)) {
    values <- x@x
    column <- rep.int(seq_len(ncol(x)), diff(x@p))
    bad <- which(!is.finite(values) | !is.finite(values * values))
    if (length(bad)) {
      k <- bad[1]
      report_value(name, values[k], sprintf("row %d, column %d", x@i[k] + 1L, column[k]))
    }
    sums <- if (length(values)) rowsum(values * values, column, reorder = TRUE) else numeric(0)
    bad <- which(!is.finite(sums))
    if (length(bad)) report_column(name, sort(unique(column))[bad[1]])
    return(invisible(x))
  }
  if (!is.double(x) && !is.integer(x) && !is.logical(x)) return(invisible(x))
  if (!is.matrix(x)) {
    squares <- x * x
    if (all(is.finite(squares) | is.na(x)) && is.finite(sum(squares, na.rm = TRUE))) return(invisible(x))
    bad <- which(!is.na(x) & (!is.finite(x) | !is.finite(squares)))
    if (length(bad)) report_value(name, x[bad[1]], sprintf("position %d", bad[1]))
    fail("`%s` has values whose sum of squares overflows; rescale it", name)
  }
  if (length(x) == 0) return(invisible(x))
  where <- function(k) sprintf("row %d, column %d", (k - 1L) %% nrow(x) + 1L, (k - 1L) %/% nrow(x) + 1L)
  if (is.double(x)) {
    found <- .Call("csquare_check", x, PACKAGE = "lumbra")
    if (!allow_na && found[1] > 0) fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x)))
    if (found[2] > 0) report_value(name, x[found[2]], where(found[2]))
    if (found[3] > 0) report_column(name, found[3])
    return(invisible(x))
  }
  if (!allow_na && anyNA(x)) {
    k <- which(is.na(x))[1]
    report_value(name, x[k], where(k))
  }
  span <- suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
  if (all(is.finite(span)) && max(abs(span)) <= sqrt(.Machine$double.xmax / nrow(x))) return(invisible(x))
  bad <- which(is.infinite(x) | (!is.na(x) & !is.finite(as.double(x) * x)))
  if (length(bad)) report_value(name, x[bad[1]], where(bad[1]))
  bad <- which(!is.finite(colSums(as.double(x) * x, na.rm = TRUE)))
  if (length(bad)) report_column(name, bad[1])
  invisible(x)
}

report_value <- function(name, value, where) {
  if (!is.finite(value)) fail("`%s` has a non-finite value (%s) at %s", name, format(value), where)
  fail("`%s` has a value whose square overflows (%s at %s); rescale it", name, format(value), where)
}

report_column <- function(name, j) {
  fail("`%s` has a column whose sum of squares overflows (column %d); rescale it", name, j)
}

# The model matrix of a one-sided formula `fixed` (such as ~ sex + age, factors
# allowed) evaluated in `data`, without the "assign" and "contrasts" attributes.
formula_design <- function(fixed, data, allow_na = FALSE) {
  if (length(fixed) != 2) fail("`fixed` must be a one-sided formula such as ~ x, without a response")
  frame <- stats::model.frame(fixed, data = data, na.action = stats::na.pass)
  if (!allow_na && anyNA(frame)) fail("`fixed` has missing values in the variables of its formula")
  X <- stats::model.matrix(fixed, frame)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

# Any sparse matrix of the Matrix package as a general "dgCMatrix". Symmetric
# and triangular classes store only part of their entries; the compiled code
# reads the stored entries alone, so they are expanded here.
as_dgc <- function(x, name) {
  if (!is_sparse(x)) fail("`%s` must be a sparse matrix, not %s", name, describe(x))
  x <- methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (anyNA(x@x)) fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x@x)))
  x
}

# A matrix argument that may be dense or sparse: sparse stays sparse.
as_any_matrix <- function(x, name) {
  if (is_sparse(x)) as_dgc(x, name) else as_numeric_matrix(x, name)
}

# Genotype matrix coded -1/0/1 (copies of the counted allele minus one).
# Counts 0/1/2 are shifted; "auto" takes a matrix holding a value above 1 as
# counts, one holding a negative value as centred, and refuses to guess otherwise.
as_genotypes <- function(x, name = "genotypes", coding = "auto", range_x = NULL) {
  check_choice(coding, "coding", c("auto", "centered", "counts"))
  if (is_sparse(x)) x <- as.matrix(x)
  x <- as_numeric_matrix(x, name, allow_na = TRUE)
  if (length(x) == 0) return(x)
  # One pass each (range() copies); an NA anywhere makes the minimum NA. A caller
  # that has the range of the very same matrix passes it.
  if (is.null(range_x)) range_x <- c(min(x), max(x))
  if (anyNA(range_x)) fail("`%s` has %d missing values (NA or NaN)", name, sum(is.na(x)))
  if (genotype_shift(range_x, name, coding) == 1) x <- x - 1
  x
}

# What a coding takes away from the genotypes for -1/0/1: 1 for counts, 0 for
# -1/0/1, decided from the range of the values; "auto" takes a matrix holding a
# value above 1 as counts, one holding a negative value as centred.
genotype_shift <- function(range_x, name, coding) {
  if (coding == "auto") {
    # Only a value that one coding allows and the other does not decides: a
    # matrix of 0 and 1 alone may be counts without a 2 or centred without a -1.
    if (range_x[1] < 0 && range_x[2] > 1)
      fail("`%s` holds both negative values and values above 1 (from %s to %s); it is neither -1/0/1 nor 0/1/2",
           name, format(range_x[1]), format(range_x[2]))
    if (range_x[1] >= 0 && range_x[2] <= 1)
      fail("`%s` holds only values in [0, 1], which fit both codings; say which with `coding = \"counts\"` (0/1/2) or `coding = \"centered\"` (-1/0/1)",
           name)
    coding <- if (range_x[2] > 1) "counts" else "centered"
  }
  if (coding == "counts") {
    if (range_x[1] < 0 || range_x[2] > 2)
      fail("`%s` coded as allele counts must lie in [0, 2]; found values from %s to %s",
           name, format(range_x[1]), format(range_x[2]))
    return(1)
  }
  if (range_x[1] < -1 || range_x[2] > 1)
    fail("`%s` coded as -1/0/1 must lie in [-1, 1]; found values from %s to %s",
         name, format(range_x[1]), format(range_x[2]))
  0
}

# Columns whose values are all equal carry no information. The compiled column
# variance is exactly 0 for a constant column (its mean is then exact) and
# positive otherwise, and needs no copy of the matrix.
polymorphic_columns <- function(x) {
  if (nrow(x) < 2) return(rep(FALSE, ncol(x)))
  as.vector(.Call("ccolmv", x, TRUE, PACKAGE = "lumbra")) > 0
}
