/*
 * Turns packed 2-bit calls into one-byte codes through 256-entry tables, so one lookup per byte
 * gives four codes, the sums of their genotypes and squares, and a missing flag. decode_packed
 * writes the codes by row along with the column totals, and decode_codes feeds it from a file
 * through the caller's buffer. decode_imputed runs that first, then goes over the same buffer
 * again to fill the by-column copy, list the missing calls and derive each column's mean. This
 * second pass needs both the bytes and the column sums left by the first.
 */
#include "plink/bed_codes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace bed {
namespace {

using Index = Eigen::Index;

// Variants decoded together: their codes for a run of samples share cache lines, so
// each line of a row is filled by the group before it leaves the cache.
constexpr Index group = 64;
// Below this many calls a team costs more than it saves.
constexpr Index serial_calls = Index(1) << 20;

// Per byte: the four codes, and the sums of the four genotypes and their squares.
struct byte_table {
  std::array<std::array<std::int8_t, 4>, 256> codes;
  // int8 is wide enough: with genotypes from -1 to 2, four calls sum to between -4 and 8 and their
  // squares to at most 16.
  std::array<std::int8_t, 256> sums, squares;
  std::array<bool, 256> missing;
};

// Genotype of each 2-bit call under `layout`; a .bed file's missing call (01) gets 0,
// never used.
std::array<int, 4> genotypes_of(packing layout) {
  switch (layout) {
    case packing::bed_first_allele: return {1, 0, 0, -1};
    case packing::bed_second_allele: return {-1, 0, 0, 1};
    default: return {-1, 0, 1, 2};
  }
}

byte_table table_for(packing layout, code_form form) {
  const std::array<int, 4> genotype = genotypes_of(layout);
  const bool has_missing = layout != packing::code_plus_one;
  byte_table t;
  for (int b = 0; b < 256; ++b) {
    int sum = 0, square = 0;
    bool missing = false;
    for (int k = 0; k < 4; ++k) {
      const int call = (b >> (2 * k)) & 3;
      const int x = genotype[static_cast<std::size_t>(call)];
      // Under code_plus_one the call 1 is the genotype 0, so it must not be flagged.
      missing = missing || (has_missing && call == 1);
      // The dominance code 1 - |x| is 1 for x = 0, 0 for x = -1 or 1, and -1 for x = 2. The sums
      // below stay those of x in both forms.
      t.codes[b][k] = static_cast<std::int8_t>(form == code_form::dominance ? 1 - (x < 0 ? -x : x) : x);
      sum += x;
      square += x * x;
    }
    t.sums[b] = static_cast<std::int8_t>(sum);
    t.squares[b] = static_cast<std::int8_t>(square);
    t.missing[b] = missing;
  }
  return t;
}

// The tables are built once, on first use, which C++ makes thread-safe. Their order follows the
// numeric values of packing, so the two must change together.
const byte_table& table_of(packing layout, code_form form) {
  static const byte_table tables[3][2] = {
      {table_for(packing::bed_first_allele, code_form::genotype),
       table_for(packing::bed_first_allele, code_form::dominance)},
      {table_for(packing::bed_second_allele, code_form::genotype),
       table_for(packing::bed_second_allele, code_form::dominance)},
      {table_for(packing::code_plus_one, code_form::genotype), table_for(packing::code_plus_one, code_form::dominance)}};
  return tables[static_cast<int>(layout)][form == code_form::dominance ? 1 : 0];
}

}  // namespace

bool decode_packed(const unsigned char* buffer, std::size_t stride, Index count, packing layout,
                   genotype_codes& codes, Index first, int threads) {
  const byte_table& t = table_of(layout, codes.form());
  // The last byte's padding calls are not samples: they are read as the call whose
  // genotype is 0, which adds nothing to the sums.
  const unsigned char zero_call = layout == packing::code_plus_one ? 1 : 2;
  // 0x54 has a 1 in each of the three upper call positions, so the product repeats zero_call there
  // and leaves the lowest position free: 2 gives 0xA8. OR-ing in call 3 gives 0xAB, whose first
  // code and sums are those of call 3 alone.
  const unsigned char filler = static_cast<unsigned char>(zero_call * 0x54);
  const bool has_missing = layout != packing::code_plus_one;
  const Index n = codes.rows(), m = count;
  const Index full = n / 4, row_stride = codes.stride();
  std::atomic<bool> complete(true);
  const Index groups = (m + group - 1) / group;
  const int team = n * m < serial_calls ? 1 : std::max(threads, 1);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
  for (Index g = 0; g < groups; ++g) {
    const Index j0 = g * group, j1 = std::min(m, j0 + group);
    for (Index j = j0; j < j1; ++j) {
      const unsigned char* bytes = buffer + static_cast<std::size_t>(j) * stride;
      // The column's place in the row of sample 0; adding row_stride moves to the next sample.
      std::int8_t* out = codes.row(0) + first + j;
      std::int64_t sum = 0, square = 0;
      bool missing = false;
      for (Index k = 0; k < full; ++k) {
        const unsigned char b = bytes[k];
        const std::array<std::int8_t, 4>& c = t.codes[b];
        std::int8_t* at = out + 4 * k * row_stride;
        at[0] = c[0];
        at[row_stride] = c[1];
        at[2 * row_stride] = c[2];
        at[3 * row_stride] = c[3];
        sum += t.sums[b];
        square += t.squares[b];
        missing = missing || t.missing[b];
      }
      for (Index i = 4 * full; i < n; ++i) {
        const unsigned char call = static_cast<unsigned char>((bytes[i / 4] >> (2 * (i % 4))) & 3);
        const unsigned char alone = static_cast<unsigned char>(call | filler);
        out[i * row_stride] = t.codes[alone][0];
        sum += t.sums[alone];
        square += t.squares[alone];
        missing = missing || (has_missing && call == 1);
      }
      codes.column_sums[static_cast<std::size_t>(first + j)] = sum;
      codes.column_squares[static_cast<std::size_t>(first + j)] = square;
      // Several threads may clear the flag, hence the atomic; relaxed order is enough because the
      // parallel loop's closing barrier comes before the load.
      if (missing) complete.store(false, std::memory_order_relaxed);
    }
  }
  return complete.load();
}

// The file is read on the calling thread and only the decoding is spread. The packed bytes stay in
// the buffer, which decode_imputed relies on.
bool decode_codes(const file& source, bool count_second_allele, const int* variants, Index count,
                  genotype_codes& codes, Index first, unsigned char* buffer, int threads) {
  source.read_list(variants, static_cast<std::size_t>(count), buffer);
  return decode_packed(buffer, source.stride(), count,
                       count_second_allele ? packing::bed_second_allele : packing::bed_first_allele, codes, first,
                       threads);
}

bool decode_codes(const file& source, bool count_second_allele, const int* variants, genotype_codes& codes,
                  unsigned char* buffer, int threads) {
  return decode_codes(source, count_second_allele, variants, codes.columns(), codes, 0, buffer, threads);
}

void decode_imputed(const file& source, bool count_second_allele, const int* variants, imputed_block& block,
                    unsigned char* buffer, int threads) {
  genotype_codes& codes = block.codes;
  const Index n = codes.rows(), m = codes.columns();
  // A missing call decodes as genotype 0, which adds nothing to the sums; its code is
  // cleared below where that code is not 0.
  decode_codes(source, count_second_allele, variants, codes, buffer, threads);
  const std::size_t stride = source.stride();
  const Index bytes = (n + 3) / 4, full = n / 4;
  const byte_table& t = table_of(count_second_allele ? packing::bed_second_allele : packing::bed_first_allele,
                                 codes.form());
  const unsigned char filler = static_cast<unsigned char>(2 * 0x54);
  std::vector<std::vector<std::int32_t>> rows(static_cast<std::size_t>(m));
  const int team = n * m < serial_calls ? 1 : std::max(threads, 1);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 16) num_threads(team) if (team > 1)
#endif
  // Each column writes only its own list, value and codes, so the threads need no lock.
  for (Index j = 0; j < m; ++j) {
    const unsigned char* column = buffer + static_cast<std::size_t>(j) * stride;
    std::vector<std::int32_t>& found = rows[static_cast<std::size_t>(j)];
    found.clear();
    // The codes by column, four per byte (a piece holds whole bytes' calls).
    for (Index k = 0; k < full; ++k) std::memcpy(&block.by_column(4 * k, j), t.codes[column[k]].data(), 4);
    for (Index i = 4 * full; i < n; ++i) {
      const unsigned char call = static_cast<unsigned char>((column[i / 4] >> (2 * (i % 4))) & 3);
      block.by_column(i, j) = t.codes[call | filler][0];
    }
    for (Index k = 0; k < bytes; ++k) {
      // A call 01: low bit set, high bit clear.
      unsigned missing = column[k] & ~(column[k] >> 1) & 0x55u;
      while (missing != 0) {
        // For byte 0x04, bit is 2 and the sample is 4k + 1. Clearing the lowest set bit each round
        // lists the samples in ascending order.
        const int bit = __builtin_ctz(missing);
        const Index i = 4 * k + bit / 2;
        // Padding bits of the last byte may look like a missing call but belong to no sample.
        if (i < n) found.push_back(static_cast<std::int32_t>(i));
        missing &= missing - 1;
      }
    }
    const std::int64_t observed = n - static_cast<std::int64_t>(found.size());
    // With 10 samples, 2 of them missing, and a column sum of 4, the value is 4 / 8 = 0.5.
    block.values[static_cast<std::size_t>(j)] =
        observed > 0 ? static_cast<double>(codes.column_sums[static_cast<std::size_t>(j)]) / static_cast<double>(observed)
                     : 0.0;
    for (const std::int32_t i : found) block.by_column(i, j) = 0;
    // In dominance form a missing call was decoded as genotype 0, hence code 1, so the codes by
    // row need clearing too; in genotype form they already hold 0.
    if (codes.form() == code_form::dominance)
      for (const std::int32_t i : found) codes.row(i)[j] = 0;
  }
  std::int64_t total = 0;
  for (Index j = 0; j < m; ++j) {
    total += static_cast<std::int64_t>(rows[static_cast<std::size_t>(j)].size());
    // Running totals: 2, 0 and 3 missing calls put 2, 2 and 5 in entries 1 to 3, so the samples of
    // column 2 are missing_rows[2..5).
    block.column_start[static_cast<std::size_t>(j) + 1] = total;
  }
  block.missing_rows.clear();
  block.missing_rows.reserve(static_cast<std::size_t>(total));
  // Joining the lists in column order is what makes them match the offsets in column_start.
  for (const std::vector<std::int32_t>& r : rows) block.missing_rows.insert(block.missing_rows.end(), r.begin(), r.end());
  block.index_rows();
}

}  // namespace bed
}  // namespace lumbra
