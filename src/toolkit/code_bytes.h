// Genotype codes as one byte per entry in column-major order, the compact form in
// which a chunk of markers travels between R processes: byte = x + 1 for a genotype
// x in -1..2. Packing reads a numeric matrix once; unpacking gives the row-major
// codes the integer relationship kernels read.
#ifndef LUMBRA_TOOLKIT_CODE_BYTES_H
#define LUMBRA_TOOLKIT_CODE_BYTES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "eigen.h"
#include "toolkit/genotype_codes.h"
#include "toolkit/plink_bed.h"

namespace lumbra {

// The bytes of the columns `columns` (0-based, in that order) of X, written to `out`
// (X.rows() x columns.size(), column-major). False, with `out` partly written, when
// some entry is not exactly one of -1, 0, 1, 2.
bool pack_code_bytes(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<Eigen::Index>& columns,
                     std::uint8_t* out, int threads);

// The bytes of the listed variants (0-based) of a .bed file, all samples, written to
// `out` (samples x variants.size(), column-major), read a run of variants at a time.
// False, with `out` partly written, when some call is missing.
bool bed_code_bytes(const bed::file& source, bool count_second_allele, const std::vector<int>& variants,
                    std::uint8_t* out);

// The codes of `rows` x `columns` bytes in the given form, with their column sums and
// sums of squares. Throws std::invalid_argument naming the position of a byte above 3.
std::unique_ptr<genotype_codes> codes_of_bytes(const std::uint8_t* bytes, Eigen::Index rows, Eigen::Index columns,
                                               code_form form, int threads);

}  // namespace lumbra

#endif
