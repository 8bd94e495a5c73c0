#include "interface/bed_arguments.h"

#include "interface/convert.h"

namespace lumbra {

bed_arguments::bed_arguments(SEXP path, SEXP samples, SEXP variants_, SEXP columns, SEXP rows_)
    : source(as_text(path), as_int(samples), as_int(variants_)),
      variants(as_zero_based(columns, as_int(variants_), "columns")),
      rows(Rf_isNull(rows_) ? std::vector<int>() : as_zero_based(rows_, as_int(samples), "rows")),
      all_rows(Rf_isNull(rows_)) {}

}  // namespace lumbra
