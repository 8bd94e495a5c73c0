#include "plink/bed_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace bed {
namespace {

constexpr std::size_t chunk_bytes = std::size_t(8) << 20;
// Calls decoded between two polls: a few milliseconds of work, however few samples.
constexpr std::size_t poll_calls = std::size_t(4) << 20;
// Below this many bytes in a chunk a team costs more than it saves.
constexpr std::size_t serial_bytes = std::size_t(1) << 18;
// Bytes a thread reads at a time when it reads for itself.
constexpr std::size_t piece_bytes = std::size_t(1) << 18;

}  // namespace

void impute_column_mean(double* column, std::size_t n) {
  double sum = 0.0;
  std::size_t observed = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(column[i])) {
      sum += column[i];
      ++observed;
    }
  if (observed == n || observed == 0) return;
  const double mean = sum / static_cast<double>(observed);
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(column[i])) column[i] = mean;
}

void decode_variants(const file& source, const decoder& codes, const int* variants, std::size_t count,
                     const int* rows, std::size_t row_count, double* out, std::size_t leading, int threads,
                     bool impute, const std::function<void()>& poll) {
  const std::size_t stride = source.stride();
  const std::size_t rows_out = rows == nullptr ? source.samples() : row_count;
  std::size_t per_chunk = std::max<std::size_t>(1, chunk_bytes / stride);
  if (poll) per_chunk = std::min(per_chunk, std::max<std::size_t>(1, poll_calls / std::max<std::size_t>(rows_out, 1)));
  std::vector<unsigned char> buffer(std::min(per_chunk, std::max<std::size_t>(count, 1)) * stride);
  for (std::size_t first = 0; first < count; first += per_chunk) {
    if (poll && first > 0) poll();
    const std::size_t here = std::min(per_chunk, count - first);
    source.read_list(variants + first, here, buffer.data());
    const int team = here * std::max(stride, rows_out / 8) < serial_bytes ? 1 : std::max(threads, 1);
    const long long columns = static_cast<long long>(here);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
    for (long long k = 0; k < columns; ++k) {
      const unsigned char* bytes = buffer.data() + static_cast<std::size_t>(k) * stride;
      double* column = out + (first + static_cast<std::size_t>(k)) * leading;
      if (rows == nullptr)
        codes.decode(bytes, source.samples(), column);
      else
        codes.decode_rows(bytes, rows, row_count, column);
      if (impute) impute_column_mean(column, rows == nullptr ? source.samples() : row_count);
    }
  }
}

void advise_large_pages(void* data, std::size_t bytes, const std::function<void()>& poll) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t page = std::uintptr_t(2) << 20;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end <= begin || bytes < (std::size_t(1) << 26)) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  // Faulting the range in at once (Linux 5.14 on) is far cheaper than page by page;
  // older systems refuse the request and fault on first write as before.
  constexpr int populate_write = 23;  // MADV_POPULATE_WRITE
  constexpr std::uintptr_t piece = std::uintptr_t(64) << 20;
  for (std::uintptr_t at = begin; at < end; at += piece) {
    if (poll && at > begin) poll();
    if (::madvise(reinterpret_cast<void*>(at), std::min(piece, end - at), populate_write) != 0) break;
  }
#else
  (void)data;
  (void)bytes;
  (void)poll;
#endif
}

void count_variants(const file& source, const int* variants, std::size_t count, std::int64_t* counts, int threads) {
  // Each thread reads its own pieces, so reading is spread over the team as well.
  const std::size_t stride = source.stride();
  const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes / stride);
  const long long pieces = static_cast<long long>((count + per_piece - 1) / per_piece);
  const int team = count * stride < serial_bytes ? 1 : std::max(threads, 1);
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(team));
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
#ifdef _OPENMP
    const int me = omp_get_thread_num();
#else
    const int me = 0;
#endif
    std::vector<unsigned char> buffer;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
    for (long long piece = 0; piece < pieces; ++piece) {
      if (failures[me]) continue;
      // Nothing may leave the region: a failure is kept and rethrown after it.
      try {
        const std::size_t first = static_cast<std::size_t>(piece) * per_piece;
        const std::size_t here = std::min(per_piece, count - first);
        buffer.resize(here * stride);
        source.read_list(variants + first, here, buffer.data());
        for (std::size_t k = 0; k < here; ++k) {
          std::array<std::int64_t, 4> calls;
          count_calls(buffer.data() + k * stride, source.samples(), calls);
          std::copy(calls.begin(), calls.end(), counts + 4 * (first + k));
        }
      } catch (...) {
        failures[me] = std::current_exception();
      }
    }
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace bed
}  // namespace lumbra
