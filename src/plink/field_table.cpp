#include "plink/field_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace lumbra {
namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

[[noreturn]] void fail_read(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot " + what + " '" + path + "': " + std::strerror(errno));
}

}  // namespace

field_table::field_table(const std::string& path, int fields) : fields_(fields) {
  // Without blocking, and only a regular file: a pipe would wait for a writer, and a
  // device such as /dev/zero never ends.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) fail_read("open", path);
  std::unique_ptr<std::FILE, file_closer> in(::fdopen(descriptor, "rb"));
  if (!in) {
    ::close(descriptor);
    fail_read("open", path);
  }
  struct stat status;
  if (::fstat(descriptor, &status) != 0) fail_read("read the status of", path);
  if (!S_ISREG(status.st_mode))
    throw std::runtime_error("'" + path + "' is not a regular file (a device, pipe or socket)");
  const std::size_t hint = static_cast<std::size_t>(status.st_size);
  // Room for one byte more than the size, so the end of the file is seen without
  // growing the buffer.
  text_.resize(hint + 1);
  std::size_t size = 0;
  while (true) {
    if (size == text_.size()) text_.resize(2 * text_.size());
    const std::size_t got = std::fread(text_.data() + size, 1, text_.size() - size, in.get());
    if (got == 0) {
      if (std::ferror(in.get())) fail_read("read", path);
      break;
    }
    size += got;
  }
  text_.resize(size);
  // A UTF-8 byte-order mark is no part of the first field.
  static const char mark[] = "\xef\xbb\xbf";
  if (size >= 3 && std::memcmp(text_.data(), mark, 3) == 0) text_.erase(text_.begin(), text_.begin() + 3);
  size = text_.size();
  // Every line then ends in a newline, which stops the field scanners.
  if (size > 0 && text_.back() != '\n') text_.push_back('\n');
  // Checks each line's field count; the lines are the newline-ended runs of text.
  const char* p = text_.data();
  const char* const end = p + text_.size();
  while (p != end) {
    ++lines_;
    int count = 0;
    while (true) {
      while (is_field_space(*p)) ++p;
      if (*p == '\n') break;
      const char* start = p;
      while (*p != '\n' && !is_field_space(*p)) ++p;
      if (static_cast<std::size_t>(p - start) > longest_) longest_ = static_cast<std::size_t>(p - start);
      ++count;
    }
    ++p;
    if (count != fields) {
      throw std::runtime_error("'" + path + "' line " + std::to_string(lines_) + " has " + std::to_string(count) +
                               (count == 1 ? " field" : " fields") + ", not " + std::to_string(fields));
    }
  }
}

}  // namespace lumbra
