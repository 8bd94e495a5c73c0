// Columns of a .bed file decoded straight into the one-byte unit codes a mixed
// model's sweep streams (methods/design_views.h: 64 x code, so 64, 0, -64 for the
// codes 1, 0, -1), one byte per call and no double on the way. A missing call is
// stored as 0 and listed, so the caller can add its imputed value beside the codes.
#ifndef LUMBRA_PLINK_BED_UNIT_CODES_H
#define LUMBRA_PLINK_BED_UNIT_CODES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "plink/plink_bed.h"

namespace lumbra {
namespace bed {

// The missing calls of decoded columns in compressed-column form: column k's are
// the sample rows (0-based, ascending) rows[starts[k]] ... rows[starts[k + 1] - 1].
// `code_sums[k]` is the sum of column k's codes (-1, 0, 1) over its observed calls.
struct missing_calls {
  std::vector<int> starts;
  std::vector<int> rows;
  std::vector<std::int64_t> code_sums;
};

// The `count` listed variants (0-based) of `source` as unit codes, column k at
// out + k * source.samples(), counting the first allele (or the second). Decoding
// is spread over `threads`; `poll` (which may throw) runs between chunks. Throws
// std::length_error when the missing calls are more than an int can index.
missing_calls decode_unit_codes(const file& source, bool count_second_allele, const int* variants,
                                std::size_t count, std::int8_t* out, int threads,
                                const std::function<void()>& poll = {});

}  // namespace bed
}  // namespace lumbra

#endif
