// Entry point for the numeric text matrix reader: cscanx.
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/wrap.h"
#include "toolkit/text_reader.h"

LUMBRA_ENTRY SEXP cscanx(SEXP file_name) {
  return lumbra::run_entry([&] {
    const std::string name = lumbra::as_text(file_name);
    const lumbra::text_matrix values = lumbra::read_text_matrix(name, [] { lumbra::check_interrupt(); });
    // Filled straight from the parsed rows: no copy of the matrix besides R's.
    SEXP result = lumbra::new_matrix(values.rows(), values.columns());
    values.copy_column_major(REAL(result));
    return result;
  });
}
