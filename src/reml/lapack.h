// The LAPACK routines of the REML code, from the LAPACK that R is linked with. The
// first stage of the two-stage tridiagonal reduction (dsytrd_sy2sb, LAPACK 3.7 and
// later) is not declared by R's headers, so it is declared here in the same form.
#ifndef LUMBRA_REML_LAPACK_H
#define LUMBRA_REML_LAPACK_H

#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#include <R_ext/RS.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

extern "C" void F77_NAME(dsytrd_sy2sb)(const char* uplo, const int* n, const int* kd, double* a, const int* lda,
                                       double* ab, const int* ldab, double* tau, double* work, const int* lwork,
                                       int* info FCLEN);

#endif
