#!/usr/bin/env bash
# Installs what the package needs (from Debian's r-cran-* packages when running as
# root with apt-get, otherwise from CRAN into the user's library), then builds and
# installs the package from this checkout, unless the installed build is of the same
# sources: a stamp in the installed package records a hash of the package's files
# (tracked and new ones, as they are in the working tree), the R version, the
# versions of the packages compiled in and the install options. When they differ
# the package is rebuilt from clean objects (--preclean). The shared library is
# installed without its debug sections (--strip with strip --strip-debug): 0.6 MB
# instead of the 25 MB that R's default -g flags produce. The system BLAS is never
# changed.
#
# Required: Rcpp, RcppEigen, Matrix and testthat. Suggested, installed when they can be:
# the packages of the cluster path (future, future.apply, future.batchtools, parallelly),
# coda, and the peers the tests and benchmarks compare with (data.table, rrBLUP, BGLR, MASS, logistf,
# and the plink2, gemma and bolt programs); tests that need one of them skip when it is absent.
set -euo pipefail
cd "$(dirname "$0")/.."

r_packages=(Rcpp RcppEigen Matrix testthat)
debian_packages=(r-cran-rcpp r-cran-rcppeigen r-cran-matrix r-cran-testthat)
suggested_r_packages=(future future.apply future.batchtools batchtools parallelly coda data.table rrBLUP BGLR MASS logistf)
suggested_debian_packages=(r-cran-future r-cran-future.apply r-cran-future.batchtools r-cran-batchtools
  r-cran-parallelly r-cran-coda r-cran-data.table r-cran-mass plink2 gemma bolt-lmm)

# The packages of the arguments that are not installed (found without loading them).
missing_of() {
  Rscript --vanilla -e "p <- commandArgs(TRUE); cat(p[!nzchar(vapply(p, function(x) system.file(package = x), ''))])" "$@"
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
    # One package that cannot be had must not keep the others out.
    apt-get install -y -qq "${suggested_debian_packages[@]}" >/dev/null 2>&1 ||
      for package in "${suggested_debian_packages[@]}"; do
        apt-get install -y -qq "$package" >/dev/null 2>&1 || echo "suggested Debian package $package could not be installed"
      done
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
target=${user_library:-$(Rscript --vanilla -e 'cat(.libPaths()[1])')}
install_args=(--preclean)
# Debug sections go, the symbol table stays (function names in profiles and backtraces).
if R CMD INSTALL --help | grep -q -- '--strip '; then
  install_args+=(--strip)
  export R_STRIP_SHARED_LIB="${R_STRIP_SHARED_LIB:-strip --strip-debug}"
fi

# The files the installed package is built from, NUL-separated: in a git checkout
# the tracked ones and new ones not ignored (deleted ones left out), else all but
# build products.
package_files() {
  local paths=() path
  for path in DESCRIPTION NAMESPACE R src man inst configure configure.win cleanup; do
    [ -e "$path" ] && paths+=("$path")
  done
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- "${paths[@]}" |
      while IFS= read -r -d '' path; do
        if [ -f "$path" ]; then printf '%s\0' "$path"; fi
      done
  else
    find "${paths[@]}" -type f ! -name '*.o' ! -name '*.so' ! -name '*.dll' -print0
  fi
}

source_stamp() {
  {
    Rscript --vanilla -e 'cat(R.version.string, R.version$platform, sapply(c("Rcpp", "RcppEigen"), function(p) format(packageVersion(p))), "\n")'
    echo "R CMD INSTALL ${install_args[*]} (${R_STRIP_SHARED_LIB:-})"
    package_files | sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d " " -f 1
}

stamp_file="$target/lumbra/source-stamp"
stamp=$(source_stamp) || {
  echo "could not hash the package's sources"
  exit 1
}
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ]; then
  echo "lumbra is up to date (sources unchanged since the installed build)"
  exit 0
fi
if [ -f "$stamp_file" ]; then
  echo "sources changed: rebuilding lumbra from clean"
elif [ -d "$target/lumbra" ]; then
  echo "no record of the sources of the installed build: rebuilding lumbra from clean"
else
  echo "lumbra is not installed in $target: building it from clean"
fi
MAKEFLAGS="${MAKEFLAGS:--j4}" R CMD INSTALL "${install_args[@]}" "${library_args[@]}" . >/tmp/lumbra-install.log 2>&1 || {
  cat /tmp/lumbra-install.log
  exit 1
}
echo "$stamp" >"$stamp_file"
echo "lumbra installed in $target"
