// Genotype matrices held as one byte per entry: the exact small-integer form that the
// integer relationship kernels read. Rows are individuals, each a contiguous run of
// its markers, so one row of codes is what an integer dot product streams.
#ifndef LUMBRA_GENOTYPES_GENOTYPE_CODES_H
#define LUMBRA_GENOTYPES_GENOTYPE_CODES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "eigen.h"
#include "memory/aligned_buffer.h"
#include "linalg/kernels.h"

namespace lumbra {

// What a stored code is, for a genotype x in -1..2: x itself, or the dominance code
// 1 - |x| (1 for a heterozygote, 0 for a homozygote, -1 for x = 2).
enum class code_form { genotype, dominance };

class genotype_codes {
 public:
  // Bytes by which row strides are rounded: a whole number of 32-byte vector steps,
  // and rows that start on cache lines (an odd number of them per row).
  static constexpr Eigen::Index row_alignment = 64;

  // `rows` x `columns` codes, all 0 (so the padding past the last marker of every row
  // is 0, as the kernels require), or left unset when `zero_fill` is false for a
  // writer that sets every byte of every row itself. Throws std::bad_alloc when the
  // memory is not there.
  genotype_codes(Eigen::Index rows, Eigen::Index columns, code_form form, bool zero_fill = true);

  Eigen::Index rows() const { return rows_; }
  Eigen::Index columns() const { return columns_; }
  // Bytes from one row to the next; the bytes in [columns(), stride()) stay 0.
  Eigen::Index stride() const { return stride_; }
  code_form form() const { return form_; }
  std::int8_t* row(Eigen::Index i) { return data_ + i * stride_; }
  const std::int8_t* row(Eigen::Index i) const { return data_ + i * stride_; }

  // Per marker, of the genotypes x (not of the stored codes when these are dominance
  // codes): sum_i x_ij and sum_i x_ij^2. Whoever fills the codes fills these.
  std::vector<std::int64_t> column_sums;
  std::vector<std::int64_t> column_squares;

 private:
  Eigen::Index rows_, columns_, stride_;
  code_form form_;
  aligned_buffer storage_;
  std::int8_t* data_;
};

// The codes of X when every entry is exactly one of -1, 0, 1, 2, with their column
// sums and sums of squares, checked and converted in one pass over X on `threads`
// threads with the conversion kernel of `instructions`; null when some entry is
// anything else (another number, NaN, infinite) or when the memory for the copy
// cannot be had.
std::unique_ptr<genotype_codes> integer_codes_of(const Eigen::Ref<const Eigen::MatrixXd>& X, code_form form,
                                                 int threads, kernels::instruction_set instructions);

}  // namespace lumbra

#endif
