/*
 * Builds the mailbox hand-off on waitForSlot, sharing its time limit and polling steps.
 */
#include "state/mailbox.h"

namespace zs::state {

void mailboxStoreAndWait(std::atomic<int32_t>& mailbox, int32_t value, uint32_t limitMs) {
    mailbox.exchange(value);
    waitForSlot([&] { return mailbox.load() < 0; }, limitMs);
}

} // namespace zs::state
