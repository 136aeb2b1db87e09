#pragma once
#include "platform/clock.h"
#include "platform/event.h"

#include <cstdint>

namespace zs::platform {

// Pauses between the steps of a procedure that end early when `stop` is set (plain sleeps
// without one). Once stopped, later pauses do not wait, so the steps after them still run and
// put back what the earlier ones changed.
class Pauses {
  public:
    explicit Pauses(Event* stop) : stop_(stop) {}
    void operator()(uint32_t ms) {
        if (stopped_) return;
        if (stop_)
            stopped_ = stop_->wait(ms);
        else
            sleepMs(ms);
    }

  private:
    Event* stop_;
    bool stopped_ = false;
};

} // namespace zs::platform
