/* Job records: lights jobs.  Included by <quarl/quarl.h>. */
#ifndef QUARL_LIGHTS_H_
#define QUARL_LIGHTS_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif
