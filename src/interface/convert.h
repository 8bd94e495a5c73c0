// The one conversion layer: every argument of every entry point becomes a view or a
// scalar here. Views point into R's storage and live only for the call.
#ifndef LUMBRA_INTERFACE_CONVERT_H
#define LUMBRA_INTERFACE_CONVERT_H

#include <string>
#include <vector>

#include "interface/r_api.h"
#include "eigen.h"

namespace lumbra {

using dense_matrix = Eigen::Map<Eigen::MatrixXd>;
using dense_vector = Eigen::Map<Eigen::VectorXd>;
using sparse_matrix = Eigen::MappedSparseMatrix<double>;

// Numeric matrix with double storage, or a numeric vector as one column.
dense_matrix as_dense_matrix(SEXP value);

// Numeric vector with double storage (a matrix is read as its column-major data).
dense_vector as_dense_vector(SEXP value);

// S4 object of a class that is or contains "CsparseMatrix", its slots checked for
// consistency before the view is built over them.
sparse_matrix as_sparse_matrix(SEXP value);

int as_int(SEXP value);
double as_double(SEXP value);
// NA counts as true.
bool as_flag(SEXP value);
std::string as_text(SEXP value);
// A file name: a single string, neither NA nor empty; `name` names the argument.
std::string as_file_name(SEXP value, const char* name);
// 1-based R indices (an integer vector), each in [1, limit], as 0-based ones;
// `name` names the argument in the error.
std::vector<int> as_zero_based(SEXP indices, int limit, const char* name);

// A list as it stands, or the result of R's as.list on any other value. The value
// is handed to as.list quoted: a call or a symbol is converted, never evaluated. The
// result is protected by the caller's argument or by `list_keeper`.
SEXP as_list(SEXP value);

// Element `name` of a list; "index out of bounds" when the list has no such name.
SEXP list_element(SEXP list, const char* name);
// Element `name` of a list, or null when it is not a list with such a name.
SEXP optional_list_element(SEXP list, const char* name);

// Keeps a list made by `as_list` alive for the duration of a call.
class list_keeper {
 public:
  explicit list_keeper(SEXP list);
  ~list_keeper();
  list_keeper(const list_keeper&) = delete;
  list_keeper& operator=(const list_keeper&) = delete;
  SEXP get() const { return list_; }

 private:
  SEXP list_;
};

}  // namespace lumbra

#endif
