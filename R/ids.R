# Joining inputs row by row. Every function that puts several inputs side by
# side (phenotypes, covariates, genotypes, relationship matrices, per-marker
# weights) goes through join_rows(), so one rule decides how rows meet:
#   * no input carries IDs: rows meet by position (the sizes must agree);
#   * every input carries IDs: rows meet by ID, and the individuals present in
#     all of them are used, in the order of one input; the others are dropped
#     with a message and recorded;
#   * some carry IDs and some do not: an error that says how to name them,
#     unless the caller asked for position (`ids = "position"`).

check_ids <- function(ids) {
  if (is.character(ids) && length(ids) > 1) ids <- ids[1]
  check_choice(ids, "ids", c("match", "position"))
}

# Identifiers of the rows of an argument: the names of a vector, the row names
# of a matrix, or the row names of a data frame unless they are the automatic
# 1, 2, ... that carry no identity.
row_ids <- function(x) {
  if (is.data.frame(x)) return(if (.row_names_info(x) > 0) rownames(x) else NULL)
  if (is.matrix(x) || is_sparse(x)) return(rownames(x))
  if (is.null(dim(x))) return(names(x))
  NULL
}

# The IDs of the rows of `data`: its column `id` when given, else its row names.
data_ids <- function(data, id) {
  if (is.null(id)) return(row_ids(data))
  if (!is.character(id) || length(id) != 1 || is.na(id))
    fail("`id` must be the name of a column of `data`, not %s", show_value(id))
  if (!is.data.frame(data)) fail("`id` names a column of `data`, but `data` is %s", describe(data))
  if (!id %in% names(data)) fail("`id` names the column \"%s\", which `data` does not have", id)
  values <- data[[id]]
  if (anyNA(values)) fail("`data` column \"%s\" (the `id`) has %d missing IDs", id, sum(is.na(values)))
  as.character(values)
}

# One input of a join: its name as shown in messages, its IDs (NULL for none),
# its number of rows and how its rows are called ("entries", "rows").
join_input <- function(name, ids, n, what = "rows") list(name = name, ids = ids, n = n, what = what)

show_ids <- function(v) {
  paste0(paste0("\"", utils::head(v, 5), "\"", collapse = ", "),
         if (length(v) > 5) sprintf(" and %d more", length(v) - 5) else "")
}

check_unique_ids <- function(input) {
  if (anyNA(input$ids)) fail("`%s` has a missing (NA) identifier", input$name)
  if (any(input$ids == "")) fail("`%s` has an empty identifier (at %d)", input$name, which(input$ids == "")[1])
  if (anyDuplicated(input$ids))
    fail("`%s` names the identifier \"%s\" twice, so rows cannot be matched by ID; give unique IDs, or match the rows by position with `ids = \"position\"`",
         input$name, input$ids[anyDuplicated(input$ids)])
}

# Joins the rows of `inputs` (a list of join_input()s; the first gives the
# order). Returns `ids` (the joined IDs, or NULL by position), `rows` (per
# input, the positions of its rows for the joined ones: NULL where they are its
# rows as they are, NA where the input lacks an individual, which only
# `keep_all` allows), `used` (whether each joined row is present in every
# input) and `table` (rows, used and dropped per input; NULL by position).
# `keep_all` keeps every row of the first input; `subset = FALSE` refuses IDs
# that differ instead of dropping them (markers, which are not a sample);
# `what` names the rows in messages, `hint` (a format for the input's name) says
# how to name them and `sizes_against` is the input whose size a mismatch names.
join_rows <- function(inputs, mode = "match", keep_all = FALSE, subset = TRUE, what = "individuals",
                      hint = "name the rows of `%s`", sizes_against = 1L) {
  against <- inputs[[sizes_against]]
  inputs <- Filter(Negate(is.null), inputs)
  first <- inputs[[1]]
  if (length(inputs) == 1) return(list(ids = first$ids, rows = NULL, used = rep(TRUE, first$n), table = NULL))
  named <- vapply(inputs, function(input) !is.null(input$ids), NA)
  sizes_agree <- function() {
    for (input in inputs) if (input$n != against$n)
      return(sprintf("`%s` has %d %s, `%s` has %d %s", input$name, input$n, input$what, against$name,
                     against$n, against$what))
    NULL
  }
  if (mode == "position" || !any(named)) {
    mismatch <- sizes_agree()
    if (!is.null(mismatch)) fail("%s", mismatch)
    ids <- if (any(named)) inputs[[which(named)[1]]]$ids else NULL
    return(list(ids = ids, rows = NULL, used = rep(TRUE, first$n), table = NULL))
  }
  for (input in inputs[named]) check_unique_ids(input)
  if (!all(named)) {
    without <- inputs[!named][[1]]
    with <- inputs[named][[1]]
    mismatch <- sizes_agree()
    if (!is.null(mismatch))
      fail("%s; to join them by %s, %s (`%s` has no IDs, `%s` has)", mismatch, sub("s$", "", what),
           sprintf(hint, without$name), without$name, with$name)
    fail("`%s` has no %s IDs but `%s` has; %s, or match the rows by position with `ids = \"position\"`",
         without$name, sub("s$", "", what), with$name, sprintf(hint, without$name))
  }
  target <- as.character(first$ids)
  if (all(vapply(inputs, function(input) identical(as.character(input$ids), target), NA)))
    return(list(ids = target, rows = NULL, used = rep(TRUE, length(target)), table = join_table(inputs, target)))
  if (!subset) {
    for (input in inputs[-1]) {
      absent <- setdiff(target, input$ids)
      extra <- setdiff(input$ids, target)
      if (length(absent) || length(extra)) {
        parts <- c(if (length(absent)) sprintf("%d of `%s` not in `%s` (%s)", length(absent), first$name,
                                               input$name, show_ids(absent)),
                   if (length(extra)) sprintf("%d of `%s` not in `%s` (%s)", length(extra), input$name,
                                              first$name, show_ids(extra)))
        fail("`%s` and `%s` name different %s: %s", input$name, first$name, what, paste(parts, collapse = "; "))
      }
    }
  }
  used <- Reduce(`&`, lapply(inputs[-1], function(input) target %in% input$ids), rep(TRUE, length(target)))
  if (!any(used))
    fail("%s have no %s in common (%s)", join_names(inputs), what,
         paste(vapply(inputs, function(input) sprintf("`%s`: %s", input$name, show_ids(input$ids)), ""),
               collapse = "; "))
  if (!keep_all) {
    target <- target[used]
    used <- rep(TRUE, length(target))
  }
  rows <- lapply(inputs, function(input) match(target, input$ids))
  names(rows) <- vapply(inputs, `[[`, "", "name")
  table <- join_table(inputs, target[used])
  if (any(table$dropped > 0)) {
    left <- table[table$dropped > 0, , drop = FALSE]
    message(sprintf("%d %s in common to %s are used; left out %s", sum(used), what, join_names(inputs),
                    paste(sprintf("%d of the %d in `%s`", left$dropped, left$rows, left$input), collapse = ", ")))
  }
  list(ids = target, rows = rows, used = used, table = table)
}

join_names <- function(inputs) {
  names <- paste0("`", vapply(inputs, `[[`, "", "name"), "`")
  if (length(names) < 2) return(names)
  paste(paste(names[-length(names)], collapse = ", "), "and", names[length(names)])
}

# Rows, used and dropped per input, the record a result keeps of a join by ID.
join_table <- function(inputs, used_ids) {
  rows <- vapply(inputs, `[[`, 0, "n")
  used <- vapply(inputs, function(input) sum(input$ids %in% used_ids), 0)
  data.frame(input = vapply(inputs, `[[`, "", "name"), rows = as.integer(rows), used = as.integer(used),
             dropped = as.integer(rows - used), stringsAsFactors = FALSE)
}

# How to name the individuals of an input, for join_rows()'s refusal.
id_hint <- "name the entries of `%s` by individual ID (names or row names; `id = \"IID\"` names the ID column of `data`)"

# A join by ID as the attribute "individuals" of a result: rows, used and
# dropped per input.
record_individuals <- function(result, joined) {
  if (!is.null(joined$table)) attr(result, "individuals") <- joined$table
  result
}

# The rows `at` of `x` (vector, matrix, sparse matrix or data frame; NA gives
# a row of NA); NULL keeps `x` as it is. With `both`, a square matrix whose rows
# and columns are the same individuals is taken on both sides.
take_rows <- function(x, at, both = FALSE) {
  if (is.null(at)) return(x)
  if (is.null(dim(x))) return(x[at])
  if (both) return(x[at, at, drop = FALSE])
  x[at, , drop = FALSE]
}
