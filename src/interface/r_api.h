// R's C API without its short macro names, which collide with the C++ library.
#ifndef LUMBRA_INTERFACE_R_API_H
#define LUMBRA_INTERFACE_R_API_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>
#undef ERROR

#endif
