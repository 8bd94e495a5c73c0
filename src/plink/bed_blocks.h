// Columns of a .bed file decoded straight into a dense block: the file is read in
// chunks of whole variants, so memory beyond the block stays a few megabytes.
#ifndef LUMBRA_PLINK_BED_BLOCKS_H
#define LUMBRA_PLINK_BED_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "plink/plink_bed.h"

namespace lumbra {
namespace bed {

// The listed variants (0-based) as columns of `out` (column-major, column stride
// `leading`), coded by `codes`. With `rows` null every sample is decoded in order,
// otherwise only samples rows[0..row_count) (0-based). With `impute`, each missing
// call (NaN) is replaced by its column's mean over the decoded observed calls.
// Decoding is spread over `threads` threads; `poll` (which may throw) runs on the
// calling thread between chunks of a few megabytes of the file.
void decode_variants(const file& source, const decoder& codes, const int* variants, std::size_t count,
                     const int* rows, std::size_t row_count, double* out, std::size_t leading, int threads,
                     bool impute = false, const std::function<void()>& poll = {});

// Missing calls (NaN) of one column replaced by the mean of its observed calls; a
// column without observed calls is left as it is.
void impute_column_mean(double* column, std::size_t n);

// Asks the system to back [data, data + bytes) with large pages and to map them in
// at once where it can, so a large block about to be written for the first time
// does not fault page by page. Only hints: nothing changes where the system does
// not take them. Regions under 64 MB, which are reused often, are left alone.
// Mapping in can take seconds where the system first compacts memory, so it goes in
// pieces of 64 MB with `poll` (which may throw) run between them.
void advise_large_pages(void* data, std::size_t bytes, const std::function<void()>& poll = {});

// Calls by kind (see count_calls) of the listed variants: counts[4 * k + c].
void count_variants(const file& source, const int* variants, std::size_t count, std::int64_t* counts, int threads);

}  // namespace bed
}  // namespace lumbra

#endif
