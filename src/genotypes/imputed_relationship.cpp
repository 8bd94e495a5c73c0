#include "genotypes/imputed_relationship.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "memory/aligned_buffer.h"
#include "genotypes/code_cross_product.h"
#include "genotypes/code_kernels.h"
#include "genotypes/imputed_kernels.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;

// Rows of the transposed codes summed at a time: their bytes for one block of
// markers (64 x 8192) stay in L2 while every individual's missing calls are read.
constexpr Index row_chunk = imputed_block::piece_rows;
// Columns transposed or converted at a time, and rows within them.
constexpr Index column_group = 64;
constexpr Index row_group = 256;
// Below this many entries a team costs more than it saves.
constexpr Index serial_entries = Index(1) << 16;
// Markers of a matrix converted at a time.
constexpr Index matrix_block_markers = 8192;
// More missing calls than this share of a block: the double formulas are faster.
constexpr double densest_missing = 0.125;

int team_for(double work, int threads) { return work < serial_entries ? 1 : std::max(threads, 1); }

// Every term of an entry of the numerator is at most 4 in size per marker (codes and
// weights in -2..2) and an entry has fewer than 16 of them, with the integer
// kernel's partial sums; 2^6 per marker leaves room, so 2^K * 64 * markers <= 2^53.
int unit_exponent_for(Index markers) {
  int bits = 0;
  while ((Index(1) << bits) < std::max<Index>(markers, 1)) ++bits;
  return 47 - bits;
}

double on_grid(double x, int exponent) { return std::ldexp(std::round(std::ldexp(x, exponent)), -exponent); }

// Bits of the second grid below the first: sums of up to 2^27 markers stay exact.
constexpr int low_bits = 26;

// x as high + low, high on the grid of 2^-exponent and low on the finer one.
void split_on_grids(double x, int exponent, double& high, double& low) {
  high = on_grid(x, exponent);
  low = on_grid(x - high, exponent + low_bits);
}

Index padded_rows(Index n) { return (n + row_chunk - 1) / row_chunk * row_chunk; }

}  // namespace

imputed_block::imputed_block(Index rows, Index columns, code_form form)
    : codes(rows, columns, form, false), values(static_cast<std::size_t>(columns), 0.0),
      column_start(static_cast<std::size_t>(columns) + 1, 0), pieces_(padded_rows(rows) / piece_rows),
      transposed_storage_((static_cast<std::size_t>(padded_rows(rows)) * static_cast<std::size_t>(columns) + 7) / 8) {
  transposed_ = reinterpret_cast<std::int8_t*>(transposed_storage_.data());
  // The writers set every code of every individual; the padding is cleared here, in
  // memory touched first by whoever writes the codes.
  const std::size_t padding = static_cast<std::size_t>(codes.stride() - columns);
  for (Index i = 0; i < rows && padding > 0; ++i) std::memset(codes.row(i) + columns, 0, padding);
  const Index tail = rows % piece_rows;
  for (Index j = 0; j < columns && tail > 0; ++j)
    std::memset(piece(pieces_ - 1, j) + tail, 0, static_cast<std::size_t>(piece_rows - tail));
}

void imputed_block::index_rows() {
  const Index n = codes.rows(), m = codes.columns();
  row_start.assign(static_cast<std::size_t>(n) + 1, 0);
  for (const std::int32_t i : missing_rows) ++row_start[static_cast<std::size_t>(i) + 1];
  for (Index i = 0; i < n; ++i) row_start[static_cast<std::size_t>(i) + 1] += row_start[static_cast<std::size_t>(i)];
  missing_columns.resize(missing_rows.size());
  std::vector<std::int64_t> at(row_start.begin(), row_start.end() - 1);
  for (Index j = 0; j < m; ++j)
    for (std::int64_t t = column_start[static_cast<std::size_t>(j)]; t < column_start[static_cast<std::size_t>(j) + 1]; ++t)
      missing_columns[static_cast<std::size_t>(at[static_cast<std::size_t>(missing_rows[static_cast<std::size_t>(t)])]++)] =
          static_cast<std::int32_t>(j);
}

bool imputed_block_of(const Eigen::Ref<const Eigen::MatrixXd>& X, Index first, imputed_block& block, int threads,
                      kernels::instruction_set instructions) {
  genotype_codes& codes = block.codes;
  const kernels::imputed_conversion convert = kernels::imputed_conversion_for(instructions);
  const Index n = codes.rows(), m = codes.columns();
  const bool dominance = codes.form() == code_form::dominance;
  const Index groups = (m + column_group - 1) / column_group;
  std::vector<std::vector<std::int32_t>> rows(static_cast<std::size_t>(m));
  std::atomic<bool> rejected(false);
  const int team = team_for(static_cast<double>(n) * static_cast<double>(m), threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
  for (Index g = 0; g < groups; ++g) {
    if (rejected.load(std::memory_order_relaxed)) continue;
    const Index j0 = g * column_group, j1 = std::min(m, j0 + column_group);
    std::int64_t sums[column_group] = {}, squares[column_group] = {};
    double value[column_group];
    bool seen[column_group] = {};
    bool fine = true;
    const Index stride = codes.stride();
    std::int32_t others[row_chunk];
    for (Index i0 = 0; i0 < n && fine; i0 += row_group) {
      const Index i1 = std::min(n, i0 + row_group);
      for (Index j = j0; j < j1 && fine; ++j) {
        const double* x = X.col(first + j).data();
        std::int8_t* const out = codes.row(0) + j;
        std::vector<std::int32_t>& missing_rows = rows[static_cast<std::size_t>(j)];
        const Index c = j - j0;
        std::int64_t sum = 0, square = 0;
        for (Index p0 = i0; p0 < i1 && fine; p0 += row_chunk) {
          const Index here = std::min(i1, p0 + row_chunk) - p0;
          const std::ptrdiff_t found = convert(x + p0, here, out + p0 * stride, stride, block.piece(p0 / row_chunk, j),
                                               dominance, &sum, &square, others);
          // Every entry that is not a code is the column's one imputed value.
          for (std::ptrdiff_t t = 0; t < found && fine; ++t) {
            const double v = x[p0 + others[t]];
            const double clamped = v >= -1.0 ? (v <= 2.0 ? v : 2.0) : -1.0;
            fine = v == clamped && (!seen[c] || v == value[c]);
            seen[c] = true;
            value[c] = v;
            missing_rows.push_back(static_cast<std::int32_t>(p0 + others[t]));
          }
        }
        sums[c] += sum;
        squares[c] += square;
      }
    }
    if (!fine) {
      rejected.store(true, std::memory_order_relaxed);
      continue;
    }
    for (Index j = j0; j < j1; ++j) {
      codes.column_sums[static_cast<std::size_t>(j)] = sums[j - j0];
      codes.column_squares[static_cast<std::size_t>(j)] = squares[j - j0];
      block.values[static_cast<std::size_t>(j)] = seen[j - j0] ? value[j - j0] : 0.0;
    }
  }
  if (rejected.load()) return false;
  std::int64_t total = 0;
  for (Index j = 0; j < m; ++j) {
    total += static_cast<std::int64_t>(rows[static_cast<std::size_t>(j)].size());
    block.column_start[static_cast<std::size_t>(j) + 1] = total;
  }
  if (static_cast<double>(total) > densest_missing * static_cast<double>(n) * static_cast<double>(m)) return false;
  block.missing_rows.clear();
  block.missing_rows.reserve(static_cast<std::size_t>(total));
  for (const std::vector<std::int32_t>& r : rows) block.missing_rows.insert(block.missing_rows.end(), r.begin(), r.end());
  block.index_rows();
  return true;
}

imputed_numerator::imputed_numerator(Index n, Index markers, relationship_kind kind, double* numerator)
    : n_(n), kind_(kind), numerator_(numerator), unit_exponent_(unit_exponent_for(markers)) {
  terms_.row_high.assign(static_cast<std::size_t>(n), 0.0);
  terms_.row_low.assign(static_cast<std::size_t>(n), 0.0);
}

void imputed_numerator::add(const imputed_block& block, const product_settings& settings) {
  const genotype_codes& codes = block.codes;
  const Index n = n_, m = codes.columns();
  const int K = unit_exponent_;
  if (n == 0 || m == 0) return;
  add_code_cross_product(codes, settings, numerator_, n);

  // Per marker: the imputed code w, the centring e and the denominator's term, from
  // the exact counts; the weights on the grid of 2^-K.
  std::vector<double> w(static_cast<std::size_t>(m)), w2(w.size()), e_high(w.size()), e_low(w.size()),
      we_high(w.size()), we_low(w.size());
  const double rows = static_cast<double>(n);
  for (Index j = 0; j < m; ++j) {
    const std::size_t s = static_cast<std::size_t>(j);
    const std::int64_t missing = block.column_start[s + 1] - block.column_start[s];
    const std::int64_t observed = n - missing;
    const double v = block.values[s];
    const double c = static_cast<double>(codes.column_sums[s]);
    const double mean = (c + static_cast<double>(missing) * v) / rows;
    double code = v, centre = mean, term = 0.0;
    if (kind_ == relationship_kind::genomic) {
      double spread = 0.0;
      if (observed > 0) {
        const double o = static_cast<double>(observed);
        const double exact = static_cast<double>(observed * codes.column_squares[s] - codes.column_sums[s] * codes.column_sums[s]);
        const double shift = c / o - mean;
        spread = exact / o + o * shift * shift;
      }
      spread += static_cast<double>(missing) * (v - mean) * (v - mean);
      term = spread / (rows - 1.0);
    } else {
      const double p = (mean + 1.0) / 2.0;
      if (kind_ == relationship_kind::additive) {
        term = 2.0 * (p * (1.0 - p));
      } else {
        code = 1.0 - std::fabs(v);
        centre = 2.0 * p * (1.0 - p);
        term = centre * (1.0 - centre);
      }
    }
    terms_.denominator.push_back(term);
    w[s] = on_grid(code, K);
    w2[s] = on_grid(code * code, K);
    split_on_grids(centre, K, e_high[s], e_low[s]);
    split_on_grids(code * centre, K, we_high[s], we_low[s]);
    double high = 0.0, low = 0.0;
    split_on_grids(centre * centre, K, high, low);
    terms_.constant_high += high;
    terms_.constant_low += low;
  }

  // The weights of the missing calls row by row, read in order by the kernel.
  std::vector<double> missing_w(block.missing_columns.size());
  for (std::size_t t = 0; t < missing_w.size(); ++t) missing_w[t] = w[static_cast<std::size_t>(block.missing_columns[t])];
  // T (every column k from the markers k misses) into column k of the buffer, rows
  // below the diagonal onto the lower triangle and the others into the upper, and y
  // from every marker; row chunks over the team, so no two threads share an entry.
  const kernels::weighted_columns kernel = kernels::weighted_columns_for(settings.instructions);
  std::vector<std::int32_t> every(static_cast<std::size_t>(m));
  std::iota(every.begin(), every.end(), 0);
  const Index chunks = block.pieces();
  const int sum_team = team_for(static_cast<double>(n) * static_cast<double>(block.missing()), settings.threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(sum_team) if (sum_team > 1)
#endif
  for (Index c = 0; c < chunks; ++c) {
    const Index i0 = c * row_chunk, here = std::min(row_chunk, n - i0);
    const Index summed = (here + kernels::weighted_rows - 1) / kernels::weighted_rows * kernels::weighted_rows;
    double out[row_chunk];
    for (Index k = 0; k < n; ++k) {
      const std::int64_t begin = block.row_start[static_cast<std::size_t>(k)];
      const std::int64_t count = block.row_start[static_cast<std::size_t>(k) + 1] - begin;
      if (count == 0) continue;
      // Straight into the buffer, but for a last chunk that ends within the rows.
      double* target = numerator_ + k * n + i0;
      double* sums = here == summed ? target : out;
      if (sums == out) std::fill(out, out + summed, 0.0);
      kernel(block.piece(c, 0), row_chunk, block.missing_columns.data() + begin, count, missing_w.data() + begin,
             summed, sums);
      if (sums == out)
        for (Index r = 0; r < here; ++r) target[r] += out[r];
    }
    for (const bool high : {true, false}) {
      std::fill(out, out + summed, 0.0);
      kernel(block.piece(c, 0), row_chunk, every.data(), m, high ? e_high.data() : e_low.data(), summed, out);
      const std::vector<double>& weights = high ? we_high : we_low;
      std::vector<double>& rows_out = high ? terms_.row_high : terms_.row_low;
      for (Index r = 0; r < here; ++r) {
        const std::size_t i = static_cast<std::size_t>(i0 + r);
        for (std::int64_t t = block.row_start[i]; t < block.row_start[i + 1]; ++t)
          out[r] += weights[static_cast<std::size_t>(block.missing_columns[static_cast<std::size_t>(t)])];
        rows_out[i] += out[r];
      }
    }
  }

  // M diag(w^2) M' on the lower triangle: column k from the markers k misses and the
  // other individuals who miss them.
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 16) num_threads(sum_team) if (sum_team > 1)
#endif
  for (Index k = 0; k < n; ++k) {
    double* column = numerator_ + k * n;
    for (std::int64_t t = block.row_start[static_cast<std::size_t>(k)]; t < block.row_start[static_cast<std::size_t>(k) + 1];
         ++t) {
      const std::size_t j = static_cast<std::size_t>(block.missing_columns[static_cast<std::size_t>(t)]);
      const double weight = w2[j];
      const std::int32_t* first = block.missing_rows.data() + block.column_start[j];
      const std::int32_t* last = block.missing_rows.data() + block.column_start[j + 1];
      for (const std::int32_t* i = std::lower_bound(first, last, static_cast<std::int32_t>(k)); i != last; ++i)
        column[*i] += weight;
    }
  }
}

namespace {

// Calls visit(k, i0, i1) for every column k of an n x n matrix and every tile of 64
// rows [i0, i1) on or below the diagonal's tile, the tiles of a block of columns on
// one thread: no two threads touch an entry below the diagonal or its mirror.
template <typename Visit>
void for_lower_tiles(Index n, int threads, Visit visit) {
  constexpr Index tile = 64;
  const Index tiles = (n + tile - 1) / tile;
  const int team = team_for(static_cast<double>(n) * static_cast<double>(n), threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
  for (Index b = 0; b < tiles; ++b) {
    const Index k0 = b * tile, k1 = std::min(n, k0 + tile);
    for (Index a = b; a < tiles; ++a) {
      const Index i0 = a * tile, i1 = std::min(n, i0 + tile);
      for (Index k = k0; k < k1; ++k) visit(k, i0, i1);
    }
  }
}

}  // namespace

imputed_terms imputed_numerator::fold(int threads) {
  const Index n = n_;
  double* N = numerator_;
  // Entry (i, k), i >= k, holds T_ik; T_ki waits at (k, i) above the diagonal, which
  // only the mirror writes. Every value is on the grid, so the sum is exact.
  for_lower_tiles(n, threads, [&](Index k, Index i0, Index i1) {
    double* column = N + k * n;
    for (Index i = std::max(i0, k + 1); i < i1; ++i) column[i] += N[k + i * n];
  });
  mirror_lower(N, n, n);
  return std::move(terms_);
}

bool add_imputed_matrix(const Eigen::Ref<const Eigen::MatrixXd>& X, code_form form, imputed_numerator& numerator,
                        const product_settings& settings) {
  const Index n = X.rows(), m = X.cols();
  std::unique_ptr<imputed_block> block;
  for (Index j0 = 0; j0 < m; j0 += matrix_block_markers) {
    const Index here = std::min(matrix_block_markers, m - j0);
    if (!block || block->codes.columns() != here) {
      block.reset();  // the last, shorter block replaces the full one rather than joining it
      block.reset(new imputed_block(n, here, form));
    }
    if (!imputed_block_of(X, j0, *block, settings.threads, settings.instructions)) return false;
    numerator.add(*block, settings);
  }
  return true;
}

namespace {

// What the finish needs of the terms: y_i, the constant and s joined, and the
// arithmetic of one entry, term by term symmetric in i and k.
struct finishing {
  finishing(const imputed_terms& terms, double lambda) : keep(1.0 - lambda) {
    for (const double t : terms.denominator) s += t;
    y.resize(terms.row_high.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = terms.row_high[i] + terms.row_low[i];
    constant = terms.constant_high + terms.constant_low;
  }
  double entry(double q, Index i, Index k) const {
    return (((q - (y[static_cast<std::size_t>(i)] + y[static_cast<std::size_t>(k)])) + constant) / s) * keep;
  }
  std::vector<double> y;
  double s = 0.0, constant = 0.0, keep;
};

}  // namespace

void finish_imputed(double* numerator, Index n, const imputed_terms& terms, double lambda, int threads) {
  const finishing f(terms, lambda);
  const int team = team_for(static_cast<double>(n) * static_cast<double>(n), threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index k = 0; k < n; ++k) {
    double* column = numerator + k * n;
    for (Index i = 0; i < n; ++i) column[i] = f.entry(column[i], i, k);
  }
  for (Index i = 0; i < n; ++i) numerator[i * n + i] += lambda;
}

void imputed_numerator::finish(double lambda, int threads) {
  const Index n = n_;
  double* N = numerator_;
  const finishing f(terms_, lambda);
  // fold(), mirror_lower() and finish_imputed() in one pass over the tiles: each
  // entry below the diagonal joins its waiting mirror (exactly), is finished, and is
  // written to both triangles, the same bits as the three passes.
  for_lower_tiles(n, threads, [&](Index k, Index i0, Index i1) {
    double* column = N + k * n;
    if (k >= i0 && k < i1) column[k] = f.entry(column[k], k, k) + lambda;
    for (Index i = std::max(i0, k + 1); i < i1; ++i) {
      const double value = f.entry(column[i] + N[k + i * n], i, k);
      column[i] = value;
      N[k + i * n] = value;
    }
  });
}

}  // namespace lumbra
