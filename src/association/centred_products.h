// Products with the centred genotypes C = X - 1 mu' of a list of markers (mu their
// means over the rows read), the markers read block by block so that one block of
// rows x (at most 1024) doubles is all that is held of X: C' V, C W, or C C' V
// without forming the rows x rows matrix C C'. The streamed mixed-model scan and the
// randomized principal components are passes of these.
#ifndef LUMBRA_ASSOCIATION_CENTRED_PRODUCTS_H
#define LUMBRA_ASSOCIATION_CENTRED_PRODUCTS_H

#include <array>
#include <functional>

#include "eigen.h"
#include "linalg/blocked_product.h"

namespace lumbra {

// Writes markers [first, first + count) of the caller's list as the columns of `out`
// (rows x count, column-major), every missing call already filled (a .bed block
// takes the marker's mean over all samples).
using marker_fill = std::function<void(Eigen::Index first, Eigen::Index count, double* out)>;

enum class centred_product {
  cross,   // C' V: V has `rows` rows, the product one row per marker
  times,   // C V: V has one row per marker, the product `rows` rows
  square   // C C' V: V and the product have `rows` rows
};

struct centred_products_result {
  Eigen::MatrixXd product;
  // Per marker: its mean and its centred sum of squares.
  Eigen::VectorXd means, squares;
};

// The products run on settings.threads threads (so does `fill`,
// as the caller sets it up); settings.between_slices runs between blocks.
centred_products_result centred_products(const marker_fill& fill, Eigen::Index rows, Eigen::Index markers,
                                         const Eigen::Ref<const Eigen::MatrixXd>& V, centred_product kind,
                                         const product_settings& settings);

// Markers held as 2-bit calls, four individuals per byte with the first in the
// lowest bits, `stride` bytes per marker (a .bed file's layout).
struct packed_markers {
  // Writes the calls of markers [first, first + count) of the list to `out`
  // (count * stride bytes). Runs on the calling thread.
  std::function<void(Eigen::Index first, Eigen::Index count, unsigned char* out)> read;
  Eigen::Index stride = 0;
  Eigen::Index samples = 0;
  // The genotype of each call value; a missing call counts as its marker's mean
  // over the observed calls of all `samples`.
  std::array<double, 4> value{};
  std::array<bool, 4> missing{};
  // The individuals read (0-based, each below `samples`); null for all, in order.
  const int* rows = nullptr;
  Eigen::Index row_count = 0;
};

// The same products from packed calls: each block of markers is decoded in tiles of
// a few hundred individuals, centred as they are decoded, and multiplied while the
// tile is in cache, so no decoded block ever goes through memory. The rows of the
// products are the individuals read.
centred_products_result centred_products(const packed_markers& source, Eigen::Index markers,
                                         const Eigen::Ref<const Eigen::MatrixXd>& V, centred_product kind,
                                         const product_settings& settings);

}  // namespace lumbra

#endif
