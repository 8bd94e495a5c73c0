// Reads a whitespace-separated table of numbers from a text file: one matrix row per
// line, the column count from the first line, each field read as C's atof does.
#ifndef LUMBRA_TOOLKIT_TEXT_READER_H
#define LUMBRA_TOOLKIT_TEXT_READER_H

#include <functional>
#include <string>
#include <vector>

#include "toolkit/aligned_buffer.h"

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
text_matrix read_text_matrix(const std::string& file_name, const std::function<void()>& poll);

}  // namespace lumbra

#endif
