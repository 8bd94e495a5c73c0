# Non-finite numbers (and numbers whose squares overflow to Inf) turn every
# product they enter into Inf or NaN, so they are refused up front with the
# position of the first one. NA may be allowed where the caller handles it.

largest_square_root <- sqrt(.Machine$double.xmax)

check_finite_values <- function(x, name, allow_na = FALSE) {
  values <- if (is_sparse(x)) x@x else x
  if (!is.double(values) && !is.integer(values) && !is.logical(values)) return(invisible(x))
  if (length(values) == 0) return(invisible(x))
  # Two passes without copies settle the usual case; positions only on failure.
  low <- suppressWarnings(min(values, na.rm = allow_na))
  high <- suppressWarnings(max(values, na.rm = allow_na))
  if (is.finite(low) && is.finite(high) && max(-low, high) <= largest_square_root) return(invisible(x))
  bad <- if (allow_na) is.infinite(values) | (!is.na(values) & abs(values) > largest_square_root)
         else !is.finite(values) | abs(values) > largest_square_root
  bad[is.na(bad)] <- FALSE
  if (!any(bad)) return(invisible(x))
  first <- which(bad)[1]
  value <- values[first]
  what <- if (!is.finite(value)) format(value)
          else sprintf("%s, whose square overflows", format(value, digits = 4))
  if (is_sparse(x)) {
    column <- findInterval(first - 1, x@p, rightmost.closed = FALSE)
    where <- sprintf("row %d, column %d", x@i[first] + 1L, column)
  } else if (is.matrix(x)) {
    where <- sprintf("row %d, column %d", (first - 1L) %% nrow(x) + 1L, (first - 1L) %/% nrow(x) + 1L)
  } else {
    where <- sprintf("position %d", first)
  }
  fail("`%s` must hold finite numbers; it has %s at %s (%d such values)", name, what, where, sum(bad))
}
