#!/usr/bin/env bash
# Checks that the SSE2 build of the library holds no instruction beyond what
# an SSE2 processor runs: disassembles every object of the SSE2 object
# library and fails on any VEX- or EVEX-encoded instruction and on any use of
# the ymm, zmm or opmask registers.
#
#   scripts/check-sse2-objects.sh BUILD_DIR [OBJECT_TARGET]
#
# BUILD_DIR is a configured and built CMake build directory; OBJECT_TARGET
# defaults to quarl_sse2 (pointing it at quarl_avx2 shows the check firing).
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [OBJECT_TARGET]" >&2
  exit 2
fi
build_dir=$1
target=${2:-quarl_sse2}
objects_dir="$build_dir/CMakeFiles/$target.dir"
objdump=${OBJDUMP:-objdump}

if [[ ! -d "$objects_dir" ]]; then
  echo "$0: no object directory $objects_dir (is $build_dir built?)" >&2
  exit 2
fi
mapfile -t objects < <(find "$objects_dir" -name '*.o' -type f | sort)
if [[ ${#objects[@]} -eq 0 ]]; then
  echo "$0: no object files under $objects_dir" >&2
  exit 2
fi

status=0
for object in "${objects[@]}"; do
  # objdump -d lines: "  addr:\tbytes\tinstruction"; long instructions
  # continue on lines holding only bytes.  In 64-bit mode an instruction
  # whose first byte after the legacy prefixes is c4 or c5 is VEX-encoded,
  # and one starting with 62 is EVEX-encoded.
  if ! report=$("$objdump" -d "$object" | awk -F'\t' -v object="$object" '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); next }
    NF < 3 { next }
    {
      insn = $3
      n = split(insn, words, /[ ,]+/)
      mnemonic = ""
      for (i = 1; i <= n; i++) {
        w = words[i]
        if (w ~ /^(lock|rep|repz|repnz|repe|repne|data16|addr32|notrack|bnd|rex(\.[WRXB]+)?|cs|ds|es|ss|fs|gs)$/) continue
        mnemonic = w
        break
      }
      bytes = $2
      sub(/^ +/, "", bytes)
      nb = split(bytes, b, / +/)
      first = ""
      for (i = 1; i <= nb; i++) {
        if (b[i] ~ /^(26|2e|36|3e|64|65|66|67|f0|f2|f3)$/) continue
        first = b[i]
        break
      }
      why = ""
      if (mnemonic ~ /^v/ && mnemonic !~ /^ver[rw]$/) why = "AVX mnemonic"
      else if (insn ~ /%[yz]mm[0-9]/) why = "ymm/zmm register"
      else if (insn ~ /%k[0-7]([^0-9]|$)/) why = "opmask register"
      else if (first == "c4" || first == "c5") why = "VEX prefix"
      else if (first == "62") why = "EVEX prefix"
      if (why != "") {
        printf "%s: %s %s: %s\n", object, fn, why, insn
        bad = 1
      }
    }
    END { exit bad ? 1 : 0 }'); then
    echo "$report"
    status=1
  fi
done

if [[ $status -ne 0 ]]; then
  echo "$0: the $target objects contain instructions an SSE2 processor cannot run" >&2
else
  echo "$0: ${#objects[@]} $target object(s) checked, none beyond SSE2"
fi
exit $status
