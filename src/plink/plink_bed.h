// PLINK binary genotype files (.bed): the header, the variant-major layout and the
// 2-bit calls. Each variant takes ceil(N / 4) bytes, four samples per byte with the
// first sample in the lowest two bits; the call values are 0 = two copies of A1,
// 1 = missing, 2 = heterozygous, 3 = two copies of A2.
#ifndef LUMBRA_PLINK_PLINK_BED_H
#define LUMBRA_PLINK_PLINK_BED_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plink/file_replacement.h"

namespace lumbra {
namespace bed {

constexpr unsigned char magic_first = 0x6c;
constexpr unsigned char magic_second = 0x1b;
constexpr unsigned char variant_major = 0x01;
constexpr std::size_t header_bytes = 3;

inline std::size_t bytes_per_variant(std::size_t samples) { return (samples + 3) / 4; }

// Turns variant bytes into genotypes coded as copies of the counted allele minus one
// (-1, 0, 1) and `missing` for a missing call, one lookup of four values per byte.
class decoder {
 public:
  decoder(bool count_second_allele, double missing);
  // out[i] for samples i < samples.
  void decode(const unsigned char* bytes, std::size_t samples, double* out) const;
  // out[k] for sample rows[k] (0-based, each below the variant's sample count).
  void decode_rows(const unsigned char* bytes, const int* rows, std::size_t count, double* out) const;
  // The code of a call value (0 to 3, as in the file).
  double code(int call) const { return call_[call]; }

 private:
  std::array<double, 4> call_;
  std::array<double, 256 * 4> table_;
};

// Calls of one variant by kind: counts[0] two copies of A1, [1] missing,
// [2] heterozygous, [3] two copies of A2.
void count_calls(const unsigned char* bytes, std::size_t samples, std::array<std::int64_t, 4>& counts);

// Packs genotypes coded -1/0/1 (copies of A1 minus one; NaN for missing) of one
// variant into its bytes; the padding bits of the last byte are 0.
void encode(const double* genotypes, std::size_t samples, unsigned char* bytes);

// What tells one file from another, and a file from itself after a change: device,
// inode, size and modification time (to the nanosecond), as text.
std::string file_identity(const std::string& path);

// An open .bed file checked against the sample and variant counts of its .fam and
// .bim. Every failure (open, header, size, read) throws std::runtime_error naming
// the file. Only a regular file is opened: a device or pipe is never read. With a
// non-empty `identity` (file_identity when the set was first opened) the file must
// still be that file, unchanged, when opened and before every read.
//
// A non-empty `selection` (0-based samples of the file, each below `samples`) makes
// the file look as if it held only those samples, in that order: samples(),
// stride() and the bytes read are those of a file of the selected samples, so
// every reader of variants sees the subset (its counts, means and frequencies)
// without knowing of it.
class file {
 public:
  file(const std::string& path, std::size_t samples, std::size_t variants, const std::string& identity = "",
       std::vector<int> selection = {});
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  std::size_t samples() const { return samples_; }
  std::size_t variants() const { return variants_; }
  std::size_t stride() const { return stride_; }

  // The bytes of variants [first, first + count) into buffer (count * stride bytes).
  void read(std::size_t first, std::size_t count, unsigned char* buffer) const;
  // The bytes of the listed variants (0-based) in order, consecutive runs in one read.
  void read_list(const int* variants, std::size_t count, unsigned char* buffer) const;

 private:
  void check_unchanged() const;
  void read_run(std::size_t first, std::size_t count, unsigned char* buffer) const;
  void read_selected(std::size_t first, std::size_t count, unsigned char* buffer) const;

  std::string path_;
  int descriptor_ = -1;
  // samples_ and stride_ are the selection's; file_stride_ is the file's own.
  std::size_t samples_, variants_, stride_, file_stride_;
  // A selection in the file's order, as pieces of the file's bytes: a byte with some
  // of its four samples selected (bit k of `mask` for sample k), or up to seven
  // consecutive bytes whose samples are all selected (`whole` of them).
  struct piece {
    std::uint32_t byte;
    unsigned char mask;
    unsigned char whole;
  };
  std::vector<piece> pieces_;
  // Any other selection, as runs of consecutive samples of the file: first sample, count.
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
  bool held_ = false;
  std::string identity_;
};

// A complete .bed file as file k of `out`: header, then `variants` blocks of encoded
// genotypes read as columns of a column-major samples x variants matrix (samples > 0).
// `poll` runs every few megabytes and may throw.
void write_genotypes(file_replacement& out, std::size_t k, const double* genotypes, std::size_t samples,
                     std::size_t variants, const std::function<void()>& poll);

// The same as the file `path`, which keeps its old contents should the writing fail.
void write_file(const std::string& path, const double* genotypes, std::size_t samples, std::size_t variants,
                const std::function<void()>& poll);

}  // namespace bed
}  // namespace lumbra

#endif
