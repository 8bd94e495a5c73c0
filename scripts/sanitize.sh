#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into a private
# library and runs the whole test suite with the sanitizer runtime preloaded (R itself is
# not built with the sanitizers). Exits non-zero on the first sanitizer report or when a
# test fails. Usage: bash scripts/sanitize.sh [library directory] [test file pattern]
set -euo pipefail
cd "$(dirname "$0")/.."

lib="${1:-${TMPDIR:-/tmp}/lumbra-sanitize-lib}"
filter="${2:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$lib"

# A clean copy of the sources, so no object built without the sanitizers is reused.
tar --exclude='./.git' --exclude='*.o' --exclude='*.so' -cf - . | (mkdir -p "$work/lumbra" && cd "$work/lumbra" && tar -xf -)

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cat > "$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX14FLAGS = $flags
CXX11FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS

echo "building with $flags into $lib"
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="-j${JOBS:-8}" \
  R CMD INSTALL --no-test-load --no-byte-compile -l "$lib" "$work/lumbra" >"$work/install.log" 2>&1 ||
  { tail -40 "$work/install.log"; echo "sanitizer build failed"; exit 1; }

asan="$(${CXX:-g++} -print-file-name=libasan.so)"
ubsan="$(${CXX:-g++} -print-file-name=libubsan.so)"
# R's own allocations are never freed at exit, so leak reports are off.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:print_summary=1:detect_odr_violation=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LUMBRA_SANITIZER=1
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

LD_PRELOAD="$asan:$ubsan" Rscript --vanilla - "$filter" <<'RSCRIPT'
suppressPackageStartupMessages(library(testthat))
filter <- commandArgs(TRUE)[1]
results <- as.data.frame(test_dir("tests/testthat", package = "lumbra", load_package = "installed",
                                  filter = if (nzchar(filter)) filter else NULL,
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("\nsanitizer run: %d passed, %d failed\n", sum(results$passed), failed))
quit(status = if (failed > 0) 1 else 0)
RSCRIPT
