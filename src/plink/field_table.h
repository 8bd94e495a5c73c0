// Text tables of a fixed number of whitespace-separated fields per line, as the
// PLINK .bim and .fam files are. The file is held whole and checked once; its
// fields are then visited in place, so no copy of each field is ever made.
#ifndef LUMBRA_PLINK_FIELD_TABLE_H
#define LUMBRA_PLINK_FIELD_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

namespace lumbra {

inline bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

class field_table {
 public:
  // Reads `path`. A line whose field count differs from `fields` (a blank line has
  // none) throws std::runtime_error naming the file, the line number and the count;
  // so do open and read failures. A last line without its newline still counts.
  field_table(const std::string& path, int fields);

  std::size_t lines() const { return lines_; }
  int fields() const { return fields_; }
  std::size_t longest_field() const { return longest_; }

  // visit(line, field, text, size) for every field, line by line (0-based).
  template <class Visit>
  void for_each_field(Visit&& visit) const {
    const char* p = text_.data();
    const char* const end = p + text_.size();
    for (std::size_t line = 0; line < lines_; ++line) {
      for (int field = 0; field < fields_; ++field) {
        while (is_field_space(*p)) ++p;
        const char* start = p;
        while (p != end && *p != '\n' && !is_field_space(*p)) ++p;
        visit(line, field, start, static_cast<std::size_t>(p - start));
      }
      while (p != end && *p != '\n') ++p;
      if (p != end) ++p;
    }
  }

 private:
  std::vector<char> text_;
  int fields_;
  std::size_t lines_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace lumbra

#endif
