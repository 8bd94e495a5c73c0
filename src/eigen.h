// The single include point for Eigen, shared by every subsystem, so that all
// translation units see one configuration of it.
#ifndef LUMBRA_EIGEN_H
#define LUMBRA_EIGEN_H

// GCC left to itself declines to inline Eigen's packet primitives inside its
// matrix-product kernels, and the copy of a kernel the linker keeps can then run
// several times slower than Eigen's own figures; forcing them inline makes every
// translation unit's copy the fast one.
#if defined(__GNUC__) && !defined(__clang__) && !defined(EIGEN_STRONG_INLINE)
#define EIGEN_STRONG_INLINE __attribute__((always_inline)) inline
#endif

#include <Eigen/Dense>
#include <Eigen/Sparse>

#endif
