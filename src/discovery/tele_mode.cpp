/*
 * Switches the telemetry stream on and off over the instrument list, and routes per-index requests
 * to the records in that list. turnOnTele rebuilds the list, gives the first record the shared
 * ring of doubles, then sets the stream mode of position 0. turnOffTele only frees the list, so
 * the ring allocated on first use stays for later calls. Every per-index call resolves its record
 * through deviceAt, so an index with no record does nothing or returns 0.
 */
#include "discovery/tele_mode.h"

#include "discovery/usb_lists.h"
#include "engine/io_threads.h"
#include "engine/signal_path.h"
#include "state/library.h"
#include "state/lookup.h"
#include "state/mailbox.h"

#include <limits>

namespace zs::discovery {
namespace {

// Indices above INT32_MAX give null instead of turning negative in the cast; a position with no
// element also gives null.
state::DevStruct* deviceAt(uint32_t index) {
    if (index > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return nullptr;
    auto* element = state::findByPosition(state::lib().devices, static_cast<int32_t>(index));
    return element ? element->get() : nullptr;
}

} // namespace

int32_t turnOnTele(int32_t mode) {
    buildFList();
    state::LibraryState& s = state::lib();
    // A zero length means the ring was never allocated. It is allocated once and bound to position
    // 0.
    if (s.teleRingLength == 0) {
        s.teleRing.reset(new double[kTeleRingLength]);
        s.teleRingLength = kTeleRingLength;
        configureSignalBuffer(0, s.teleRing.get(), s.teleRingLength);
    } else if (auto* first = deviceAt(0); first && !engine::boundSignalBuffer(*first)) {
        // A list built after a release has a first instrument without a buffer: give it the
        // ring, or its spectra would stay empty.
        configureSignalBuffer(0, s.teleRing.get(), s.teleRingLength);
    }
    // Only the first instrument's stream mode is set; its result is returned unchanged.
    return engine::setStreamMode(0, mode);
}

int32_t turnOffTele() {
    freeFList();
    return 0;
}

void configureSignalBuffer(uint32_t index, double* buffer, int32_t length) {
    if (auto* d = deviceAt(index)) engine::bindSignalBuffer(*d, buffer, length);
}

// The program goes through the record's mailbox, then a soft reconnect re-identifies the device
// under it. Returns 0 when no record is at the index.
int32_t selectVirtualDevice(uint32_t index, int32_t program) {
    auto* d = deviceAt(index);
    if (!d) return 0;
    state::mailboxStoreAndWait(d->programCmd, program, state::kVirtualDeviceWaitMs);
    return reconnectDevice(index | kSoftReconnect);
}

void switchOffVirtualDevice(uint32_t index) {
    if (auto* d = deviceAt(index)) state::mailboxStoreAndWait(d->switchOffCmd, 1);
}

} // namespace zs::discovery
