// Uninitialised buffers of doubles for large temporaries: 64-byte aligned, and on
// Linux a buffer of 2 MB or more is aligned to 2 MB and offered transparent huge
// pages, which spares the TLB misses and page faults of writing it in scattered runs.
#ifndef LUMBRA_MEMORY_ALIGNED_BUFFER_H
#define LUMBRA_MEMORY_ALIGNED_BUFFER_H

#include <cstddef>
#include <memory>

namespace lumbra {

// Offers transparent huge pages for the whole 2 MB pages inside [memory, memory +
// bytes) before they are first written; a hint only, and nothing on other systems.
void advise_huge_pages(void* memory, std::size_t bytes);

class aligned_buffer {
 public:
  aligned_buffer() = default;
  // Throws allocation_failure (a std::bad_alloc) naming the size when the memory
  // cannot be had.
  explicit aligned_buffer(std::size_t count);
  double* data() const { return start_; }

 private:
  struct release {
    void operator()(void* memory) const;
  };
  std::unique_ptr<void, release> owned_;
  double* start_ = nullptr;
};

}  // namespace lumbra

#endif
