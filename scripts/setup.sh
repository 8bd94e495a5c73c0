#!/usr/bin/env bash
# Installs what the package needs (from Debian's r-cran-* packages when running as
# root with apt-get, otherwise from CRAN into the user's library), then builds and
# installs the package from this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

r_packages=(Rcpp RcppEigen Matrix testthat)
debian_packages=(r-cran-rcpp r-cran-rcppeigen r-cran-matrix r-cran-testthat)

missing=$(Rscript --vanilla -e "p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])" "${r_packages[@]}")

if [ -n "$missing" ]; then
  echo "installing missing R packages: $missing"
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${debian_packages[@]}" >/dev/null
  else
    user_library=$(Rscript --vanilla -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
    mkdir -p "$user_library"
    # The user's CRAN setting if there is one, else the first mirror on R's own list.
    Rscript --vanilla -e "if (identical(unname(getOption('repos')['CRAN']), '@CRAN@')) chooseCRANmirror(ind = 1); install.packages(strsplit('$missing', ' ')[[1]], lib = '$user_library')"
  fi
fi

library_args=()
if [ "$(id -u)" != 0 ]; then
  user_library=$(Rscript --vanilla -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
  mkdir -p "$user_library"
  library_args=(-l "$user_library")
fi
MAKEFLAGS="${MAKEFLAGS:--j4}" R CMD INSTALL "${library_args[@]}" . >/tmp/lumbra-install.log 2>&1 || {
  cat /tmp/lumbra-install.log
  exit 1
}
echo "lumbra installed"
