#include "linalg/blocked_product.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "memory/aligned_buffer.h"
#include "memory/allocation_failure.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;
using kernels::block_columns;
using kernels::block_rows;

// Inner-dimension slice packed at a time: a right register panel (6 x 256) stays in
// L1 while a tile's left panels (128 x 256) stay in L2.
constexpr Index slice_depth = 256;
// Slices between two interrupt checks (one team start each).
constexpr Index slices_per_round = 8;
// Tiles within a thread's region, multiples of the register block.
constexpr Index tile_rows = 16 * block_rows;
constexpr Index tile_columns = 32 * block_columns;
// Below this many multiply-adds a team costs more than it saves.
constexpr double serial_work = 2.0e6;

template <product_factor::coding code>
inline double coded(double x) {
  switch (code) {
    case product_factor::coding::allele_count:
      return x + 1.0;
    case product_factor::coding::dominance:
      return 1.0 - std::fabs(x);
    default:
      return x;
  }
}

// Packs rows [r_begin, r_end) of the factor (r_begin a multiple of `width`) over
// inner indices [p0, p0 + depth) into register panels: element (r, p) goes to
// panels + k * width * depth + p * width + (r - r_begin) % width with
// k = (r - r_begin) / width; the rows that pad the last panel are zero.
template <product_factor::coding code, Index width>
void pack_coded(const product_factor& f, Index r_begin, Index r_end, Index p0, Index depth, double* panels) {
  const bool offset_by_row = f.offset != nullptr && !f.offset_by_inner;
  const Index panel_count = (r_end - r_begin + width - 1) / width;
  if (f.order == product_factor::layout::rows_contiguous) {
    // Column p of the source is read in one run across all panels.
    for (Index p = 0; p < depth; ++p) {
      const double* source = f.data + (p0 + p) * f.stride;
      const double scale = f.scale ? f.scale[p0 + p] : 1.0;
      const double offset = f.offset && f.offset_by_inner ? f.offset[p0 + p] : 0.0;
      for (Index k = 0; k < panel_count; ++k) {
        const Index r0 = r_begin + k * width, count = std::min(width, r_end - r0);
        const double* x = source + r0;
        double* target = panels + k * width * depth + p * width;
        if (count == width && !offset_by_row) {
          for (Index r = 0; r < width; ++r) target[r] = (coded<code>(x[r]) - offset) * scale;
          continue;
        }
        for (Index r = 0; r < count; ++r)
          target[r] = (coded<code>(x[r]) - (offset_by_row ? f.offset[r0 + r] : offset)) * scale;
        for (Index r = count; r < width; ++r) target[r] = 0.0;
      }
    }
    return;
  }
  const double* inner_offset = f.offset && f.offset_by_inner ? f.offset + p0 : nullptr;
  const double* scale = f.scale ? f.scale + p0 : nullptr;
  for (Index k = 0; k < panel_count; ++k) {
    const Index r0 = r_begin + k * width, count = std::min(width, r_end - r0);
    double* dest = panels + k * width * depth;
    for (Index r = 0; r < count; ++r) {
      const double* x = f.data + (r0 + r) * f.stride + p0;
      const double row_offset = offset_by_row ? f.offset[r0 + r] : 0.0;
      double* target = dest + r;
      if (inner_offset == nullptr && scale == nullptr) {
        for (Index p = 0; p < depth; ++p) target[p * width] = coded<code>(x[p]) - row_offset;
      } else {
        for (Index p = 0; p < depth; ++p)
          target[p * width] =
              (coded<code>(x[p]) - (inner_offset ? inner_offset[p] : row_offset)) * (scale ? scale[p] : 1.0);
      }
    }
    for (Index r = count; r < width; ++r)
      for (Index p = 0; p < depth; ++p) dest[p * width + r] = 0.0;
  }
}

template <Index width>
void pack(const product_factor& f, Index r_begin, Index r_end, Index p0, Index depth, double* panels) {
  switch (f.code) {
    case product_factor::coding::allele_count:
      return pack_coded<product_factor::coding::allele_count, width>(f, r_begin, r_end, p0, depth, panels);
    case product_factor::coding::dominance:
      return pack_coded<product_factor::coding::dominance, width>(f, r_begin, r_end, p0, depth, panels);
    default:
      return pack_coded<product_factor::coding::plain, width>(f, r_begin, r_end, p0, depth, panels);
  }
}

// The part of the result one thread forms: rows [row_begin, row_end) by columns
// [column_begin, column_end), clipped to the lower triangle when asked. Each thread
// packs the panels of its own region, so threads share nothing but the read-only
// factors and never touch each other's part of the result.
struct region {
  Index row_begin, row_end, column_begin, column_end;
};

Index round_to(Index value, Index multiple, Index limit) {
  return std::min(limit, (value + multiple - 1) / multiple * multiple);
}

// Lower triangle, small teams: one row strip of equal area per thread, each with
// the columns up to its last row. Larger teams: square blocks of the triangle, about
// two per thread, taken dynamically so that a slow thread holds up little.
// Rectangle: a grid whose shape keeps each region's panels few.
std::vector<region> partition(Index rows, Index columns, bool lower_triangle, int team) {
  std::vector<region> regions;
  if (lower_triangle && team <= 3) {
    Index begin = 0;
    for (int t = 1; t <= team && begin < rows; ++t) {
      const double share = std::sqrt(static_cast<double>(t) / team);
      const Index end = t == team ? rows : round_to(static_cast<Index>(share * rows), block_rows, rows);
      if (end > begin) regions.push_back({begin, end, 0, std::min(columns, end)});
      begin = std::max(begin, end);
    }
    return regions;
  }
  if (lower_triangle) {
    const Index segments = static_cast<Index>(std::ceil(2.0 * std::sqrt(static_cast<double>(team))));
    const Index size = round_to((rows + segments - 1) / segments, 24, rows);
    for (Index i = 0; i < rows; i += size)
      for (Index j = 0; j <= i; j += size)
        regions.push_back({i, std::min(rows, i + size), j, std::min(columns, j + size)});
    return regions;
  }
  int best_row_parts = 1;
  double best_cost = -1.0;
  const Index row_panels = (rows + block_rows - 1) / block_rows;
  const Index column_panels = (columns + block_columns - 1) / block_columns;
  for (int r = 1; r <= team; ++r) {
    if (team % r != 0 || r > row_panels || team / r > column_panels) continue;
    const double cost = static_cast<double>(rows) / r + static_cast<double>(columns) / (team / r);
    if (best_cost < 0.0 || cost < best_cost) {
      best_cost = cost;
      best_row_parts = r;
    }
  }
  const int column_parts = team / best_row_parts;
  const Index row_share = round_to((rows + best_row_parts - 1) / best_row_parts, block_rows, rows);
  const Index column_share = round_to((columns + column_parts - 1) / column_parts, block_columns, columns);
  for (Index i = 0; i < rows; i += row_share)
    for (Index j = 0; j < columns; j += column_share)
      regions.push_back({i, std::min(rows, i + row_share), j, std::min(columns, j + column_share)});
  return regions;
}

// One tile (rows [i0, i1), columns [j0, j1)) of a region from its packed slice:
// right panels outermost so that each stays in L1 while the tile's left panels
// stream from L2.
void multiply_tile(const region& area, Index i0, Index i1, Index j0, Index j1, Index depth, bool lower_triangle,
                   const double* left_panels, const double* right_panels, kernels::micro_product kernel,
                   double* result, Index leading) {
  double edge[block_rows * block_columns];
  for (Index j = j0; j < j1; j += block_columns) {
    const double* b = right_panels + ((j - area.column_begin) / block_columns) * block_columns * depth;
    const Index columns_here = std::min(block_columns, area.column_end - j);
    for (Index i = i0; i < i1; i += block_rows) {
      if (lower_triangle && j > i + block_rows - 1) continue;
      const double* a = left_panels + ((i - area.row_begin) / block_rows) * block_rows * depth;
      const Index rows_here = std::min(block_rows, area.row_end - i);
      double* target = result + i + j * leading;
      if (rows_here == block_rows && columns_here == block_columns) {
        kernel(depth, a, b, target, leading);
        continue;
      }
      std::fill(edge, edge + block_rows * block_columns, 0.0);
      kernel(depth, a, b, edge, block_rows);
      for (Index k = 0; k < columns_here; ++k)
        for (Index r = 0; r < rows_here; ++r) target[k * leading + r] += edge[k * block_rows + r];
    }
  }
}

struct region_work {
  region area;
  aligned_buffer left, right;
  region_work(const region& r, Index slice)
      : area(r),
        left(static_cast<std::size_t>((r.row_end - r.row_begin + block_rows - 1) / block_rows * block_rows * slice)),
        right(static_cast<std::size_t>((r.column_end - r.column_begin + block_columns - 1) / block_columns *
                                       block_columns * slice)) {}
};

// Slices [p_begin, p_end) of one region.
void form_region(const region_work& work, const product_factor& left, const product_factor& right, Index p_begin,
                 Index p_end, bool lower_triangle, kernels::micro_product kernel, double* result, Index leading) {
  const region& area = work.area;
  for (Index p0 = p_begin; p0 < p_end; p0 += slice_depth) {
    const Index kc = std::min(slice_depth, p_end - p0);
    pack<block_rows>(left, area.row_begin, area.row_end, p0, kc, work.left.data());
    pack<block_columns>(right, area.column_begin, area.column_end, p0, kc, work.right.data());
    for (Index j = area.column_begin; j < area.column_end; j += tile_columns) {
      const Index j_end = std::min(area.column_end, j + tile_columns);
      for (Index i = area.row_begin; i < area.row_end; i += tile_rows) {
        const Index i_end = std::min(area.row_end, i + tile_rows);
        if (lower_triangle && j >= i_end) continue;
        multiply_tile(area, i, i_end, j, j_end, kc, lower_triangle, work.left.data(), work.right.data(), kernel,
                      result, leading);
      }
    }
  }
}

}  // namespace

void mirror_lower(double* result, Index size, Index leading) {
  constexpr Index block = 64;
  for (Index jb = 0; jb < size; jb += block)
    for (Index ib = jb; ib < size; ib += block) {
      const Index j_end = std::min(size, jb + block), i_end = std::min(size, ib + block);
      for (Index j = jb; j < j_end; ++j)
        for (Index i = std::max(ib, j + 1); i < i_end; ++i) result[j + i * leading] = result[i + j * leading];
    }
}

product_factor factor_of(const Eigen::Ref<const Eigen::MatrixXd>& M) {
  product_factor f;
  f.data = M.data();
  f.stride = M.outerStride();
  f.order = product_factor::layout::rows_contiguous;
  return f;
}

product_factor factor_of_transpose(const Eigen::Ref<const Eigen::MatrixXd>& M) {
  product_factor f = factor_of(M);
  f.order = product_factor::layout::inner_contiguous;
  return f;
}

void blocked_product(const product_factor& left, const product_factor& right, Index rows, Index columns,
                     Index depth, bool lower_triangle, const product_settings& settings, double* result,
                     Index leading) {
  if (rows == 0 || columns == 0 || depth == 0) return;
  const double work = static_cast<double>(rows) * static_cast<double>(columns) * static_cast<double>(depth);
  const Index row_panels = (rows + block_rows - 1) / block_rows;
  const Index most_regions = lower_triangle ? row_panels : row_panels * ((columns + block_columns - 1) / block_columns);
  const int team = work < serial_work ? 1 : static_cast<int>(std::min<Index>(std::max(settings.threads, 1), most_regions));
  const std::vector<region> regions = partition(rows, columns, lower_triangle, team);
  const Index slice = std::min(depth, slice_depth);
  std::vector<std::unique_ptr<region_work>> works;
  for (const region& r : regions) works.emplace_back(new region_work(r, slice));
  const Index region_count = static_cast<Index>(works.size());
  const kernels::micro_product kernel = kernels::micro_product_for(settings.instructions);

  const Index round = slices_per_round * slice_depth;
  for (Index p_begin = 0; p_begin < depth; p_begin += round) {
    const Index p_end = std::min(depth, p_begin + round);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
    for (Index k = 0; k < region_count; ++k)
      form_region(*works[k], left, right, p_begin, p_end, lower_triangle, kernel, result, leading);
    if (settings.between_slices) settings.between_slices();
  }
}

Eigen::MatrixXd symmetric_product(const product_factor& left, const product_factor& right, Index size, Index depth,
                                  const product_settings& settings) {
  Eigen::MatrixXd result = result_matrix(size, size);
  result.setZero();
  blocked_product(left, right, size, size, depth, true, settings, result.data(), result.rows());
  mirror_lower(result.data(), size, result.rows());
  return result;
}

}  // namespace lumbra
