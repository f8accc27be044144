/* Job records: elementwise jobs.  Included by <quarl/quarl.h>. */
#ifndef QUARL_ELEMENTWISE_H_
#define QUARL_ELEMENTWISE_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* Flat unary jobs with parameters: dst[i] = op(src[i]; param0, param1).
 * The parameters are f32 in the binary16 jobs too. */
typedef struct UnaryParamJobData {
  const void* src;
  void* dst;
  float param0;
  float param1;
} UnaryParamJobData;
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, param0) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, param1) == 20, "layout");
QUARL_STATIC_ASSERT(sizeof(UnaryParamJobData) == 24, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif
