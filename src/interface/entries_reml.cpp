// Entry points of restricted maximum likelihood: the band form of a relationship
// matrix (creml_reduce), the profiled restricted likelihood, its maximum over log
// delta and the solves in that form (creml_profile, creml_search, creml_band_solve),
// its eigenvalues and positive definiteness (creml_band_eigenvalues,
// creml_band_positive), what prediction error variances need
// (creml_shifted_inverse), and the symmetry check of a relationship matrix
// (crelationship_asymmetry).
#include <limits>
#include <string>
#include <vector>

#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "reml/band_reduction.h"
#include "reml/shifted_inverse.h"
#include "reml/symmetry.h"

namespace {

// Carries a relationship matrix and its data through a band form, so that likelihoods, solves and
// eigenvalues at many values of delta can share one reduction. creml_reduce picks rows of K,
// reduces them and rotates the data into the band's basis, which is the form creml_profile and
// creml_search take. creml_band_solve solves in that basis and rotates back, so its `reflectors`,
// `tau` and `band` must come from the same reduction. The shifted inverse and the asymmetry check
// work on K itself. Nothing is kept between calls: R holds the pieces and passes them in again.
lumbra::band_matrix as_band(SEXP band) {
  const lumbra::dense_matrix values = lumbra::as_dense_matrix(band);
  // Band storage needs one row for the diagonal alone, so a matrix without rows describes no band.
  if (values.rows() < 1) throw std::invalid_argument("`band` must have at least one row");
  lumbra::band_matrix b;
  b.values = values;
  return b;
}

// `rows` index the square matrix `K`; the result is their count.
std::vector<int> relationship_rows(const lumbra::dense_matrix& k, SEXP rows) {
  // The square check comes first because the indices pick both rows and columns of K, while their
  // range is checked against the row count alone.
  lumbra::require_square("K", k.rows(), k.cols());
  return lumbra::as_zero_based(rows, static_cast<int>(k.rows()), "`rows`");
}

// [z F] for a model in the band's basis.
lumbra::dense_matrix band_data(const lumbra::band_matrix& b, SEXP data) {
  const lumbra::dense_matrix values = lumbra::as_dense_matrix(data);
  lumbra::require_equal_sizes("data", values.rows(), lumbra::extent::rows, "band", b.size(), lumbra::extent::columns);
  // The first column is z, so the fixed columns number cols() - 1, and the rows must exceed that
  // to leave at least one residual degree of freedom. With z and three fixed columns, four rows
  // pass and three are refused.
  if (values.cols() < 1 || values.rows() <= values.cols() - 1)
    throw std::invalid_argument("`data` needs more rows than fixed columns");
  return values;
}

// Appends to a list the caller has begun, so these entries come first in creml_profile but after
// `found` and `log_delta` in creml_search.
void add_profile(lumbra::named_list& out, const lumbra::restricted_profile& fit) {
  out.add("loglik", lumbra::wrap_double(fit.loglik));
  out.add("sigma2", lumbra::wrap_double(fit.sigma2));
  out.add("beta", lumbra::wrap_vector(fit.beta));
}

// The tolerance in log delta of the searches of gblup() and the scan's null model:
// the argument's last digits barely move the variance components.
constexpr double search_tolerance = 1e-10;

}  // namespace

LUMBRA_ENTRY SEXP creml_reduce(SEXP K, SEXP rows, SEXP bandwidth, SEXP data, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::dense_matrix k = lumbra::as_dense_matrix(K);
    const std::vector<int> used = relationship_rows(k, rows);
    const int n = static_cast<int>(used.size());
    const int kd = lumbra::as_int(bandwidth);
    // An owned copy, because the rotation below overwrites it and R's matrix must keep its values.
    Eigen::MatrixXd rotated = lumbra::as_dense_matrix(data);
    lumbra::require_equal_sizes("data", rotated.rows(), lumbra::extent::rows, "rows", n, lumbra::extent::entries);
    lumbra::named_list out;
    // The reduction writes the n by n reflectors straight into R's memory, which spares a second
    // copy of that size. The matrix joins `out` before anything else is allocated, since R's
    // garbage collector may free an object that nothing protects.
    SEXP reflectors = lumbra::new_matrix(n, n);
    out.add("reflectors", reflectors);
    Eigen::VectorXd tau;
    const lumbra::band_matrix band =
        lumbra::reduce_to_band(k.data(), static_cast<int>(k.rows()), used, kd, REAL(reflectors), tau, team);
    // Must follow the reduction, which fills the `reflectors` and `tau` read here. The last
    // argument, true, takes the data into the band's basis; creml_band_solve passes false for the
    // way back.
    lumbra::apply_band_rotation(REAL(reflectors), n, kd, tau, rotated, true);
    out.add("tau", lumbra::wrap_vector(tau));
    out.add("band", lumbra::wrap_matrix(band.values));
    out.add("rotated", lumbra::wrap_matrix(rotated));
    out.add("bound", lumbra::wrap_double(lumbra::band_row_sum_bound(band)));
    return out.finish();
  });
}

// Takes delta itself, whereas creml_search reports its maximum as `log_delta`, so that result
// cannot be passed here unchanged.
LUMBRA_ENTRY SEXP creml_profile(SEXP band, SEXP data, SEXP delta) {
  return lumbra::run_entry([&] {
    const lumbra::band_matrix b = as_band(band);
    const lumbra::restricted_profile fit = lumbra::band_profile(b, band_data(b, data), lumbra::as_double(delta));
    lumbra::named_list out;
    add_profile(out, fit);
    return out.finish();
  });
}

LUMBRA_ENTRY SEXP creml_search(SEXP band, SEXP data, SEXP grid) {
  return lumbra::run_entry([&] {
    const lumbra::band_matrix b = as_band(band);
    const Eigen::VectorXd points = lumbra::as_dense_vector(grid);
    if (points.size() < 1) throw std::invalid_argument("`grid` is empty");
    // The negated comparison also refuses a NaN among several points, since comparing with NaN is
    // always false. Equal neighbours fail too: 0, 1, 1 throws at g = 2. A single point skips the
    // loop.
    for (Eigen::Index g = 1; g < points.size(); ++g)
      if (!(points[g] > points[g - 1])) throw std::invalid_argument("`grid` must be increasing");
    const lumbra::restricted_maximum best = lumbra::band_maximum(
        b, band_data(b, data), std::vector<double>(points.data(), points.data() + points.size()), search_tolerance);
    lumbra::named_list out;
    out.add("found", lumbra::call_r([&] { return Rf_ScalarLogical(best.found); }));
    // Without a maximum, `log_delta` is NaN and the list has no `loglik`, `sigma2` or `beta`, so R
    // code must look at `found` before it reads them.
    out.add("log_delta", lumbra::wrap_double(best.found ? best.log_delta : std::numeric_limits<double>::quiet_NaN()));
    if (best.found) add_profile(out, best.profile);
    return out.finish();
  });
}

LUMBRA_ENTRY SEXP creml_band_solve(SEXP reflectors, SEXP tau, SEXP band, SEXP data, SEXP delta) {
  return lumbra::run_entry([&] {
    const lumbra::band_matrix b = as_band(band);
    Eigen::MatrixXd w = lumbra::as_dense_matrix(data);
    lumbra::require_equal_sizes("data", w.rows(), lumbra::extent::rows, "band", b.size(), lumbra::extent::columns);
    // Works in place: w enters as right-hand sides in the band's basis and leaves as the solutions
    // in that same basis.
    lumbra::band_solve(b, lumbra::as_double(delta), w);
    // A band of width 0 is diagonal and gets no rotation back. `reflectors` and `tau` are then not
    // even converted, and the solution stays in the basis in which `data` came.
    if (b.bandwidth() > 0) {
      const lumbra::dense_matrix q = lumbra::as_dense_matrix(reflectors);
      lumbra::require_equal_sizes("reflectors", q.rows(), lumbra::extent::rows, "band", b.size(),
                                  lumbra::extent::columns);
      lumbra::require_square("reflectors", q.rows(), q.cols());
      const Eigen::VectorXd scalars = lumbra::as_dense_vector(tau);
      // There is one scalar for each reflector, and the count follows from the band: size 10 with
      // bandwidth 3 needs 7 of them.
      if (scalars.size() != b.size() - b.bandwidth())
        throw std::invalid_argument("`tau` does not fit the band");
      // LAPACK sets the unit entry of each reflector while applying it and restores it.
      lumbra::apply_band_rotation(REAL(reflectors), b.size(), b.bandwidth(), scalars, w, false);
    }
    return lumbra::wrap_matrix(w);
  });
}

LUMBRA_ENTRY SEXP creml_band_positive(SEXP band, SEXP shift) {
  return lumbra::run_entry([&] {
    lumbra::band_matrix factor;
    // A Cholesky factorisation goes through only for a positive definite matrix, so its success is
    // the answer and the factor itself is dropped.
    const bool positive = lumbra::band_cholesky(as_band(band), lumbra::as_double(shift), factor);
    return lumbra::call_r([&] { return Rf_ScalarLogical(positive); });
  });
}

LUMBRA_ENTRY SEXP creml_band_eigenvalues(SEXP band) {
  return lumbra::run_entry([&] { return lumbra::wrap_vector(lumbra::band_eigenvalues(as_band(band))); });
}

LUMBRA_ENTRY SEXP creml_shifted_inverse(SEXP K, SEXP rows, SEXP delta, SEXP columns, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::dense_matrix k = lumbra::as_dense_matrix(K);
    const std::vector<int> used = relationship_rows(k, rows);
    const Eigen::MatrixXd c = lumbra::as_dense_matrix(columns);
    // `columns` has a row for each picked index, not for each row of K: picking 40 rows of a 100
    // by 100 matrix calls for 40 rows here.
    lumbra::require_equal_sizes("columns", c.rows(), lumbra::extent::rows, "rows", static_cast<Eigen::Index>(used.size()),
                                lumbra::extent::entries);
    const lumbra::shifted_inverse parts =
        lumbra::shifted_inverse_parts(k.data(), static_cast<int>(k.rows()), used, lumbra::as_double(delta), c, team);
    lumbra::named_list out;
    out.add("diagonal", lumbra::wrap_vector(parts.diagonal));
    out.add("solved", lumbra::wrap_matrix(parts.solved));
    return out.finish();
  });
}

LUMBRA_ENTRY SEXP crelationship_asymmetry(SEXP K) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix k = lumbra::as_dense_matrix(K);
    lumbra::require_square("K", k.rows(), k.cols());
    const lumbra::asymmetry found = lumbra::largest_asymmetry(k.data(), k.rows());
    // The five numbers carry no names, so R code depends on their order. Row and column change
    // from 0-based to 1-based, so the pair 2, 5 is reported as 3, 6, and the finite flag becomes 1
    // or 0 to fit a numeric vector.
    Eigen::VectorXd out(5);
    out << static_cast<double>(found.row + 1), static_cast<double>(found.column + 1), found.gap, found.largest,
        found.finite ? 1.0 : 0.0;
    return lumbra::wrap_vector(out);
  });
}
