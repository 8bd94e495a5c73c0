// Native routines of the steps of multi-shift conjugate gradients: cseed_step,
// cshifted_step.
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
  // Callers pass on the bare data pointer, so a shorter vector would be read past its end. A
  // single value is not recycled as it would be in R arithmetic: with three columns, three values
  // are required.
  if (found.size() != count) throw std::invalid_argument(std::string("one value of `") + name + "` per column is needed");
  return found;
}

}  // namespace

// Advances k solution and direction columns by one step, each with its own a, z and b. `columns`
// names the residual column that each of them uses, so several systems can share one residual:
// columns 1, 1, 2 serve three systems from two residual columns.
LUMBRA_ENTRY SEXP cshifted_step(SEXP solution, SEXP direction, SEXP residual, SEXP columns, SEXP a, SEXP z, SEXP b,
                                SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::dense_matrix x = lumbra::as_dense_matrix(solution);
    const lumbra::dense_matrix p = lumbra::as_dense_matrix(direction);
    const lumbra::dense_matrix r = lumbra::as_dense_matrix(residual);
    const std::vector<int> seeds = lumbra::as_zero_based(columns, static_cast<int>(r.cols()), "columns");
    const Eigen::Index n = x.rows(), k = x.cols();
    // The column count of the residual is left out on purpose, as it may differ from k; it served
    // above as the upper limit for the indices in `columns`.
    if (p.rows() != n || p.cols() != k || r.rows() != n || static_cast<Eigen::Index>(seeds.size()) != k)
      throw std::invalid_argument("the solution, direction and residual columns do not conform");
    const lumbra::dense_vector av = scalars(a, k, "a"), zv = scalars(z, k, "z"), bv = scalars(b, k, "b");
    lumbra::named_list out;
    // The step writes into new R matrices and leaves the inputs alone, because R variables may
    // share the memory behind an argument.
    SEXP next_solution = lumbra::new_matrix(n, k);
    out.add("solution", next_solution);
    SEXP next_direction = lumbra::new_matrix(n, k);
    out.add("direction", next_direction);
    lumbra::shifted_step(x.data(), p.data(), r.data(), n, seeds.data(), k, av.data(), zv.data(), bv.data(),
                         REAL(next_solution), REAL(next_direction), team);
    return out.finish();
  });
}

// Unlike cshifted_step, this step pairs column j of the direction, product and residual directly,
// so all three need the same shape. The scalars of the step go back to R beside the matrices,
// since no state stays here for a later call.
LUMBRA_ENTRY SEXP cseed_step(SEXP direction, SEXP product, SEXP residual, SEXP shift, SEXP rr, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::dense_matrix d = lumbra::as_dense_matrix(direction);
    const lumbra::dense_matrix ad = lumbra::as_dense_matrix(product);
    const lumbra::dense_matrix r = lumbra::as_dense_matrix(residual);
    const Eigen::Index n = d.rows(), k = d.cols();
    if (ad.rows() != n || ad.cols() != k || r.rows() != n || r.cols() != k)
      throw std::invalid_argument("the direction, product and residual columns do not conform");
    const lumbra::dense_vector shifts = scalars(shift, k, "shift"), squares = scalars(rr, k, "rr");
    // Sized before the call, because seed_step receives only a pointer to these records, one for
    // each column.
    std::vector<lumbra::seed_step_scalars> found(static_cast<std::size_t>(k));
    lumbra::named_list out;
    SEXP next_residual = lumbra::new_matrix(n, k);
    out.add("residual", next_residual);
    SEXP next_direction = lumbra::new_matrix(n, k);
    out.add("direction", next_direction);
    lumbra::seed_step(d.data(), ad.data(), r.data(), n, k, shifts.data(), squares.data(), REAL(next_residual),
                      REAL(next_direction), found.data(), team);
    // R has no counterpart to an array of records, so the fields are split into three vectors in
    // column order.
    Eigen::VectorXd alpha(k), updated(k), beta(k);
    for (Eigen::Index j = 0; j < k; ++j) {
      alpha[j] = found[static_cast<std::size_t>(j)].alpha;
      updated[j] = found[static_cast<std::size_t>(j)].updated;
      beta[j] = found[static_cast<std::size_t>(j)].beta;
    }
    out.add("alpha", lumbra::wrap_vector(alpha));
    out.add("updated", lumbra::wrap_vector(updated));
    out.add("beta", lumbra::wrap_vector(beta));
    return out.finish();
  });
}
