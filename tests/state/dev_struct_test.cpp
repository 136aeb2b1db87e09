#include "platform/clock.h"
#include "platform/sockets.h"
#include "state/dev_struct.h"
#include "state/file_struct.h"
#include "transport/d2xx.h"
#include "transport/device_link.h"
#include "transport/loopback.h"

#include <gtest/gtest.h>

using namespace zs;

namespace {

int g_closed = 0;
int32_t ZS_D2XX_API countClose(transport::FtHandle) {
    ++g_closed;
    return 1;
}

// Installs a D2XX table whose close call is counted, for the life of the guard.
struct CountingD2xx {
    CountingD2xx() {
        g_closed = 0;
        api.close = countClose;
        transport::installD2xxForTests(&api);
    }
    ~CountingD2xx() { transport::installD2xxForTests(nullptr); }
    transport::D2xxApi api;
};

uint32_t destroyAndTime(std::unique_ptr<state::DevStruct> d) {
    const uint32_t t0 = platform::tickMs();
    d.reset();
    return platform::tickMs() - t0;
}

// True when the far end of the pair sees the near end closed in order.
bool closedAtFar(const test::TcpPair& pair) {
    uint8_t in[4];
    return platform::receiveTimed(pair.far, in, sizeof in, 5000) == 0;
}

bool carriesByte(const test::TcpPair& pair) {
    const uint8_t b = 5;
    uint8_t in = 0;
    return platform::sendAll(pair.near, &b, 1) &&
           platform::receiveTimed(pair.far, &in, 1, 5000) == 1 && in == b;
}

} // namespace

TEST(DevStructDestruction, ClosesOnlyTheAttachedLinkAndPausesForSockets) {
    platform::socketsStartup();
    {
        CountingD2xx d2xx;
        { state::DevStruct none; } // a record without links closes nothing
        EXPECT_EQ(g_closed, 0);

        // An FTDI record holding a TCP socket besides: only the FTDI handle is closed.
        test::TcpPair pair;
        ASSERT_TRUE(pair.ok());
        auto both = std::make_unique<state::DevStruct>();
        transport::attachFtdi(*both, reinterpret_cast<transport::FtHandle>(intptr_t{0x1234}));
        both->tcpSocket = pair.near;
        both.reset();
        EXPECT_EQ(g_closed, 1);
        EXPECT_TRUE(carriesByte(pair));

        // A socket alone is closed, after a pause that lets the instrument take the last
        // command.
        auto tcp = std::make_unique<state::DevStruct>();
        transport::attachTcp(*tcp, pair.near);
        EXPECT_GE(destroyAndTime(std::move(tcp)), 90u); // ticks may come in 15.6 ms steps
        pair.near = platform::kNoSocket;
        EXPECT_TRUE(closedAtFar(pair));
        EXPECT_EQ(g_closed, 1);
    }
    platform::socketsCleanup();
}

TEST(DevStructDestruction, TheSharedCommandSocketClosesWithItsLastHolder) {
    platform::socketsStartup();
    {
        test::TcpPair pair;
        ASSERT_TRUE(pair.ok());
        auto shared = std::make_shared<transport::auto_close_socket>(pair.near);
        pair.near = platform::kNoSocket;
        auto d = std::make_unique<state::DevStruct>();
        d->stopEvent = std::make_unique<platform::Event>(platform::Event::Reset::Manual);
        d->commandSocket = shared;
        d.reset();
        // The other channel of the instrument still commands through it.
        const uint8_t b = 9;
        uint8_t in = 0;
        ASSERT_TRUE(platform::sendAll(shared->socket, &b, 1));
        ASSERT_EQ(platform::receiveTimed(pair.far, &in, 1, 5000), 1);
        shared.reset();
        EXPECT_TRUE(closedAtFar(pair));
    }
    platform::socketsCleanup();
}
