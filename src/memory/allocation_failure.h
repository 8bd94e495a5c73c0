// Out-of-memory failures that say how much was asked for and for what. The type
// derives from std::bad_alloc, so every handler of std::bad_alloc still sees it.
#ifndef LUMBRA_MEMORY_ALLOCATION_FAILURE_H
#define LUMBRA_MEMORY_ALLOCATION_FAILURE_H

#include <new>
#include <string>

#include "eigen.h"

namespace lumbra {

class allocation_failure : public std::bad_alloc {
 public:
  // `purpose` completes "could not allocate 74.5 GB for ...", e.g. "the 100000 x 100000
  // result". The size is a double so that a request beyond size_t is still stated.
  allocation_failure(double bytes, const std::string& purpose);
  // "74.5 GB" (powers of 1024, as R states sizes) and "the 100000 x 100000 result";
  // fixed storage, so that reporting the
  // failure needs no memory.
  const char* size_text() const noexcept { return size_; }
  const char* purpose() const noexcept { return purpose_; }

 private:
  char size_[32];
  char purpose_[224];
};

// An uninitialised rows x columns matrix; when the memory cannot be had, throws
// allocation_failure for "the <rows> x <columns> <noun>".
Eigen::MatrixXd result_matrix(Eigen::Index rows, Eigen::Index columns, const char* noun = "result");

}  // namespace lumbra

#endif
