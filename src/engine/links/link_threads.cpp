/*
 * Maps a carrier to its table of thread procedures; None, and any value the switch does not list,
 * fall through to kNoLinkThreads, whose stream and signal procedures are both null.
 */
#include "engine/links/link_threads.h"

namespace zs::engine {

const LinkThreads& linkThreads(transport::Carrier carrier) {
    switch (carrier) {
    case transport::Carrier::Ftdi:
        return links::kFtdiThreads;
    case transport::Carrier::Tcp:
        return links::kTcpThreads;
    case transport::Carrier::Udp:
        return links::kUdpThreads;
    case transport::Carrier::WinUsb:
        return links::kWinUsbThreads;
    case transport::Carrier::None:
        break;
    }
    return links::kNoLinkThreads;
}

// A record without a link gets no thread.
constinit const LinkThreads links::kNoLinkThreads{
    .carrier = transport::Carrier::None,
    .stream = nullptr,
    .signal = nullptr,
};

} // namespace zs::engine
