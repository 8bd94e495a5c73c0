/*
 * Provides working memory for doubles that starts on a 64-byte boundary, and on Linux asks for
 * huge pages when the block is large enough. The owning pointer and the aligned start are kept
 * apart because they can differ.
 */
#include "memory/aligned_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "memory/allocation_failure.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace lumbra {

void advise_huge_pages(void* memory, std::size_t bytes) {
#ifdef __linux__
  constexpr std::uintptr_t huge_page = std::uintptr_t(1) << 21;
  // The start is rounded up and the end down, so only whole 2 MiB pages inside the block are
  // advised: a block from 3 to 7 MiB gives 4 to 6.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(memory) + huge_page - 1) / huge_page * huge_page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(memory) + bytes) / huge_page * huge_page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)bytes;
#endif
}

void aligned_buffer::release::operator()(void* memory) const { std::free(memory); }

namespace {

[[noreturn]] void refuse(std::size_t count) {
  throw allocation_failure(static_cast<double>(count) * sizeof(double),
                           "a working buffer of " + std::to_string(count) + " doubles");
}

}  // namespace

aligned_buffer::aligned_buffer(std::size_t count) {
  const std::size_t bytes = count * sizeof(double) + 64;
  // Comes before any use of `bytes`, which may have wrapped for a huge count.
  if (count > (static_cast<std::size_t>(-1) - 64) / sizeof(double)) refuse(count);
#ifdef __linux__
  constexpr std::size_t huge_page = std::size_t(1) << 21;
  if (bytes >= huge_page) {
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* memory = nullptr;
    if (posix_memalign(&memory, huge_page, rounded) != 0) refuse(count);
    madvise(memory, rounded, MADV_HUGEPAGE);
    owned_.reset(memory);
    start_ = static_cast<double*>(memory);
    return;
  }
#endif
  void* memory = std::malloc(bytes);
  if (memory == nullptr) refuse(count);
  owned_.reset(memory);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(memory);
  // An address 16 past a boundary moves by 48, an aligned one by 0; the 64 spare bytes cover the
  // shift.
  start_ = reinterpret_cast<double*>(address + (64 - address % 64) % 64);
}

}  // namespace lumbra
