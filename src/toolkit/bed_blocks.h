// Columns of a .bed file decoded straight into a dense block: the file is read in
// chunks of whole variants, so memory beyond the block stays a few megabytes.
#ifndef LUMBRA_TOOLKIT_BED_BLOCKS_H
#define LUMBRA_TOOLKIT_BED_BLOCKS_H

#include <cstddef>
#include <cstdint>

#include "toolkit/plink_bed.h"

namespace lumbra {
namespace bed {

// The listed variants (0-based) as columns of `out` (column-major, column stride
// `leading`), coded by `codes`. With `rows` null every sample is decoded in order,
// otherwise only samples rows[0..row_count) (0-based). Decoding is spread over
// `threads` threads.
void decode_variants(const file& source, const decoder& codes, const int* variants, std::size_t count,
                     const int* rows, std::size_t row_count, double* out, std::size_t leading, int threads);

// Asks the system to back [data, data + bytes) with large pages where it can, so a
// large block that is about to be written for the first time takes few page faults.
// Only a hint: nothing changes where the system does not take it.
void advise_large_pages(void* data, std::size_t bytes);

// Calls by kind (see count_calls) of the listed variants: counts[4 * k + c].
void count_variants(const file& source, const int* variants, std::size_t count, std::int64_t* counts, int threads);

}  // namespace bed
}  // namespace lumbra

#endif
