#pragma once
#include "engine/io_threads.h"
#include "transport/link_ops.h"

namespace zs::engine {

// The engine half of a link: the bodies of its I/O threads, one per mode. Each serves the
// command slots between reads, delivers what the instrument sends into the record, keeps
// `online`, and returns once the record's stop event is set. One table per carrier, as the
// link's operations table is in the transport; raw-signal mode has no thread on network links.
struct LinkThreads {
    transport::Carrier carrier;
    ThreadProcedure stream;
    ThreadProcedure signal; // null where the link has no raw-signal mode
};

const LinkThreads& linkThreads(transport::Carrier carrier);

namespace links {
extern const LinkThreads kNoLinkThreads;
extern const LinkThreads kFtdiThreads;
extern const LinkThreads kTcpThreads;
extern const LinkThreads kUdpThreads;
extern const LinkThreads kWinUsbThreads;
} // namespace links

} // namespace zs::engine
