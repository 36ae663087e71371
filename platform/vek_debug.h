#ifndef VEK_DEBUG_H
#define VEK_DEBUG_H

// The platform debug library (libvek-debug), as this library calls it.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Level record of one log site, built afresh on the caller's stack:
// word0 = (module << 16) | level, word1 = 0, word2 = 0.
// Levels: 1 most important, 1000 failure, 3000 warning or retry, 4000 trace.
typedef struct vekDebugLevelRecord {
    uint32_t word0;
    uint32_t word1;
    uint32_t word2;
} vekDebugLevelRecord_t;

// Non-zero when a line of this record is to be written. The caller reads nothing else back.
// Cheap: no system call, no formatting.
int vekDebugCheckLevelGetFrameAndChunk(vekDebugLevelRecord_t* record);

// Writes one printf-style line (the library asks the level check first). Result ignored.
int vekDebugOutput0(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
