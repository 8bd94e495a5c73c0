/*
 * Tallies the calls of listed variants, by variant and by sample, with an OpenMP team where one is
 * available. The list is cut into pieces of about 256 KiB, and a thread reads a piece into its own
 * buffer through the shared bed::file. Results by variant go straight to their final places, which
 * no two pieces share, while sample counts gather in a per-thread sample_counts and are summed
 * after the parallel region. Exceptions are parked per thread and rethrown once the region has
 * ended.
 */
#include "quality/call_tallies.h"

#include <algorithm>
#include <array>
#include <exception>

#include "quality/hardy_weinberg.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

// Bytes a thread reads at a time.
constexpr std::size_t piece_bytes = std::size_t(1) << 18;
// Below this many bytes in all a team costs more than it saves.
constexpr std::size_t serial_bytes = std::size_t(1) << 18;
// Per-sample counts are added eight lanes of one byte at a time (four samples'
// missing calls, then their heterozygous ones), so a lane holds at most 255 variants
// before it is moved into the wide counts.
constexpr int lane_limit = 255;

// Per byte of calls: lane k (k < 4) is 1 where sample k's call is missing, lane 4 + k
// where it is heterozygous.
const std::array<std::uint64_t, 256>& sample_lanes() {
  // Byte 0xe4 holds calls 0, 1, 2, 3: sample 1 is missing and sample 2 heterozygous, so bits 8 and
  // 48 are set, the lowest of lanes 1 and 6.
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) {
        const int call = (b >> (2 * k)) & 3;
        if (call == 1) t[b] |= std::uint64_t(1) << (8 * k);
        if (call == 2) t[b] |= std::uint64_t(1) << (8 * (4 + k));
      }
    return t;
  }();
  return table;
}

// A thread's per-sample counts: the narrow lanes and the wide counts they drain into.
struct sample_counts {
  // One lane word per byte of calls, so add() expects as many bytes as the stride of a source with
  // this many samples.
  explicit sample_counts(std::size_t samples)
      : lanes((samples + 3) / 4, 0), missing(samples, 0), het(samples, 0), samples_(samples) {}

  void add(const unsigned char* bytes) {
    const std::array<std::uint64_t, 256>& table = sample_lanes();
    // A variant adds at most 1 to a lane, so one 64-bit addition updates eight counts without a
    // carry into the next lane, provided drain() runs after 255 variants at the latest.
    for (std::size_t j = 0; j < lanes.size(); ++j) lanes[j] += table[bytes[j]];
    if (++pending == lane_limit) drain();
  }

  void drain() {
    for (std::size_t j = 0; j < lanes.size(); ++j) {
      const std::uint64_t word = lanes[j];
      // The second condition leaves out the padding places of the last word: with 10 samples the
      // third word yields samples 8 and 9.
      for (std::size_t k = 0; k < 4 && 4 * j + k < samples_; ++k) {
        missing[4 * j + k] += static_cast<std::int64_t>((word >> (8 * k)) & 0xff);
        het[4 * j + k] += static_cast<std::int64_t>((word >> (8 * (4 + k))) & 0xff);
      }
      lanes[j] = 0;
    }
    pending = 0;
  }

  std::vector<std::uint64_t> lanes;
  std::vector<std::int64_t> missing, het;
  int pending = 0;

 private:
  std::size_t samples_;
};

// The result is at least 1 even for zero or negative `threads`, since it sizes the per-thread
// vectors.
int team_for(std::size_t bytes, int threads) { return bytes < serial_bytes ? 1 : std::max(threads, 1); }

#ifdef _OPENMP
int thread_index() { return omp_get_thread_num(); }
#else
int thread_index() { return 0; }
#endif

}  // namespace

call_tallies tally_calls(const bed::file& source, const int* variants, std::size_t count, int threads) {
  const std::size_t stride = source.stride();
  const std::size_t samples = source.samples();
  // At least one variant a piece, however long. A stride of 500 bytes gives 524 variants, so 1000
  // variants make two pieces, of 524 and 476.
  const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes / std::max<std::size_t>(stride, 1));
  const long long pieces = static_cast<long long>((count + per_piece - 1) / per_piece);
  const int team = team_for(count * stride, threads);
  call_tallies out;
  out.variant_calls.assign(4 * count, 0);
  out.hardy_weinberg.assign(count, 0.0);
  // Indexed by thread number. Should the runtime grant fewer threads than asked, the spare entries
  // stay zero and add nothing to the sums.
  std::vector<sample_counts> per_thread(static_cast<std::size_t>(team), sample_counts(samples));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(team));
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
    const int me = thread_index();
    sample_counts& mine = per_thread[static_cast<std::size_t>(me)];
    std::vector<unsigned char> buffer;
    std::vector<double> work;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
    for (long long piece = 0; piece < pieces; ++piece) {
      // An OpenMP loop cannot be left with break, so a thread that has failed skips its remaining
      // pieces; the others carry on.
      if (failures[me]) continue;
      // Nothing may leave the region: a failure is kept and rethrown after it.
      try {
        const std::size_t first = static_cast<std::size_t>(piece) * per_piece;
        const std::size_t here = std::min(per_piece, count - first);
        buffer.resize(here * stride);
        source.read_list(variants + first, here, buffer.data());
        for (std::size_t k = 0; k < here; ++k) {
          const unsigned char* bytes = buffer.data() + k * stride;
          std::array<std::int64_t, 4> calls;
          bed::count_calls(bytes, samples, calls);
          std::copy(calls.begin(), calls.end(), out.variant_calls.begin() + 4 * (first + k));
          // The missing calls, calls[1], are left out; a variant with no observed call gets NaN.
          out.hardy_weinberg[first + k] = hardy_weinberg_p(calls[0], calls[2], calls[3], work);
          mine.add(bytes);
        }
      } catch (...) {
        failures[me] = std::current_exception();
      }
    }
    try {
      // Moves what is left since the last full 255 variants. A thread that saw 1000 variants has
      // drained three times and still holds 235 in its lanes.
      mine.drain();
    } catch (...) {
      failures[me] = std::current_exception();
    }
  }
  // Comes before the sums, so incomplete tallies are not returned. If several threads failed, the
  // one with the lowest number is reported.
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  out.sample_missing.assign(samples, 0);
  out.sample_het.assign(samples, 0);
  // Integer sums, so the totals do not depend on which thread took which piece.
  for (const sample_counts& counts : per_thread)
    for (std::size_t i = 0; i < samples; ++i) {
      out.sample_missing[i] += counts.missing[i];
      out.sample_het[i] += counts.het[i];
    }
  return out;
}

// Rows are positions among the source's samples, so with a selection they count within it, and
// each must be below source.samples(). A row listed twice is counted twice. If a read fails,
// `counts` may already be partly filled.
void count_variant_rows(const bed::file& source, const int* variants, std::size_t count, const int* rows,
                        std::size_t row_count, std::int64_t* counts, int threads) {
  const std::size_t stride = source.stride();
  const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes / std::max<std::size_t>(stride, 1));
  const long long pieces = static_cast<long long>((count + per_piece - 1) / per_piece);
  const int team = team_for(count * stride, threads);
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(team));
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
    const int me = thread_index();
    std::vector<unsigned char> buffer;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
    for (long long piece = 0; piece < pieces; ++piece) {
      if (failures[me]) continue;
      try {
        const std::size_t first = static_cast<std::size_t>(piece) * per_piece;
        const std::size_t here = std::min(per_piece, count - first);
        buffer.resize(here * stride);
        source.read_list(variants + first, here, buffer.data());
        for (std::size_t k = 0; k < here; ++k) {
          const unsigned char* bytes = buffer.data() + k * stride;
          std::int64_t* calls = counts + 4 * (first + k);
          // The caller's array need not be cleared beforehand; with no rows the four counts are
          // zero.
          std::fill(calls, calls + 4, 0);
          for (std::size_t r = 0; r < row_count; ++r) {
            const std::size_t i = static_cast<std::size_t>(rows[r]);
            ++calls[(bytes[i / 4] >> (2 * (i % 4))) & 3];
          }
        }
      } catch (...) {
        failures[me] = std::current_exception();
      }
    }
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lumbra
