#!/usr/bin/env bash
# Rewrites the header dependencies at the end of src/Makevars from the sources' own
# #include lines, so that a changed header rebuilds every object that includes it,
# directly or through other headers. Run after adding, moving or changing includes;
# the tests check that the list is current.
set -euo pipefail
cd "$(dirname "$0")/../src"
marker="# Header dependencies (scripts/make-deps.sh writes what follows)."
r_include=$(Rscript --vanilla -e 'cat(R.home("include"))')
eigen_include=$(Rscript --vanilla -e 'cat(system.file("include", package = "RcppEigen"))')
rcpp_include=$(Rscript --vanilla -e 'cat(system.file("include", package = "Rcpp"))')
{
  awk -v marker="$marker" '$0 == marker { exit } { print }' Makevars
  echo "$marker"
  for source in $(find . -name '*.cpp' | sed 's#^\./##' | LC_ALL=C sort); do
    # Only the package's own headers: system and library headers are left out.
    ${CXX:-g++} -std=gnu++17 -MM -MT "${source%.cpp}.o" -I. -I"$r_include" -I"$eigen_include" \
      -I"$rcpp_include" "$source" | tr -d '\\' | tr -s ' \n' '\n\n' | grep -v '^/' | grep -v '^$' |
      awk 'NR == 1 { line = $0; next } { line = line " " $0 } END { print line }'
  done
} > Makevars.new
mv Makevars.new Makevars
