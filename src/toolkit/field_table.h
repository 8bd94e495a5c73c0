// Text tables of a fixed number of whitespace-separated fields per line, as the
// PLINK .bim and .fam files are: each field kept as text, one vector per column.
#ifndef LUMBRA_TOOLKIT_FIELD_TABLE_H
#define LUMBRA_TOOLKIT_FIELD_TABLE_H

#include <string>
#include <vector>

namespace lumbra {

// columns[c][r] is field c of line r. A line whose field count differs from
// `fields` (a blank line has none) throws std::runtime_error naming the file, the
// line number and the count; so do open and read failures.
std::vector<std::vector<std::string>> read_field_table(const std::string& path, int fields);

}  // namespace lumbra

#endif
