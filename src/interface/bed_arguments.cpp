/*
 * Turns the R arguments of a .bed routine into an opened file and checked 0-based index lists. The
 * selection recorded on the path is resolved first, because the file is constructed from its
 * sample count and rows. Requested rows are then checked against the sample count the file
 * reports, and columns against the variant count.
 */
#include "interface/bed_arguments.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interface/convert.h"

namespace lumbra {
namespace {

int checked_count(SEXP value, int lower, const char* name) {
  const int count = as_int(value);
  if (count == NA_INTEGER || count < lower)
    throw std::invalid_argument(std::string(name) + " is " + (count == NA_INTEGER ? "NA" : std::to_string(count)) +
                                "; a .bed file set needs at least " + std::to_string(lower));
  return count;
}

}  // namespace

// A missing attribute yields an empty string, while a malformed one is an error, so a damaged
// record is not mistaken for an absent one.
std::string held_identity(SEXP path) {
  SEXP identity = Rf_getAttrib(path, Rf_install("identity"));
  if (Rf_isNull(identity)) return std::string();
  if (TYPEOF(identity) != STRSXP || XLENGTH(identity) != 1 || STRING_ELT(identity, 0) == NA_STRING)
    throw std::invalid_argument("the identity attribute of path must be a single string");
  return CHAR(STRING_ELT(identity, 0));
}

// Without a "rows" attribute, `samples` is the file's own count and the row list stays empty.
// Otherwise `samples` must equal the number of selected rows: 3 samples with rows 2, 5, 9 of a
// 10-sample file give 10 and {1, 4, 8}.
bed_arguments::selection bed_arguments::held_selection(SEXP path, SEXP samples) {
  const int count = checked_count(samples, 1, "samples");
  SEXP rows = Rf_getAttrib(path, Rf_install("rows"));
  if (Rf_isNull(rows)) return {static_cast<std::size_t>(count), {}};
  const int file_samples = checked_count(Rf_getAttrib(path, Rf_install("file_samples")), 1, "file_samples");
  if (XLENGTH(rows) != count)
    throw std::invalid_argument("samples is " + std::to_string(count) + " but the path selects " +
                                std::to_string(XLENGTH(rows)) + " rows of its file");
  return {static_cast<std::size_t>(file_samples), as_zero_based(rows, file_samples, "rows of the path")};
}

// Delegates so that held_selection runs once although `source` needs both of its results. In the
// constructor below, `source` must stay declared before the index lists: it rejects an NA or
// negative variant count before `columns` uses it, and `rows` reads source.samples().
bed_arguments::bed_arguments(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows)
    : bed_arguments(held_selection(path, samples), path, variants, columns, rows) {}

// `rows` count in the selection, whose size source.samples() is.
bed_arguments::bed_arguments(selection chosen, SEXP path, SEXP variants_, SEXP columns, SEXP rows_)
    : source(as_file_name(path, "path"), chosen.file_samples,
             static_cast<std::size_t>(checked_count(variants_, 0, "variants")), held_identity(path),
             std::move(chosen.rows)),
      variants(as_zero_based(columns, as_int(variants_), "columns")),
      rows(Rf_isNull(rows_) ? std::vector<int>()
                            : as_zero_based(rows_, static_cast<int>(source.samples()), "rows")),
      all_rows(Rf_isNull(rows_)) {}

}  // namespace lumbra
