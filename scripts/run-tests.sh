#!/usr/bin/env bash
# Set-up, then the whole test suite. Ends with the line "N passed, N failed" and
# exits non-zero when any expectation fails or any test errors.
set -uo pipefail
cd "$(dirname "$0")/.."

if ! bash scripts/setup.sh; then
  echo "set-up failed"
  echo "0 passed, 1 failed"
  exit 1
fi

Rscript --vanilla - <<'RSCRIPT'
suppressPackageStartupMessages(library(testthat))
results <- as.data.frame(test_dir("tests/testthat", package = "lumbra", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("\n%d passed, %d failed\n", sum(results$passed), failed))
quit(status = if (failed > 0) 1 else 0)
RSCRIPT
