/* The shape record of the broadcasting and layout jobs.  Included by
 * <quarl/quarl.h>.
 *
 * A tensor is a dense row-major array of up to eight axes, axis 7 varying
 * fastest.  A shape comes in one of two forms:
 *  - compact (axisMask 0): rank extents, outermost first, in dims[0 .. rank-1];
 *  - 8-axis (axisMask non-zero): dims[k] is the extent of axis k, every
 *    extent at least 1, rank 8.
 * A compact shape is placed on the eight axes by a fixed rule per rank
 * (ranks 1 to 5: the outermost extent on axis 2, the others right-aligned
 * on to axis 7; ranks 6 and 7: axes 0 upwards; rank 0 or negative: all
 * extents 1).  Every per-axis array in a job record (strides, starts, steps,
 * a permutation) is indexed by the axes of that placement.  The element
 * count must stay below 2^31. */
#ifndef QUARL_SHAPE_H_
#define QUARL_SHAPE_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

typedef struct TensorShape8 {
  int32_t dims[8];
  uint8_t axisMask; /* 0: compact form; any other value: 8-axis form */
  uint8_t reserved[3];
  int32_t rank; /* compact form: 0 to 8 axes; 8 in the 8-axis form */
} TensorShape8;
QUARL_STATIC_ASSERT(offsetof(TensorShape8, dims) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(TensorShape8, axisMask) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(TensorShape8, reserved) == 33, "layout");
QUARL_STATIC_ASSERT(offsetof(TensorShape8, rank) == 36, "layout");
QUARL_STATIC_ASSERT(sizeof(TensorShape8) == 40, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif /* QUARL_SHAPE_H_ */
