/*
 * Writes new contents for a set of files to temporaries beside them, then renames these onto their
 * targets. The constructor checks the targets and opens the temporaries, write() fills a buffer
 * per target, and commit() empties the buffers, syncs and closes before the first rename. Without
 * a commit, the destructor removes the temporaries and leaves the targets alone. The signal action
 * changed meanwhile belongs to the whole process, so discard() puts the earlier one back.
 */
#include "plink/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lumbra {
namespace {

constexpr std::size_t buffer_bytes = std::size_t(1) << 20;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail_system(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot " + what + " " + quoted(path) + ": " + std::strerror(error));
}

// The file a target names: a symbolic link is replaced by what it points to.
std::string resolved(const std::string& target) {
  char path[PATH_MAX];
  struct stat status;
  // Renaming onto a link would replace the link itself, so the temporary must be made for the file
  // behind it. A dangling link fails realpath and keeps its own name.
  if (::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && ::realpath(target.c_str(), path))
    return path;
  return target;
}

}  // namespace

file_replacement::file_replacement(const std::vector<std::string>& targets) {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, &file_size_action_);
  try {
    static unsigned serial = 0;
    for (const std::string& name : targets) {
      entry e;
      e.target = resolved(name);
      struct stat status;
      const bool exists = ::stat(e.target.c_str(), &status) == 0;
      e.existed = exists;
      if (exists && !S_ISREG(status.st_mode))
        throw std::runtime_error(quoted(name) + " exists and is not a regular file; it is left as it is");
      // Read-only means left alone, also for a user whom the system would let write.
      if (exists && ((status.st_mode & 0222) == 0 || ::access(e.target.c_str(), W_OK) != 0))
        throw std::runtime_error(quoted(name) + " is read-only; no file of the set was changed");
      // O_EXCL refuses a name already in use, so no existing file is overwritten; the next serial
      // is tried instead, as in x.bed.tmp712-1, then x.bed.tmp712-2.
      for (int attempt = 0;; ++attempt) {
        e.temporary = e.target + ".tmp" + std::to_string(static_cast<long>(::getpid())) + "-" +
                      std::to_string(++serial);
        e.descriptor = ::open(e.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (e.descriptor >= 0 || errno != EEXIST || attempt == 100) break;
      }
      if (e.descriptor < 0) fail_system("create a file beside", name, errno);
      entries_.push_back(std::move(e));
      // The mode given to open is cut by the umask, so the old file's permissions are set
      // explicitly.
      if (exists) ::fchmod(entries_.back().descriptor, status.st_mode & 07777);
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the clean-up happens here.
    discard();
    throw;
  }
}

file_replacement::~file_replacement() { discard(); }

void file_replacement::discard() {
  for (entry& e : entries_) {
    if (e.descriptor >= 0) ::close(e.descriptor);
    e.descriptor = -1;
    if (!committed_) ::unlink(e.temporary.c_str());
  }
  entries_.clear();
  ::sigaction(SIGXFSZ, &file_size_action_, nullptr);
}

void file_replacement::flush(entry& e) {
  const char* data = e.pending.data();
  std::size_t left = e.pending.size();
  // The system may accept only part of the bytes, so the rest is offered again.
  while (left > 0) {
    const ssize_t done = ::write(e.descriptor, data, left);
    if (done < 0) {
      if (errno == EINTR) continue;
      fail_system("write", e.target, errno);
    }
    data += done;
    left -= static_cast<std::size_t>(done);
  }
  e.pending.clear();
}

void file_replacement::write(std::size_t k, const void* data, std::size_t size) {
  entry& e = entries_.at(k);
  const char* bytes = static_cast<const char*>(data);
  if (e.pending.capacity() < buffer_bytes) e.pending.reserve(buffer_bytes);
  while (size > 0) {
    // With 1,048,000 bytes pending, 1,000 more are split: 576 fill the buffer and trigger a flush,
    // 424 start the next.
    const std::size_t part = std::min(size, buffer_bytes - e.pending.size());
    e.pending.insert(e.pending.end(), bytes, bytes + part);
    bytes += part;
    size -= part;
    if (e.pending.size() == buffer_bytes) flush(e);
  }
}

void file_replacement::commit() {
  for (entry& e : entries_) {
    flush(e);
    if (::fsync(e.descriptor) != 0 && errno != EINVAL) fail_system("write", e.target, errno);
    const int closed = ::close(e.descriptor);
    // Cleared before the check, so that discard() does not close the descriptor a second time.
    e.descriptor = -1;
    if (closed != 0) fail_system("write", e.target, errno);
  }
  // The old contents stay reachable under a second name until every file is in place.
  std::vector<std::string> backups(entries_.size());
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const std::string backup = entries_[k].temporary + ".old";
    if (::link(entries_[k].target.c_str(), backup.c_str()) == 0) backups[k] = backup;
  }
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    if (::rename(entries_[k].temporary.c_str(), entries_[k].target.c_str()) == 0) continue;
    // Saved now because the calls that undo the earlier renames can overwrite errno.
    const int error = errno;
    for (std::size_t j = 0; j < k; ++j) {
      if (!backups[j].empty())
        ::rename(backups[j].c_str(), entries_[j].target.c_str());
      else if (!entries_[j].existed)
        ::unlink(entries_[j].target.c_str());
    }
    // Backups renamed back are already gone; this removes those of the targets not yet replaced.
    for (const std::string& backup : backups)
      if (!backup.empty()) ::unlink(backup.c_str());
    fail_system("replace", entries_[k].target, error);
  }
  committed_ = true;
  for (const std::string& backup : backups)
    if (!backup.empty()) ::unlink(backup.c_str());
}

}  // namespace lumbra
