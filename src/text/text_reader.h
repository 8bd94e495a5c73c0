// Reads a table of numbers from a text file, one matrix row per line: either as C's
// atof reads each whitespace-separated field (read_text_matrix), or strictly, every
// field a whole number or a missing-value code, with an optional line of names and
// leading identifier columns (read_numeric_table).
#ifndef LUMBRA_TEXT_TEXT_READER_H
#define LUMBRA_TEXT_TEXT_READER_H

#include <functional>
#include <string>
#include <vector>

#include "memory/aligned_buffer.h"

namespace lumbra {

// The values in reading order, kept in blocks of whole rows so that growing never
// copies what has been read; copied once into a column-major destination.
class text_matrix {
 public:
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // dest holds rows() * columns() doubles.
  void copy_column_major(double* dest) const;

 private:
  friend class text_matrix_builder;
  int rows_ = 0;
  int columns_ = 0;
  std::size_t rows_per_block_ = 1;
  std::vector<aligned_buffer> blocks_;
};

// Throws std::runtime_error "error while opening file <name>: <reason>" when the file
// cannot be opened, "error while reading file <name>: <reason>" on a read error, and
// names the line and both counts when a line's field count differs from the first
// line's (a blank line has no fields). `poll` runs every few megabytes and may throw.
// A line without a line feed in its first 2^30 bytes ends the reading with "error
// while reading file <name>: line <k> has no line feed in its first ... bytes".
text_matrix read_text_matrix(const std::string& file_name, const std::function<void()>& poll);

// How read_numeric_table splits and reads a file.
struct table_format {
  // The first line that is not blank holds the names of all columns.
  bool header = false;
  // Leading fields of every line kept as text (identifiers), not read as numbers.
  std::size_t id_columns = 0;
  // '\0': fields are runs of characters other than white space. Otherwise fields
  // are separated by this character, white space around a field is dropped, and
  // an empty field is missing.
  char separator = '\0';
  // Fields that stand for a missing value.
  std::vector<std::string> missing{"NA"};
  // The value stored for a missing field.
  double missing_value = 0;
};

struct numeric_table {
  text_matrix values;
  std::vector<std::string> column_names;  // of the numeric columns, from the header
  std::vector<std::string> id_names;      // of the identifier columns, from the header
  std::vector<std::string> ids;           // id_columns per row, row after row
};

// A carriage return that no line feed follows ends a line (in both readers).
// Lines holding only white space are skipped; a leading UTF-8 byte-order mark is
// dropped; one pair of double quotes around a name or identifier is removed. Throws
// std::runtime_error naming the file, the line and the field for a field that is
// neither a number (as strtod reads it, the whole field) nor a missing-value code,
// for a line whose field count differs from the first line's, and for a file that
// is not a regular file (a device, pipe or socket, whose reading might not end).
// `poll` runs every few megabytes and may throw.
numeric_table read_numeric_table(const std::string& file_name, const table_format& format,
                                 const std::function<void()>& poll);

}  // namespace lumbra

#endif
