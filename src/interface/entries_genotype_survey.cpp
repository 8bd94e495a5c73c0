// Entry points that prepare an in-memory genotype matrix for the relationship
// matrices: cgenotype_survey reads it once, cgenotype_take writes the kept markers.
#include <stdexcept>
#include <vector>

#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "genotypes/genotype_survey.h"

namespace lumbra {
namespace {

// Calls `run` with the entries of the matrix `X`, double, integer or logical.
template <typename Run>
SEXP with_entries(SEXP X, Run run) {
  if (!Rf_isMatrix(X) || (TYPEOF(X) != REALSXP && TYPEOF(X) != INTSXP && TYPEOF(X) != LGLSXP))
    throw std::invalid_argument("X must be a double, integer or logical matrix");
  const Eigen::Index rows = Rf_nrows(X), columns = Rf_ncols(X);
  if (TYPEOF(X) == REALSXP) return run(double_entries{REAL(X)}, rows, columns);
  return run(integer_entries{TYPEOF(X) == INTSXP ? INTEGER(X) : LOGICAL(X), NA_INTEGER}, rows, columns);
}

SEXP wrap_doubles(const std::vector<double>& values) {
  return wrap_vector(Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size())));
}

}  // namespace
}  // namespace lumbra

// list(range = c(lowest, highest) of the observed values, or NULL without any;
// missing, constant, mean, shifted_mean per column).
LUMBRA_ENTRY SEXP cgenotype_survey(SEXP X, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    return lumbra::with_entries(X, [&](const auto& entries, Eigen::Index rows, Eigen::Index columns) {
      const lumbra::genotype_survey survey = lumbra::survey_genotypes(entries, rows, columns, team);
      lumbra::named_list out;
      out.add("range", survey.observed ? lumbra::wrap_doubles({survey.lowest, survey.highest}) : R_NilValue);
      out.add("missing", lumbra::wrap_doubles(survey.missing));
      SEXP constant = lumbra::call_r([&] { return Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(columns)); });
      out.add("constant", constant);
      std::copy(survey.constant.begin(), survey.constant.end(), LOGICAL(constant));
      out.add("mean", lumbra::wrap_doubles(survey.mean));
      out.add("shifted_mean", lumbra::wrap_doubles(survey.shifted_mean));
      return out.finish();
    });
  });
}

// The columns `columns` (1-based) of X minus `shift`, each missing call replaced by
// its column's entry of `fill` (one per taken column).
LUMBRA_ENTRY SEXP cgenotype_take(SEXP X, SEXP columns, SEXP shift, SEXP fill, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    return lumbra::with_entries(X, [&](const auto& entries, Eigen::Index rows, Eigen::Index width) {
      const std::vector<int> taken = lumbra::as_zero_based(columns, static_cast<int>(width), "columns");
      const lumbra::dense_vector values = lumbra::as_dense_vector(fill);
      if (values.size() != static_cast<Eigen::Index>(taken.size()))
        throw std::invalid_argument("fill must have one entry per taken column");
      const double by = lumbra::as_double(shift);
      SEXP out = lumbra::new_matrix(rows, static_cast<Eigen::Index>(taken.size()));
      lumbra::take_genotypes(entries, rows, taken, by, values.data(), REAL(out), team);
      return out;
    });
  });
}
