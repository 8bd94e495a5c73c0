#!/usr/bin/env bash
# Set-up, then the demo on simulated genotypes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
Rscript --vanilla scripts/demo.R "$@"
