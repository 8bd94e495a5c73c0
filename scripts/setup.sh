#!/usr/bin/env bash
# Installs what the package needs (from Debian's r-cran-* packages when running as
# root with apt-get, otherwise from CRAN into the user's library), then builds and
# installs the package from this checkout.
#
# Required: Rcpp, RcppEigen, Matrix and testthat. Suggested, installed when they can be:
# the packages of the cluster path (future, future.apply, future.batchtools, parallelly),
# coda, and the peers the tests and benchmarks compare with (data.table, rrBLUP, BGLR,
# and the plink2, gemma and bolt programs); tests that need one of them skip when it is absent.
set -euo pipefail
cd "$(dirname "$0")/.."

r_packages=(Rcpp RcppEigen Matrix testthat)
debian_packages=(r-cran-rcpp r-cran-rcppeigen r-cran-matrix r-cran-testthat)
suggested_r_packages=(future future.apply future.batchtools batchtools parallelly coda data.table rrBLUP BGLR)
suggested_debian_packages=(r-cran-future r-cran-future.apply r-cran-future.batchtools r-cran-batchtools
  r-cran-parallelly r-cran-coda r-cran-data.table plink2 gemma bolt-lmm)

missing_of() {
  Rscript --vanilla -e "p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])" "$@"
}

user_library=""
if [ "$(id -u)" != 0 ]; then
  user_library=$(Rscript --vanilla -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
  mkdir -p "$user_library"
fi

# Installs R packages from the user's CRAN setting, else the first mirror on R's own list.
cran_install() {
  local target=${user_library:-$(Rscript --vanilla -e 'cat(.libPaths()[1])')}
  Rscript --vanilla -e "if (identical(unname(getOption('repos')['CRAN']), '@CRAN@')) chooseCRANmirror(ind = 1); install.packages(strsplit('$1', ' ')[[1]], lib = '$target')"
}

missing=$(missing_of "${r_packages[@]}")
suggested_missing=$(missing_of "${suggested_r_packages[@]}")
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  wanted=()
  [ -n "$missing" ] && wanted+=("${debian_packages[@]}")
  if [ -n "$suggested_missing" ] || ! command -v plink2 >/dev/null 2>&1 || ! command -v gemma >/dev/null 2>&1 ||
    ! command -v bolt >/dev/null 2>&1; then
    wanted+=("${suggested_debian_packages[@]}")
  fi
  if [ "${#wanted[@]}" -gt 0 ]; then
    echo "installing Debian packages: ${wanted[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${debian_packages[@]}" >/dev/null
    apt-get install -y -qq "${suggested_debian_packages[@]}" >/dev/null 2>&1 ||
      echo "some suggested Debian packages could not be installed"
  fi
elif [ -n "$missing" ]; then
  echo "installing missing R packages: $missing"
  cran_install "$missing"
fi

# Peers that Debian does not package (and anything still missing) come from CRAN; a failure
# here only makes the tests that need them skip.
suggested_missing=$(missing_of "${suggested_r_packages[@]}")
if [ -n "$suggested_missing" ]; then
  echo "installing suggested R packages: $suggested_missing"
  cran_install "$suggested_missing" >/tmp/lumbra-suggested.log 2>&1 ||
    echo "some suggested R packages could not be installed (see /tmp/lumbra-suggested.log)"
fi

library_args=()
[ -n "$user_library" ] && library_args=(-l "$user_library")
MAKEFLAGS="${MAKEFLAGS:--j4}" R CMD INSTALL --preclean "${library_args[@]}" . >/tmp/lumbra-install.log 2>&1 || {
  cat /tmp/lumbra-install.log
  exit 1
}
echo "lumbra installed"
