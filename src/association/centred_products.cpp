/*
 * Forms products with mean-centred genotypes in two ways: from dense blocks that a callback fills,
 * and from packed 2-bit calls decoded tile by tile. Both walk the markers in blocks and settle a
 * block's means and squares first, since the centring needs them. For the square product, each
 * block's C' V goes into W, and C W is then added to the result, so blocks contribute one after
 * another and none has to be kept.
 */
#include "association/centred_products.h"

#include <algorithm>
#include <exception>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {

using Eigen::Index;

namespace {

// Markers per block: 64 MB of doubles, from 8 up to 1024 markers.
Index block_size(Index rows) {
  // 100,000 rows give 83 markers. Above 1,048,576 rows the floor of 8 takes over and the block
  // outgrows 64 MB: 2,000,000 rows give 4, raised to 8. The inner max avoids a division by zero.
  return std::min<Index>(1024, std::max<Index>(8, (Index(1) << 23) / std::max<Index>(rows, 1)));
}

}  // namespace

centred_products_result centred_products(const marker_fill& fill, Index rows, Index markers,
                                         const Eigen::Ref<const Eigen::MatrixXd>& V, centred_product kind,
                                         const product_settings& settings) {
  const Index k = V.cols(), size = std::min(block_size(rows), std::max<Index>(markers, 1));
  centred_products_result out;
  const bool square = kind == centred_product::square;
  // The zeros matter for times and square, whose blocks all add into the same rows.
  out.product = Eigen::MatrixXd::Zero(kind == centred_product::cross ? markers : rows, k);
  out.means.resize(markers);
  out.squares.resize(markers);
  Eigen::MatrixXd B(rows, size), W(square ? size : 0, k);
  const int team = std::max(settings.threads, 1);
  for (Index start = 0; start < markers; start += size) {
    const Index b = std::min(size, markers - start);
    fill(start, b, B.data());
    double* means = out.means.data() + start;
    double* squares = out.squares.data() + start;
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1 && b > 1)
    for (Index j = 0; j < b; ++j) {
      const double* x = B.data() + j * rows;
      double sum = 0, sum_squares = 0;
      for (Index i = 0; i < rows; ++i) {
        sum += x[i];
        sum_squares += x[i] * x[i];
      }
      const double mean = rows > 0 ? sum / static_cast<double>(rows) : 0;
      means[j] = mean;
      // Values 0, 1, 2 give 5 - 3 * 1 * 1 = 2. For a constant marker rounding can push the
      // difference below zero, hence the clamp.
      squares[j] = std::max(sum_squares - static_cast<double>(rows) * mean * mean, 0.0);
    }
    const Eigen::Map<const Eigen::MatrixXd> block(B.data(), rows, b);
    // C' V: the block read across, each marker's mean taken off.
    product_factor across = factor_of_transpose(block);
    // In the transposed block the markers are the rows of the factor, not the dimension summed
    // over, so the offset is switched to the outer side; in the untransposed factor below they are
    // the inner dimension.
    across.offset = means;
    across.offset_by_inner = false;
    product_factor down = factor_of(block);
    down.offset = means;
    if (square) {
      // W is reused by every block and the product adds to what it finds, so the old values must
      // go. The last block may fill only the top b rows, while the column stride stays W.rows().
      W.topRows(b).setZero();
      blocked_product(across, factor_of_transpose(V), b, k, rows, false, settings, W.data(), W.rows());
      blocked_product(down, factor_of_transpose(W.topRows(b)), rows, k, b, false, settings, out.product.data(),
                      rows);
    } else if (kind == centred_product::times) {
      blocked_product(down, factor_of_transpose(V.middleRows(start, b)), rows, k, b, false, settings,
                      out.product.data(), rows);
    } else {
      // Each block owns rows start to start + b - 1 of the result, so the column stride is the
      // full marker count.
      blocked_product(across, factor_of_transpose(V), b, k, rows, false, settings, out.product.data() + start,
                      markers);
    }
    if (settings.between_slices) settings.between_slices();
  }
  return out;
}

}  // namespace lumbra

namespace lumbra {

namespace {

// Individuals per tile and markers per block of the packed products.
constexpr Index tile_rows = 1024;
constexpr Index packed_block = 128;

// Per byte of four calls: the sum and the sum of squares of the observed
// genotypes, and their number.
struct byte_sums {
  explicit byte_sums(const packed_markers& source) {
    for (int byte = 0; byte < 256; ++byte) {
      sum[byte] = squares[byte] = 0;
      observed[byte] = 0;
      for (int k = 0; k < 4; ++k) {
        // The first individual sits in the lowest bits: byte 228 (binary 11100100) holds the calls
        // 0, 1, 2, 3 in that order.
        const int call = (byte >> (2 * k)) & 3;
        if (source.missing[call]) continue;
        sum[byte] += source.value[call];
        squares[byte] += source.value[call] * source.value[call];
        ++observed[byte];
      }
    }
  }
  std::array<double, 256> sum, squares;
  std::array<int, 256> observed;
};

// Row 6 is in byte 1, shifted right by 4 bits.
inline int call_of(const unsigned char* bytes, Index row) { return (bytes[row >> 2] >> (2 * (row & 3))) & 3; }

// A missing call stands for the marker's mean over the observed calls of all
// samples (`imputed`, 0 without any), as a decoded .bed block fills it; `mean`
// and `squares` are over the individuals read, imputed calls included.
struct marker_moments {
  double imputed, mean, squares;
};

// The first pass covers all samples to get the imputed value, even when only some rows are read.
// Observed values 0, 1, 2 and one missing call give an imputed value of 1, then a sum of 4, a mean
// of 1 and squares of 6 - 4 = 2.
marker_moments packed_moments(const packed_markers& source, const byte_sums& sums, const unsigned char* bytes) {
  double sum = 0, sum_squares = 0;
  Index observed = 0;
  const auto add = [&](int call) {
    if (source.missing[call]) return;
    sum += source.value[call];
    sum_squares += source.value[call] * source.value[call];
    ++observed;
  };
  const Index whole = source.samples / 4;
  for (Index b = 0; b < whole; ++b) {
    sum += sums.sum[bytes[b]];
    sum_squares += sums.squares[bytes[b]];
    observed += sums.observed[bytes[b]];
  }
  // The samples of a last, partly used byte go one by one, because the table would count its
  // unused bit pairs as calls too.
  for (Index i = whole * 4; i < source.samples; ++i) add(call_of(bytes, i));
  const double imputed = observed > 0 ? sum / static_cast<double>(observed) : 0;
  Index read = source.samples;
  if (source.rows != nullptr) {
    // The sums start again for the chosen rows only, while the imputed value from all samples is
    // kept.
    sum = sum_squares = 0;
    observed = 0;
    for (Index k = 0; k < source.row_count; ++k) add(call_of(bytes, source.rows[k]));
    read = source.row_count;
  }
  if (read == 0) return {imputed, 0, 0};
  // Missing calls among the rows read, each of which enters both sums as the imputed value.
  const double filled = static_cast<double>(read - observed);
  sum += filled * imputed;
  sum_squares += filled * imputed * imputed;
  const double mean = sum / static_cast<double>(read);
  return {imputed, mean, std::max(sum_squares - static_cast<double>(read) * mean * mean, 0.0)};
}

// Rows [first, first + count) of the centred block as a tile (count x b, column
// stride `count`): centred[4 * j + call] is marker j's centred genotype of a call.
void decode_tile(const packed_markers& source, const unsigned char* bytes, Index b, const double* centred, Index first,
                 Index count, double* tile) {
  for (Index j = 0; j < b; ++j) {
    const unsigned char* marker = bytes + j * source.stride;
    const double* table = centred + 4 * j;
    double* out = tile + j * count;
    if (source.rows == nullptr) {
      Index i = 0;
      // Whole bytes while the tile starts on a byte, as every tile but a ragged end does.
      if ((first & 3) == 0)
        for (; i + 4 <= count; i += 4) {
          const unsigned byte = marker[(first + i) >> 2];
          out[i] = table[byte & 3];
          out[i + 1] = table[(byte >> 2) & 3];
          out[i + 2] = table[(byte >> 4) & 3];
          out[i + 3] = table[byte >> 6];
        }
      // Takes the 1 to 3 rows left after the whole bytes, or the entire tile if it does not start
      // on a byte.
      for (; i < count; ++i) out[i] = table[call_of(marker, first + i)];
    } else {
      for (Index i = 0; i < count; ++i) out[i] = table[call_of(marker, source.rows[first + i])];
    }
  }
}

// Runs body(first, count, tile) for every tile of rows, the tiles taken
// dynamically by the team (a thread slowed by other work on its core holds up
// little); failures are kept and rethrown after it.
template <class Body>
void over_tiles(Index rows, int team, Index b, Body body) {
  // Rounded up: 2500 rows make 3 tiles, the last of 452 rows.
  const Index tiles = (rows + tile_rows - 1) / tile_rows;
  team = static_cast<int>(std::max<Index>(1, std::min<Index>(team, tiles)));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(team));
#pragma omp parallel num_threads(team) if (team > 1)
  {
#ifdef _OPENMP
    const int me = omp_get_thread_num();
#else
    const int me = 0;
#endif
    std::vector<double> tile;
#pragma omp for schedule(dynamic, 1)
    for (Index t = 0; t < tiles; ++t) {
      // An OpenMP loop cannot be left early, so a thread that has failed passes over its remaining
      // tiles. Other threads carry on.
      if (failures[static_cast<std::size_t>(me)]) continue;
      try {
        // The buffer belongs to one thread and is allocated on its first tile. This stands inside
        // the try because an exception, a failed allocation included, must not leave the parallel
        // region.
        tile.resize(static_cast<std::size_t>(tile_rows * b));
        const Index first = t * tile_rows;
        body(first, std::min(tile_rows, rows - first), tile.data());
      } catch (...) {
        failures[static_cast<std::size_t>(me)] = std::current_exception();
      }
    }
  }
  // With several failures, the one from the lowest thread number is thrown.
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

centred_products_result centred_products(const packed_markers& source, Index markers,
                                         const Eigen::Ref<const Eigen::MatrixXd>& V, centred_product kind,
                                         const product_settings& settings) {
  const Index rows = source.rows == nullptr ? source.samples : source.row_count, k = V.cols();
  const int team = std::max(settings.threads, 1);
  // Tile products already run inside the team, so each uses one thread. The hook is removed from
  // them and is called only between blocks, outside the parallel regions.
  product_settings single = settings;
  single.threads = 1;
  single.between_slices = nullptr;
  const byte_sums sums(source);
  centred_products_result out;
  out.product = Eigen::MatrixXd::Zero(kind == centred_product::cross ? markers : rows, k);
  out.means.resize(markers);
  out.squares.resize(markers);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min(packed_block, std::max<Index>(markers, 1)) *
                                                            source.stride));
  std::vector<double> centred(static_cast<std::size_t>(4 * packed_block));
  Eigen::MatrixXd W(packed_block, k);
  // One partial C' V per tile, added in tile order: the same bits for every team
  // size, schedule and list of markers around each one.
  const Index tiles = (rows + tile_rows - 1) / tile_rows;
  // Sized for full blocks; a shorter last block packs its b x k pieces closely from the front. The
  // times product needs no partial sums.
  std::vector<double> partial(kind == centred_product::times ? 0 : static_cast<std::size_t>(tiles * packed_block * k));
  for (Index start = 0; start < markers; start += packed_block) {
    const Index b = std::min(packed_block, markers - start);
    source.read(start, b, bytes.data());
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (Index j = 0; j < b; ++j) {
      const unsigned char* marker = bytes.data() + j * source.stride;
      const marker_moments moments = packed_moments(source, sums, marker);
      // A missing call centres to zero only if the imputed value equals the mean of the rows read:
      // imputed 1 with mean 1.5 gives -0.5.
      for (int call = 0; call < 4; ++call)
        centred[4 * j + call] = (source.missing[call] ? moments.imputed : source.value[call]) - moments.mean;
      out.means[start + j] = moments.mean;
      out.squares[start + j] = moments.squares;
    }
    if (kind != centred_product::times) {
      over_tiles(rows, team, b, [&](Index first, Index count, double* tile) {
        // Each tile has its own b x k slot, so threads never write to the same sum. The slot still
        // holds the previous block's values and is cleared before use.
        double* mine = partial.data() + (first / tile_rows) * b * k;
        std::fill(mine, mine + b * k, 0.0);
        decode_tile(source, bytes.data(), b, centred.data(), first, count, tile);
        const Eigen::Map<const Eigen::MatrixXd> block(tile, count, b);
        blocked_product(factor_of_transpose(block), factor_of_transpose(V.middleRows(first, count)), b, k, count,
                        false, single, mine, b);
      });
      auto sum = W.topRows(b);
      sum.setZero();
      for (Index t = 0; t < tiles; ++t) sum += Eigen::Map<const Eigen::MatrixXd>(partial.data() + t * b * k, b, k);
      if (kind == centred_product::cross) out.product.middleRows(start, b) = sum;
    }
    if (kind != centred_product::cross) {
      // No partial sums are needed here: each tile adds only to its own rows of the result.
      const auto times = [&](const Eigen::Ref<const Eigen::MatrixXd>& right) {
        over_tiles(rows, team, b, [&](Index first, Index count, double* tile) {
          decode_tile(source, bytes.data(), b, centred.data(), first, count, tile);
          const Eigen::Map<const Eigen::MatrixXd> block(tile, count, b);
          blocked_product(factor_of(block), factor_of_transpose(right), count, k, b, false, single,
                          out.product.data() + first, rows);
        });
      };
      // For the square product the right factor is the C' V just summed into W, so the step above
      // must have finished over all tiles.
      if (kind == centred_product::times)
        times(V.middleRows(start, b));
      else
        times(W.topRows(b));
    }
    if (settings.between_slices) settings.between_slices();
  }
  return out;
}

}  // namespace lumbra
