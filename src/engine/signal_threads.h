#pragma once
#include "engine/command_engine.h"

#include <array>
#include <cstdint>
#include <span>

namespace zs::engine {

// What the raw-signal threads of every link share: the filters' fresh start, the arrival of
// the instrument's signal and its absence, and the host's output signal. The thread bodies
// themselves are each link's own (engine/links/).

inline constexpr uint32_t kSignalOfflineAfterMs = 1500;
// The pause of a signal thread's turn without data.
inline constexpr uint32_t kSignalTurnMs = 5;

// The channel filters start again from rest.
void clearFilters(state::DevStruct& record);

// The instrument's signal came: the tick, and `online` raised (traced when it was down).
void signalArrived(state::DevStruct& record);
// One signal block converted into the bound buffer, and signalArrived.
void blockArrived(state::DevStruct& record, std::span<const uint8_t> block);

// True when the instrument has been silent too long (and marks it off line).
bool offlineCheck(state::DevStruct& record);

// Sets the host function that fills output blocks (null clears it). Once this returns, the
// old function is never called again.
void setSignalSendCallback(state::DevStruct& record, state::SignalSendCallback callback,
                           int32_t user);

inline constexpr uint32_t kOutputBlockSize = 512;
inline constexpr uint32_t kOutputBlockData = 510;
inline constexpr int32_t kOutputBlockUnits = 170;
inline constexpr uint32_t kOutputRingBlocks = 5;

// The five output blocks of a WinUSB signal thread: each a sequence number and the data the
// host callback wrote, with a mark while it waits to be sent.
class OutputRing {
  public:
    // Fills the block at the current index unless it is still marked: the next sequence
    // number, then the callback's data. False when there is no callback to fill it.
    bool fill(state::DevStruct& record);
    // The block at the current index has been sent: its mark is cleared and the next one
    // becomes current.
    void advance();
    uint8_t* current() { return blocks_[index_].bytes.data(); }
    uint32_t index() const { return index_; }
    uint16_t nextSequence() const { return sequence_; }

  private:
    struct Block {
        std::array<uint8_t, kOutputBlockSize> bytes{};
        bool filled = false;
    };
    std::array<Block, kOutputRingBlocks> blocks_{};
    uint32_t index_ = 0;
    uint16_t sequence_ = 0;
};

// Output blocks one status level allows: none unless the instrument reports room for more
// than eight blocks, then up to four.
uint32_t outputBurst(uint32_t level);

} // namespace zs::engine
