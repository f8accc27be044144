# Reads src/frame/jobs.def and writes what non-C++ consumers need from it:
#   <out>/include/quarl/job_table.h   the public table of entry points
#   <out>/share/quarl/jobs.tsv         name, identifier, binding set, kind
#   <out>/quarl.map                    the linker version script (exports)
function(quarl_generate_job_table def_file out_dir)
  file(STRINGS "${def_file}" rows REGEX "^QUARL_JOB\\(")
  set(header_rows "")
  set(tsv "name\tidentifier\tset\tkind\n")
  set(map "{\n  global:\n    \"quarl.initialize\";\n")
  set(count 0)
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^QUARL_JOB\\( *([0-9]+), *([A-Za-z0-9]+), *\"([0-9a-f]+)\", *([ABCD]), *(ParallelFor|SingleRun), *([YN])\\)")
      message(FATAL_ERROR "malformed row in ${def_file}: ${row}")
    endif()
    set(ord "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(id "${CMAKE_MATCH_3}")
    set(set_ "${CMAKE_MATCH_4}")
    set(kind "${CMAKE_MATCH_5}")
    if(NOT ord EQUAL count)
      message(FATAL_ERROR "jobs.def ordinal ${ord} out of order (expected ${count})")
    endif()
    math(EXPR count "${count} + 1")
    if(kind STREQUAL "SingleRun")
      set(single 1)
    else()
      set(single 0)
    endif()
    string(APPEND header_rows "  {\"${name}\", \"${id}\", '${set_}', ${single}},\n")
    string(APPEND tsv "${name}\t${id}\t${set_}\t${kind}\n")
    string(APPEND map "    \"${id}\";\n")
    foreach(suffix _x64_sse2 _avx2)
      string(APPEND map "    \"quarl.initialize.externals.${id}${suffix}\";\n")
      string(APPEND map "    \"quarl.initialize.statics.${id}${suffix}\";\n")
    endforeach()
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  set(header "/* Generated from the library's job list; do not edit. */
#ifndef QUARL_JOB_TABLE_H_
#define QUARL_JOB_TABLE_H_

#include <stdint.h>

#ifdef __cplusplus
namespace quarl {
#endif

/* One exported entry point: the job it runs, its export name, the binding
 * set of its host-function lookups ('A', 'B', 'C' or 'D') and whether it is
 * a single-run job (1) or a parallel-for job (0).  Rows are in the order in
 * which the initialiser visits the entry points. */
typedef struct JobInfo {
  const char* name;
  const char* identifier;
  char bindingSet;
  uint8_t singleRun;
} JobInfo;

#define QUARL_JOB_COUNT ${count}

static const JobInfo quarlJobTable[QUARL_JOB_COUNT] = {
${header_rows}};

#ifdef __cplusplus
}  /* namespace quarl */
#endif

#endif  /* QUARL_JOB_TABLE_H_ */
")
  file(WRITE "${out_dir}/include/quarl/job_table.h.tmp" "${header}")
  file(WRITE "${out_dir}/share/quarl/jobs.tsv.tmp" "${tsv}")
  file(WRITE "${out_dir}/quarl.map.tmp" "${map}")
  foreach(f include/quarl/job_table.h share/quarl/jobs.tsv quarl.map)
    file(COPY_FILE "${out_dir}/${f}.tmp" "${out_dir}/${f}" ONLY_IF_DIFFERENT)
    file(REMOVE "${out_dir}/${f}.tmp")
  endforeach()
endfunction()
