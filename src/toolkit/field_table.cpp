/*
 * Reads a file in 1 MiB chunks, reassembles its lines across chunk borders and splits each into
 * fields stored by column. The first line with a wrong field count ends the reading with an
 * exception, so the columns of a returned table all have the same length.
 */
#include "toolkit/field_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace lumbra {
namespace {

// Counting the carriage return as white space makes lines ending in \r\n give the same fields as
// lines ending in \n.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::vector<std::vector<std::string>> read_field_table(const std::string& path, int fields) {
  std::unique_ptr<std::FILE, file_closer> in(std::fopen(path.c_str(), "rb"));
  if (!in) throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
  std::vector<std::vector<std::string>> columns(static_cast<std::size_t>(fields));
  std::vector<char> chunk(1 << 20);
  std::string line;
  long line_number = 0;
  auto take_line = [&] {
    ++line_number;
    int count = 0;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
      while (i < n && is_space(line[i])) ++i;
      if (i == n) break;
      std::size_t end = i;
      while (end < n && !is_space(line[end])) ++end;
      // Surplus fields are counted but not stored, which keeps the index in range and lets the
      // message give the true count.
      if (count < fields) columns[static_cast<std::size_t>(count)].emplace_back(line, i, end - i);
      ++count;
      i = end;
    }
    if (count != fields) {
      throw std::runtime_error("'" + path + "' line " + std::to_string(line_number) + " has " +
                               std::to_string(count) + (count == 1 ? " field" : " fields") + ", not " +
                               std::to_string(fields));
    }
  };
  while (true) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in.get());
    if (got == 0) {
      if (std::ferror(in.get())) throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
      break;
    }
    std::size_t start = 0;
    for (std::size_t k = 0; k < got; ++k) {
      if (chunk[k] != '\n') continue;
      line.append(chunk.data() + start, k - start);
      take_line();
      line.clear();
      start = k + 1;
    }
    // The unfinished end of the chunk waits in `line` until a later chunk brings its newline.
    line.append(chunk.data() + start, got - start);
  }
  // A last line without its newline still counts.
  if (!line.empty()) take_line();
  return columns;
}

}  // namespace lumbra
