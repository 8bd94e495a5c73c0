// Arithmetic with a coded design (design_views.h) outside the sweep: its columns
// as doubles and its product with a vector.
#ifndef LUMBRA_METHODS_CODED_COLUMNS_H
#define LUMBRA_METHODS_CODED_COLUMNS_H

#include <cstdint>

#include "methods/design_views.h"

namespace lumbra {

// Column j as doubles: each code / 64, the imputed values in their rows.
void decode_column(const coded_design& X, std::int64_t j, double* out);

// out += X b, one column at a time.
void add_product(const coded_design& X, const double* b, double* out);

}  // namespace lumbra

#endif
