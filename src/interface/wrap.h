// Results handed back to R: each is copied once from its Eigen object into a fresh R
// value.
#ifndef LUMBRA_INTERFACE_WRAP_H
#define LUMBRA_INTERFACE_WRAP_H

#include <string>
#include <utility>
#include <vector>

#include "interface/r_api.h"
#include "eigen.h"

namespace lumbra {

// Numeric matrix of rows x columns in column-major order; a result of 2^31 elements
// or more becomes an R long vector (each dimension must stay below 2^31).
SEXP wrap_matrix(const double* column_major, Eigen::Index rows, Eigen::Index columns);
SEXP wrap_matrix(const Eigen::MatrixXd& value);

// An uninitialised rows x columns matrix (numeric, or of `type`; same limits as
// wrap_matrix), for results that are filled in place from another layout. Fill it
// before any other R allocation, then return it.
SEXP new_matrix(Eigen::Index rows, Eigen::Index columns, SEXPTYPE type = REALSXP);
SEXP wrap_matrix(const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& value);

// A 1 x c numeric matrix, never a plain vector.
SEXP wrap_row_vector(const Eigen::RowVectorXd& value);

// A plain numeric vector.
SEXP wrap_vector(const Eigen::VectorXd& value);

// A plain integer vector.
SEXP wrap_integers(const std::vector<int>& values);

SEXP wrap_double(double value);
SEXP wrap_int(int value);

// A new "dgCMatrix" with its slots set in the order Dim, i, p, x.
SEXP wrap_sparse(const Eigen::SparseMatrix<double>& value);

// A named list built by appending; elements keep the order in which they were added.
class named_list {
 public:
  named_list();
  ~named_list();
  named_list(const named_list&) = delete;
  named_list& operator=(const named_list&) = delete;

  // Takes ownership of a freshly wrapped value.
  void add(const std::string& name, SEXP value);
  // The finished R list; the builder is empty afterwards.
  SEXP finish();

 private:
  SEXP values_;  // preserved VECSXP, grown by doubling
  std::vector<std::string> names_;
};

}  // namespace lumbra

#endif
