#include "association/association_model.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>


#include "association/column_products.h"
#include "association/paced_rounds.h"
#include "association/t_tail.h"
#include "linalg/sparse_block_product.h"
#include "linalg/blocked_product.h"

namespace lumbra {
namespace {

using Eigen::Index;
using column_block = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// A covariate whose part not explained by the covariates before it has less than this
// fraction of its own norm makes the system singular (the tolerance lm.fit uses).
constexpr double rank_tolerance = 1e-7;
constexpr double rank_tolerance_squared = rank_tolerance * rank_tolerance;

// The fast fit works from cross products and so loses about log10(1 / ratio) digits when
// the marker is close to the fixed covariates or explains nearly all of the phenotype;
// below this ratio the marker is refitted from its projected columns instead.
constexpr double careful_ratio = 1e-3;

// Markers per block: enough columns for the transform to be a matrix-matrix product,
// few enough for a block of transformed covariates to stay in cache. Block boundaries
// depend only on these constants, never on the number of threads.
constexpr Index dense_block_markers = 128;
constexpr Index sparse_block_markers = 64;

// v -= (q'v) q for each column q of the n x count basis, twice: the second sweep removes
// what rounding left of the first.
void project_out(const double* basis, Index count, Index n, double* v) {
  for (int sweep = 0; sweep < 2; ++sweep)
    for (Index q = 0; q < count; ++q) {
      const double* column = basis + q * n;
      const double weight = ordered_dot(column, v, n);
      for (Index i = 0; i < n; ++i) v[i] -= weight * column[i];
    }
}

// The library's blocked product on the calling thread alone: the scan's team already
// spreads the blocks, and a block's sums then follow its columns only, never the team.
void transform_block(const Eigen::Map<Eigen::MatrixXd>& transform, const column_block& in, Eigen::MatrixXd& out,
                     kernels::instruction_set instructions) {
  product_settings settings;
  settings.threads = 1;
  settings.instructions = instructions;
  out.leftCols(in.cols()).setZero();
  blocked_product(factor_of(transform), factor_of_transpose(in), transform.rows(), in.cols(), transform.cols(), false,
                  settings, out.data(), out.rows());
}

void transform_block(const Eigen::MappedSparseMatrix<double>& transform, const column_block& in, Eigen::MatrixXd& out,
                     kernels::instruction_set) {
  sparse_times_block(transform, in.data(), in.outerStride(), in.cols(), out.data(), out.rows());
}

// An identity transform changes no value (each output is 0 + 1 * input), so its
// product can be skipped.
bool is_identity(const Eigen::Map<Eigen::MatrixXd>&) { return false; }

bool is_identity(const Eigen::MappedSparseMatrix<double>& transform) {
  const Index n = transform.cols();
  if (transform.rows() != n || transform.nonZeros() != n) return false;
  const int* starts = transform.outerIndexPtr();
  const int* rows = transform.innerIndexPtr();
  const double* values = transform.valuePtr();
  for (Index j = 0; j < n; ++j)
    if (starts[j] != j || starts[j + 1] != j + 1 || rows[j] != j || values[j] != 1.0) return false;
  return true;
}

void subtract_multiple(double* v, double weight, const double* u, Index n) {
  for (Index i = 0; i < n; ++i) v[i] -= weight * u[i];
}

}  // namespace

template <class Transform>
struct GWA<Transform>::workspace {
  Eigen::MatrixXd supplied;     // r x block: marker codes from the supplier (supplier only)
  Eigen::MatrixXd codes;        // r x K: marker codes, then dominance codes (dominance only)
  Eigen::MatrixXd observed;     // N x K: incidence * codes (use_incidence only)
  Eigen::MatrixXd covariates;   // n x K: transform * (observed or codes)
  const double* terms = nullptr;  // the block's transformed covariates, columns `terms_stride` apart
  Index terms_stride = 0;
  Eigen::VectorXd squares;      // K: z'z per covariate column
  Eigen::MatrixXd products;     // (p + 1) x K: [Q, r]'z per covariate column
  Eigen::VectorXd cross;        // markers of the block: marker column' dominance column
  Eigen::MatrixXd projected;    // n x k: a marker's covariates with the fixed part removed
  Eigen::VectorXd residual;     // n
  std::vector<double> t;        // K: |beta| / se of the block (tails in the scan only)
  std::vector<two_sided_tail> tails;  // K
};

template <class Transform>
GWA<Transform>::GWA(const Transform& transform, const Eigen::Map<Eigen::VectorXd>& y,
                    const Eigen::Map<Eigen::MatrixXd>& fixed, const Eigen::Map<Eigen::MatrixXd>& markers,
                    const Eigen::Map<Eigen::MatrixXd>& incidence, kernels::instruction_set instructions)
    : transform_(transform),
      y_(y),
      fixed_(fixed),
      markers_(markers),
      incidence_(incidence),
      instructions_(instructions),
      marker_rows_(markers.rows()) {}

template <class Transform>
void GWA<Transform>::supply_markers(Index count, Index rows, marker_supplier supplier) {
  supplier_ = std::move(supplier);
  supplied_markers_ = count;
  marker_rows_ = rows;
}

template <class Transform>
void GWA<Transform>::supply_products(product_preparer prepare, product_supplier supply) {
  prepare_products_ = std::move(prepare);
  product_supplier_ = std::move(supply);
}

template <class Transform>
void GWA<Transform>::initialize(bool dominance_term, bool with_incidence) {
  dominance = dominance_term;
  n_markers = static_cast<int>(supplier_ ? supplied_markers_ : markers_.cols());
  transformed_y = transform_ * y_;
  transformed_fixed = transform_ * fixed_;
  n_terms = dominance ? 2 : 1;
  beta.resize(n_markers, n_terms);
  p_value.resize(n_markers, n_terms);
  se.resize(n_markers, n_terms);
  use_incidence = with_incidence;
  skip_transform_ = !use_incidence && is_identity(transform_);

  const Index n = transformed_fixed.rows();
  const Index p = transformed_fixed.cols();
  df_ = static_cast<double>(n) - static_cast<double>(p) - static_cast<double>(n_terms);
  block_markers_ = std::is_same<Transform, Eigen::MappedSparseMatrix<double>>::value ? sparse_block_markers
                                                                                     : dense_block_markers;

  // Unpivoted Householder QR: |R(i, i)| is the norm of fixed column i orthogonal to the
  // columns before it, the same rank test lm.fit makes.
  basis_.resize(n, p + 1);
  fixed_full_rank_ = n >= p;
  if (fixed_full_rank_ && p > 0) {
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(transformed_fixed);
    for (Index i = 0; i < p; ++i)
      if (!(std::abs(qr.matrixQR()(i, i)) > rank_tolerance * transformed_fixed.col(i).norm()))
        fixed_full_rank_ = false;
    if (fixed_full_rank_) basis_.leftCols(p) = qr.householderQ() * Eigen::MatrixXd::Identity(n, p);
  }
  const bool products_wanted = prepare_products_ && supplier_ && skip_transform_ && !dominance && fixed_full_rank_;
  // A constant first covariate (the intercept) gives a first basis column that is
  // constant up to rounding; made exactly constant, its products with a marker are the
  // marker's sum, which the product supplier forms from counts.
  if (products_wanted && p > 0 && transformed_fixed(0, 0) != 0.0 &&
      (transformed_fixed.col(0).array() == transformed_fixed(0, 0)).all())
    basis_.col(0).setConstant(std::copysign(1.0 / std::sqrt(static_cast<double>(n)), basis_(0, 0)));
  basis_.col(p) = transformed_y;
  if (fixed_full_rank_) project_out(basis_.data(), p, n, basis_.col(p).data());
  residual_squares_ = ordered_dot(basis_.col(p).data(), basis_.col(p).data(), n);
  from_products_ = products_wanted && prepare_products_(basis_.data(), n, basis_.cols());
}

template <class Transform>
void GWA<Transform>::allocate(workspace& space) const {
  const Index columns = block_markers_ * n_terms;
  const Index n = transformed_fixed.rows();
  if (supplier_) space.supplied.resize(marker_rows_, block_markers_);
  if (dominance) space.codes.resize(marker_rows_, columns);
  if (use_incidence) space.observed.resize(incidence_.rows(), columns);
  if (!skip_transform_) space.covariates.resize(n, columns);
  space.squares.resize(columns);
  space.products.resize(basis_.cols(), columns);
  space.cross.resize(block_markers_);
  space.projected.resize(n, n_terms);
  space.residual.resize(n);
  if (tails_in_scan_) {
    space.t.resize(static_cast<std::size_t>(columns));
    space.tails.resize(static_cast<std::size_t>(columns));
  }
}

template <class Transform>
bool GWA<Transform>::p_values_in_scan() {
  tails_in_scan_ = df_ > 0.0 && df_ <= t_tail_max_df;
  if (tails_in_scan_) log10_p.resize(beta.rows(), beta.cols());
  return tails_in_scan_;
}

template <class Transform>
void GWA<Transform>::run_GWAS(int team, const round_hook& between_rounds) {
  const Index m = n_markers;
  if (!fixed_full_rank_) {
    // Every marker's normal matrix contains the singular F'F.
    beta.setConstant(not_a_number);
    se.setConstant(not_a_number);
    if (tails_in_scan_) {
      p_value.setConstant(not_a_number);
      log10_p.setConstant(not_a_number);
    }
    if (m > 0) between_rounds(m);
    return;
  }
  const Index blocks = (m + block_markers_ - 1) / block_markers_;
  const int threads = static_cast<int>(std::min<Index>(std::max(1, team), blocks));
  if (blocks == 0) return;

  // Work storage is allocated here, on the calling thread, so that a failed allocation
  // is an ordinary exception rather than one inside the parallel region.
  std::vector<workspace> spaces(threads);
  for (workspace& space : spaces) allocate(space);
  run_paced_rounds(
      blocks, threads, [&](Index block, int me) { scan_block(block, spaces[me]); },
      [&](Index done) { between_rounds(std::min(m, done * block_markers_)); });
}

template <class Transform>
void GWA<Transform>::scan_block(Index block, workspace& space) {
  const Index first = block * block_markers_;
  const Index count = std::min<Index>(block_markers_, n_markers - first);
  const Index columns = count * n_terms;
  const Index r = marker_rows_;
  const Index n = transformed_fixed.rows();

  if (from_products_) {
    product_supplier_(first, count, space.squares.data(), space.products.data());
    for (Index b = 0; b < count; ++b) fit_from_products(first + b, b, count + b, space);
    return store_tails(first, count, space);
  }
  const double* codes;
  if (supplier_) {
    supplier_(first, count, space.supplied.data());
    codes = space.supplied.data();
  } else {
    codes = markers_.data() + first * r;
  }
  Index rows = r;
  if (dominance) {
    const column_block x(codes, r, count, Eigen::OuterStride<>(r));
    space.codes.leftCols(count) = x;
    space.codes.middleCols(count, count) = 1.0 - x.array().abs();
    codes = space.codes.data();
  }
  if (use_incidence) {
    const column_block x(codes, rows, columns, Eigen::OuterStride<>(rows));
    space.observed.leftCols(columns).noalias() = incidence_ * x;
    codes = space.observed.data();
    rows = incidence_.rows();
  }
  if (skip_transform_) {
    space.terms = codes;
    space.terms_stride = rows;
  } else {
    const column_block source(codes, rows, columns, Eigen::OuterStride<>(rows));
    transform_block(transform_, source, space.covariates, instructions_);
    space.terms = space.covariates.data();
    space.terms_stride = space.covariates.rows();
  }

  column_products(space.terms, space.terms_stride, n, columns, basis_.data(), n, basis_.cols(), space.squares.data(),
                  space.products.data());
  if (dominance)
    for (Index b = 0; b < count; ++b) {
      const double* marker = space.terms + b * space.terms_stride;
      space.cross[b] = ordered_dot(marker, marker + count * space.terms_stride, n);
    }
  for (Index b = 0; b < count; ++b) fit_from_products(first + b, b, count + b, space);
  store_tails(first, count, space);
}

// p_value and log10_p of the block's markers from their t statistics, all at once (a
// singular fit's NaN gives NaN).
template <class Transform>
void GWA<Transform>::store_tails(Index first, Index count, workspace& space) {
  if (!tails_in_scan_) return;
  const double ln10 = std::log(10.0);
  for (int c = 0; c < n_terms; ++c) {
    for (Index b = 0; b < count; ++b)
      space.t[static_cast<std::size_t>(b)] = std::abs(beta(first + b, c)) / se(first + b, c);
    t_two_sided_tails(space.t.data(), static_cast<std::size_t>(count), df_, space.tails.data(), instructions_);
    for (Index b = 0; b < count; ++b) {
      const two_sided_tail& tail = space.tails[static_cast<std::size_t>(b)];
      p_value(first + b, c) = tail.p;
      log10_p(first + b, c) = -tail.log_p / ln10;
    }
  }
}

template <class Transform>
void GWA<Transform>::fit_from_products(Index marker, Index a, Index d, workspace& space) {
  const Index p = basis_.cols() - 1;
  const double* wa = space.products.col(a).data();
  double waa = 0.0;
  for (Index q = 0; q < p; ++q) waa += wa[q] * wa[q];
  // Schur complement of F'F in the normal matrix, built from the basis of F.
  const double saa = space.squares[a] - waa;
  if (!(saa > careful_ratio * space.squares[a])) return fit_carefully(marker, a, d, space);
  const double ca = wa[p];
  double estimates[2], variances[2], explained;
  if (n_terms == 1) {
    estimates[0] = ca / saa;
    variances[0] = 1.0 / saa;
    explained = ca * estimates[0];
  } else {
    const double* wd = space.products.col(d).data();
    double wdd = 0.0, wad = 0.0;
    for (Index q = 0; q < p; ++q) {
      wdd += wd[q] * wd[q];
      wad += wa[q] * wd[q];
    }
    const double sdd = space.squares[d] - wdd;
    const double sad = space.cross[a] - wad;
    const double pivot = sdd - sad * sad / saa;
    if (!(pivot > careful_ratio * space.squares[d])) return fit_carefully(marker, a, d, space);
    const double determinant = saa * pivot;
    const double cd = wd[p];
    estimates[0] = (sdd * ca - sad * cd) / determinant;
    estimates[1] = (saa * cd - sad * ca) / determinant;
    variances[0] = sdd / determinant;
    variances[1] = saa / determinant;
    explained = estimates[0] * ca + estimates[1] * cd;
  }
  const double residual_squares = residual_squares_ - explained;
  if (!(residual_squares > careful_ratio * residual_squares_)) return fit_carefully(marker, a, d, space);
  store(marker, estimates, variances, residual_squares);
}

// Gram-Schmidt on the marker's columns after the fixed covariates: slower than the cross
// products but accurate to rounding, and it decides singularity as lm.fit does.
template <class Transform>
void GWA<Transform>::fit_carefully(Index marker, Index a, Index d, workspace& space) {
  const Index n = transformed_fixed.rows();
  const Index p = basis_.cols() - 1;
  if (from_products_) {
    // The products came without the columns: this marker's is decoded now.
    supplier_(marker, 1, space.supplied.col(a).data());
    space.terms = space.supplied.data();
    space.terms_stride = space.supplied.rows();
  }
  const Index columns[2] = {a, d};
  double norms[2];
  for (int c = 0; c < n_terms; ++c) {
    const double* z = space.terms + columns[c] * space.terms_stride;
    norms[c] = ordered_dot(z, z, n);
    std::copy(z, z + n, space.projected.col(c).data());
    project_out(basis_.data(), p, n, space.projected.col(c).data());
  }
  space.residual = basis_.col(p);
  double* residual = space.residual.data();
  double* e0 = space.projected.col(0).data();

  const double d0 = ordered_dot(e0, e0, n);
  if (!(d0 > rank_tolerance_squared * norms[0])) return store_singular(marker);
  const double h0 = ordered_dot(e0, residual, n) / d0;
  subtract_multiple(residual, h0, e0, n);
  double estimates[2], variances[2];
  if (n_terms == 1) {
    estimates[0] = h0;
    variances[0] = 1.0 / d0;
  } else {
    double* e1 = space.projected.col(1).data();
    const double rho = ordered_dot(e0, e1, n) / d0;
    subtract_multiple(e1, rho, e0, n);
    const double d1 = ordered_dot(e1, e1, n);
    if (!(d1 > rank_tolerance_squared * norms[1])) return store_singular(marker);
    const double h1 = ordered_dot(e1, residual, n) / d1;
    subtract_multiple(residual, h1, e1, n);
    estimates[0] = h0 - rho * h1;
    estimates[1] = h1;
    variances[0] = 1.0 / d0 + rho * rho / d1;
    variances[1] = 1.0 / d1;
  }
  store(marker, estimates, variances, ordered_dot(residual, residual, n));
}

template <class Transform>
void GWA<Transform>::store(Index marker, const double* estimates, const double* variances, double residual_squares) {
  const double s2 = residual_squares / df_;
  for (int c = 0; c < n_terms; ++c) {
    beta(marker, c) = estimates[c];
    se(marker, c) = std::sqrt(s2 * variances[c]);
  }
}

template <class Transform>
void GWA<Transform>::store_singular(Index marker) {
  for (int c = 0; c < n_terms; ++c) {
    beta(marker, c) = not_a_number;
    se(marker, c) = not_a_number;
  }
}

template <class Transform>
void GWA<Transform>::compute_p_values(upper_tail_function upper_tail) {
  const Index count = beta.size();
  const double* estimates = beta.data();
  const double* errors = se.data();
  double* out = p_value.data();
  for (Index k = 0; k < count; ++k) out[k] = 2.0 * upper_tail(std::abs(estimates[k]) / errors[k], df_);
}

template <class Transform>
void GWA<Transform>::compute_p_values(upper_tail_function upper_tail, upper_tail_function log_upper_tail) {
  log10_p.resize(beta.rows(), beta.cols());
  const Index count = beta.size();
  const double* estimates = beta.data();
  const double* errors = se.data();
  double* out = p_value.data();
  double* logs = log10_p.data();
  const double ln10 = std::log(10.0);
  // exp() of a logarithm near the underflow of doubles loses digits; there the tail
  // itself is taken.
  constexpr double log_smallest_accurate = -700.0;
  for (Index k = 0; k < count; ++k) {
    const double t = std::abs(estimates[k]) / errors[k];
    const double log_tail = log_upper_tail(t, df_);
    logs[k] = -(log_tail + std::log(2.0)) / ln10;
    out[k] = log_tail > log_smallest_accurate ? 2.0 * std::exp(log_tail) : 2.0 * upper_tail(t, df_);
  }
}

template class GWA<Eigen::Map<Eigen::MatrixXd>>;
template class GWA<Eigen::MappedSparseMatrix<double>>;

}  // namespace lumbra
