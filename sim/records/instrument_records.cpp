/*
 * Reads the instrument description once per process from TeleDescFile.json and builds the
 * identification record for an instrument type from that type's layout.
 */
#include "sim/records/instrument_records.h"

#include "sim/records/record_encoder.h"
#include "zsdesc/description_json.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zs::sim {

const zsdesc::Description& referenceDescription(const std::filesystem::path& folder) {
    // The first successful call fixes the description, so later calls with another folder get the
    // same one. A throw leaves the flag unset, so the next call tries to read the file again.
    static std::once_flag once;
    static zsdesc::Description description;
    std::call_once(once, [&] {
        std::ifstream in(folder / "TeleDescFile.json");
        if (!in) throw std::runtime_error("TeleDescFile.json not found");
        description = zsdesc::descriptionFromJson(nlohmann::json::parse(in));
    });
    return description;
}

std::vector<uint8_t> identificationRecord(const zsdesc::Description& description, uint16_t type,
                                          uint16_t program, uint32_t serial) {
    for (const auto& layout : description.layouts) {
        if (layout.typeCode != type) continue;
        RecordContent content;
        content.deviceType = type;
        content.programNumber = program;
        content.serialNumber = serial;
        content.sequence = 1;
        // For example, channel 2, index 1, column 3 gives 30 + 2 + 0.5 + 0.75 = 33.25.
        content.value = [](int channel, int, int index, int column) {
            return 30.0 + channel + 0.5 * index + 0.25 * column;
        };
        // A layout without a record size passes 0.
        return encodeRecord(layout.words, layout.wideColumns, content,
                            layout.recordSize.value_or(0));
    }
    // Reached only when no layout has this type code.
    throw std::runtime_error("no layout for the instrument type");
}

} // namespace zs::sim
