#pragma once
/* libZentrelSignalCapture: the capture engine behind a flat C interface, for hosts that load
   it at run time (the Python binding). Each call loads the ZentrelSignal library it is given by
   path; in a process that has already loaded that file, that is the same library, with the
   same device list. Every function returns 1 on success, or 0 with a message in `error`;
   nothing is thrown across it. The callbacks run on the calling thread. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZS_CAPTURE_EXPORT __declspec(dllexport)
#else
#define ZS_CAPTURE_EXPORT __attribute__((visibility("default")))
#endif

/* The device's raw signal: frames per second and samples per frame. */
typedef struct ZsCaptureStream {
    double rate;
    uint32_t channels;
    int32_t device_type;
} ZsCaptureStream;

typedef struct ZsCaptureRequest {
    int32_t index;          /* position in the library's device list */
    double rate;            /* asked of the instrument, Hz */
    double gain;            /* in steps of 0.5 */
    uint32_t channel_mask;  /* 1 to 15 */
    uint64_t frames;        /* 0: until stopped */
    double ring_seconds;    /* at least 2 */
    uint32_t poll_ms;       /* how often the ring is read */
    double silence_seconds; /* no sample this long ends the capture */
} ZsCaptureRequest;

enum { ZS_CAPTURE_COMPLETE, ZS_CAPTURE_INTERRUPTED, ZS_CAPTURE_SILENT, ZS_CAPTURE_WRITE_FAILED };

typedef struct ZsCaptureResult {
    int32_t end; /* ZS_CAPTURE_... */
    uint64_t frames;
    uint64_t lost_frames;
    uint32_t gaps;
    int64_t start_utc_ms; /* the first frame's time, ms since 1970; 0 before any */
    char message[512];    /* why it ended, for the ends other than complete and interrupted */
} ZsCaptureResult;

/* Each may be null. A nonzero result of `samples` or `gap` asks the capture to stop. */
typedef struct ZsCaptureCallbacks {
    void* user;
    int (*stop)(void* user); /* polled; nonzero ends the capture */
    void (*started)(void* user, const double* ring, size_t length);
    void (*unbinding)(void* user); /* the ring is about to be unbound and freed */
    void (*begin)(void* user, int64_t start_utc_ms);
    int (*samples)(void* user, const double* data, size_t frames); /* interleaved */
    int (*gap)(void* user, uint64_t at, uint64_t frames);          /* stream frame, length */
} ZsCaptureCallbacks;

typedef struct ZsCaptureFiles {
    const char* path;     /* with split_seconds: the name of the parts */
    const char* format;   /* "wav" or "flac"; null: from the file name */
    double split_seconds; /* 0: one file */
    double full_scale;    /* FLAC: the value 24-bit full scale stands for */
} ZsCaptureFiles;

ZS_CAPTURE_EXPORT int ZsCapture_Stream(const char* library, int32_t index, ZsCaptureStream* out,
                                       char* error, size_t error_size);

/* Streams the raw signal to `callbacks` until `request->frames` are taken or it is stopped.
   The device is back in measurement mode, with no ring bound, when it returns. */
ZS_CAPTURE_EXPORT int ZsCapture_Follow(const char* library, const ZsCaptureRequest* request,
                                       const ZsCaptureCallbacks* callbacks, ZsCaptureResult* result,
                                       char* error, size_t error_size);

/* Records the raw signal to sound files and their sidecar, as `zsig capture` does, giving the
   callbacks every frame written as well; the sidecar's path goes to `sidecar`. A callback that
   asks to stop ends the capture as interrupted, with the files complete. */
ZS_CAPTURE_EXPORT int ZsCapture_ToFiles(const char* library, const ZsCaptureRequest* request,
                                        const ZsCaptureFiles* files,
                                        const ZsCaptureCallbacks* callbacks,
                                        ZsCaptureResult* result, char* sidecar, size_t sidecar_size,
                                        char* error, size_t error_size);

#ifdef __cplusplus
}
#endif
