/* Job records: light binning.  Included by <quarl/quarl.h>.
 *
 * Light binning runs as two chains over the same items, numbered per view
 * lights first (0 .. L - 1), then boxes (L .. L + B - 1):
 *   LightDepthRangeJob + BoxDepthRangeJob -> LightDepthBinJob   (depth bins)
 *   LightTileSpanJob -> LightTileMaskJob                        (screen tiles)
 *
 * The jobs validate nothing.  What the caller must keep:
 *   - at most two views;
 *   - fewer than 65536 items per view for the depth bins (16-bit headers) and
 *     fewer than 32768 for the tile masks (signed 16-bit item numbers);
 *   - cone angles (full opening angle, degrees) of at most 180;
 *   - LightTileSpanData.blockLength >= rows + 1, itemsPerView > 0,
 *     itemsPerView == light count + box count, tile columns and rows in
 *     1 .. 32767, and a span table holding every block;
 *   - wordsPerBin >= ceil(items / 32), wordsPerTile >= ceil(items / 32);
 *   - masks cleared by the caller before a run (the jobs only set bits).
 * NaN and infinite coordinates are allowed: they are truncated and clamped by
 * each job's rules and never make a job write outside the item's own block. */
#ifndef QUARL_LIGHTS_H_
#define QUARL_LIGHTS_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* LightVolume.shape values; other values are "no light" to the depth range
 * and perspective span jobs. */
enum LightShape { kLightShapeCone = 0, kLightShapeSphere = 2 };

/* A sphere light (centre `position`, radius `range`) or a spherical cone
 * (apex `position`, direction `coneAxis` of unit length, full opening angle
 * `coneAngle` in degrees, bounded by the sphere of radius `range` around the
 * apex).  116 bytes; the bytes marked unused belong to the host. */
typedef struct LightVolume {
  int32_t shape;
  uint8_t unused0[64];
  float coneAxis[3];
  uint8_t unused1[4];
  float position[3];
  uint8_t unused2[4];
  float range;
  float coneAngle;
  uint8_t unused3[8];
} LightVolume;
QUARL_STATIC_ASSERT(offsetof(LightVolume, shape) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, unused0) == 4, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, coneAxis) == 68, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, unused1) == 80, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, position) == 84, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, unused2) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, range) == 100, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, coneAngle) == 104, "layout");
QUARL_STATIC_ASSERT(offsetof(LightVolume, unused3) == 108, "layout");
QUARL_STATIC_ASSERT(sizeof(LightVolume) == 116, "layout");

/* A world-axis-aligned box: centre and non-negative half extents.  136 bytes. */
typedef struct BoxVolume {
  float center[3];
  float extents[3];
  uint8_t unused[112];
} BoxVolume;
QUARL_STATIC_ASSERT(offsetof(BoxVolume, center) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(BoxVolume, extents) == 12, "layout");
QUARL_STATIC_ASSERT(offsetof(BoxVolume, unused) == 24, "layout");
QUARL_STATIC_ASSERT(sizeof(BoxVolume) == 136, "layout");

/* The view depths (-z in view space) an item covers; near > far is empty. */
typedef struct DepthRange {
  float near;
  float far;
} DepthRange;
QUARL_STATIC_ASSERT(offsetof(DepthRange, near) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthRange, far) == 4, "layout");
QUARL_STATIC_ASSERT(sizeof(DepthRange) == 8, "layout");

/* LightDepthRangeJob (items are LightVolumes) and BoxDepthRangeJob (items
 * are BoxVolumes).  Index i = v * n + k, n = items.count, writes
 * depthRanges[i] for item k in view v.  Matrices are column-major, four
 * float4 columns each.  Light ranges are clamped to >= 0, box ranges not. */
typedef struct DepthRangeJobData {
  float worldToView[2][16];
  ArrayRef items;
  ArrayRef depthRanges;
} DepthRangeJobData;
QUARL_STATIC_ASSERT(offsetof(DepthRangeJobData, worldToView) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthRangeJobData, items) == 128, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthRangeJobData, depthRanges) == 144, "layout");
QUARL_STATIC_ASSERT(sizeof(DepthRangeJobData) == 160, "layout");

/* Bins per job index of LightDepthBinJob. */
#define QUARL_BINS_PER_CHUNK 128
/* Header value of a bin that no item of the kind reaches (low 65535, high 0). */
#define QUARL_EMPTY_BIN_HEADER 0x0000FFFFu

/* LightDepthBinJob: index i handles bins [128 c, min(128 c + 128, binsPerView))
 * of view i / chunksPerView, c = i % chunksPerView.  Bin b of view v starts
 * at word (v * binsPerView + b) * (wordsPerBin + 2) of `bins`: word 0 the
 * light header, word 1 the box header (lowest item in the low 16 bits,
 * highest in the high 16 bits), then the item mask.  depthRanges holds the
 * light ranges [v * L + l] followed by the box ranges [V * L + v * B + b].
 * bin = mapped depth * depthScale + depthBias, the mapped depth being the
 * depth itself (linearDepth != 0) or its base-2 logarithm. */
typedef struct LightDepthBinData {
  ArrayRef bins;
  ArrayRef depthRanges;
  float depthScale;
  float depthBias;
  int32_t binsPerView;
  int32_t wordsPerBin;
  int32_t lightCount;
  int32_t boxCount;
  int32_t chunksPerView;
  int32_t viewCount;
  uint8_t linearDepth;
  uint8_t unused[7];
} LightDepthBinData;
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, bins) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, depthRanges) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, depthScale) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, depthBias) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, binsPerView) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, wordsPerBin) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, lightCount) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, boxCount) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, chunksPerView) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, viewCount) == 60, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, linearDepth) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(LightDepthBinData, unused) == 65, "layout");
QUARL_STATIC_ASSERT(sizeof(LightDepthBinData) == 72, "layout");

/* A tile span: signed 16-bit minimum in the low half, maximum in the high
 * half; empty when minimum > maximum. */
typedef uint32_t TileSpan;
#define QUARL_EMPTY_SPAN 0x80007FFFu

/* LightTileSpanJob: index i = view * itemsPerView + item fills the span block
 * at spans[i * blockLength]: entry 0 the (minRow, maxRow) header, entry
 * 1 + r the (minColumn, maxColumn) of tile row r, the rest empty.  Items
 * below lights.count are lights, the others boxes[item - lights.count].
 * Row boundary k of a view lies at projected height
 * rowBottom + (k * rowStep) * (rowTop - rowBottom); a projected point (px, py)
 * lands at tile coordinates ((offsetX + px * scaleX) * columns,
 * (offsetY + py * scaleY) * rows) with screenTransform =
 * (scaleX, scaleY, offsetX, offsetY).  The record is 4-byte aligned inside:
 * worldToView sits at offset 56 and screenTransform at 216. */
typedef struct LightTileSpanData {
  ArrayRef lights;
  ArrayRef boxes;
  ArrayRef spans;
  int32_t itemsPerView;
  int32_t blockLength;
  float worldToView[2][16];
  float tileCountsF[2];
  uint8_t unused0[4];
  float rowStep;
  float rowBottom[2];
  float rowTop[2];
  float screenTransform[2][4];
  int32_t tileCounts[2];
  float nearDepth;
  uint8_t orthographic;
  uint8_t unused1[3];
} LightTileSpanData;
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, lights) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, boxes) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, spans) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, itemsPerView) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, blockLength) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, worldToView) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, tileCountsF) == 184, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, unused0) == 192, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, rowStep) == 196, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, rowBottom) == 200, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, rowTop) == 208, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, screenTransform) == 216, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, tileCounts) == 248, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, nearDepth) == 256, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, orthographic) == 260, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileSpanData, unused1) == 261, "layout");
QUARL_STATIC_ASSERT(sizeof(LightTileSpanData) == 264, "layout");

/* LightTileMaskJob: index i handles tile row i % tileRowsPerView of view
 * i / tileRowsPerView.  Tile (view, row, column) owns wordsPerTile words at
 * ((view * tileRowsPerView + row) * tileColumns + column) * wordsPerTile;
 * item j is bit j % 32 of word j / 32. */
typedef struct LightTileMaskData {
  ArrayRef spans;
  ArrayRef tileMasks;
  int32_t blockLength;
  int32_t itemsPerView;
  int32_t wordsPerTile;
  int32_t tileColumns;
  int32_t tileRowsPerView;
  uint8_t unused[4];
} LightTileMaskData;
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, spans) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, tileMasks) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, blockLength) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, itemsPerView) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, wordsPerTile) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, tileColumns) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, tileRowsPerView) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(LightTileMaskData, unused) == 52, "layout");
QUARL_STATIC_ASSERT(sizeof(LightTileMaskData) == 56, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif
