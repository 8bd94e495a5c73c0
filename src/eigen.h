// The single include point for Eigen, shared by every subsystem, so that all
// translation units see one configuration of it.
#ifndef LUMBRA_EIGEN_H
#define LUMBRA_EIGEN_H

#include <Eigen/Dense>
#include <Eigen/Sparse>

#endif
