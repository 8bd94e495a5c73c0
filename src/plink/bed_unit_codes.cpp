/*
 * Expands packed 2-bit calls into one signed byte per sample, -64, 0 or 64, and gathers each
 * column's code sum and the rows of its missing calls. decode_unit_codes() works chunk by chunk:
 * it reads the packed columns, decodes them in parallel through a per-byte table, then lists the
 * missing rows serially, because each column's start depends on the counts before it.
 */
#include "plink/bed_unit_codes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace lumbra {
namespace bed {
namespace {

// Bounds the packed bytes held at once to 8 MiB, though a single longer column is still read
// whole.
constexpr std::size_t chunk_bytes = std::size_t(8) << 20;
// Below this many bytes in a chunk a team costs more than it saves.
constexpr std::size_t serial_bytes = std::size_t(1) << 18;

// Four unit codes per byte of four calls (call 1, missing, as 0), and the calls'
// code sum and missing count.
struct code_table {
  std::array<std::array<std::int8_t, 4>, 256> codes;
  std::array<std::int8_t, 256> sums;
  std::array<std::int8_t, 256> missing;
  std::array<std::int8_t, 4> call_codes;

  explicit code_table(bool count_second_allele) {
    // Flips the sign of both homozygotes, while heterozygous and missing calls stay 0.
    const int first = count_second_allele ? -1 : 1;
    const int of_call[4] = {first, 0, 0, -first};
    for (int c = 0; c < 4; ++c) call_codes[c] = static_cast<std::int8_t>(64 * of_call[c]);
    for (int b = 0; b < 256; ++b) {
      int sum = 0, gaps = 0;
      for (int k = 0; k < 4; ++k) {
        // Without count_second_allele, byte 0xD2 holds the calls 2, 0, 1, 3 and gives the codes 0,
        // 64, 0, -64, a sum of 0 and one missing call. Sums are in units of 1, not 64.
        const int call = (b >> (2 * k)) & 3;
        codes[b][k] = call_codes[call];
        sum += of_call[call];
        gaps += call == 1;
      }
      sums[b] = static_cast<std::int8_t>(sum);
      missing[b] = static_cast<std::int8_t>(gaps);
    }
  }
};

// One column: its codes written, its code sum and missing count returned.
void decode_column(const code_table& table, const unsigned char* bytes, std::size_t samples, std::int8_t* out,
                   std::int64_t& code_sum, std::int64_t& gaps) {
  const std::size_t full = samples / 4;
  std::int64_t sum = 0, missing = 0;
  for (std::size_t k = 0; k < full; ++k) {
    const unsigned char b = bytes[k];
    std::memcpy(out + 4 * k, table.codes[b].data(), 4);
    sum += table.sums[b];
    missing += table.missing[b];
  }
  // The last partial byte is read call by call, so padding slots are neither counted nor written
  // past the column's end: 10 samples take two full bytes and then samples 8 and 9.
  for (std::size_t i = 4 * full; i < samples; ++i) {
    const int call = (bytes[i / 4] >> (2 * (i % 4))) & 3;
    out[i] = table.call_codes[call];
    sum += table.call_codes[call] / 64;
    missing += call == 1;
  }
  code_sum = sum;
  gaps = missing;
}

}  // namespace

missing_calls decode_unit_codes(const file& source, bool count_second_allele, const int* variants,
                                std::size_t count, std::int8_t* out, int threads,
                                const std::function<void()>& poll) {
  const code_table table(count_second_allele);
  const std::size_t stride = source.stride();
  const std::size_t n = source.samples();
  const std::size_t per_chunk = std::max<std::size_t>(1, chunk_bytes / std::max<std::size_t>(stride, 1));
  std::vector<unsigned char> buffer(std::min(per_chunk, std::max<std::size_t>(count, 1)) * stride);
  missing_calls missing;
  // Column j's missing rows are rows[starts[j]] up to but excluding rows[starts[j + 1]], hence the
  // extra entry.
  missing.starts.assign(count + 1, 0);
  missing.code_sums.assign(count, 0);
  std::vector<std::int64_t> gaps(std::min(per_chunk, count));
  std::int64_t listed = 0;
  for (std::size_t first = 0; first < count; first += per_chunk) {
    // Runs between chunks and outside the parallel loop, so an exception from it can leave
    // normally.
    if (poll && first > 0) poll();
    const std::size_t here = std::min(per_chunk, count - first);
    source.read_list(variants + first, here, buffer.data());
    const int team = here * stride < serial_bytes ? 1 : std::max(threads, 1);
    const long long columns = static_cast<long long>(here);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
    // Each iteration writes only its own column, sum and gap count, so no locking is needed.
    for (long long k = 0; k < columns; ++k) {
      const std::size_t j = first + static_cast<std::size_t>(k);
      decode_column(table, buffer.data() + static_cast<std::size_t>(k) * stride, n, out + j * n,
                    missing.code_sums[j], gaps[static_cast<std::size_t>(k)]);
    }
    // The rows of the missing calls, found in the packed bytes of the columns that have any.
    for (std::size_t k = 0; k < here; ++k) {
      listed += gaps[k];
      // Checked before the rows are stored and before the narrowing to int below, which could
      // otherwise overflow.
      if (listed > std::numeric_limits<int>::max())
        throw std::length_error("the design has more missing calls than an int can index");
      if (gaps[k] > 0) {
        const unsigned char* bytes = buffer.data() + k * stride;
        for (std::size_t i = 0; i < n; ++i)
          if (((bytes[i / 4] >> (2 * (i % 4))) & 3) == 1) missing.rows.push_back(static_cast<int>(i));
      }
      missing.starts[first + k + 1] = static_cast<int>(listed);
    }
  }
  return missing;
}

}  // namespace bed
}  // namespace lumbra
