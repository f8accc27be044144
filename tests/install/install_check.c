/* Builds as C against the installed header, loads the installed library,
 * checks that every entry point of the job table and the installed jobs.tsv
 * resolve, initialises the library with a minimal host and converts values. */
#include <quarl/quarl.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Stands in for the host's work-stealing source: the int behind the ranges pointer counts calls,
   so the first call hands out the range [0, 4) and every later call reports no more work, and a
   job runs over exactly four elements once. */
static bool NextRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  int* calls = (int*)ranges;
  (void)jobIndex;
  if ((*calls)++ > 0) return false;
  *begin = 0;
  *end = 4;
  return true;
}

/* Every key gets the same static 16-byte-aligned block; a request larger than
   QUARL_ALLOCATOR_TABLE_SIZE or aligned beyond 16 gets NULL instead. */
static void* SharedMemory(const void* key, uint32_t size, uint32_t alignment) {
  static _Alignas(16) unsigned char block[QUARL_ALLOCATOR_TABLE_SIZE];
  (void)key;
  return size <= sizeof block && alignment <= 16 ? block : NULL;
}

/* Only the two host functions above resolve; any other name yields 0. */
static uint64_t Lookup(const char* name) {
  if (strcmp(name, QUARL_HOST_GET_WORK_STEALING_RANGE) == 0) return (uint64_t)(uintptr_t)&NextRange;
  if (strcmp(name, QUARL_HOST_GET_OR_CREATE_SHARED_MEMORY) == 0) return (uint64_t)(uintptr_t)&SharedMemory;
  return 0;
}

int main(void) {
  void* lib = dlopen("libquarl.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  FILE* tsv = fopen(QUARL_JOBS_TSV, "r");
  if (!tsv) {
    fprintf(stderr, "cannot open %s\n", QUARL_JOBS_TSV);
    return 1;
  }
  char line[256];
  int rows = 0;
  /* The first line of jobs.tsv is a header row, and a file without even that line fails. */
  if (!fgets(line, sizeof line, tsv)) return 1; /* header */
  while (fgets(line, sizeof line, tsv)) {
    char name[128], id[64];
    /* The first two whitespace-separated fields are the job name and its symbol; the widths 127
       and 63 leave room for the terminators. */
    if (sscanf(line, "%127s %63s", name, id) != 2) return 1;
    /* Rows must follow quarlJobTable in the same order, and there may be no more rows than the
       table has entries. */
    if (rows >= QUARL_JOB_COUNT || strcmp(quarlJobTable[rows].identifier, id) != 0) {
      fprintf(stderr, "jobs.tsv row %d differs from the header's table\n", rows);
      return 1;
    }
    if (!dlsym(lib, id)) {
      fprintf(stderr, "entry point %s (%s) missing\n", name, id);
      return 1;
    }
    ++rows;
  }
  fclose(tsv);
  /* Fewer rows than table entries fails too, so the file and the table match one for one. */
  if (rows != QUARL_JOB_COUNT) return 1;

  /* The union turns dlsym's object pointer into a function pointer without casting directly
     between object and function pointer types. */
  union { void* object; InitializeFunction function; } init = {dlsym(lib, QUARL_INITIALIZE_SYMBOL)};
  if (!init.object) return 1;
  init.function(&Lookup);

  const JobInfo* job = NULL;
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    if (strcmp(quarlJobTable[i].name, "HalfToFloatJob") == 0) job = &quarlJobTable[i];
  }
  union { void* object; JobEntry function; } entry = {dlsym(lib, job->identifier)};
  /* IEEE half bit patterns: 1.0, -2.0, +infinity and the smallest subnormal, 2^-24, which is about
     5.96e-8. */
  const Half src[4] = {0x3C00, 0xC000, 0x7C00, 0x0001};
  float dst[4] = {0, 0, 0, 0};
  UnaryJobData data = {src, dst};
  int calls = 0;
  /* Passing &calls as the ranges pointer drives NextRange, so the job converts elements 0 to 3
     once, as worker 0. */
  entry.function(&data, NULL, NULL, &calls, 0);
  /* Infinity is accepted as anything above 3.4e38, which is larger than every finite float. */
  if (dst[0] != 1.0f || dst[1] != -2.0f || dst[2] <= 3.4e38f || dst[3] != 5.9604645e-08f) {
    fprintf(stderr, "conversion gave %g %g %g %g\n", dst[0], dst[1], dst[2], dst[3]);
    return 1;
  }
  printf("installed quarl: %d entry points, conversions run\n", rows);
  return 0;
}
