#pragma once
#include "engine/command_engine.h"

#include <cstdint>
#include <span>

namespace zs::engine {

// What the measurement-stream threads of every link share: the delivery of a record into the
// result tables, and the online mark.
// The thread bodies themselves are each link's own (engine/links/).

inline constexpr uint32_t kOfflineAfterMs = 1500;
inline constexpr uint32_t kStreamTurnMs = 100;
// What one turn takes of a backlog at most: an instrument faster than the turns is followed
// and a flood drains in a turn or two, while commands still go out every turn.
inline constexpr uint32_t kReceivesPerTurn = 1024;
inline constexpr uint32_t kFramesPerTurn = 4096;
// Decodes one received record into the result tables under dataLock, then marks the device
// online. Shared by every thread that delivers records.
void deliverRecord(state::DevStruct& record, std::span<const uint8_t> bytes);

// A thread's start counts as a record's arrival, so `online` is not lost before the first.
void startTicks(state::DevStruct& record);

// `online` falls to 0 once no record has arrived for kOfflineAfterMs.
void checkOnline(state::DevStruct& record);

} // namespace zs::engine
