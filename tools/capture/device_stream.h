#pragma once
// What a listed device's raw signal looks like, from the signal layout the description file
// gives its type: the ring's layout and what the files of a capture say about it.
#include "capture_engine.h"
#include "capture_files.h"

#include <string>

namespace zs::capture {

struct DeviceStream {
    StreamFormat format;
    CaptureInfo info; // all but the gain and channel mask, which are the caller's
};

// Device `index` of the library's list, described by the description file at
// `descriptionPath`. Throws std::runtime_error when the device is not listed, the file cannot
// be read, or its type records no raw signal.
DeviceStream deviceStream(const zs::host::Library& lib, int32_t index,
                          const std::string& descriptionPath);

} // namespace zs::capture
