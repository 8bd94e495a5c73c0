// Genotype codes packed four per byte, the compact form in which a chunk of markers
// of an in-memory matrix travels between R processes: each genotype x in -1..2 is the
// 2-bit call x + 1, the first individual in the lowest bits, one column of
// ceil(n / 4) bytes per marker, as in a .bed block (bed::packing::code_plus_one).
#ifndef LUMBRA_GENOTYPES_PACKED_CODES_H
#define LUMBRA_GENOTYPES_PACKED_CODES_H

#include <cstdint>
#include <vector>

#include "eigen.h"

namespace lumbra {

// Bytes of one packed column of `rows` genotypes.
inline Eigen::Index packed_stride(Eigen::Index rows) { return (rows + 3) / 4; }

// The columns `columns` (0-based, in that order) of X packed into `out`
// (packed_stride(X.rows()) bytes per column, padding calls 0). False, with `out`
// partly written, when some entry is not exactly one of -1, 0, 1, 2.
bool pack_codes(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<Eigen::Index>& columns,
                std::uint8_t* out, int threads);

// The genotypes of `columns` packed columns of `rows` calls, as doubles into `out`
// (rows x columns, column-major).
void unpack_codes(const std::uint8_t* bytes, Eigen::Index rows, Eigen::Index columns, double* out);

}  // namespace lumbra

#endif
