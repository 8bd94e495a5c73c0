#include "text/text_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

namespace lumbra {

// Grows a text_matrix one row at a time.
class text_matrix_builder {
 public:
  // The first line fixes the column count; its values become row 0.
  void start(const std::vector<double>& first_row) {
    start(first_row.size());
    std::copy(first_row.begin(), first_row.end(), next_row());
  }

  // Rows of `columns` values, none read yet.
  void start(std::size_t columns) {
    m_.columns_ = static_cast<int>(columns);
    m_.rows_per_block_ = std::max<std::size_t>(1, block_values / std::max<std::size_t>(1, columns));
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

// Appends the run of decimal digits at p to `mantissa` (which wraps, harmlessly,
// once more than 19 digits have been seen) and returns how many there were. A plain
// loop: number lengths in a table repeat, and the branch predictor learns them.
inline int append_digits(const char*& p, std::uint64_t& mantissa) {
  const char* start = p;
  for (; is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  return static_cast<int>(p - start);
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
  std::size_t lines() const { return line_; }

 private:
  std::string file_name_;
  field_reader reader_;
  text_matrix_builder builder_;
  std::vector<double> first_row_;
  std::size_t columns_ = 0;
  std::size_t line_ = 0;
};

// Reads the table strictly: every field a whole number or a missing-value code.
class strict_table_parser {
 public:
  strict_table_parser(const std::string& file_name, const table_format& format)
      : file_name_(file_name), format_(format) {
    std::fill(of_, of_ + 256, 0);
    for (unsigned char blank : {' ', '\t', '\v', '\f', '\r'}) of_[blank] = 1;
    of_[static_cast<unsigned char>('\n')] = 2;
    if (format_.separator != '\0') of_[static_cast<unsigned char>(format_.separator)] = 3;
    for (const std::string& code : format_.missing)
      if (code.size() < 64) missing_lengths_ |= std::uint64_t(1) << code.size();
  }

  void parse(const char* s, const char* end) {
    if (line_ == 0 && end - s >= 3 && s[0] == '\xEF' && s[1] == '\xBB' && s[2] == '\xBF') s += 3;
    while (s < end) {
      ++line_;
      if (count_line_ == 0) {
        s = split(s);
        if (fields_.empty()) continue;
        start(fields_.size());
        if (format_.header) {
          for (std::size_t f = 0; f < fields_.size(); ++f)
            (f < format_.id_columns ? result_.id_names : result_.column_names).push_back(text_of(fields_[f]));
        } else {
          store_fields();
        }
      } else {
        s = format_.separator == '\0' ? read_row_by_blanks(s) : read_row_by_separator(s);
      }
    }
  }

  numeric_table finish() {
    if (count_line_ == 0) start(format_.id_columns);
    result_.values = builder_.finish();
    return std::move(result_);
  }

  std::size_t lines() const { return line_; }

 private:
  unsigned char class_of(char c) const { return of_[static_cast<unsigned char>(c)]; }

  void start(std::size_t fields) {
    count_line_ = line_ == 0 ? 1 : line_;
    if (fields < format_.id_columns)
      throw std::runtime_error("line " + std::to_string(line_) + " of " + file_name_ + " has " +
                               std::to_string(fields) + " fields, fewer than the " +
                               std::to_string(format_.id_columns) + " identifier columns");
    if (fields - format_.id_columns > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw std::length_error("line " + std::to_string(line_) + " of " + file_name_ +
                              " has more than 2^31 - 1 fields");
    columns_ = fields - format_.id_columns;
    total_ = fields;
    builder_.start(columns_);
  }

  // Splits the line at s into fields_ and returns the start of the next line. A line
  // of white space alone has no fields.
  const char* split(const char* s) {
    fields_.clear();
    if (format_.separator == '\0') {
      for (;;) {
        while (class_of(*s) == 1) ++s;
        if (*s == '\n') return s + 1;
        const char* begin = s;
        while (class_of(*s) == 0) ++s;
        fields_.emplace_back(begin, s);
      }
    }
    bool blank = true;
    for (;;) {
      while (class_of(*s) == 1) ++s;
      const char* begin = s;
      while (class_of(*s) <= 1) ++s;
      const char* finish = s;
      while (finish > begin && class_of(finish[-1]) == 1) --finish;
      fields_.emplace_back(begin, finish);
      if (finish > begin) blank = false;
      if (*s == '\n') break;
      blank = false;
      ++s;
    }
    if (blank) fields_.clear();
    return s + 1;
  }

  using field = std::pair<const char*, const char*>;

  // The fields of the line that fixed the count, as one row.
  void store_fields() {
    row_ = nullptr;
    for (std::size_t f = 0; f < fields_.size(); ++f) store(f, fields_[f].first, fields_[f].second);
    end_row(fields_.size());
  }

  // Field f of the current line: kept as an identifier or read into the row, which
  // is taken from the builder at the line's first numeric field.
  void store(std::size_t f, const char* begin, const char* end) {
    if (f < format_.id_columns) {
      result_.ids.push_back(text_of(field(begin, end)));
      return;
    }
    if (f >= total_) return;
    if (row_ == nullptr) row_ = builder_.next_row();
    row_[f - format_.id_columns] = value_of(f, begin, end);
  }

  // Checks the line's field count; a table of identifiers alone still counts its rows.
  void end_row(std::size_t fields) {
    if (fields != total_)
      throw std::runtime_error("line " + std::to_string(line_) + " of " + file_name_ + " has " +
                               std::to_string(fields) + " fields, line " + std::to_string(count_line_) + " has " +
                               std::to_string(total_));
    if (row_ == nullptr) builder_.next_row();
  }

  // One line read and stored in one pass; a line of white space alone is skipped.
  const char* read_row_by_blanks(const char* s) {
    row_ = nullptr;
    std::size_t f = 0;
    for (;;) {
      while (class_of(*s) == 1) ++s;
      if (*s == '\n') break;
      const char* begin = s;
      while (class_of(*s) == 0) ++s;
      store(f++, begin, s);
    }
    if (f > 0) end_row(f);
    return s + 1;
  }

  const char* read_row_by_separator(const char* s) {
    row_ = nullptr;
    std::size_t f = 0;
    for (;;) {
      while (class_of(*s) == 1) ++s;
      const char* begin = s;
      while (class_of(*s) <= 1) ++s;
      const char* finish = s;
      while (finish > begin && class_of(finish[-1]) == 1) --finish;
      if (f == 0 && finish == begin && *s == '\n') return s + 1;
      store(f++, begin, finish);
      if (*s == '\n') break;
      ++s;
    }
    end_row(f);
    return s + 1;
  }

  std::string text_of(const field& value) const {
    const char* begin = value.first;
    const char* end = value.second;
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') ++begin, --end;
    return std::string(begin, end);
  }

  bool is_missing(const char* begin, const char* end) const {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    if (length >= 64 || !(missing_lengths_ >> length & 1)) return false;
    for (const std::string& code : format_.missing)
      if (code.size() == length && std::memcmp(code.data(), begin, length) == 0) return true;
    return false;
  }

  double value_of(std::size_t f, const char* begin, const char* end) {
    if (begin == end || is_missing(begin, end)) return format_.missing_value;
    double value;
    if (read_whole_number(begin, end, value)) return value;
    std::string shown(begin, std::min<std::size_t>(static_cast<std::size_t>(end - begin), 40));
    if (end - begin > 40) shown += "...";
    throw std::runtime_error("line " + std::to_string(line_) + ", field " + std::to_string(f + 1) + " of " +
                             file_name_ + " is \"" + shown + "\", not a number");
  }

  // The field [begin, end) as one number: decimal numbers of at most 19 digits whose
  // mantissa and power of ten are exact doubles in one correctly rounded operation,
  // everything else by strtod, which must read the whole field.
  bool read_whole_number(const char* begin, const char* end, double& value) {
    const char* p = begin;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint64_t mantissa = 0;
    int digits = 0;
    for (; p < end && is_digit(*p); ++p, ++digits) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    int exponent = 0;
    if (p < end && *p == '.') {
      for (++p; p < end && is_digit(*p); ++p, ++digits, --exponent)
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p < end && (*p | 0x20) == 'e' && digits > 0) {
      const char* q = p + 1;
      const bool exponent_negative = q < end && *q == '-';
      if (q < end && (*q == '-' || *q == '+')) ++q;
      if (q < end && is_digit(*q)) {
        int written = 0;
        for (; q < end && is_digit(*q); ++q)
          if (written < 100000) written = written * 10 + (*q - '0');
        exponent += exponent_negative ? -written : written;
        p = q;
      }
    }
    if (p == end && digits > 0 && digits <= 19 && mantissa <= (std::uint64_t(1) << 53) && exponent >= -22 &&
        exponent <= 22) {
      const double m = static_cast<double>(mantissa) * (negative ? -1.0 : 1.0);
      value = exponent < 0 ? m / powers_of_ten[-exponent] : m * powers_of_ten[exponent];
      return true;
    }
    text_.assign(begin, end);
    char* stop = nullptr;
    value = std::strtod(text_.c_str(), &stop);
    return !text_.empty() && stop == text_.c_str() + text_.size();
  }

  std::string file_name_;
  table_format format_;
  unsigned char of_[256];
  std::uint64_t missing_lengths_ = 0;
  std::vector<field> fields_;
  std::string text_;
  text_matrix_builder builder_;
  numeric_table result_;
  double* row_ = nullptr;
  std::size_t columns_ = 0;
  std::size_t total_ = 0;
  std::size_t count_line_ = 0;  // the line that fixed the field count; 0 before it
  std::size_t line_ = 0;
};

[[noreturn]] void file_failure(const char* what, const std::string& file_name, int error) {
  throw std::runtime_error(std::string("error while ") + what + " file " + file_name + ": " + std::strerror(error));
}

// A line may fill at most this many bytes of the read buffer: a file without line
// feeds (a device such as /dev/zero) ends in an error instead of exhausting memory.
constexpr std::size_t longest_line = std::size_t(1) << 30;

// A carriage return that no line feed follows ends a line, as in files of classic Mac
// OS (read.table reads them so): it becomes a line feed. Looks at text[from, filled);
// one in the last byte waits for the next read to show what follows, unless `at_end`.
void mark_lone_returns(char* text, std::size_t from, std::size_t filled, bool at_end) {
  char* p = text + from;
  char* const end = text + filled;
  while (p < end && (p = static_cast<char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)))) != nullptr) {
    if (p + 1 < end ? p[1] != '\n' : at_end) *p = '\n';
    ++p;
  }
}

// Hands the complete lines of an open file to `parser.parse(begin, end)` (end[-1] a
// line feed; a last line without one is given one) and runs `poll` after every 16 MB
// read, however long the lines are.
template <class Parser>
void read_lines(std::FILE* file, const std::string& file_name, Parser& parser, const std::function<void()>& poll) {
  // Past the text: one byte so that a last line without a line feed can be given
  // one, and a few more so that reads just past a line feed stay in the buffer.
  constexpr std::size_t slack = 1 + 8;
  std::size_t capacity = std::size_t(1) << 20;
  std::vector<char> buffer(capacity + slack);
  std::size_t kept = 0;  // an unfinished line carried to the front of the buffer
  std::size_t since_poll = 0;
  for (;;) {
    const std::size_t room = capacity - kept;
    const std::size_t got = std::fread(buffer.data() + kept, 1, room, file);
    if (got < room && std::ferror(file)) file_failure("reading", file_name, errno ? errno : EIO);
    std::size_t filled = kept + got;
    mark_lone_returns(buffer.data(), kept > 0 ? kept - 1 : 0, filled, got < room);
    if (got < room) {  // end of file
      if (filled > 0 && buffer[filled - 1] != '\n') buffer[filled++] = '\n';
      parser.parse(buffer.data(), buffer.data() + filled);
      break;
    }
    since_poll += got;
    if (poll && since_poll >= (std::size_t(16) << 20)) {
      since_poll = 0;
      poll();
    }
    std::size_t complete = filled;
    while (complete > 0 && buffer[complete - 1] != '\n') --complete;
    if (complete == 0) {  // a line longer than the buffer
      if (capacity >= longest_line)
        throw std::runtime_error("error while reading file " + file_name + ": line " +
                                 std::to_string(parser.lines() + 1) + " has no line feed in its first " +
                                 std::to_string(longest_line) + " bytes");
      kept = filled;
      capacity *= 2;
      buffer.resize(capacity + slack);
      continue;
    }
    parser.parse(buffer.data(), buffer.data() + complete);
    kept = filled - complete;
    std::memmove(buffer.data(), buffer.data() + complete, kept);
  }
}

std::unique_ptr<std::FILE, file_closer> open_file(const std::string& file_name) {
  errno = 0;
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(file_name.c_str(), "rb"));
  if (!file) file_failure("opening", file_name, errno);
  return file;
}

}  // namespace

text_matrix read_text_matrix(const std::string& file_name, const std::function<void()>& poll) {
  std::unique_ptr<std::FILE, file_closer> file = open_file(file_name);
  table_parser parser(file_name);
  read_lines(file.get(), file_name, parser, poll);
  return parser.finish();
}

numeric_table read_numeric_table(const std::string& file_name, const table_format& format,
                                 const std::function<void()>& poll) {
  // Checked before opening: opening a pipe waits for a writer.
  struct stat status;
  if (::stat(file_name.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
    throw std::runtime_error(file_name + " is not a regular file (a device, pipe or socket); copy it to a file first");
  std::unique_ptr<std::FILE, file_closer> file = open_file(file_name);
  strict_table_parser parser(file_name, format);
  read_lines(file.get(), file_name, parser, poll);
  return parser.finish();
}

}  // namespace lumbra
