/*
 * Tests that a DeviceLink record sends its reads, writes, rate steps and closes only through the
 * carrier attached to it by attachFtdi, attachTcp, attachUdp or attachWinUsb, even when it holds
 * other handles. The fixture layers a fresh link over the simulated WinUSB and D2XX drivers, and
 * the tests use loopback TCP and UDP pairs whose far ends show what left the link. Each test
 * drives the transport calls directly and checks the simulated device history, the socket traffic
 * or the fields the call left behind.
 */
#include "loopback.h"
#include "platform/clock.h"
#include "sim_fixtures.h"
#include "transport/device_link.h"
#include "transport/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zs::test {
namespace {

using platform::Event;
using sim::D2xxRole;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using transport::DeviceLink;

// The stop event is manual-reset and no test here sets it, so a transfer ends only by completing
// or by its own timeout.
class Dispatch : public SimWinUsbTest {
  protected:
    void SetUp() override {
        SimWinUsbTest::SetUp();
        // The socket library must be up before any pair or link socket exists.
        ASSERT_TRUE(platform::socketsStartup());
        link = std::make_unique<DeviceLink>();
    }
    void TearDown() override {
        // The link's sockets belong to the pairs: forget them before the pairs close them.
        link->tcpSocket = link->udpSocket = platform::kNoSocket;
        // The link is destroyed before socketsCleanup, so sockets it owns, such as a shared
        // command socket, go before the library shuts down.
        link.reset();
        platform::socketsCleanup();
        SimWinUsbTest::TearDown();
    }
    // Closes the FTDI handle straight through the binding, bypassing closeLink, and leaves the
    // carrier as it was, so the record stays FTDI-attached with no open handle.
    static void d2xxClose(DeviceLink& l) {
        transport::d2xx().close(l.ftdiHandle);
        l.ftdiHandle = transport::kNoFtdiHandle;
    }
    std::unique_ptr<DeviceLink> link;
    Event stop{Event::Reset::Manual};
};

// A default record is attached to nothing, yet its 65536-byte receive buffer is already allocated,
// which the reads below rely on when they pass sizes up to 65536.
TEST_F(Dispatch, FreshLinkHasNoLink) {
    EXPECT_EQ(link->carrier, transport::Carrier::None);
    EXPECT_FALSE(link->linked());
    EXPECT_EQ(link->ftdiHandle, transport::kNoFtdiHandle);
    EXPECT_EQ(link->tcpSocket, platform::kNoSocket);
    EXPECT_EQ(link->udpSocket, platform::kNoSocket);
    EXPECT_EQ(link->winUsbFile, transport::kInvalidFile);
    EXPECT_EQ(link->winUsbHandle, nullptr);
    EXPECT_FALSE(link->commandSocket);
    EXPECT_EQ(link->readPending, 0);
    EXPECT_FALSE(link->ioOverlapped.hasEvent());
    EXPECT_EQ(link->ioOverlapped.block.hEvent, nullptr);
    EXPECT_EQ(link->linkKind, transport::LinkKind::NoneOrWinUsb);
    EXPECT_EQ(link->linkState, 0);
    EXPECT_EQ(link->baudRate, 0u);
    EXPECT_EQ(link->maxBaudRate, 0u);
    EXPECT_EQ(link->stateTime, 0u);
    EXPECT_EQ(link->rxBuffer.size(), 65536u);
}

// A record's transfers go on the link attached to it, never on a handle it happens to hold
// besides, and not elsewhere once that link has closed.
TEST_F(Dispatch, TransfersGoOnTheAttachedLinkOnly) {
    sim::SimD2xxDevice* dev;
    TcpPair tcp;
    UdpPair udp;
    ASSERT_TRUE(tcp.ok() && udp.ok());
    transport::attachFtdi(*link, openDevice(dev));
    // A TCP socket is set beside the FTDI carrier as a decoy: it is held but not attached.
    link->tcpSocket = tcp.near;
    const uint8_t out[] = {0x31, 0x32, 0x33};

    EXPECT_EQ(transport::deviceWrite(*link, out, 3, &stop, link->ioOverlapped), 3u);
    EXPECT_THAT(dev->written, ElementsAreArray(out));
    dev->queue({0x44});
    EXPECT_EQ(transport::deviceRead(*link, link->rxBuffer.data(), 100, &stop, link->ioOverlapped,
                                    &link->readPending, 10),
              1u);
    EXPECT_EQ(link->rxBuffer[0], 0x44);
    uint8_t probe[8];
    // Zero here means no byte reached the far TCP end within 20 ms.
    EXPECT_EQ(platform::receiveTimed(tcp.far, probe, sizeof probe, 20), 0); // nothing on TCP

    d2xxClose(*link);
    EXPECT_FALSE(link->linked());
    // With the FTDI handle gone the write returns 0 rather than falling back to the TCP socket
    // still stored in the record.
    EXPECT_EQ(transport::deviceWrite(*link, out, 3, &stop, link->ioOverlapped), 0u);
    EXPECT_EQ(platform::receiveTimed(tcp.far, probe, sizeof probe, 20), 0);

    transport::attachTcp(*link, tcp.near);
    // Another decoy: the UDP socket is stored while TCP is the attached carrier.
    link->udpSocket = udp.near;
    EXPECT_EQ(transport::deviceWrite(*link, out, 3, &stop, link->ioOverlapped), 3u);
    EXPECT_THAT(readExactly(tcp.far, 3), ElementsAreArray(out));
    ASSERT_TRUE(platform::sendAll(tcp.far, out, 2));
    EXPECT_EQ(transport::deviceRead(*link, link->rxBuffer.data(), 100, &stop, link->ioOverlapped,
                                    &link->readPending, 5000),
              2u);
    EXPECT_EQ(platform::receiveTimed(udp.far, probe, sizeof probe, 20), 0); // nothing on UDP

    // Only attaching UDP makes the same record send through the UDP socket.
    transport::attachUdp(*link, udp.near);
    EXPECT_EQ(transport::deviceWrite(*link, out, 3, &stop, link->ioOverlapped), 3u);
    EXPECT_EQ(platform::receiveTimed(udp.far, probe, sizeof probe, 5000), 3);
}

TEST_F(Dispatch, SocketReadUsesTheTimeOutAndThePendingFlag) {
    UdpPair udp;
    ASSERT_TRUE(udp.ok());
    transport::attachUdp(*link, udp.near);
    // The 20 ms timeout expires with no datagram, so the read returns 0 and sets readPending to
    // mark a read still outstanding.
    EXPECT_EQ(transport::deviceRead(*link, link->rxBuffer.data(), 65536, &stop, link->ioOverlapped,
                                    &link->readPending, 20),
              0u);
    EXPECT_EQ(link->readPending, 1);
    const uint8_t d[] = {5, 6};
    ASSERT_TRUE(platform::sendAll(udp.far, d, 2));
    EXPECT_EQ(transport::deviceRead(*link, link->rxBuffer.data(), 65536, &stop, link->ioOverlapped,
                                    &link->readPending, 5000),
              2u);
    // A read that delivers data clears the pending flag again.
    EXPECT_EQ(link->readPending, 0);
}

TEST_F(Dispatch, NoLinkAtAllMovesNothing) {
    const uint8_t out[] = {1};
    // With carrier None neither direction moves a byte.
    EXPECT_EQ(transport::deviceWrite(*link, out, 1, &stop, link->ioOverlapped), 0u);
    EXPECT_EQ(transport::deviceRead(*link, link->rxBuffer.data(), 512, &stop, link->ioOverlapped,
                                    &link->readPending, 10),
              0u);
}

TEST_F(Dispatch, WinUsbLinkWritesRawAndReads) {
    sim::SimWinUsbDevice* dev;
    void* file = transport::kInvalidFile;
    void* const usbHandle = openWinUsb(dev, file);
    transport::attachWinUsb(*link, usbHandle, file);
    ASSERT_NE(link->winUsbHandle, nullptr);
    const uint8_t out[] = {1, 2, 3};
    EXPECT_EQ(transport::deviceWrite(*link, out, 3, &stop, link->ioOverlapped), 3u);
    ASSERT_EQ(dev->written.size(), 1u);
    EXPECT_THAT(dev->written[0], ElementsAre(1, 2, 3)); // no frame around it
    sim::SimWinUsb::instance().queueInput(*dev, {9, 9});
    EXPECT_EQ(transport::deviceRead(*link, link->rxBuffer.data(), 512, &stop, link->ioOverlapped,
                                    &link->readPending, 10),
              2u);
    // The write went out on pipe 0x06 and the read came from 0x85, the USB IN endpoint, in that
    // order.
    EXPECT_THAT(dev->pipesUsed, ElementsAre(0x06, 0x85));
    // Releases the WinUSB handle before the fixture tears the simulator down.
    transport::closeLink(*link);
}

TEST_F(Dispatch, RateStepByLink) {
    // UDP and WinUSB links have no rate change: 1 at once, linkState untouched.
    UdpPair udp;
    ASSERT_TRUE(udp.ok());
    transport::attachUdp(*link, udp.near);
    link->linkState = 0x305;
    link->stateTime = 99;
    EXPECT_EQ(transport::deviceRateStep(*link, 115200, &stop), 1);
    EXPECT_EQ(link->linkState, 0x305);
    EXPECT_EQ(link->stateTime, 99u);
    link->udpSocket = platform::kNoSocket;
    // The result follows the carrier, not the socket: with UDP still attached but no socket, the
    // step still reports 1.
    EXPECT_EQ(transport::deviceRateStep(*link, 115200, &stop), 1);
    EXPECT_EQ(link->linkState, 0x305);

    // FTDI: the link's kind, state and time drive the step machine.
    sim::SimD2xxDevice* dev;
    transport::attachFtdi(*link, openDevice(dev));
    link->linkKind = transport::LinkKind::FtdiDirect;
    link->linkState = 0x100;
    // A direct FTDI link in state 0x100 sets the line rate, moves to 0x101 and returns 0 because
    // the change is not finished.
    EXPECT_EQ(transport::deviceRateStep(*link, 460800, &stop), 0);
    EXPECT_EQ(link->linkState, 0x101);
    EXPECT_EQ(dev->lineRate, 460800u);

    // TCP: the line command goes to the command socket chosen by the channel.
    d2xxClose(*link);
    TcpPair data, command;
    ASSERT_TRUE(data.ok() && command.ok());
    transport::attachTcp(*link, data.near);
    link->commandSocket = std::make_shared<transport::auto_close_socket>(command.near);
    // Clearing the pair's copy keeps the TcpPair from closing a socket the shared object now
    // closes.
    command.near = platform::kNoSocket; // now owned by the shared object
    link->channelIndex = 0;
    link->linkState = 0x100;
    EXPECT_EQ(transport::deviceRateStep(*link, 115200, &stop), 0);
    EXPECT_EQ(link->linkState, 0x101);
    // The nine-byte line command arrives on the command socket's far end, not the data socket.
    EXPECT_THAT(readExactly(command.far, 9), ElementsAre(0x1B, 0x10, 0, 0, 0, 0x30, 0, 0, 0));
}

// A command goes in one command frame.
TEST_F(Dispatch, WinUsbCommandFrame) {
    sim::SimWinUsbDevice* dev;
    void* file = transport::kInvalidFile;
    void* const usbHandle = openWinUsb(dev, file);
    transport::attachWinUsb(*link, usbHandle, file);
    ASSERT_NE(link->winUsbHandle, nullptr);
    struct Case {
        uint32_t length;
        uint16_t word;
        uint32_t copied;
    };
    // The word is 0x8000 plus half the bytes copied, rounded down: 600 bytes copy only 508 (512
    // minus the 4-byte header) giving 0x80FE, while 4 and 5 bytes both give 0x8002.
    for (const Case c : {Case{600, 0x80FE, 508}, Case{4, 0x8002, 4}, Case{5, 0x8002, 5},
                         Case{508, 0x80FE, 508}, Case{0, 0x8000, 0}}) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> data(c.length);
        // Payload bytes start at 1 so they differ from the zero fill; past 255 they wrap, which
        // the comparison allows.
        for (uint32_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(i + 1);
        dev->written.clear();
        link->ops().command(*link, data.data(), c.length, &stop);
        ASSERT_EQ(dev->written.size(), 1u);
        const auto& f = dev->written[0];
        // Every frame is a full 512 bytes, whatever the command length, including zero.
        ASSERT_EQ(f.size(), 512u);
        EXPECT_EQ(f[0], 0x65);
        EXPECT_EQ(f[1], 0xAF);
        // The word is stored little-endian in bytes 2 and 3.
        EXPECT_EQ(f[2] | f[3] << 8, c.word);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.copied, f.begin() + 4));
        EXPECT_THAT(std::vector<uint8_t>(f.begin() + 4 + c.copied, f.end()), Each(0));
    }
    transport::closeLink(*link);
}

// --- Closing the link -------------------------------------------------------------------------

TEST_F(Dispatch, CloseLinkClosesTheAttachedLinkAndPausesForSockets) {
    sim::SimD2xxDevice* dev;
    TcpPair tcp;
    ASSERT_TRUE(tcp.ok());
    transport::attachFtdi(*link, openDevice(dev));
    link->tcpSocket = tcp.near;
    // Only the attached FTDI handle is closed; the stored TCP socket is left open.
    transport::closeLink(*link);
    EXPECT_EQ(link->ftdiHandle, transport::kNoFtdiHandle);
    EXPECT_EQ(link->carrier, transport::Carrier::Ftdi); // still what it was, to be reopened
    EXPECT_FALSE(dev->open);
    EXPECT_EQ(dev->history.back().role, D2xxRole::Close);
    // Nothing left on the attached link: nothing to close, and the TCP socket still carries data.
    const size_t calls = dev->history.size();
    // A second close finds no open handle and makes no driver call.
    transport::closeLink(*link);
    EXPECT_EQ(dev->history.size(), calls);
    const uint8_t b = 3;
    ASSERT_TRUE(platform::sendAll(tcp.near, &b, 1));
    EXPECT_EQ(readExactly(tcp.far, 1).size(), 1u);

    transport::attachTcp(*link, tcp.near);
    const uint32_t start = platform::tickMs();
    // Closing a TCP carrier pauses at least about 90 ms before returning.
    transport::closeLink(*link);
    EXPECT_GE(platform::tickMs() - start, 90u); // ticks may come in 15.6 ms steps
    EXPECT_EQ(link->tcpSocket, platform::kNoSocket);
    // The link closed this socket, so the pair must not close it again.
    tcp.near = platform::kNoSocket; // closed by the link
    uint8_t in[4];
    EXPECT_EQ(platform::receiveTimed(tcp.far, in, sizeof in, 5000), 0); // orderly close seen
}

TEST_F(Dispatch, CloseLinkFreesWinUsbThroughTheBinding) {
    sim::SimWinUsbDevice* dev;
    void* file = transport::kInvalidFile;
    void* const usbHandle = openWinUsb(dev, file);
    transport::attachWinUsb(*link, usbHandle, file);
    ASSERT_NE(link->winUsbHandle, nullptr);
    const uint32_t start = platform::tickMs();
    transport::closeLink(*link);
    // WinUSB closing has no socket pause, so it returns well under 100 ms.
    EXPECT_LT(platform::tickMs() - start, 100u);
    EXPECT_EQ(link->winUsbHandle, nullptr);
    EXPECT_EQ(link->winUsbFile, transport::kInvalidFile);
    // The binding frees the interface handle once and closes the file once.
    EXPECT_EQ(dev->freeCalls, 1u);
    EXPECT_EQ(dev->fileCloses, 1u);
}

TEST_F(Dispatch, SharedCommandSocketClosesWithItsLastHolder) {
    TcpPair tcp;
    ASSERT_TRUE(tcp.ok());
    auto shared = std::make_shared<transport::auto_close_socket>(tcp.near);
    tcp.near = platform::kNoSocket;
    DeviceLink channel1;
    link->commandSocket = shared;
    channel1.commandSocket = shared;
    shared.reset();
    // Destroying one record drops one holder; the socket stays open for channel1.
    link.reset();
    const uint8_t b = 1;
    EXPECT_TRUE(platform::sendAll(channel1.commandSocketHandle(), &b, 1)); // still open
    channel1.commandSocket.reset();
    uint8_t in[4];
    EXPECT_EQ(platform::receiveTimed(tcp.far, in, sizeof in, 5000), 1);
    // After the byte, a zero-length receive shows the far end saw the close once the last holder
    // released it.
    EXPECT_EQ(platform::receiveTimed(tcp.far, in, sizeof in, 5000), 0); // closed
    // A fresh link is made because TearDown dereferences it.
    link = std::make_unique<DeviceLink>();
}

} // namespace
} // namespace zs::test
