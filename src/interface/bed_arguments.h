// The .bed file of a native routine and the variants and samples it asks for.
#ifndef LUMBRA_INTERFACE_BED_ARGUMENTS_H
#define LUMBRA_INTERFACE_BED_ARGUMENTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "interface/r_api.h"
#include "plink/plink_bed.h"

namespace lumbra {

// The file identity a "lumbra_bed" object recorded when it opened its .bed, kept
// as the attribute "identity" of the path; empty for a path without it.
std::string held_identity(SEXP path);

// `path` opened and checked (against its recorded identity, if any) against `samples` x `variants`; `columns` (1-based
// variants) and `rows` (1-based samples, NULL for every sample) checked against the
// file's counts and held 0-based. A path with the attributes "rows" (1-based samples
// of the file) and "file_samples" (the samples of its .fam) is a file of those rows
// only (see bed::file's selection): `samples` and `rows` then count in the selection.
struct bed_arguments {
  bed_arguments(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows);

  bed::file source;
  std::vector<int> variants;
  // Empty when every sample is asked for.
  std::vector<int> rows;
  bool all_rows;

  const int* row_list() const { return all_rows ? nullptr : rows.data(); }
  std::size_t row_count() const { return all_rows ? source.samples() : rows.size(); }

 private:
  struct selection {
    std::size_t file_samples;
    std::vector<int> rows;
  };
  static selection held_selection(SEXP path, SEXP samples);
  bed_arguments(selection chosen, SEXP path, SEXP variants, SEXP columns, SEXP rows);
};

}  // namespace lumbra

#endif
