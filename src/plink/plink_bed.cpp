/*
 * Reads and writes PLINK .bed files and converts their 2-bit calls to and from doubles. Opening a
 * file checks its type, header and exact size before a variant can be read, and turns a sample
 * selection into a plan, either pieces_ or runs_. read() and read_list() first compare the file
 * with its recorded identity, then go through read_run(), which copies the file's bytes straight
 * to the caller or repacks the selected calls by that plan. The decoder and count_calls() work on
 * the resulting bytes. Writing runs the other way: encode() packs a column and a file_replacement
 * takes the bytes until commit().
 */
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
#include <utility>

#include "plink/call_kernels.h"

namespace lumbra {
namespace bed {
namespace {

std::string hex_byte(unsigned char b) {
  char text[8];
  // Four characters and the terminator, so eight bytes are enough for any byte value.
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The message takes its reason from errno, so this must be called straight after the failing
// system call.
[[noreturn]] void fail_system(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot " + what + " " + quoted(path) + ": " + std::strerror(errno));
}

// Whole reads, resumed after a signal or a short read.
void read_at(int descriptor, unsigned char* buffer, std::size_t count, std::size_t offset, const std::string& path) {
  // pread leaves the descriptor's own position alone, so threads sharing one open file do not
  // disturb each other. After a short read the buffer, count and offset advance together and the
  // loop asks for the rest.
  while (count > 0) {
    const ssize_t got = ::pread(descriptor, buffer, count, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_system("read", path);
    }
    // Zero bytes before the count is met means the end of the file. Without this test the loop
    // would never finish.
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

// The text is compared for equality and never parsed. Nanoseconds are not padded with zeros: 5 ns
// after second 10 gives 10.5.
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
  // The two homozygotes mirror each other around the heterozygote's 0. Counting the first allele,
  // call 0 (two copies) becomes 2 - 1 = 1 and call 3 becomes -1; counting the second swaps the
  // signs.
  const double homozygous_first = count_second_allele ? -1.0 : 1.0;
  call_ = {homozygous_first, missing, 0.0, -homozygous_first};
  // Entry b * 4 + k is the value of sample k in byte b. For b = 0xe4 the calls from the low bits
  // up are 0, 1, 2, 3, so with the first allele counted its four entries are 1, missing, 0, -1.
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 4; ++k) table_[b * 4 + k] = call_[(b >> (2 * k)) & 3];
}

void decoder::decode(const unsigned char* bytes, std::size_t samples, double* out) const {
  // Whole bytes are copied four values at a time; the samples of a partly used last byte go one by
  // one, so nothing is written past out[samples - 1]. With 10 samples, two bytes come from the
  // table and samples 8 and 9 singly.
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

// The kernel is chosen at the first call and kept in a function static, whose initialization C++
// guards against concurrent callers; tally_calls() calls this from several threads.
void count_calls(const unsigned char* bytes, std::size_t samples, std::array<std::int64_t, 4>& counts) {
  // Counts are exact whichever kernel forms them.
  static const kernels::call_counts count = kernels::call_counts_for(kernels::best_available());
  count(bytes, nullptr, samples, counts.data());
}

void encode(const double* genotypes, std::size_t samples, unsigned char* bytes) {
  // The calls are put in with OR, so old bits must be cleared first. This also gives the zero
  // padding bits.
  std::memset(bytes, 0, bytes_per_variant(samples));
  for (std::size_t i = 0; i < samples; ++i) {
    const double x = genotypes[i];
    // NaN has to be tested first: it fails both comparisons and would otherwise be stored as 3, a
    // homozygote. Other values go to the nearest code, so 0.9 gives 0, 0.2 gives 2 and -0.7 gives
    // 3; exactly 0.5 gives 2 and exactly -0.5 gives 3.
    const unsigned call = std::isnan(x) ? 1u : x > 0.5 ? 0u : x > -0.5 ? 2u : 3u;
    bytes[i / 4] |= static_cast<unsigned char>(call << (2 * (i % 4)));
  }
}

file::file(const std::string& path, std::size_t samples, std::size_t variants, const std::string& identity,
           std::vector<int> selection)
    : path_(path),
      samples_(selection.empty() ? samples : selection.size()),
      variants_(variants),
      stride_(bytes_per_variant(samples_)),
      file_stride_(bytes_per_variant(samples)) {
  // This also keeps file_stride_ above zero for the divisions below and in read_selected().
  if (samples == 0)
    throw std::runtime_error(quoted(path) + " has no samples to read: its .fam lists no individual");
  // Neighbouring samples are merged in the order given: {5, 6, 7, 2} becomes the runs (5, 3) and
  // (2, 1), and a repeated sample starts a new run. The message numbers samples from 1.
  for (const int i : selection) {
    if (i < 0 || static_cast<std::size_t>(i) >= samples)
      throw std::invalid_argument("selected sample " + std::to_string(i + 1) + " of " + quoted(path) +
                                  " is not among its " + std::to_string(samples) + " samples");
    const std::size_t at = static_cast<std::size_t>(i);
    if (!runs_.empty() && runs_.back().first + runs_.back().second == at)
      ++runs_.back().second;
    else
      runs_.emplace_back(at, 1);
  }
  // Strictly ascending selections can use the byte-wise plan, because their calls keep the order
  // they have in a byte. A duplicate or a step back cannot be expressed by a mask, so such
  // selections keep runs_. An empty selection passes too and leaves both plans empty, which
  // read_run() takes as no selection.
  if (std::is_sorted(selection.begin(), selection.end()) &&
      std::adjacent_find(selection.begin(), selection.end()) == selection.end()) {
    std::vector<piece> bytes;
    for (const int i : selection) {
      const std::uint32_t byte = static_cast<std::uint32_t>(i) / 4;
      if (bytes.empty() || bytes.back().byte != byte) bytes.push_back({byte, 0, 0});
      bytes.back().mask = static_cast<unsigned char>(bytes.back().mask | (1u << (i % 4)));
    }
    // Fully selected neighbours merge, up to seven, because seven bytes are the 56 bits
    // read_selected() takes at once. Samples 1 and 4 to 11 give byte 0 with mask 2, then one piece
    // of two whole bytes starting at byte 1.
    for (const piece& b : bytes) {
      piece* last = pieces_.empty() ? nullptr : &pieces_.back();
      if (b.mask == 15 && last != nullptr && last->whole > 0 && last->whole < 7 && last->byte + last->whole == b.byte)
        ++last->whole;
      else
        pieces_.push_back({b.byte, b.mask, static_cast<unsigned char>(b.mask == 15 ? 1 : 0)});
    }
    runs_.clear();
  }
  // Tested by division, so that the product and sum in `expected` cannot wrap around.
  if (variants > (SIZE_MAX - header_bytes) / file_stride_)
    throw std::runtime_error(quoted(path) + ": " + std::to_string(variants) + " variants x " +
                             std::to_string(samples) + " samples are more than a file can hold");
  // Without blocking: opening a pipe would wait for a writer.
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (descriptor_ < 0) fail_system("open", path);
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed here before the exception goes on.
  try {
    struct stat status;
    if (::fstat(descriptor_, &status) != 0) fail_system("read the size of", path);
    if (!S_ISREG(status.st_mode))
      throw std::runtime_error(quoted(path) + " is not a regular file (a device, pipe or socket)");
    // The status comes from the descriptor that later reads use, so the comparison is about the
    // very file that was opened, whatever the path comes to name. Without an identity held_ stays
    // false and reads skip the check.
    if (!identity.empty()) {
      if (identity_of(status) != identity) fail_changed(path);
      held_ = true;
      identity_ = identity;
    }
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    const std::size_t expected = header_bytes + variants * file_stride_;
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
    // The size must match exactly, not just suffice: a .fam or .bim from another set would
    // otherwise shift or cut the variants. It comes after the header tests, so a file of another
    // kind is reported as that.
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
  // At most one of the two plans is filled. With neither, stride_ equals file_stride_ and the
  // bytes go straight into the caller's buffer.
  if (!runs_.empty() || !pieces_.empty()) return read_selected(first, count, buffer);
  read_at(descriptor_, buffer, count * stride_, header_bytes + first * stride_, path_);
}

// The file's bytes are read a few hundred kilobytes at a time and the selected calls
// appended to the bits of a variant of the selection (its padding bits 0): a byte's
// worth at a time for a selection in the file's order, else run by run, up to 56
// bits at a time. Bytes are put together in
// little-endian order by hand, which the file's layout is on any machine. Readers
// call this from several threads, so the scratch is the call's own.
void file::read_selected(std::size_t first, std::size_t count, unsigned char* buffer) const {
  // kept_calls[mask][byte]: the calls of the samples of `byte` picked by `mask`, in
  // order in the low bits; kept_width[mask] their bits.
  static const auto kept_calls = [] {
    std::array<std::array<unsigned char, 256>, 16> table{};
    for (unsigned mask = 0; mask < 16; ++mask)
      for (unsigned byte = 0; byte < 256; ++byte) {
        // `at` counts the calls kept so far, closing the gaps. Byte 0xe4 with mask 10 keeps
        // samples 1 and 3, calls 1 and 3, giving 1 + (3 << 2) = 13 in 4 bits.
        unsigned out = 0, at = 0;
        for (unsigned k = 0; k < 4; ++k)
          if (mask & (1u << k)) out |= ((byte >> (2 * k)) & 3u) << (2 * at++);
        table[mask][byte] = static_cast<unsigned char>(out);
      }
    return table;
  }();
  static const std::array<unsigned, 16> kept_width = [] {
    std::array<unsigned, 16> width{};
    for (unsigned mask = 0; mask < 16; ++mask)
      width[mask] = 2 * ((mask & 1u) + ((mask >> 1) & 1u) + ((mask >> 2) & 1u) + ((mask >> 3) & 1u));
    return width;
  }();
  // A variant longer than 256 KiB is still read whole, one per read. At 125000 bytes a variant,
  // two are read together.
  const std::size_t per_read = std::max<std::size_t>(1, (std::size_t(256) << 10) / file_stride_);
  // Eight bytes beyond the last variant, so a load of 64 bits never leaves the scratch.
  std::vector<unsigned char> raw(std::min(count, per_read) * file_stride_ + 8, 0);
  const auto load = [](const unsigned char* at) {
    std::uint64_t word = 0;
    for (int j = 7; j >= 0; --j) word = (word << 8) | at[j];
    return word;
  };
  for (std::size_t done = 0; done < count;) {
    const std::size_t here = std::min(per_read, count - done);
    read_at(descriptor_, raw.data(), here * file_stride_, header_bytes + (first + done) * file_stride_, path_);
    for (std::size_t v = 0; v < here; ++v) {
      const unsigned char* from = raw.data() + v * file_stride_;
      unsigned char* to = buffer + (done + v) * stride_;
      std::uint64_t bits = 0;
      unsigned filled = 0;
      // In the file's order: whole bytes as they are, a byte's selected calls side by
      // side from a table; at most 56 bits a piece.
      for (const piece& p : pieces_) {
        std::uint64_t calls;
        unsigned width;
        if (p.whole > 0) {
          width = 8u * p.whole;
          calls = load(from + p.byte) & ((std::uint64_t(1) << width) - 1);
        } else {
          width = kept_width[p.mask];
          calls = kept_calls[p.mask][from[p.byte]];
        }
        // `filled` is below 64 here and a piece has at most 56 bits, so the word overflows at most
        // once. The part shifted out is recovered from `calls`: with 20 bits filled and 56 added,
        // eight bytes go out and calls >> 44 leaves the 12 remaining bits.
        bits |= calls << filled;
        const unsigned before = filled;
        filled += width;
        if (filled >= 64) {
          for (int j = 0; j < 8; ++j) *to++ = static_cast<unsigned char>(bits >> (8 * j));
          filled -= 64;
          bits = filled == 0 ? 0 : calls >> (64 - before);
        }
      }
      for (const auto& run : runs_) {
        std::size_t position = 2 * run.first, left = 2 * run.second;
        while (left > 0) {
          // A run may start inside a byte, at bit 0, 2, 4 or 6, so a load has at least 58 useful
          // bits and 56 fit. The limit 64 - filled makes the word fill exactly, with nothing to
          // carry over.
          const unsigned take = static_cast<unsigned>(std::min<std::size_t>({left, 56, 64 - filled}));
          const std::uint64_t piece = (load(from + position / 8) >> (position % 8)) & ((std::uint64_t(1) << take) - 1);
          bits |= piece << filled;
          filled += take;
          position += take;
          left -= take;
          if (filled == 64) {
            for (int j = 0; j < 8; ++j) *to++ = static_cast<unsigned char>(bits >> (8 * j));
            bits = 0;
            filled = 0;
          }
        }
      }
      // Writes out the last partial word, rounded up to bytes, which completes stride_ bytes. For
      // 33 selected samples, 66 bits are one full word and one more byte, 9 in all.
      for (unsigned j = 0; 8 * j < filled; ++j) *to++ = static_cast<unsigned char>(bits >> (8 * j));
    }
    done += here;
  }
}

void file::read_list(const int* variants, std::size_t count, unsigned char* buffer) const {
  // One check covers the whole list; read_run() does not repeat it.
  check_unchanged();
  std::size_t k = 0;
  while (k < count) {
    std::size_t run = 1;
    while (k + run < count && variants[k + run] == variants[k] + static_cast<int>(run)) ++run;
    // Indices in a run ascend, so testing the first for a negative value is enough, and read_run()
    // tests the upper end. The list {4, 5, 6, 9} takes two runs, of three and one; repeated or
    // descending indices each start their own.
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
  // The division relies on samples > 0, tested above. With 1000 samples a variant is 250 bytes and
  // poll runs once in 16777 variants.
  const std::size_t per_poll = std::max<std::size_t>(1, (std::size_t(4) << 20) / bytes.size());
  for (std::size_t j = 0; j < variants; ++j) {
    if (poll && j % per_poll == per_poll - 1) poll();
    encode(genotypes + j * samples, samples, bytes.data());
    out.write(k, bytes.data(), bytes.size());
  }
}

void write_file(const std::string& path, const double* genotypes, std::size_t samples, std::size_t variants,
                const std::function<void()>& poll) {
  // An exception from poll or a write leaves before commit() is reached.
  file_replacement out({path});
  write_genotypes(out, 0, genotypes, samples, variants, poll);
  out.commit();
}

}  // namespace bed
}  // namespace lumbra
