// Quality-control tallies of a .bed file in one pass over the listed variants: per
// variant the calls by kind and the Hardy-Weinberg exact-test p, per sample the
// missing and heterozygous calls.
#ifndef LUMBRA_QUALITY_CALL_TALLIES_H
#define LUMBRA_QUALITY_CALL_TALLIES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plink/plink_bed.h"

namespace lumbra {

struct call_tallies {
  // variant_calls[4 * k + c]: calls of kind c (as bed::count_calls) of variant k.
  std::vector<std::int64_t> variant_calls;
  std::vector<double> hardy_weinberg;
  std::vector<std::int64_t> sample_missing;
  std::vector<std::int64_t> sample_het;
};

// Variants (0-based) read in pieces spread over `threads` threads.
call_tallies tally_calls(const bed::file& source, const int* variants, std::size_t count, int threads);

// Calls by kind of the listed variants over samples rows[0..row_count) (0-based):
// counts[4 * k + c].
void count_variant_rows(const bed::file& source, const int* variants, std::size_t count, const int* rows,
                        std::size_t row_count, std::int64_t* counts, int threads);

}  // namespace lumbra

#endif
