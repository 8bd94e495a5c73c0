#include "toolkit/text_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace lumbra {

// Grows a text_matrix one row at a time.
class text_matrix_builder {
 public:
  // The first line fixes the column count; its values become row 0.
  void start(const std::vector<double>& first_row) {
    m_.columns_ = static_cast<int>(first_row.size());
    m_.rows_per_block_ = std::max<std::size_t>(1, block_values / std::max<std::size_t>(1, first_row.size()));
    std::copy(first_row.begin(), first_row.end(), next_row());
  }

  // Storage for the next row (null when rows have no columns).
  double* next_row() {
    if (m_.rows_ == std::numeric_limits<int>::max())
      throw std::length_error("text file has more than 2^31 - 1 lines");
    const std::size_t row = static_cast<std::size_t>(m_.rows_++);
    if (m_.columns_ == 0) return nullptr;
    const std::size_t in_block = row % m_.rows_per_block_;
    if (in_block == 0) m_.blocks_.emplace_back(m_.rows_per_block_ * m_.columns_);
    return m_.blocks_.back().data() + in_block * m_.columns_;
  }

  text_matrix finish() { return std::move(m_); }

 private:
  // About 4 MB per block: small against the matrix, large against the bookkeeping.
  static constexpr std::size_t block_values = std::size_t(1) << 19;
  text_matrix m_;
};

void text_matrix::copy_column_major(double* dest) const {
  const std::size_t r = static_cast<std::size_t>(rows_), c = static_cast<std::size_t>(columns_);
  // Tiles of a block's rows by a few columns: the writes go to a few columns (pages)
  // at a time, each in a long run.
  constexpr std::size_t tile_columns = 32;
  advise_huge_pages(dest, r * c * sizeof(double));
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const std::size_t first = b * rows_per_block_;
    const std::size_t count = std::min(rows_per_block_, r - first);
    const double* block = blocks_[b].data();
    for (std::size_t j0 = 0; j0 < c; j0 += tile_columns) {
      const std::size_t j1 = std::min(c, j0 + tile_columns);
      for (std::size_t i = 0; i < count; ++i) {
        const double* row = block + i * c;
        double* target = dest + first + i;
        for (std::size_t j = j0; j < j1; ++j) target[j * r] = row[j];
      }
    }
  }
}

namespace {

// Character classes of the C locale: 0 part of a field, 1 blank, 2 line feed.
struct character_classes {
  unsigned char of[256];
  character_classes() {
    std::fill(of, of + 256, 0);
    for (unsigned char blank : {' ', '\t', '\v', '\f', '\r'}) of[blank] = 1;
    of[static_cast<unsigned char>('\n')] = 2;
  }
};
const character_classes classes;

inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline unsigned char class_of(char c) { return classes.of[static_cast<unsigned char>(c)]; }

const double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LUMBRA_SWAR_DIGITS 1
#endif

const std::uint64_t powers_of_ten_integer[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Appends the run of decimal digits at p to `mantissa` (which wraps, harmlessly,
// once more than 19 digits have been seen) and returns how many there were. Eight
// bytes are examined at a time, so a run costs one branch per eight digits; the
// caller guarantees 8 readable bytes past every position and a non-digit before
// the end of its data.
inline int append_digits(const char*& p, std::uint64_t& mantissa) {
  int total = 0;
#ifdef LUMBRA_SWAR_DIGITS
  for (;;) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= 0x3030303030303030ull;  // digits become byte values 0 .. 9
    // A byte is a digit when it is at most 9: adding 0x76 leaves its top bit clear.
    // A carry out of a non-digit byte can only flag later bytes.
    const std::uint64_t flags = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    const int n = flags == 0 ? 8 : __builtin_ctzll(flags) / 8;
    if (n > 0) {
      // The n digits moved to the top bytes, then combined pairwise (as in fast_float).
      std::uint64_t v = x << (8 * (8 - n));
      v = v * 10 + (v >> 8);
      v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
           (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
          32;
      mantissa = mantissa * powers_of_ten_integer[n] + (v & 0xFFFFFFFFull);
      p += n;
      total += n;
    }
    if (n < 8) return total;
  }
#else
  for (; is_digit(*p); ++p, ++total) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  return total;
#endif
}

class field_reader {
 public:
  // Reads the field starting at s (not white space) as atof reads it and leaves s on
  // the white space after the field. Decimal numbers of at most 19 digits whose
  // mantissa and power of ten are exact doubles are formed with one correctly
  // rounded operation; everything else goes to strtod, which is atof.
  double read(const char*& s) {
    const char* start = s;
    const char* p = s;
    // Signs are as likely as not in real data, so they are taken without a branch.
    const bool negative = *p == '-';
    p += static_cast<int>(negative) | static_cast<int>(*p == '+');
    const double sign = 1.0 - 2.0 * static_cast<double>(negative);
    const char* digits_start = p;
    std::uint64_t mantissa = 0;
    int digits = append_digits(p, mantissa);
    const bool hexadecimal = digits == 1 && *digits_start == '0' && (*p | 0x20) == 'x';
    int exponent = 0;
    if (*p == '.') {
      ++p;
      const int fraction = append_digits(p, mantissa);
      digits += fraction;
      exponent = -fraction;
    }
    const bool simple = digits > 0 && digits <= 19 && !hexadecimal;
    if (simple && (*p | 0x20) == 'e') {
      const char* q = p + 1;
      const bool exponent_negative = *q == '-';
      if (*q == '-' || *q == '+') ++q;
      if (is_digit(*q)) {
        int value = 0;
        for (; is_digit(*q); ++q)
          if (value < 100000) value = value * 10 + (*q - '0');
        exponent += exponent_negative ? -value : value;
        p = q;
      }
    }
    while (class_of(*p) == 0) ++p;
    s = p;
    if (simple && mantissa <= (std::uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
      // Exact (at most 2^53; converted as signed, one instruction), and -0.0 for "-0".
      const double m = static_cast<double>(static_cast<std::int64_t>(mantissa)) * sign;
      return exponent < 0 ? m / powers_of_ten[-exponent] : m * powers_of_ten[exponent];
    }
    text_.assign(start, p);
    return std::strtod(text_.c_str(), nullptr);
  }

 private:
  std::string text_;
};

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class table_parser {
 public:
  explicit table_parser(const std::string& file_name) : file_name_(file_name) {}

  // Parses the complete lines in [s, end); end[-1] is a line feed.
  void parse(const char* s, const char* end) {
    while (s < end) {
      ++line_;
      double* row = line_ == 1 ? nullptr : builder_.next_row();
      std::size_t fields = 0;
      for (;;) {
        while (class_of(*s) == 1) ++s;
        if (*s == '\n') {
          ++s;
          break;
        }
        const double value = reader_.read(s);
        if (line_ == 1) first_row_.push_back(value);
        else if (fields < columns_) row[fields] = value;
        ++fields;
      }
      if (line_ == 1) {
        if (first_row_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
          throw std::length_error("the first line of " + file_name_ + " has more than 2^31 - 1 fields");
        columns_ = first_row_.size();
        builder_.start(first_row_);
      } else if (fields != columns_) {
        throw std::runtime_error("line " + std::to_string(line_) + " of " + file_name_ + " has " +
                                 std::to_string(fields) + " fields, line 1 has " + std::to_string(columns_));
      }
    }
  }

  text_matrix finish() { return builder_.finish(); }

 private:
  std::string file_name_;
  field_reader reader_;
  text_matrix_builder builder_;
  std::vector<double> first_row_;
  std::size_t columns_ = 0;
  std::size_t line_ = 0;
};

[[noreturn]] void file_failure(const char* what, const std::string& file_name, int error) {
  throw std::runtime_error(std::string("error while ") + what + " file " + file_name + ": " + std::strerror(error));
}

}  // namespace

text_matrix read_text_matrix(const std::string& file_name, const std::function<void()>& poll) {
  errno = 0;
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(file_name.c_str(), "rb"));
  if (!file) file_failure("opening", file_name, errno);
  table_parser parser(file_name);
  // Past the text: one byte so that a last line without a line feed can be given
  // one, and 8 that the digit reader may look at.
  constexpr std::size_t slack = 1 + 8;
  std::size_t capacity = std::size_t(1) << 20;
  std::vector<char> buffer(capacity + slack);
  std::size_t kept = 0;  // an unfinished line carried to the front of the buffer
  std::size_t since_poll = 0;
  for (;;) {
    const std::size_t room = capacity - kept;
    const std::size_t got = std::fread(buffer.data() + kept, 1, room, file.get());
    if (got < room && std::ferror(file.get())) file_failure("reading", file_name, errno ? errno : EIO);
    std::size_t filled = kept + got;
    if (got < room) {  // end of file
      if (filled > 0 && buffer[filled - 1] != '\n') buffer[filled++] = '\n';
      parser.parse(buffer.data(), buffer.data() + filled);
      break;
    }
    std::size_t complete = filled;
    while (complete > 0 && buffer[complete - 1] != '\n') --complete;
    if (complete == 0) {  // a line longer than the buffer
      kept = filled;
      capacity *= 2;
      buffer.resize(capacity + slack);
      continue;
    }
    parser.parse(buffer.data(), buffer.data() + complete);
    kept = filled - complete;
    std::memmove(buffer.data(), buffer.data() + complete, kept);
    since_poll += complete;
    if (poll && since_poll >= (std::size_t(16) << 20)) {
      since_poll = 0;
      poll();
    }
  }
  return parser.finish();
}

}  // namespace lumbra
