#!/usr/bin/env bash
# Prints the jobs whose bodies are not built yet (built column N in the job
# list), one per line, each job once.
set -euo pipefail
cd "$(dirname "$0")/.."
sed -n 's/^QUARL_JOB( *[0-9]*, *\([A-Za-z0-9]*\),.* N)$/\1/p' src/frame/jobs.def | sort -u
