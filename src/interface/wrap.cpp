/*
 * Copies C++ and Eigen results into new R objects. Result objects are allocated inside call_r, so
 * an R allocation error unwinds the C++ frames as an exception. The wrap functions return their
 * result unprotected: a caller must protect it, or hand it to named_list, before R allocates
 * again. named_list gathers named values in a preserved R list and copies them into the final list
 * in finish.
 */
#include "interface/wrap.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "interface/failure.h"
#include "interface/messages.h"

namespace lumbra {
namespace {

// R stores dimensions as int, so a larger extent must be refused before the casts in
// allocate_matrix.
void require_r_dimension(Eigen::Index extent) {
  if (extent > std::numeric_limits<int>::max())
    throw std::length_error("result dimension " + std::to_string(extent) + " exceeds R's limit of 2^31 - 1");
}

SEXP allocate_matrix(Eigen::Index rows, Eigen::Index columns, SEXPTYPE type = REALSXP) {
  require_r_dimension(rows);
  require_r_dimension(columns);
  const R_xlen_t count = static_cast<R_xlen_t>(rows) * static_cast<R_xlen_t>(columns);
  // The test for zero rows keeps the division from failing on an empty matrix.
  if (rows != 0 && count / static_cast<R_xlen_t>(rows) != static_cast<R_xlen_t>(columns))
    throw std::length_error("result of " + std::to_string(rows) + " x " + std::to_string(columns) +
                            " elements is too large");
  // Both objects are protected because the later allocations can trigger garbage collection. For 3
  // x 4, count is 12 and dim is c(3, 4).
  return call_r([&] {
    SEXP result = PROTECT(Rf_allocVector(type, count));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(rows);
    INTEGER(dim)[1] = static_cast<int>(columns);
    Rf_setAttrib(result, R_DimSymbol, dim);
    UNPROTECT(2);
    return result;
  });
}

SEXP allocate_vector(SEXPTYPE type, R_xlen_t length) {
  return call_r([&] { return Rf_allocVector(type, length); });
}

}  // namespace

SEXP wrap_matrix(const double* column_major, Eigen::Index rows, Eigen::Index columns) {
  SEXP result = allocate_matrix(rows, columns);
  // No R allocation happens between creating result and returning it, so it needs no protection
  // here.
  std::copy(column_major, column_major + XLENGTH(result), REAL(result));
  return result;
}

SEXP new_matrix(Eigen::Index rows, Eigen::Index columns, SEXPTYPE type) { return allocate_matrix(rows, columns, type); }

SEXP wrap_integers(const std::vector<int>& values) {
  SEXP result = allocate_vector(INTSXP, static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), INTEGER(result));
  return result;
}

SEXP wrap_matrix(const Eigen::MatrixXd& value) { return wrap_matrix(value.data(), value.rows(), value.cols()); }

SEXP wrap_matrix(const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& value) {
  SEXP result = allocate_matrix(value.rows(), value.cols());
  // R stores matrices by column. Assigning through a column-major map reorders the elements: rows
  // (1, 2) and (3, 4), held as 1 2 3 4, arrive as 1 3 2 4. A plain copy would scramble them.
  Eigen::Map<Eigen::MatrixXd>(REAL(result), value.rows(), value.cols()) = value;
  return result;
}

// Gives a matrix with one row, not a plain R vector.
SEXP wrap_row_vector(const Eigen::RowVectorXd& value) { return wrap_matrix(value.data(), 1, value.size()); }

SEXP wrap_vector(const Eigen::VectorXd& value) {
  SEXP result = allocate_vector(REALSXP, value.size());
  std::copy(value.data(), value.data() + value.size(), REAL(result));
  return result;
}

SEXP wrap_double(double value) { return call_r([&] { return Rf_ScalarReal(value); }); }

SEXP wrap_int(int value) { return call_r([&] { return Rf_ScalarInteger(value); }); }

SEXP wrap_sparse(const Eigen::SparseMatrix<double>& value) {
  // An uncompressed matrix may have gaps between its columns, so its first nonZeros() entries need
  // not be the stored ones. The compacted copy passes this test, so the call recurses once.
  if (!value.isCompressed()) {
    Eigen::SparseMatrix<double> compressed(value);
    compressed.makeCompressed();
    return wrap_sparse(compressed);
  }
  const Eigen::Index columns = value.cols();
  const Eigen::Index stored = value.nonZeros();
  // An R error inside this lambda jumps over its frame, so it must hold no C++ object that needs a
  // destructor.
  SEXP object = call_r([&] {
    // The package does not load Matrix for its own use: its classes are defined
    // once its namespace is loaded.
    R_FindNamespace(PROTECT(Rf_mkString("Matrix")));
    UNPROTECT(1);
    SEXP definition = PROTECT(R_getClassDef("dgCMatrix"));
    if (definition == R_NilValue) {
      UNPROTECT(1);
      // Reports a missing class by returning R_NilValue; the C++ exception is thrown after call_r,
      // not through R's own frames.
      return R_NilValue;
    }
    SEXP object = PROTECT(R_do_new_object(definition));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(value.rows());
    INTEGER(dim)[1] = static_cast<int>(columns);
    R_do_slot_assign(object, Rf_install("Dim"), dim);
    SEXP i = PROTECT(Rf_allocVector(INTSXP, stored));
    std::copy(value.innerIndexPtr(), value.innerIndexPtr() + stored, INTEGER(i));
    R_do_slot_assign(object, Rf_install("i"), i);
    // Both Eigen and dgCMatrix count from 0, so indices are copied unchanged. Two columns holding
    // 1 and 2 entries give p = 0, 1, 3.
    SEXP p = PROTECT(Rf_allocVector(INTSXP, columns + 1));
    std::copy(value.outerIndexPtr(), value.outerIndexPtr() + columns + 1, INTEGER(p));
    R_do_slot_assign(object, Rf_install("p"), p);
    SEXP x = PROTECT(Rf_allocVector(REALSXP, stored));
    std::copy(value.valuePtr(), value.valuePtr() + stored, REAL(x));
    R_do_slot_assign(object, Rf_install("x"), x);
    UNPROTECT(6);
    return object;
  });
  if (object == R_NilValue)
    throw host_error(error_type::s4_creation_error, std::string(message::s4_creation) + "dgCMatrix");
  return object;
}

// Preserving the list keeps it alive without the protection stack, whose strict nesting would not
// suit an object's lifetime.
named_list::named_list() : values_(allocate_vector(VECSXP, 8)) { R_PreserveObject(values_); }

named_list::~named_list() {
  if (values_ != R_NilValue) R_ReleaseObject(values_);
}

void named_list::add(const std::string& name, SEXP value) {
  // Growing the list allocates, which could otherwise collect the new value.
  PROTECT(value);
  const R_xlen_t used = static_cast<R_xlen_t>(names_.size());
  try {
    // Capacity doubles when full: the ninth add grows the list from 8 to 16. The new list is
    // preserved before the old one is released, so the elements stay reachable.
    if (used == XLENGTH(values_)) {
      SEXP grown = allocate_vector(VECSXP, 2 * used);
      for (R_xlen_t k = 0; k < used; ++k) SET_VECTOR_ELT(grown, k, VECTOR_ELT(values_, k));
      R_PreserveObject(grown);
      R_ReleaseObject(values_);
      values_ = grown;
    }
    names_.push_back(name);
  } catch (...) {
    // A C++ throw does not rebalance R's protection stack, so it is done here. The value is stored
    // only after its name, so a failed add leaves the entries as they were.
    UNPROTECT(1);
    throw;
  }
  SET_VECTOR_ELT(values_, used, value);
  UNPROTECT(1);
}

// Copies just the used slots, so spare capacity does not show. Call it last: it drops the backing
// list, leaving add no slot to fill.
SEXP named_list::finish() {
  const R_xlen_t count = static_cast<R_xlen_t>(names_.size());
  SEXP result = call_r([&] {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
    for (R_xlen_t k = 0; k < count; ++k) {
      SET_VECTOR_ELT(list, k, VECTOR_ELT(values_, k));
      SET_STRING_ELT(names, k, Rf_mkCharCE(names_[k].c_str(), CE_UTF8));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
  });
  R_ReleaseObject(values_);
  // Tells the destructor that the list has already been released.
  values_ = R_NilValue;
  names_.clear();
  return result;
}

}  // namespace lumbra
