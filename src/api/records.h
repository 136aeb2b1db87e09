#pragma once
#include "state/library.h"
#include "state/lookup.h"

#include <cstdint>
#include <memory>

namespace zs::api {

// Rule M for the queries that read a device and a file alike: calls `read(base, device)`
// with the record's common base and, for a device, the device record (held by a shared
// pointer copy for the duration of the read); `device` is null for a file.
template <class R, class Read>
R readMixed(state::LibraryState& s, int32_t index, R notFound, Read&& read) {
    return state::findMixed(
        s.devices, s.files, index,
        [&](std::shared_ptr<state::DevStruct>& entry) {
            std::shared_ptr<state::DevStruct> hold = entry;
            return read(static_cast<telemetry::CDataProcessor&>(*hold), hold.get());
        },
        [&](state::FileStruct& file) {
            return read(static_cast<telemetry::CDataProcessor&>(file),
                        static_cast<state::DevStruct*>(nullptr));
        },
        notFound);
}

// Rule P: calls `read(device)` with the device at position `index`, or returns `notFound`.
template <class R, class Read>
R readDevice(state::LibraryState& s, int32_t index, R notFound, Read&& read) {
    auto* entry = state::findByPosition(s.devices, index);
    if (!entry) return notFound;
    std::shared_ptr<state::DevStruct> hold = *entry;
    return read(*hold);
}

} // namespace zs::api
