#include "plink/plink_bed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "plink/call_kernels.h"

namespace lumbra {
namespace bed {
namespace {

std::string hex_byte(unsigned char b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail_system(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot " + what + " " + quoted(path) + ": " + std::strerror(errno));
}

// Whole reads, resumed after a signal or a short read.
void read_at(int descriptor, unsigned char* buffer, std::size_t count, std::size_t offset, const std::string& path) {
  while (count > 0) {
    const ssize_t got = ::pread(descriptor, buffer, count, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_system("read", path);
    }
    if (got == 0) throw std::runtime_error("cannot read " + quoted(path) + ": the file ended early");
    buffer += got;
    count -= static_cast<std::size_t>(got);
    offset += static_cast<std::size_t>(got);
  }
}

#if defined(__APPLE__)
const struct timespec& modified(const struct stat& status) { return status.st_mtimespec; }
#else
const struct timespec& modified(const struct stat& status) { return status.st_mtim; }
#endif

std::string identity_of(const struct stat& status) {
  const struct timespec& time = modified(status);
  return std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(status.st_ino)) + ":" +
         std::to_string(static_cast<long long>(status.st_size)) + ":" +
         std::to_string(static_cast<long long>(time.tv_sec)) + "." + std::to_string(static_cast<long>(time.tv_nsec));
}

[[noreturn]] void fail_changed(const std::string& path) {
  throw std::runtime_error(quoted(path) +
                           " changed since it was opened (its size, modification time or inode differ): "
                           "open the file set again with bed_genotypes()");
}

}  // namespace

std::string file_identity(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) fail_system("read the status of", path);
  return identity_of(status);
}

decoder::decoder(bool count_second_allele, double missing) {
  const double homozygous_first = count_second_allele ? -1.0 : 1.0;
  call_ = {homozygous_first, missing, 0.0, -homozygous_first};
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 4; ++k) table_[b * 4 + k] = call_[(b >> (2 * k)) & 3];
}

void decoder::decode(const unsigned char* bytes, std::size_t samples, double* out) const {
  const std::size_t full = samples / 4;
  for (std::size_t k = 0; k < full; ++k) std::memcpy(out + 4 * k, &table_[bytes[k] * 4], 4 * sizeof(double));
  for (std::size_t i = 4 * full; i < samples; ++i) out[i] = call_[(bytes[i / 4] >> (2 * (i % 4))) & 3];
}

void decoder::decode_rows(const unsigned char* bytes, const int* rows, std::size_t count, double* out) const {
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = static_cast<std::size_t>(rows[k]);
    out[k] = call_[(bytes[i / 4] >> (2 * (i % 4))) & 3];
  }
}

void count_calls(const unsigned char* bytes, std::size_t samples, std::array<std::int64_t, 4>& counts) {
  // Counts are exact whichever kernel forms them.
  static const kernels::call_counts count = kernels::call_counts_for(kernels::best_available());
  count(bytes, nullptr, samples, counts.data());
}

void encode(const double* genotypes, std::size_t samples, unsigned char* bytes) {
  std::memset(bytes, 0, bytes_per_variant(samples));
  for (std::size_t i = 0; i < samples; ++i) {
    const double x = genotypes[i];
    const unsigned call = std::isnan(x) ? 1u : x > 0.5 ? 0u : x > -0.5 ? 2u : 3u;
    bytes[i / 4] |= static_cast<unsigned char>(call << (2 * (i % 4)));
  }
}

file::file(const std::string& path, std::size_t samples, std::size_t variants, const std::string& identity)
    : path_(path), samples_(samples), variants_(variants), stride_(bytes_per_variant(samples)) {
  if (samples == 0)
    throw std::runtime_error(quoted(path) + " has no samples to read: its .fam lists no individual");
  if (variants > (SIZE_MAX - header_bytes) / stride_)
    throw std::runtime_error(quoted(path) + ": " + std::to_string(variants) + " variants x " +
                             std::to_string(samples) + " samples are more than a file can hold");
  // Without blocking: opening a pipe would wait for a writer.
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (descriptor_ < 0) fail_system("open", path);
  try {
    struct stat status;
    if (::fstat(descriptor_, &status) != 0) fail_system("read the size of", path);
    if (!S_ISREG(status.st_mode))
      throw std::runtime_error(quoted(path) + " is not a regular file (a device, pipe or socket)");
    if (!identity.empty()) {
      if (identity_of(status) != identity) fail_changed(path);
      held_ = true;
      identity_ = identity;
    }
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    const std::size_t expected = header_bytes + variants * stride_;
    if (size < header_bytes)
      throw std::runtime_error(quoted(path) + " has " + std::to_string(size) +
                               " bytes, too few for the 3-byte header of a PLINK .bed file");
    unsigned char header[header_bytes];
    read_at(descriptor_, header, header_bytes, 0, path);
    if (header[0] != magic_first || header[1] != magic_second)
      throw std::runtime_error(quoted(path) + " is not a PLINK .bed file: it starts with " + hex_byte(header[0]) +
                               " " + hex_byte(header[1]) + ", not 0x6c 0x1b");
    if (header[2] == 0x00)
      throw std::runtime_error(quoted(path) +
                               " is in the obsolete individual-major layout (third byte 0x00); only the "
                               "variant-major layout (0x01) is read: convert it with plink --make-bed");
    if (header[2] != variant_major)
      throw std::runtime_error(quoted(path) + " has mode byte " + hex_byte(header[2]) + ", not 0x01");
    if (size != expected)
      throw std::runtime_error(quoted(path) + " has " + std::to_string(size) + " bytes, expected " +
                               std::to_string(expected) + " = 3 + " + std::to_string(variants) + " variants x ceil(" +
                               std::to_string(samples) + " samples / 4)");
  } catch (...) {
    ::close(descriptor_);
    throw;
  }
}

file::~file() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void file::check_unchanged() const {
  if (!held_) return;
  struct stat status;
  if (::fstat(descriptor_, &status) != 0) fail_system("read the status of", path_);
  if (identity_of(status) != identity_) fail_changed(path_);
}

void file::read(std::size_t first, std::size_t count, unsigned char* buffer) const {
  check_unchanged();
  read_run(first, count, buffer);
}

void file::read_run(std::size_t first, std::size_t count, unsigned char* buffer) const {
  if (first + count > variants_) throw std::runtime_error("variant range beyond the end of " + quoted(path_));
  read_at(descriptor_, buffer, count * stride_, header_bytes + first * stride_, path_);
}

void file::read_list(const int* variants, std::size_t count, unsigned char* buffer) const {
  check_unchanged();
  std::size_t k = 0;
  while (k < count) {
    std::size_t run = 1;
    while (k + run < count && variants[k + run] == variants[k] + static_cast<int>(run)) ++run;
    if (variants[k] < 0) throw std::runtime_error("negative variant index for " + quoted(path_));
    read_run(static_cast<std::size_t>(variants[k]), run, buffer + k * stride_);
    k += run;
  }
}

void write_genotypes(file_replacement& out, std::size_t k, const double* genotypes, std::size_t samples,
                     std::size_t variants, const std::function<void()>& poll) {
  if (samples == 0) throw std::invalid_argument("a .bed file needs at least one sample");
  const unsigned char header[header_bytes] = {magic_first, magic_second, variant_major};
  out.write(k, header, header_bytes);
  std::vector<unsigned char> bytes(bytes_per_variant(samples));
  const std::size_t per_poll = std::max<std::size_t>(1, (std::size_t(4) << 20) / bytes.size());
  for (std::size_t j = 0; j < variants; ++j) {
    if (poll && j % per_poll == per_poll - 1) poll();
    encode(genotypes + j * samples, samples, bytes.data());
    out.write(k, bytes.data(), bytes.size());
  }
}

void write_file(const std::string& path, const double* genotypes, std::size_t samples, std::size_t variants,
                const std::function<void()>& poll) {
  file_replacement out({path});
  write_genotypes(out, 0, genotypes, samples, variants, poll);
  out.commit();
}

}  // namespace bed
}  // namespace lumbra
