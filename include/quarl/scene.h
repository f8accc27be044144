/* Job records: scene jobs.  Included by <quarl/quarl.h>. */
#ifndef QUARL_SCENE_H_
#define QUARL_SCENE_H_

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
