// The views a term's design matrix can have: all point into R's storage.
#ifndef LUMBRA_METHODS_DESIGN_VIEWS_H
#define LUMBRA_METHODS_DESIGN_VIEWS_H

#include <cstdint>

#include "eigen.h"

namespace lumbra {

// A dense design in R's storage. When every value is a small integer, `compact`
// points to the same values as int8 (column-major, owned by the caller), so a
// sweep streams an eighth of the bytes; widening them back is exact. `unit_codes`:
// every one of them is -1, 0 or 1, and `compact` holds 64 x code (compact_design.h).
struct dense_design : Eigen::Map<Eigen::MatrixXd> {
  dense_design(double* values, Eigen::Index rows, Eigen::Index cols, const std::int8_t* compact_values = nullptr,
               bool compact_unit_codes = false)
      : Eigen::Map<Eigen::MatrixXd>(values, rows, cols), compact(compact_values),
        unit_codes(compact_values != nullptr && compact_unit_codes) {}
  dense_design(const dense_design&) = default;
  // Assigning a Map copies values, never the view: not wanted here.
  dense_design& operator=(const dense_design&) = delete;

  const std::int8_t* compact;
  bool unit_codes;
};
using sparse_design = Eigen::MappedSparseMatrix<double>;

// A marker design held as unit codes alone (64 x code, as `dense_design` holds
// them; one byte per value, no doubles), with the missing calls imputed beside
// them: column j is its codes / 64 plus the entries of sparse column j, values[k]
// at row rows[k] for k in [starts[j], starts[j + 1]), rows where the codes are 0.
struct coded_design {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  const std::int8_t* codes = nullptr;
  const int* starts = nullptr;
  const int* imputed_rows = nullptr;
  const double* imputed_values = nullptr;

  bool imputed(std::int64_t j) const { return starts[j] < starts[j + 1]; }
  bool any_imputed() const { return starts[cols] > starts[0]; }
  // The codes as a dense design without doubles, for the threaded sweep (only when
  // nothing is imputed).
  dense_design codes_view() const { return dense_design(nullptr, rows, cols, codes, true); }
};

}  // namespace lumbra

#endif
