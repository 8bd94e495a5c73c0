// A coded marker design handed in from R: list(codes, starts, rows, values), the
// raw matrix of unit codes and its imputed calls in compressed-column form
// (0-based), as R/coded_design.R builds it.
#ifndef LUMBRA_INTERFACE_CODED_ARGUMENTS_H
#define LUMBRA_INTERFACE_CODED_ARGUMENTS_H

#include <string>

#include "interface/r_api.h"
#include "methods/design_views.h"

namespace lumbra {

// Whether `design` is such a list (by its element names).
bool is_coded_design(SEXP design);

// The view of it, checked: codes only 0x00, 0x40 and 0xc0, the imputed calls'
// positions in range, ascending within a column, each where a code is 0. `name`
// names the argument in errors.
coded_design as_coded_design(SEXP design, const std::string& name);

}  // namespace lumbra

#endif
