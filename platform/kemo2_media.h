#ifndef KEMO2_MEDIA_H
#define KEMO2_MEDIA_H

// The platform media service (librozevir2), as this library calls it.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kemo2MediaTypes_enum {
    KEMO2_MEDIA_TYPE_UNKNOWN = 0,
    KEMO2_MEDIA_TYPE_FLASH = 1,
    KEMO2_MEDIA_TYPE_DISK = 2
} kemo2MediaTypes_enum;

typedef enum kemo2MediaConnectTypes_enum {
    KEMO2_MEDIA_CONNECT_NONE = 0,
    KEMO2_MEDIA_CONNECT_INTERNAL = 1,  // the only connect type the internal registration takes
    KEMO2_MEDIA_CONNECT_USB = 2
} kemo2MediaConnectTypes_enum;

typedef enum kemo2MediaFunctions_enum {
    KEMO2_MEDIA_FUNCTION_NONE = 0,
    KEMO2_MEDIA_FUNCTION_STORAGE = 1
} kemo2MediaFunctions_enum;

// Bit set.
typedef enum kemo2MediaPurposes_enum {
    KEMO2_MEDIA_PURPOSE_NONE = 0,
    KEMO2_MEDIA_PURPOSE_RECORDING = 0x01,
    KEMO2_MEDIA_PURPOSE_DATABASE = 0x10
} kemo2MediaPurposes_enum;

typedef enum kemo2MediaCallback_enum {
    KEMO2_MEDIA_CALLBACK_REGISTERED = 0,  // a medium has been registered with the service
    KEMO2_MEDIA_CALLBACK_UNREGISTERED = 1
} kemo2MediaCallback_enum;

#define KEMO2_MEDIA_ACCESS_PATH_SIZE 100
#define KEMO2_MEDIA_NAME_SIZE 116

// Media record, 236 bytes.
typedef struct kemo2Media {
    int32_t mediaId;                                // offset 0
    int32_t type;                                   // 4: kemo2MediaTypes_enum
    int32_t connectType;                            // 8: kemo2MediaConnectTypes_enum
    int32_t functions;                              // 12: kemo2MediaFunctions_enum
    int32_t purposes;                               // 16: kemo2MediaPurposes_enum bits
    char accessPath[KEMO2_MEDIA_ACCESS_PATH_SIZE];  // 20: mount point, zero-terminated
    char name[KEMO2_MEDIA_NAME_SIZE];               // 120: medium name, zero-terminated
} kemo2Media_t;

typedef void (*kemo2MediaCallback_t)(int mediaId, kemo2MediaTypes_enum type,
                                     kemo2MediaConnectTypes_enum connectType,
                                     kemo2MediaFunctions_enum functions,
                                     kemo2MediaPurposes_enum purposes, const char* name,
                                     kemo2MediaCallback_enum callbackType, void* userData);

// Returns a handle for kemo2MediaCallbackUnregister, negative on failure. flags: 0.
int kemo2MediaCallbackRegister(kemo2MediaCallback_t callback, int flags, void* userData);
// After it returns, no further callback with that registration's user data is made, and none
// is still running: a callback in flight on another thread is waited for (one in flight on the
// calling thread, which is unregistering from inside it, is not).
int kemo2MediaCallbackUnregister(int handle);
// 0 when the medium is present; *mediaId is then set. which: 1.
int kemo2MediaGetByName(const char* name, int which, int* mediaId);
// 0 when the record was filled.
int kemo2MediaGet(int mediaId, kemo2Media_t* record);
// 0 on success; *list is an array of *count records, allocated with malloc (caller frees).
int kemo2MediaListGet(int* count, kemo2Media_t** list);
// Creates a directory on the medium. mode: 2.
int kemo2DirCreate(int mediaId, const char* directory, int mode);

#ifdef __cplusplus
}
#endif

#endif
