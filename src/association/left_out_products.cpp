/*
 * Sums the segments' products C_s C_s' V, passing each segment only the columns that keep it. A
 * segment that no column keeps, or that is empty, is not read at all.
 */
#include "association/left_out_products.h"

#include <limits>

namespace lumbra {

using Eigen::Index;

centred_products_result left_out_products(const segment_square& square, const std::vector<Index>& sizes,
                                          const std::vector<int>& left_out, const Eigen::Ref<const Eigen::MatrixXd>& V) {
  Index markers = 0;
  for (const Index size : sizes) markers += size;
  const double unread = std::numeric_limits<double>::quiet_NaN();
  centred_products_result out;
  out.product = Eigen::MatrixXd::Zero(V.rows(), V.cols());
  out.means = Eigen::VectorXd::Constant(markers, unread);
  out.squares = Eigen::VectorXd::Constant(markers, unread);
  Index first = 0;
  // The offset moves on by the current segment's size before s does, and also after a continue, so
  // skipped segments still count.
  for (std::size_t s = 0; s < sizes.size(); first += sizes[s], ++s) {
    std::vector<Index> kept;
    // left_out is 1-based: with sizes {3, 2} and left_out {0, 2}, segment 0 takes both columns,
    // and segment 1, starting at marker 3, only column 0.
    for (Index j = 0; j < V.cols(); ++j)
      if (left_out[static_cast<std::size_t>(j)] != static_cast<int>(s) + 1) kept.push_back(j);
    if (kept.empty() || sizes[s] == 0) continue;
    centred_products_result found;
    // When every column stays, V is passed as it is, without a copy.
    if (static_cast<Index>(kept.size()) == V.cols()) {
      found = square(first, sizes[s], V);
      out.product += found.product;
    } else {
      Eigen::MatrixXd W(V.rows(), static_cast<Index>(kept.size()));
      for (std::size_t i = 0; i < kept.size(); ++i) W.col(static_cast<Index>(i)) = V.col(kept[i]);
      found = square(first, sizes[s], W);
      for (std::size_t i = 0; i < kept.size(); ++i) out.product.col(kept[i]) += found.product.col(static_cast<Index>(i));
    }
    out.means.segment(first, sizes[s]) = found.means;
    out.squares.segment(first, sizes[s]) = found.squares;
  }
  return out;
}

}  // namespace lumbra
