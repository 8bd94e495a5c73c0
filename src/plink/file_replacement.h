// Files written beside the files they replace and put in place together: until every
// one is complete, each file keeps its old contents, so a failure part way (a full
// disk, a file-size limit, an interrupt, a read-only file) never leaves a set that
// mixes old files with new ones, nor a half-written file.
#ifndef LUMBRA_PLINK_FILE_REPLACEMENT_H
#define LUMBRA_PLINK_FILE_REPLACEMENT_H

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

namespace lumbra {

class file_replacement {
 public:
  // Creates an empty temporary file in the folder of each target (a symbolic link is
  // followed to the file it names). Throws std::runtime_error naming the target when
  // one exists but is not a regular file or is read-only, or when a temporary cannot
  // be created; nothing has changed then. While the object lives, a file-size limit
  // makes a write fail instead of ending the process.
  explicit file_replacement(const std::vector<std::string>& targets);
  ~file_replacement();
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;

  // Appends `size` bytes to the temporary of target k (buffered); throws naming the
  // target when the system refuses them.
  void write(std::size_t k, const void* data, std::size_t size);

  // Flushes every temporary to disk, then renames them onto their targets in order.
  // Should a rename fail, the targets replaced so far get their old contents back.
  // Afterwards (or after a failure) no temporary is left.
  void commit();

 private:
  struct entry {
    std::string target;
    std::string temporary;
    int descriptor = -1;
    bool existed = false;
    std::vector<char> pending;
  };
  void flush(entry& e);
  void discard();

  std::vector<entry> entries_;
  struct sigaction file_size_action_;
  bool committed_ = false;
};

}  // namespace lumbra

#endif
