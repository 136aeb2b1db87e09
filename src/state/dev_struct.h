#pragma once
#include "platform/event.h"
#include "platform/io_thread.h"
#include "platform/mutex.h"
#include "protocol/sync_packet.h"
#include "protocol/tagged_packet.h"
#include "telemetry/data_processor.h"
#include "transport/device_link.h"
#include "zentrel_signal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zs::state {

// Host function that fills a raw-signal output block: (payload, item count, user value).
using SignalSendCallback = ZS_SignalSendCallback;

// Generator commands left by the host for the I/O thread, first in first out.
class GeneratorQueue {
  public:
    struct Item {
        int32_t command;
        int32_t value;
    };
    void push(Item item) {
        platform::MutexLock lock(mutex_);
        items_.push_back(item);
    }
    bool pop(Item& item) {
        platform::MutexLock lock(mutex_);
        if (items_.empty()) return false;
        item = items_.front();
        items_.pop_front();
        return true;
    }
    bool empty() const {
        platform::MutexLock lock(mutex_);
        return items_.empty();
    }

  private:
    mutable platform::Mutex mutex_;
    std::deque<Item> items_ ZS_GUARDED_BY(mutex_);
};

// One entry of the command ring: a parameter command and its arguments.
struct RingEntry {
    uint8_t bytes[16];
};

// One live instrument. Always created on the heap and held by shared pointers.
//
// Who touches what:
// - The link fields (DeviceLink), the mode fields and the raw-signal scaling and filter
//   state belong to whoever runs the record's link: the host thread that builds, attaches or
//   reconnects it while no I/O thread runs, then the I/O thread alone. A reconnect stops the
//   thread before it touches them.
// - The result tables of the base (rows, state, layout) are written by the I/O thread and
//   read by the host's queries, both under `dataLock`.
// - The command mailboxes, `online` and the packet ticks are atomics: the host stores, the
//   I/O thread serves.
// - The fields below say which lock guards them.
//
// Lock order: `signalSendLock` first (the host's callback runs under it and may call any
// export); every other lock is a leaf, never held while another is taken.
struct DevStruct : telemetry::CDataProcessor, transport::DeviceLink {
    DevStruct() = default;
    ~DevStruct();
    DevStruct(const DevStruct&) = delete;
    DevStruct& operator=(const DevStruct&) = delete;

    int32_t sMode = 0; // 0 = measurement-stream mode, otherwise raw-signal mode
    uint8_t highSpeed = 0;
    uint8_t multiDout = 0;
    uint8_t keepOnFailure = 0;
    std::unique_ptr<platform::IoThread> ioThread;
    std::unique_ptr<platform::Event> stopEvent; // manual-reset
    std::atomic<int32_t> online{1};
    uint32_t requestedProgram = 0xFFFF;
    std::unique_ptr<protocol::CPacketProcess> packetProcessor; // tagged or sync framing
    std::atomic<uint32_t> lastPacketTick{0};
    std::atomic<uint32_t> seenPacketTick{0};
    // Records delivered since the record was made: what the stream threads took, for the
    // benchmarks and tests that compare it with what an instrument sent.
    std::atomic<uint32_t> recordsDelivered{0};

    // Guards rows, state and layout of the base.
    platform::Mutex dataLock ZS_ACQUIRED_AFTER(signalSendLock);

    // Raw-signal mode, per channel.
    double channelScale[8] = {};
    double channelCorrection[8] = {};
    std::array<char16_t, 16> channelUnits[8] = {}; // zero-padded, as the signal layout has it
    double baseLevel[8] = {};
    double channelGain[8] = {};
    double channelFactor[8] = {};
    // Held while a block's samples are written and while a new buffer is bound, so a
    // block never straddles two bindings.
    platform::Mutex signalBufferLock ZS_ACQUIRED_AFTER(signalSendLock);
    double* signalBuffer ZS_GUARDED_BY(signalBufferLock) = nullptr;
    int32_t signalBufferLength ZS_GUARDED_BY(signalBufferLock) = 0;
    std::atomic<double*> signalWritePtr{nullptr};
    uint32_t settleCount = 0;
    double filterX1[8] = {}, filterX2[8] = {}, filterY1[8] = {}, filterY2[8] = {};

    // Command mailboxes: negative while idle; the host stores, the I/O thread clears.
    std::atomic<int32_t> resetCmd{-1};
    std::atomic<int32_t> rangeCmd{-1};
    std::atomic<int32_t> polCmd{-1};
    std::atomic<int32_t> startStopCmd{-1};
    std::atomic<int32_t> startCmd{-1};
    std::atomic<int32_t> stopCmd{-1};
    std::atomic<int32_t> programCmd{-1};
    std::atomic<int32_t> resetDeviceCmd{-1};
    std::atomic<int32_t> switchOffCmd{-1};
    std::atomic<int32_t> dateTimeCmd{-1};
    std::atomic<int32_t> icpModeCmd{-1};
    std::atomic<int32_t> zChModeCmd{-1};
    std::atomic<int32_t> sigRegModeCmd{-1};
    std::atomic<int32_t> sigRegParam{-1};

    platform::Mutex bandLock ZS_ACQUIRED_AFTER(signalSendLock);
    std::vector<uint16_t> bandBytes ZS_GUARDED_BY(bandLock); // pending band-set command
    // The host writes an entry and advances the write index under the lock; the I/O thread
    // copies the entry out and advances the read index under it.
    platform::Mutex ringLock ZS_ACQUIRED_AFTER(signalSendLock);
    std::array<RingEntry, 32> commandRing ZS_GUARDED_BY(ringLock){};
    std::atomic<uint32_t> ringReadIndex{0};
    std::atomic<uint32_t> ringWriteIndex{0};
    GeneratorQueue generatorQueue;
    // Held around every call of the callback and every change of it (recursive: the
    // callback may change itself).
    platform::RecursiveMutex signalSendLock;
    std::atomic<SignalSendCallback> signalSendCallback{nullptr};
    std::atomic<int32_t> signalSendUser{0};
};

} // namespace zs::state
