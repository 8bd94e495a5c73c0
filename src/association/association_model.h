// The association model: one least-squares fit per marker of the transformed phenotype
// on the transformed fixed covariates plus the marker's transformed covariate(s).
#ifndef LUMBRA_ASSOCIATION_ASSOCIATION_MODEL_H
#define LUMBRA_ASSOCIATION_ASSOCIATION_MODEL_H

#include <functional>

#include "eigen.h"
#include "linalg/kernels.h"

namespace lumbra {

// Upper tail probability of Student's t distribution, P(T > t) with df degrees of freedom.
using upper_tail_function = double (*)(double t, double df);

// Runs on the calling thread between rounds of marker blocks, outside any parallel
// region, with the number of markers finished so far; it may throw to end the scan.
using round_hook = std::function<void(Eigen::Index markers_done)>;

// Writes the codes of markers [first, first + count) as the columns of `out` (rows as
// the model's markers, column stride the row count). Runs on the scan's worker threads,
// several at once for different markers, so it must not touch R; it may throw.
using marker_supplier = std::function<void(Eigen::Index first, Eigen::Index count, double* out)>;

// Cross products of markers [first, first + count) with the columns of the fit's basis
// (see supply_products), formed without the marker columns: squares[k] = z'z and
// products[k * columns + c] = z'basis_c. Runs on the worker threads, as a marker_supplier.
using product_supplier = std::function<void(Eigen::Index first, Eigen::Index count, double* squares, double* products)>;

// Takes the basis (rows x columns, column-major) once, on the calling thread before the
// scan, and says whether the product_supplier can serve it.
using product_preparer = std::function<bool(const double* basis, Eigen::Index rows, Eigen::Index columns)>;

struct association_result {
  const Eigen::MatrixXd& p_value;
  const Eigen::MatrixXd& beta;
  const Eigen::MatrixXd& se;
};

// Transform is the view of the transform: Eigen::Map<Eigen::MatrixXd> or
// Eigen::MappedSparseMatrix<double>. The model holds references to the caller's views,
// which must outlive it; sizes must already be checked (check_association_sizes).
// `instructions` selects the micro-kernel of the dense transform products.
template <class Transform>
class GWA {
 public:
  GWA(const Transform& transform, const Eigen::Map<Eigen::VectorXd>& y, const Eigen::Map<Eigen::MatrixXd>& fixed,
      const Eigen::Map<Eigen::MatrixXd>& markers, const Eigen::Map<Eigen::MatrixXd>& incidence,
      kernels::instruction_set instructions);

  // Everything that does not depend on the marker: transformed phenotype and fixed
  // covariates, an orthonormal basis of the latter and the phenotype's residual on it.
  void initialize(bool dominance, bool use_incidence);

  // Markers produced block by block by `supplier` instead of read from the marker
  // matrix (which then only gives the row count): `count` markers of `rows` rows each.
  // Call before initialize().
  void supply_markers(Eigen::Index count, Eigen::Index rows, marker_supplier supplier);

  // Cross products from `supply` instead of the marker columns, where the transform is
  // the identity, without incidence or dominance and `prepare` accepts the basis; the
  // supplier of supply_markers still gives the columns of the few markers refitted from
  // their columns. Call before initialize().
  void supply_products(product_preparer prepare, product_supplier supply);

  // Has the scan form `p_value` and `log10_p` itself, on the worker threads, where the
  // residual degrees of freedom allow it (see t_tail.h); true if so, and then
  // compute_p_values is not needed. Call after initialize().
  bool p_values_in_scan();

  // Fills `beta` and `se` of every marker (NaN for a singular fit) on `team` threads;
  // `between_rounds` runs on the calling thread between rounds.
  void run_GWAS(int team, const round_hook& between_rounds);

  // p_value = 2 * upper_tail(|beta| / se, df); runs on the calling thread after the scan,
  // since the t distribution function belongs to R.
  void compute_p_values(upper_tail_function upper_tail);

  // The same p-values from the logarithm of the upper tail, which also gives
  // log10_p = -log10(p) where p underflows; log_upper_tail(t, df) = log P(T > t).
  void compute_p_values(upper_tail_function upper_tail, upper_tail_function log_upper_tail);

  association_result summary() const { return {p_value, beta, se}; }

  Eigen::MatrixXd beta;     // m x k
  Eigen::MatrixXd p_value;  // m x k
  Eigen::MatrixXd se;       // m x k
  Eigen::MatrixXd log10_p;  // m x k, from compute_p_values with the log upper tail
  Eigen::VectorXd transformed_y;      // transform * y
  Eigen::MatrixXd transformed_fixed;  // transform * fixed
  int n_markers = 0;
  bool dominance = false;
  bool use_incidence = false;
  int n_terms = 1;

 private:
  struct workspace;

  void allocate(workspace& space) const;
  void scan_block(Eigen::Index block, workspace& space);
  void fit_from_products(Eigen::Index marker, Eigen::Index first_column, Eigen::Index second_column,
                         workspace& space);
  void fit_carefully(Eigen::Index marker, Eigen::Index first_column, Eigen::Index second_column, workspace& space);
  void store(Eigen::Index marker, const double* estimates, const double* variances, double residual_squares);
  void store_tails(Eigen::Index first, Eigen::Index count, workspace& space);
  void store_singular(Eigen::Index marker);

  const Transform& transform_;
  const Eigen::Map<Eigen::VectorXd>& y_;
  const Eigen::Map<Eigen::MatrixXd>& fixed_;
  const Eigen::Map<Eigen::MatrixXd>& markers_;
  const Eigen::Map<Eigen::MatrixXd>& incidence_;
  kernels::instruction_set instructions_;
  marker_supplier supplier_;
  product_preparer prepare_products_;
  product_supplier product_supplier_;
  bool from_products_ = false;  // the scan takes its cross products from product_supplier_
  bool tails_in_scan_ = false;  // each block forms p_value and log10_p (store_tails)
  Eigen::Index supplied_markers_ = 0;
  Eigen::Index marker_rows_ = 0;

  // [Q, r]: an orthonormal basis Q of the transformed fixed covariates (n x p) and the
  // transformed phenotype's residual r on them, so that the fixed covariates drop out
  // of each marker's fit (Frisch-Waugh).
  Eigen::MatrixXd basis_;
  double residual_squares_ = 0.0;  // r'r
  bool fixed_full_rank_ = true;
  bool skip_transform_ = false;  // identity transform without incidence
  double df_ = 0.0;
  Eigen::Index block_markers_ = 1;
};

}  // namespace lumbra

#endif
