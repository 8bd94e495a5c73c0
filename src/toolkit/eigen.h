// The single include point for Eigen, so every translation unit sees the same
// configuration. Eigen's SIMD packet typedefs trip -Wignored-attributes on GCC.
#ifndef LUMBRA_TOOLKIT_EIGEN_H
#define LUMBRA_TOOLKIT_EIGEN_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
#include <Eigen/Dense>
#include <Eigen/Sparse>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
