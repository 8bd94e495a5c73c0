// Entry points for the numeric text matrix readers: cscanx, and the strict reader
// behind read_matrix().
#include <string>
#include <vector>

#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/wrap.h"
#include "text/text_reader.h"

// Reads numeric text files into R matrices, handing the parser a callback that checks for a user
// interrupt. cscanx returns the bare matrix. cread_table first validates its options through
// read_format, then parses the file, copies the values into R, converts names and identifiers with
// wrap_texts, and finally attaches those as attributes. In both, the file is fully parsed before
// the R matrix is allocated, as its size is known only then.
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

namespace {

// A character vector, or NULL for no names; `columns` > 0 makes it a matrix of that
// many columns from values stored row after row.
SEXP wrap_texts(const std::vector<std::string>& values, bool none_is_null, R_xlen_t columns = 0) {
  // R can tell NULL from an empty vector: cread_table asks for NULL when the file has no header,
  // while a header without names of this kind gives a character vector of length 0.
  if (values.empty() && none_is_null) return R_NilValue;
  return lumbra::call_r([&] {
    const R_xlen_t count = static_cast<R_xlen_t>(values.size());
    // Stays protected through the loop and the dim vector, because each new string or vector may
    // start a garbage collection.
    SEXP result = PROTECT(Rf_allocVector(STRSXP, count));
    const R_xlen_t rows = columns > 0 ? count / columns : count;
    for (R_xlen_t k = 0; k < count; ++k) {
      const std::string& text = values[static_cast<std::size_t>(k)];
      // R stores a matrix column after column, so values read row by row must move. Six values in
      // 2 columns make 3 rows, and k = 3, in row 1 and column 1 counted from 0, goes to 1 * 3 + 1
      // = 4.
      const R_xlen_t target = columns > 0 ? (k % columns) * rows + k / columns : k;
      SET_STRING_ELT(result, target, Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_NATIVE));
    }
    if (columns > 0) {
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
      INTEGER(dim)[0] = static_cast<int>(rows);
      INTEGER(dim)[1] = static_cast<int>(columns);
      Rf_setAttrib(result, R_DimSymbol, dim);
      UNPROTECT(1);
    }
    UNPROTECT(1);
    return result;
  });
}

lumbra::table_format read_format(SEXP header, SEXP id_columns, SEXP separator, SEXP missing) {
  lumbra::table_format format;
  format.header = lumbra::as_flag(header);
  const int ids = lumbra::as_int(id_columns);
  // R stores an integer NA as the smallest int, which is why the message names it apart instead of
  // printing a large negative number.
  if (ids < 0 || ids == NA_INTEGER)
    throw std::invalid_argument("`id_columns` is " + (ids == NA_INTEGER ? std::string("NA") : std::to_string(ids)) +
                                "; it must be a count of at least 0");
  format.id_columns = static_cast<std::size_t>(ids);
  const std::string sep = lumbra::as_text(separator);
  if (sep.size() > 1) throw std::invalid_argument("`sep` is \"" + sep + "\"; it must be \"\" or one character");
  format.separator = sep.empty() ? '\0' : sep[0];
  if (format.separator == '\n' || format.separator == '"')
    throw std::invalid_argument("`sep` must not be a line feed or a double quote");
  if (TYPEOF(missing) != STRSXP) throw lumbra::host_error(lumbra::error_type::not_compatible, "`na` is not text");
  // Only the strings from `na` count as missing marks, so any the format starts with are dropped.
  // An NA among them is skipped, because CHAR would turn it into the letters NA.
  format.missing.clear();
  for (R_xlen_t k = 0; k < XLENGTH(missing); ++k)
    if (STRING_ELT(missing, k) != NA_STRING) format.missing.emplace_back(CHAR(STRING_ELT(missing, k)));
  format.missing_value = NA_REAL;
  return format;
}

}  // namespace

// The matrix of the numeric columns, named from the header and from identifier
// column `row_names` (1-based; 0 for none), with the identifier columns as the
// character matrix attribute "ids". Everything is attached here, so R never copies
// the matrix to name it.
extern "C" SEXP cread_table(SEXP file_name, SEXP header, SEXP id_columns, SEXP row_names, SEXP separator,
                            SEXP missing) {
  return lumbra::run_entry([&] {
    const std::string name = lumbra::as_text(file_name);
    const lumbra::table_format format = read_format(header, id_columns, separator, missing);
    const int names_from = lumbra::as_int(row_names);
    // Checked before the file is read, and it keeps the index into `ids` below within bounds: with
    // 2 identifier columns, 0, 1 and 2 pass and 3 is refused.
    if (names_from == NA_INTEGER || names_from < 0 || static_cast<std::size_t>(names_from) > format.id_columns)
      throw std::invalid_argument("`row_names` is " +
                                  (names_from == NA_INTEGER ? std::string("NA") : std::to_string(names_from)) +
                                  "; it must lie in 0.." + std::to_string(format.id_columns));
    lumbra::numeric_table table = lumbra::read_numeric_table(name, format, [] { lumbra::check_interrupt(); });
    const R_xlen_t columns = static_cast<R_xlen_t>(format.id_columns);
    lumbra::named_list parts;
    SEXP values = lumbra::new_matrix(table.values.rows(), table.values.columns());
    table.values.copy_column_major(REAL(values));
    parts.add("values", values);
    // Releases the parsed values once R has its copy, so that both do not stay in memory while the
    // names and identifiers are built.
    table.values = lumbra::text_matrix();
    parts.add("column_names", wrap_texts(table.column_names, !format.header));
    parts.add("id_names", wrap_texts(table.id_names, !format.header));
    parts.add("ids", columns > 0 ? wrap_texts(table.ids, false, columns) : R_NilValue);
    SEXP list = parts.finish();
    return lumbra::call_r([&] {
      PROTECT(list);
      // These positions follow the order of the parts.add calls above, so a change there must be
      // matched here. The elements need no protection of their own while the list that holds them
      // is protected.
      SEXP result = VECTOR_ELT(list, 0), column_names = VECTOR_ELT(list, 1), id_names = VECTOR_ELT(list, 2),
           ids = VECTOR_ELT(list, 3);
      SEXP row_names_value = R_NilValue;
      if (names_from > 0) {
        const R_xlen_t rows = Rf_nrows(result);
        row_names_value = PROTECT(Rf_allocVector(STRSXP, rows));
        // `ids` is stored column after column, so with 100 rows and names_from = 2 the names are
        // elements 100 to 199.
        for (R_xlen_t i = 0; i < rows; ++i)
          SET_STRING_ELT(row_names_value, i, STRING_ELT(ids, (names_from - 1) * rows + i));
      } else {
        // Protecting R's NULL has no effect of its own but keeps the count equal on both branches,
        // so that UNPROTECT(2) below fits either.
        PROTECT(row_names_value);
      }
      if (row_names_value != R_NilValue || column_names != R_NilValue) {
        SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dimnames, 0, row_names_value);
        SET_VECTOR_ELT(dimnames, 1, column_names);
        Rf_setAttrib(result, R_DimNamesSymbol, dimnames);
        UNPROTECT(1);
      }
      if (ids != R_NilValue) {
        if (id_names != R_NilValue) {
          SEXP id_dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
          // Element 0 keeps the NULL that a new R list starts with, so the identifier matrix gets
          // column names but no row names.
          SET_VECTOR_ELT(id_dimnames, 1, id_names);
          Rf_setAttrib(ids, R_DimNamesSymbol, id_dimnames);
          UNPROTECT(1);
        }
        Rf_setAttrib(result, Rf_install("ids"), ids);
      }
      UNPROTECT(2);
      return result;
    });
  });
}
