// Native routine of a step of multi-shift conjugate gradients: cshifted_step.
#include <stdexcept>
#include <vector>

#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "linalg/shifted_step.h"

namespace {

// A numeric vector of `count` elements.
lumbra::dense_vector scalars(SEXP value, Eigen::Index count, const char* name) {
  const lumbra::dense_vector found = lumbra::as_dense_vector(value);
  if (found.size() != count) throw std::invalid_argument(std::string("one value of `") + name + "` per column is needed");
  return found;
}

}  // namespace

LUMBRA_ENTRY SEXP cshifted_step(SEXP solution, SEXP direction, SEXP residual, SEXP columns, SEXP a, SEXP z, SEXP b,
                                SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::dense_matrix x = lumbra::as_dense_matrix(solution);
    const lumbra::dense_matrix p = lumbra::as_dense_matrix(direction);
    const lumbra::dense_matrix r = lumbra::as_dense_matrix(residual);
    const std::vector<int> seeds = lumbra::as_zero_based(columns, static_cast<int>(r.cols()), "columns");
    const Eigen::Index n = x.rows(), k = x.cols();
    if (p.rows() != n || p.cols() != k || r.rows() != n || static_cast<Eigen::Index>(seeds.size()) != k)
      throw std::invalid_argument("the solution, direction and residual columns do not conform");
    const lumbra::dense_vector av = scalars(a, k, "a"), zv = scalars(z, k, "z"), bv = scalars(b, k, "b");
    lumbra::named_list out;
    SEXP next_solution = lumbra::new_matrix(n, k);
    out.add("solution", next_solution);
    SEXP next_direction = lumbra::new_matrix(n, k);
    out.add("direction", next_direction);
    lumbra::shifted_step(x.data(), p.data(), r.data(), n, seeds.data(), k, av.data(), zv.data(), bv.data(),
                         REAL(next_solution), REAL(next_direction), team);
    return out.finish();
  });
}
