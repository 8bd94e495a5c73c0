/*
 * Converts R values into Eigen views, C++ scalars, strings and index vectors, and throws a C++
 * exception when a value does not fit. Matrices and vectors are mapped in place, so they need
 * double storage and a write through a view changes R's own object. Scalars share one length and
 * type check and then follow R's coercion rules. Work that may raise an R error, such as
 * evaluating a call or expanding an ALTREP vector, goes through call_r. Lists are looked up by
 * name, and a list made here needs a list_keeper to survive garbage collection.
 */
#include "interface/convert.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "interface/failure.h"
#include "interface/messages.h"

namespace lumbra {
namespace {

bool has_numeric_storage(SEXP value) {
  switch (TYPEOF(value)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// The double storage of a dense argument. An ALTREP value may have to allocate to
// expose it, which can raise an R error.
double* double_storage(SEXP value) {
  if (!ALTREP(value)) return REAL(value);
  double* data = nullptr;
  call_r([&] {
    data = REAL(value);
    // The pointer leaves through the captured variable; the R_NilValue only gives the body a SEXP
    // to return.
    return R_NilValue;
  });
  return data;
}

// Logical, integer, complex and raw values get their own error, apart from values that are not
// numeric at all. They are refused rather than converted, because a view has to point at existing
// doubles.
void require_double_storage(SEXP value) {
  if (!has_numeric_storage(value)) throw host_error(error_type::not_compatible, message::not_compatible);
  if (TYPEOF(value) != REALSXP) throw std::invalid_argument(message::wrong_mapped_type);
}

// Length is tested before type, so NULL, of length 0, is reported as not being a single value.
void require_scalar(SEXP value) {
  if (Rf_xlength(value) != 1) throw host_error(error_type::not_compatible, message::single_value);
  if (!has_numeric_storage(value)) throw host_error(error_type::not_compatible, message::not_compatible);
}

// `value` as an argument of a call that R evaluates: quote(value), so that a
// language object or a symbol given as data is passed as it is and never run.
SEXP quoted(SEXP value) { return Rf_lang2(Rf_install("quote"), value); }

// The two commonest class names are settled by a string comparison; other classes, including those
// that extend CsparseMatrix, cost a call to methods::is.
bool is_csparse_class(SEXP value) {
  SEXP klass = Rf_getAttrib(value, R_ClassSymbol);
  if (TYPEOF(klass) == STRSXP && XLENGTH(klass) == 1) {
    const char* name = CHAR(STRING_ELT(klass, 0));
    if (std::strcmp(name, "dgCMatrix") == 0 || std::strcmp(name, "CsparseMatrix") == 0) return true;
  }
  SEXP answer = call_r([&] {
    // Builds methods::is(quote(value), "CsparseMatrix"). Naming the namespace makes the call work
    // even when methods is not attached. Each piece stays protected while the next one is
    // allocated.
    SEXP is_function = PROTECT(Rf_lang3(R_DoubleColonSymbol, Rf_install("methods"), Rf_install("is")));
    SEXP target = PROTECT(Rf_mkString("CsparseMatrix"));
    SEXP argument = PROTECT(quoted(value));
    SEXP call = PROTECT(Rf_lang3(is_function, argument, target));
    SEXP result = Rf_eval(call, R_BaseEnv);
    UNPROTECT(4);
    return result;
  });
  return TYPEOF(answer) == LGLSXP && XLENGTH(answer) == 1 && LOGICAL(answer)[0] == TRUE;
}

[[noreturn]] void bad_sparse(const std::string& what) {
  throw std::invalid_argument("sparse matrix with inconsistent slots: " + what);
}

void require_integer_slot(SEXP slot, const char* name) {
  if (TYPEOF(slot) != INTSXP) bad_sparse(std::string("slot \"") + name + "\" is not an integer vector");
}

// One pass over p and i: every later read of the view stays inside its slots.
void check_compressed_columns(int rows, int columns, SEXP i, SEXP p, SEXP x) {
  // The length comes first because starts[columns] is read below. Widening before adding 1 avoids
  // overflow at the largest int.
  if (XLENGTH(p) != static_cast<R_xlen_t>(columns) + 1)
    bad_sparse("slot \"p\" has " + std::to_string(XLENGTH(p)) + " entries, expected " +
               std::to_string(static_cast<long long>(columns) + 1));
  const int* starts = INTEGER(p);
  if (starts[0] != 0) bad_sparse("slot \"p\" does not start at 0");
  for (int j = 0; j < columns; ++j)
    if (starts[j + 1] < starts[j]) bad_sparse("slot \"p\" decreases at column " + std::to_string(j + 1));
  // The last start is the number of stored entries: for two columns, p = 0, 2, 3 gives column 1
  // entries 0 and 1, column 2 entry 2, and requires `i` and `x` of length 3.
  const R_xlen_t stored = starts[columns];
  if (XLENGTH(i) != stored || XLENGTH(x) != stored)
    bad_sparse("slot \"p\" ends at " + std::to_string(stored) + " but \"i\" has " + std::to_string(XLENGTH(i)) +
               " and \"x\" has " + std::to_string(XLENGTH(x)) + " entries");
  const int* row_index = INTEGER(i);
  for (R_xlen_t k = 0; k < stored; ++k)
    if (row_index[k] < 0 || row_index[k] >= rows)
      bad_sparse("row index " + std::to_string(row_index[k]) + " outside 0.." + std::to_string(rows - 1));
}

}  // namespace

// Only a two-dimensional value takes its shape from "dim"; a plain vector of length 5 becomes a 5
// x 1 matrix.
dense_matrix as_dense_matrix(SEXP value) {
  require_double_storage(value);
  Eigen::Index rows = XLENGTH(value);
  Eigen::Index columns = 1;
  if (Rf_isMatrix(value)) {
    SEXP dim = Rf_getAttrib(value, R_DimSymbol);
    rows = INTEGER(dim)[0];
    columns = INTEGER(dim)[1];
  }
  return dense_matrix(double_storage(value), rows, columns);
}

dense_vector as_dense_vector(SEXP value) {
  require_double_storage(value);
  return dense_vector(double_storage(value), XLENGTH(value));
}

sparse_matrix as_sparse_matrix(SEXP value) {
  if (!Rf_isS4(value)) throw host_error(error_type::not_s4, message::not_s4);
  const char* slot_names[] = {"Dim", "i", "p", "x"};
  SEXP slots[4];
  for (int k = 0; k < 4; ++k) {
    SEXP name = Rf_install(slot_names[k]);
    // R_do_slot raises an R error for a missing slot, which would jump past C++ destructors, so
    // presence is tested first.
    if (!R_has_slot(value, name)) throw host_error(error_type::no_such_slot, message::no_such_slot);
    slots[k] = R_do_slot(value, name);
  }
  if (!is_csparse_class(value)) throw std::invalid_argument(message::not_csparse);
  SEXP dim = slots[0], i = slots[1], p = slots[2], x = slots[3];
  require_integer_slot(dim, "Dim");
  // NA_INTEGER is the smallest int, so the sign test rejects NA dimensions too.
  if (XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 || INTEGER(dim)[1] < 0)
    bad_sparse("slot \"Dim\" is not two non-negative integers");
  require_integer_slot(i, "i");
  require_integer_slot(p, "p");
  if (TYPEOF(x) != REALSXP) bad_sparse("slot \"x\" is not a double vector");
  const int rows = INTEGER(dim)[0];
  const int columns = INTEGER(dim)[1];
  check_compressed_columns(rows, columns, i, p, x);
  return sparse_matrix(rows, columns, INTEGER(p)[columns], INTEGER(p), INTEGER(i), REAL(x));
}

// NA comes back as NA_INTEGER rather than as an error, so callers must test for it. Complex values
// lose their imaginary part.
int as_int(SEXP value) {
  require_scalar(value);
  switch (TYPEOF(value)) {
    case LGLSXP:
      return LOGICAL(value)[0];
    case INTSXP:
      return INTEGER(value)[0];
    case RAWSXP:
      return RAW(value)[0];
    default: {
      const double real = TYPEOF(value) == REALSXP ? REAL(value)[0] : COMPLEX(value)[0].r;
      // R's coercion: NaN and values outside the integer range become NA.
      if (ISNAN(real) || real >= 2147483648.0 || real <= -2147483649.0) return NA_INTEGER;
      // Truncates toward zero: 2.9 gives 2. A value such as -2147483648.5 passes the range test
      // and truncates to -2147483648, which is NA_INTEGER itself.
      return static_cast<int>(real);
    }
  }
}

// Logical and integer NA are mapped by hand; a plain conversion would turn them into the ordinary
// number -2147483648.
double as_double(SEXP value) {
  require_scalar(value);
  switch (TYPEOF(value)) {
    case LGLSXP:
      return LOGICAL(value)[0] == NA_LOGICAL ? NA_REAL : LOGICAL(value)[0];
    case INTSXP:
      return INTEGER(value)[0] == NA_INTEGER ? NA_REAL : INTEGER(value)[0];
    case RAWSXP:
      return RAW(value)[0];
    case CPLXSXP:
      return COMPLEX(value)[0].r;
    default:
      return REAL(value)[0];
  }
}

// Logical and integer NA are nonzero ints and so come out true without a special case; the
// floating-point types test for NaN explicitly.
bool as_flag(SEXP value) {
  require_scalar(value);
  switch (TYPEOF(value)) {
    case LGLSXP:
      return LOGICAL(value)[0] != 0;
    case INTSXP:
      return INTEGER(value)[0] != 0;
    case RAWSXP:
      return RAW(value)[0] != 0;
    case CPLXSXP: {
      const Rcomplex z = COMPLEX(value)[0];
      return ISNAN(z.r) || ISNAN(z.i) || z.r != 0 || z.i != 0;
    }
    default: {
      const double real = REAL(value)[0];
      return ISNAN(real) || real != 0;
    }
  }
}

std::string as_text(SEXP value) {
  if (TYPEOF(value) == CHARSXP) return CHAR(value);
  if (TYPEOF(value) != STRSXP) throw host_error(error_type::not_compatible, message::expecting_string);
  if (XLENGTH(value) != 1) throw host_error(error_type::not_compatible, message::single_value);
  return CHAR(STRING_ELT(value, 0));
}

// NA has to be caught before as_text, which would return the two letters "NA", a plausible file
// name.
std::string as_file_name(SEXP value, const char* name) {
  if (TYPEOF(value) == STRSXP && XLENGTH(value) == 1 && STRING_ELT(value, 0) == NA_STRING)
    throw std::invalid_argument(std::string(name) + " is NA, not a file name");
  const std::string text = as_text(value);
  if (text.empty()) throw std::invalid_argument(std::string(name) + " is empty, not a file name");
  return text;
}

// A value that is already a generic vector is returned untouched. Otherwise as.list runs under
// R_tryCatchError, with `attempt` carrying the input in and the failure flag out: 1:3 becomes a
// list of three integers, and the call f(x) a list of f and x.
SEXP as_list(SEXP value) {
  if (TYPEOF(value) == VECSXP) return value;
  struct attempt {
    SEXP value;
    bool failed;
    static SEXP body(void* data) {
      SEXP argument = PROTECT(quoted(static_cast<attempt*>(data)->value));
      SEXP call = PROTECT(Rf_lang2(Rf_install("as.list"), argument));
      SEXP result = Rf_eval(call, R_BaseEnv);
      UNPROTECT(2);
      return result;
    }
    // Returns the condition's message in place of a result.
    static SEXP handler(SEXP condition, void* data) {
      // The handler's string arrives where the list would have been, so this flag is what tells
      // the two apart.
      static_cast<attempt*>(data)->failed = true;
      SEXP argument = PROTECT(quoted(condition));
      SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), argument));
      SEXP message = Rf_eval(call, R_BaseEnv);
      UNPROTECT(2);
      return message;
    }
  };
  attempt state{value, false};
  SEXP result = call_r([&] { return R_tryCatchError(attempt::body, &state, attempt::handler, &state); });
  if (!state.failed) return result;
  // A condition whose message is not a string, or is empty, still ends in an eval_error, with
  // empty text.
  const char* message = TYPEOF(result) == STRSXP && XLENGTH(result) > 0 ? CHAR(STRING_ELT(result, 0)) : "";
  throw host_error(error_type::eval_error, message);
}

SEXP list_element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) throw host_error(error_type::not_compatible, message::not_compatible);
  // An element that is R's NULL is found and returned; only a missing name falls through to the
  // error.
  if (SEXP element = optional_list_element(list, name)) return element;
  throw host_error(error_type::index_out_of_bounds, message::index_out_of_bounds);
}

// Names must match in full, unlike R's `$`, and the first of several equal names wins. An unnamed
// list has NULL for names and gives a null pointer.
SEXP optional_list_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return nullptr;
  const R_xlen_t count = XLENGTH(names);
  for (R_xlen_t k = 0; k < count; ++k)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  return nullptr;
}

// Preserving the list keeps it from the collector without the PROTECT stack, and the destructor
// releases it even when an exception unwinds the call. Copying is deleted so that each preserve
// has one release.
list_keeper::list_keeper(SEXP list) : list_(list) { R_PreserveObject(list_); }

list_keeper::~list_keeper() { R_ReleaseObject(list_); }

// Order and duplicates are kept, and an empty vector gives an empty result. With limit 3, the
// entries 3, 1 become 2, 0, while 0, 4 or NA is an error naming its 1-based position. Doubles are
// refused even when whole, so R's c(1, 2) fails where 1:2 passes.
std::vector<int> as_zero_based(SEXP indices, int limit, const char* name) {
  if (TYPEOF(indices) != INTSXP) throw std::invalid_argument(std::string(name) + " must be an integer vector");
  const R_xlen_t count = XLENGTH(indices);
  std::vector<int> out(static_cast<std::size_t>(count));
  const int* in = INTEGER(indices);
  for (R_xlen_t k = 0; k < count; ++k) {
    if (in[k] == NA_INTEGER || in[k] < 1 || in[k] > limit)
      throw std::invalid_argument(std::string(name) + ": entry " + std::to_string(k + 1) + " is " +
                                  (in[k] == NA_INTEGER ? std::string("NA") : std::to_string(in[k])) +
                                  ", not an index in 1.." + std::to_string(limit));
    out[static_cast<std::size_t>(k)] = in[k] - 1;
  }
  return out;
}

}  // namespace lumbra
