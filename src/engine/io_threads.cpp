/*
 * Starts and stops each device's I/O thread. startOne first prepares the record's stop event,
 * overlapped event and empty command ring. It then sends the opening command from the calling
 * thread and runs the procedure that chooseProcedure picks for the link and mode. stopIoThread
 * sets the stop event, joins the thread and clears the event. setStreamMode uses that
 * stop-and-start pair to restart a device in the other mode.
 */
#include "engine/io_threads.h"

#include "engine/links/link_threads.h"
#include "platform/clock.h"
#include "state/library.h"
#include "trace/trace.h"

#include <exception>
#include <mutex>

namespace zs::engine {

using state::DevStruct;

namespace {

// Sent from the starting thread before the I/O thread exists; not acknowledged. Above the
// default rate, an instrument told its rate by packet is switched before its signal starts.
void sendOpeningCommand(const DevicePtr& record) {
    DevStruct& d = *record;
    const protocol::CommandEncoder& encoder = d.encoder();
    if (d.sMode == 0) {
        writeFrames(d, encoder.streamMode(1));
        return;
    }
    if (d.baudRate > 115200 && d.linked()) {
        // An empty rate frame leaves the line at its current rate, and the signal-mode command
        // follows directly.
        if (const protocol::Frames rate = encoder.rateSwitch(d.baudRate); !rate.empty()) {
            writeFrames(d, rate);
            // The local line moves to the new rate only after this pause following the switch
            // command.
            platform::sleepMs(100);
            d.ops().lines.setRate(d, d.baudRate);
        }
    }
    writeFrames(d, encoder.signalMode(d.highSpeed));
}

void startOne(const DevicePtr& record) {
    DevStruct& d = *record;
    // A reused record keeps its manual-reset event and only clears it; a set event left from the
    // last stop would end the new thread at once.
    if (d.stopEvent)
        d.stopEvent->reset();
    else
        d.stopEvent = std::make_unique<platform::Event>(platform::Event::Reset::Manual);
    d.ioOverlapped.ensureEvent();
    {
        platform::MutexLock lock(d.ringLock);
        d.ringWriteIndex = 0;
        d.ringReadIndex = 0;
    }
    // Any receive still posted on the link is withdrawn before the opening command, so the new
    // thread does not inherit it.
    transport::withdrawPostedReceive(d);
    sendOpeningCommand(record);
    const ThreadProcedure procedure = chooseProcedure(d);
    const char* mode = d.sMode == 0 ? "stream" : "raw-signal";
    if (!procedure) {
        ZS_TRACE_LINE(transport::linkName(d), ": no I/O thread serves ", mode,
                      " mode on this link");
        return;
    }
    // The thread holds only a weak pointer; if the record is gone by the time the thread runs, it
    // returns without doing any work.
    std::weak_ptr<DevStruct> element = record;
    d.ioThread = std::make_unique<platform::IoThread>([element, procedure] {
        DevicePtr own = element.lock();
        if (!own) return;
        try {
            procedure(own);
        } catch (const std::exception& e) {
            // Out of memory or of system objects: this device's work ends, the host's goes on.
            own->online = 0;
            ZS_TRACE_LINE(transport::linkName(*own),
                          ": I/O thread ended by an exception: ", e.what(), "; off line");
        } catch (...) {
            own->online = 0;
            ZS_TRACE_LINE(transport::linkName(*own),
                          ": I/O thread ended by an exception; off line");
        }
    });
    // A thread that fails to start leaves the device offline with no thread, so a later
    // startIoThreads call tries it again.
    if (!d.ioThread->start()) {
        d.ioThread.reset();
        d.online = 0;
        ZS_TRACE_LINE(transport::linkName(d), ": the I/O thread could not start; off line");
        return;
    }
    ZS_TRACE_LINE(transport::linkName(d), ": I/O thread started, ", mode, " mode");
}

} // namespace

bool stopRequested(const DevStruct& d) {
    // wait(0) polls the event without blocking.
    return !d.stopEvent || d.stopEvent->wait(0);
}

bool pauseUnlessStopped(const DevStruct& d, uint32_t ms) {
    return !d.stopEvent || d.stopEvent->wait(ms);
}

ThreadProcedure chooseProcedure(const DevStruct& d) {
    if (!d.linked()) return nullptr;
    const LinkThreads& threads = linkThreads(d.carrier);
    return d.sMode == 0 ? threads.stream : threads.signal;
}

void startIoThreads() {
    // Records that already have a thread are skipped, so after stopIoThread only the stopped
    // device is restarted.
    for (const DevicePtr& record : state::lib().devices)
        if (record && !record->ioThread) startOne(record);
}

void stopIoThread(DevStruct& d) {
    if (d.stopEvent) d.stopEvent->set();
    if (d.ioThread) {
        d.ioThread->join();
        d.ioThread.reset();
        ZS_TRACE_LINE(transport::linkName(d), ": I/O thread stopped");
    }
    // The event is cleared after the join, leaving it clear for the record's next thread.
    if (d.stopEvent) d.stopEvent->reset();
}

int32_t setStreamMode(uint32_t index, int32_t mode) {
    auto& devices = state::lib().devices;
    if (index >= devices.size()) return 0;
    auto it = devices.begin();
    std::advance(it, index);
    if (it == devices.end() || !*it) return 0;
    DevStruct& d = **it;
    // Only a change between zero and non-zero restarts the thread. A change from 1 to 2 returns 1
    // and leaves sMode at 1.
    if ((d.sMode == 0) == (mode == 0)) return 1;
    d.sMode = mode;
    stopIoThread(d);
    startIoThreads();
    return 1;
}

} // namespace zs::engine
