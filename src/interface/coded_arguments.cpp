/*
 * Recognizes a coded design by its element names and exposes it as a view after validating it.
 * Types and lengths are checked first, since the later passes index by them; then come the code
 * bytes, the column starts and each imputed call. Nothing is copied: the view points into the
 * list's vectors, so R must keep the list alive while the view is used.
 */
#include "interface/coded_arguments.h"

#include <stdexcept>

#include "interface/convert.h"

namespace lumbra {
// An element holding R's NULL counts as present, because R_NilValue is not a null pointer; its
// type is left to as_coded_design. Anything but a named list gives false.
bool is_coded_design(SEXP design) {
  return optional_list_element(design, "codes") && optional_list_element(design, "starts") && optional_list_element(design, "rows") &&
         optional_list_element(design, "values");
}

coded_design as_coded_design(SEXP design, const std::string& name) {
  if (!is_coded_design(design)) throw std::invalid_argument(name + " must be a coded design (codes, starts, rows, values)");
  SEXP codes = optional_list_element(design, "codes"), starts = optional_list_element(design, "starts"), rows = optional_list_element(design, "rows"),
       values = optional_list_element(design, "values");
  SEXP dim = Rf_getAttrib(codes, R_DimSymbol);
  if (TYPEOF(codes) != RAWSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    throw std::invalid_argument(name + "$codes must be a raw matrix");
  coded_design X;
  X.rows = INTEGER(dim)[0];
  X.cols = INTEGER(dim)[1];
  // One start more than the columns lets starts[j + 1] close the last column too. With no columns
  // the single start is both first and last, so it must be 0 and `rows` empty.
  if (TYPEOF(starts) != INTSXP || XLENGTH(starts) != X.cols + 1 || TYPEOF(rows) != INTSXP ||
      TYPEOF(values) != REALSXP || XLENGTH(rows) != XLENGTH(values))
    throw std::invalid_argument(name + " must have integer `starts` (one more than its columns), and integer `rows` "
                                "and double `values` of one length");
  X.codes = reinterpret_cast<const std::int8_t*>(RAW(codes));
  X.starts = INTEGER(starts);
  X.imputed_rows = INTEGER(rows);
  X.imputed_values = REAL(values);
  // The sweep's unit-code passes read nothing but 64, 0 and -64.
  const R_xlen_t count = XLENGTH(codes);
  bool unit = true;
  // The raw bytes are read as signed, so 0xc0 compares as -64.
  for (R_xlen_t k = 0; k < count; ++k) unit &= X.codes[k] == 0 || X.codes[k] == 64 || X.codes[k] == -64;
  if (!unit) throw std::invalid_argument(name + "$codes holds other bytes than the unit codes 0x00, 0x40 and 0xc0");
  if (X.starts[0] != 0 || X.starts[X.cols] != XLENGTH(rows))
    throw std::invalid_argument(name + "$starts must run from 0 to the number of imputed calls");
  for (std::int64_t j = 0; j < X.cols; ++j) {
    if (X.starts[j + 1] < X.starts[j]) throw std::invalid_argument(name + "$starts must not decrease");
    for (int k = X.starts[j]; k < X.starts[j + 1]; ++k) {
      const int row = X.imputed_rows[k];
      // Ascending is strict, so a repeated row fails as well. The comparison skips the first call
      // of a column: starts 0, 2, 3 with rows 1, 4, 0 pass, since the 0 opens column 2.
      if (row < 0 || row >= X.rows || (k > X.starts[j] && row <= X.imputed_rows[k - 1]))
        throw std::invalid_argument(name + "$rows must be rows (0-based) ascending within each column (column " +
                                    std::to_string(j + 1) + ")");
      // Codes are column-major: with 5 rows, j = 1 and row = 2 read byte 7. The 64-bit j keeps the
      // product from overflowing an int.
      if (X.codes[j * X.rows + row] != 0)
        throw std::invalid_argument(name + " has an imputed value where the codes are not 0 (column " +
                                    std::to_string(j + 1) + ")");
    }
  }
  return X;
}

}  // namespace lumbra
