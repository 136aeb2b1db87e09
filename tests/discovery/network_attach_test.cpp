// Wi-Fi and Ethernet attach over real loopback sockets against simulated instruments.
#include "discovery/address_text.h"
#include "discovery/network_attach.h"
#include "discovery/usb_lists.h"
#include "engine/io_threads.h"
#include "platform/adapters.h"
#include "platform/text.h"
#include "sim/stream/network_instruments.h"
#include "state/library.h"
#include "support/library_fixture.h"
#include "support/loopback_address.h"

#include <gtest/gtest.h>
#include <iterator>

namespace zs::test {
namespace {

using discovery::attachEthDevice;
using discovery::attachWiFiDevice;
using discovery::freeFList;
using state::DevStruct;

// Walks from the start of the library's device list to the given position, so the position must be
// below the list's size; `std::next` does not check it.
std::shared_ptr<DevStruct> device(size_t position) {
    return *std::next(state::lib().devices.begin(), static_cast<long>(position));
}

// Removes any adapter table a test installed before the base teardown runs, so one test's table
// does not carry into the next.
class NetworkAttach : public LibraryTest {
  protected:
    void TearDown() override {
        platform::installAdapterTableForTests(nullptr);
        LibraryTest::TearDown();
    }
};

constexpr auto kChannel0 = transport::LinkKind::TcpChannel0;
constexpr auto kChannel1 = transport::LinkKind::TcpChannel1;

// One Wi-Fi attach: the channel code the instrument reports, the link kind of each record expected
// in channel order (empty when none should be made), and whether the hello reply arrives in
// pieces.
struct WiFiCase {
    uint32_t code;
    std::vector<transport::LinkKind> kinds; // link kind of each record, channel order
    bool helloInPieces = false;
};

TEST_F(NetworkAttach, WiFiChannelCodeDecidesTheRecords) {
    // Code 55 gives one record per channel, 0 only channel 0, 247 two channel-1 records, and 3
    // none; the last case repeats 55 with the hello split, so the attach must join the pieces
    // before reading the code.
    for (const WiFiCase& c : {WiFiCase{55, {kChannel0, kChannel1}}, WiFiCase{0, {kChannel0}},
                              WiFiCase{247, {kChannel1, kChannel1}}, WiFiCase{3, {}},
                              WiFiCase{55, {kChannel0, kChannel1}, true}}) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.helloInPieces ? "reply in pieces" : "reply whole");
        sim::WiFiOptions o;
        o.address = freshLoopbackAddress();
        o.channelCode = c.code;
        o.helloInPieces = c.helloInPieces;
        // Channel 0 speaks the tagged protocol, channel 1 (and the combined form) the sync one.
        o.identity[0] = {28, 40, 0x00031001};
        // Only for code 247 does the second channel report type 120, which the check below for
        // that code expects; otherwise it reports 38.
        o.identity[1] = {static_cast<uint16_t>(c.code == 247 ? 120 : 38), 7, 0x00031002};
        sim::SimWiFiInstrument instrument(o);
        ASSERT_TRUE(instrument.listening());
        // Starts at a value no case expects, so the check below proves the attach wrote the index.
        int32_t index = 99;
        const std::u16string address = wide(dotted(o.address));
        ASSERT_EQ(attachWiFiDevice(address.c_str(), address.c_str(), &index), 1);
        auto& list = state::lib().devices;
        // What identification stored, read with the records' threads stopped.
        for (auto& d : list) engine::stopIoThread(*d);
        ASSERT_EQ(list.size(), c.kinds.size());
        // The index is the position of the last record added: two records under code 55 give 1,
        // and code 3's empty list gives -1.
        EXPECT_EQ(index, static_cast<int32_t>(c.kinds.size()) - 1);
        EXPECT_EQ(instrument.hellos(), 1u);
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            const auto d = device(i);
            EXPECT_EQ(d->linkKind, c.kinds[i]);
            EXPECT_EQ(d->channelIndex, static_cast<int32_t>(i));
            EXPECT_EQ(d->linkState, transport::kIdentificationOver);
            // All records made from one instrument share the command socket of the first, while
            // each channel still gets its own data connection.
            EXPECT_EQ(d->commandSocket, device(0)->commandSocket); // one shared socket
            EXPECT_EQ(instrument.dataConnections(static_cast<int>(i)), 1u);
        }
        if (c.code == 55) {
            EXPECT_EQ(device(0)->state.deviceType, 28);
            EXPECT_EQ(device(0)->state.serialNumber, 0x00031001u);
            EXPECT_EQ(device(1)->state.deviceType, 38);
            EXPECT_EQ(device(1)->state.programNumber, 40); // the first of the program list
            EXPECT_EQ(device(1)->baudRate, 768000u);
        }
        if (c.code == 247) {
            EXPECT_EQ(device(1)->state.deviceType, 120);
        }
        // Empties the list so the next case counts only its own records; the size and position
        // checks depend on it.
        freeFList();
    }
}

// A silent hello still counts as a completed attach and returns 1, but it adds no record and sets
// the index to -1.
TEST_F(NetworkAttach, WiFiWithoutHelloReplyAddsNothingAndLeavesNoReceiveBehind) {
    sim::WiFiOptions o;
    o.address = freshLoopbackAddress();
    o.answerHello = false;
    sim::SimWiFiInstrument instrument(o);
    ASSERT_TRUE(instrument.listening());
    const std::u16string address = wide(dotted(o.address));
    int32_t index = 7;
    EXPECT_EQ(attachWiFiDevice(address.c_str(), address.c_str(), &index), 1);
    EXPECT_TRUE(state::lib().devices.empty());
    // Set to -1 even though the call returns 1.
    EXPECT_EQ(index, -1);
    // Again, with the earlier call's storage long gone.
    EXPECT_EQ(attachWiFiDevice(address.c_str(), address.c_str(), nullptr), 1);
    EXPECT_EQ(instrument.hellos(), 2u);

    // With another instrument listed first, the position given is still none, not its.
    sim::WiFiOptions other = o;
    other.address = freshLoopbackAddress();
    other.answerHello = true;
    other.channelCode = 0;
    sim::SimWiFiInstrument answering(other);
    ASSERT_TRUE(answering.listening());
    const std::u16string there = wide(dotted(other.address));
    // The answering instrument's record is the only entry, at position 0, before the silent one is
    // tried again.
    ASSERT_EQ(attachWiFiDevice(there.c_str(), there.c_str(), &index), 1);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(attachWiFiDevice(address.c_str(), address.c_str(), &index), 1);
    // -1 rather than 0, even though position 0 is now taken by the other instrument.
    EXPECT_EQ(index, -1);
    EXPECT_EQ(state::lib().devices.size(), 1u);
}

// Each call returns 0: nobody listening, a device address of 200 characters, a local address of
// 200 characters, a device address that is not numbers, a null device address, and a null local
// address with no adapter on the device's network.
TEST_F(NetworkAttach, WiFiFailuresReturnZeroAndLeaveTheListAlone) {
    const uint32_t nobody = freshLoopbackAddress(); // no instrument listens there
    const std::u16string there = wide(dotted(nobody));
    const std::u16string tooLong(200, u'1');
    const std::u16string notAnAddress = u"instrument";
    // Starts at 5 so the first failed call visibly resets it to -1.
    int32_t index = 5;
    EXPECT_EQ(attachWiFiDevice(there.c_str(), there.c_str(), &index), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(attachWiFiDevice(there.c_str(), tooLong.c_str(), &index), 0);
    EXPECT_EQ(attachWiFiDevice(tooLong.c_str(), there.c_str(), &index), 0);
    EXPECT_EQ(attachWiFiDevice(there.c_str(), notAnAddress.c_str(), &index), 0);
    EXPECT_EQ(attachWiFiDevice(there.c_str(), nullptr, &index), 0);
    // No adapter on the device's network.
    const std::vector<platform::AdapterAddress> table = {{0xC0A80A07, 0xFFFFFF00}};
    platform::installAdapterTableForTests(&table);
    EXPECT_EQ(attachWiFiDevice(nullptr, there.c_str(), &index), 0);
    EXPECT_TRUE(state::lib().devices.empty());
}

TEST_F(NetworkAttach, WiFiTakesTheLocalAddressFromTheAdapterOnTheDevicesNetwork) {
    sim::WiFiOptions o;
    o.address = freshLoopbackAddress();
    o.channelCode = 0;
    o.identity[0] = {28, 40, 0x00031001};
    sim::SimWiFiInstrument instrument(o);
    ASSERT_TRUE(instrument.listening());
    const std::vector<platform::AdapterAddress> table = {{0xC0A80A07, 0xFFFFFF00},
                                                         {o.address + 1, 0xFF000000}};
    platform::installAdapterTableForTests(&table);
    const std::u16string address = wide(dotted(o.address));
    ASSERT_EQ(attachWiFiDevice(nullptr, address.c_str(), nullptr), 1);
    ASSERT_EQ(state::lib().devices.size(), 1u);
    platform::SocketAddress local;
    // Reads the local end of the record's data socket to confirm which adapter address the
    // connection was bound to.
    ASSERT_TRUE(platform::localAddress(device(0)->tcpSocket, local));
    EXPECT_EQ(local.address, o.address + 1);
}

// Without a given address each adapter yields its address with all host bits set: 0xC0A80A07 under
// 0xFFFFFF00 gives 0xC0A80AFF, and 0x7F000001 under 0xFF000000 gives 0x7FFFFFFF.
TEST(EthernetQueryTargets, GivenAddressOrEveryAdaptersDirectedBroadcast) {
    // Checked as values only: nothing is sent to these.
    const std::vector<platform::AdapterAddress> table = {
        {0xC0A80A07, 0xFFFFFF00}, {0, 0xFF000000}, {0x7F000001, 0xFF000000}};
    // The adapter whose address is 0 contributes no target.
    EXPECT_EQ(discovery::ethernetQueryTargets(std::nullopt, table),
              (std::vector<uint32_t>{0xC0A80AFF, 0x7FFFFFFF}));
    // A given address is the only target, whatever adapters exist.
    EXPECT_EQ(discovery::ethernetQueryTargets(0x0A000005, table),
              (std::vector<uint32_t>{0x0A000005}));
    // No adapter table at all gives no targets.
    EXPECT_TRUE(discovery::ethernetQueryTargets(std::nullopt, std::nullopt).empty());
    EXPECT_EQ(platform::formatDottedAddress(0xC0A80AFF), "192.168.10.255");
}

TEST(AddressText, ParsesFourNumbersEachAsOneByte) {
    EXPECT_EQ(discovery::parseDottedAddress("127.0.0.1"), 0x7F000001u);
    // Only the low byte of each number is kept: 260 is 0x104, so the last byte becomes 0x04.
    EXPECT_EQ(discovery::parseDottedAddress("1.2.3.260"), 0x01020304u);
    // Fewer than four numbers, or a name, give 0.
    EXPECT_EQ(discovery::parseDottedAddress("1.2.3"), 0u);
    EXPECT_EQ(discovery::parseDottedAddress("host"), 0u);
    // 143 characters still fit; 144 or a null pointer give no text.
    const std::u16string fits(143, u'1'), tooLong(144, u'1');
    EXPECT_TRUE(discovery::addressText(fits.c_str()).has_value());
    EXPECT_FALSE(discovery::addressText(tooLong.c_str()).has_value());
    EXPECT_FALSE(discovery::addressText(nullptr).has_value());
}

// Binding port 22 needs the right to use privileged ports.
#define REQUIRE_LISTENING(instrument)                                                              \
    if (!(instrument).listening()) GTEST_SKIP() << "UDP port 22 on loopback is not available"

// One query produces one record at position 0, whose UDP peer is port 22 at the address the reply
// came from.
TEST_F(NetworkAttach, EthernetReplyMakesAnIdentifiedRecord) {
    sim::EthernetOptions o;
    o.address = freshLoopbackAddress();
    o.identity = {28, 40, 0x00031001};
    sim::SimEthernetInstrument instrument(o);
    REQUIRE_LISTENING(instrument);
    const std::u16string address = wide(dotted(o.address));
    int32_t index = 9;
    ASSERT_EQ(attachEthDevice(address.c_str(), &index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(instrument.queries(), 1u);
    const auto d = device(0);
    engine::stopIoThread(*d); // its stream would rewrite what identification stored
    EXPECT_EQ(d->linkKind, transport::LinkKind::Ethernet);
    EXPECT_EQ(d->linkState, transport::kIdentificationOver);
    EXPECT_EQ(d->state.deviceType, 28);
    EXPECT_EQ(d->state.programNumber, 40);
    EXPECT_EQ(d->state.serialNumber, 0x00031001u);
    // Port and address are stored in network byte order, hence the conversions.
    EXPECT_EQ(d->udpPeer.port, platform::hostToNetwork16(22));
    EXPECT_EQ(d->udpPeer.address, platform::hostToNetwork32(instrument.repliesFrom()));
    EXPECT_TRUE(d->hasUdp());
}

// A short reply, one ordered like a query, and no reply each return 0 with index -1, after exactly
// one query was sent.
TEST_F(NetworkAttach, EthernetRepliesThatBreakTheRulesAreIgnored) {
    for (auto reply :
         {sim::EthernetReply::Short, sim::EthernetReply::QueryOrder, sim::EthernetReply::None}) {
        sim::EthernetOptions o;
        o.address = freshLoopbackAddress();
        o.reply = reply;
        o.identity = {28, 40, 1};
        sim::SimEthernetInstrument instrument(o);
        REQUIRE_LISTENING(instrument);
        const std::u16string address = wide(dotted(o.address));
        int32_t index = 9;
        EXPECT_EQ(attachEthDevice(address.c_str(), &index), 0);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(instrument.queries(), 1u);
        EXPECT_TRUE(state::lib().devices.empty());
    }
}

// A reply counts only when its address sets no bit the queried one lacks: .5 is binary 101, within
// .7's 111, while .9 is 1001, whose bit 3 .7 lacks.
TEST_F(NetworkAttach, EthernetReplyFromAnAddressOutsideTheGivenOnesBitsIsRefused) {
    const uint32_t base = freshLoopbackAddress() & 0xFFFFFF00;
    struct Case {
        uint32_t replyFrom;
        int attached;
    };
    // Queried at .7: a reply from .5 (bits a subset of .7) counts, one from .9 does not.
    for (const Case c : {Case{base | 5, 1}, Case{base | 9, 0}}) {
        sim::EthernetOptions o;
        o.address = base | 7;
        o.replyFrom = c.replyFrom;
        o.identity = {28, 40, 1};
        sim::SimEthernetInstrument instrument(o);
        REQUIRE_LISTENING(instrument);
        const std::u16string address = wide(dotted(o.address));
        EXPECT_EQ(attachEthDevice(address.c_str(), nullptr), c.attached) << dotted(c.replyFrom);
        // Removes the record a successful case added, so the next case starts from an empty list.
        freeFList();
    }
}

// A host may name its network's broadcast address itself: the query goes out as a broadcast
// (here loopback's own, 127.255.255.255, where the instrument listens) and the reply of the
// instrument at its own address is taken.
TEST_F(NetworkAttach, EthernetQueryToAGivenBroadcastAddressIsSent) {
    sim::EthernetOptions o;
    // The listening address is the broadcast address itself, while the reply comes from a separate
    // fresh loopback address.
    o.address = 0x7FFFFFFF;
    o.replyFrom = freshLoopbackAddress();
    o.identity = {28, 40, 0x00031001};
    sim::SimEthernetInstrument instrument(o);
    REQUIRE_LISTENING(instrument);
    const std::u16string address = wide(dotted(o.address));
    int32_t index = 9;
    EXPECT_EQ(attachEthDevice(address.c_str(), &index), 1);
    EXPECT_EQ(instrument.queries(), 1u);
    EXPECT_EQ(index, 0);
}

TEST_F(NetworkAttach, EthernetWithoutAddressQueriesTheAdaptersBroadcastAddress) {
    // A loopback adapter whose network's broadcast address the instrument listens on.
    const uint32_t network = freshLoopbackAddress() & 0xFFFFFF00;
    sim::EthernetOptions o;
    o.address = network | 0xFF;
    o.identity = {28, 40, 1};
    sim::SimEthernetInstrument instrument(o);
    REQUIRE_LISTENING(instrument);
    // The only adapter is at .1 with a 24-bit mask, so its broadcast address is network | 0xFF,
    // where the instrument listens.
    const std::vector<platform::AdapterAddress> table = {{network | 1, 0xFFFFFF00}};
    platform::installAdapterTableForTests(&table);
    // Starts negative but not -1, so the success case visibly writes 0.
    int32_t index = -5;
    EXPECT_EQ(attachEthDevice(nullptr, &index), 1);
    EXPECT_EQ(instrument.queries(), 1u);
    EXPECT_EQ(index, 0);
    const std::vector<platform::AdapterAddress> empty;
    platform::installAdapterTableForTests(&empty);
    // With an empty adapter table there is no broadcast target, so nothing is queried, the call
    // returns 0 and the index becomes -1.
    EXPECT_EQ(attachEthDevice(nullptr, &index), 0);
    EXPECT_EQ(index, -1);
}

} // namespace
} // namespace zs::test
