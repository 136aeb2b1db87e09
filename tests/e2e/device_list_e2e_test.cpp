// The USB lists, reconnection and network attach through the shipped library, loaded by
// name, with the simulated D2XX driver beside it (also loaded by name; on Linux also the
// libusb stand-in with WinUSB instruments) and simulated network instruments on loopback
// addresses.
#include "../../tools/hostlib/zs_host.h"
#include "e2e/sim_d2xx_driver.h"
#include "sim/records/instrument_records.h"
#include "sim/stream/network_instruments.h"
#include "support/loopback_address.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using zs::host::Library;

namespace zs::test {
namespace {

class DeviceListE2e : public ::testing::Test {
  protected:
    void SetUp() override { driver.reset(); }
    void TearDown() override { driver.reset(); }
    Driver driver;
};

#define ZS(name) ZS_HOST_GET(lib, name)

// Frees the device list before the library goes, also when a test stops early: the I/O
// threads must not outlive the code they run.
struct FreeOnExit {
    const Library& lib;
    ~FreeOnExit() { ZS(K427_FreeFList)(); }
};

TEST_F(DeviceListE2e, BuildFListAcceptsIdentifiesAndOrdersTheInstruments) {
    ASSERT_TRUE(driver.plug(
        // Tagged family at each of its three rates (the last one answers only the acknowledge).
        "TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001;"
        "TG000002A|Brevane DOUT20|family=tagged,rate=115200,vin=0x31002;"
        "TG000003A|Brevane DOUT20|family=tagged,rate=2048000,noquery,vin=0x31003;"
        // Sync family at each stage: program list, unasked at 230400, wake block, 115200 (here
        // told its rate by the rate packet between line low and high).
        "SY000004B|Brevane DOUT20|family=sync,rate=768000,programs=40+41,type=38,vin=0x31004;"
        "SY000005|QRNT|family=sync,rate=230400,streams,type=38,vin=0x31005;"
        "SY000006A|Brevane DOUT21|family=sync,rate=1728000,type=38,vin=0x31006;"
        "SY000007B|Brevane WIFI53|family=sync,rate=115200,packet,streams,type=38,vin=0x31007;"
        "MD000008A|MultiDOUT Ports3,4|family=tagged,rate=2304000,type=141,vin=0x31008;"
        // Refused: descriptions, a 7-character serial number, a device that cannot be opened.
        "MD000009A|MultiDOUT Ports2,3|family=tagged;"
        "MD000010A|MultiDOUT Ports11,12|family=tagged;"
        "FT1234A|Brevane DOUT20|family=tagged;"
        "RF000012A|Brevane DOUT20|family=tagged,refuse-open"));
    Library lib;
    FreeOnExit freeOnExit{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 8);
    ASSERT_EQ(ZS(K427_GetDeviceCount)(), 8);
    const uint32_t vins[] = {0x31001, 0x31002, 0x31003, 0x31004, 0x31005, 0x31006, 0x31007};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ZS(K427_GetDeviceVIN)(i), static_cast<int32_t>(vins[i]));
        EXPECT_EQ(ZS(K427_GetDeviceType)(i), i < 3 ? 28 : 38);
    }
    EXPECT_EQ(ZS(K427_GetDeviceType)(7), 141);
    for (const char* refused : {"MD000009A", "MD000010A", "FT1234A", "RF000012A"})
        EXPECT_TRUE(driver.bytesWritten(refused).empty()) << refused;
    // The program list offered 40 and 41: the first is selected.
    const auto toSync = driver.bytesWritten("SY000004B");
    const std::vector<uint8_t> select = {0x11, 0x22, 0x33, 0x44, 4, 0, 0, 0, 40, 0, 40, 0};
    EXPECT_NE(std::search(toSync.begin(), toSync.end(), select.begin(), select.end()),
              toSync.end());
    // The 115200 rate packet reached the packet-switched instrument (it answered at that rate).
    const auto toPacketRate = driver.bytesWritten("SY000007B");
    const std::vector<uint8_t> ratePacket = {0x00, 0x67, 0x00, 0x00, 0x00, 0x02};
    EXPECT_NE(
        std::search(toPacketRate.begin(), toPacketRate.end(), ratePacket.begin(), ratePacket.end()),
        toPacketRate.end());

    ZS(K427_FreeFList)();
    EXPECT_EQ(ZS(K427_GetDeviceCount)(), 0);
    ZS(K427_FreeFList)();
}

#ifndef _WIN32
// Through libftdi1 a list build takes every chip it opens from the kernel's serial driver: FTDI
// adapters that are not instruments are not opened, so they keep their /dev/ttyUSBn (and a
// serial generator on one stays reachable), and an instrument gets its driver back when the
// list lets it go.
TEST_F(DeviceListE2e, AdaptersThatAreNotInstrumentsKeepTheirSerialDriver) {
    if (!throughLibFtdi()) GTEST_SKIP() << "only libftdi1 takes chips from the kernel's driver";
    WinUsbStandIn usb;
    ASSERT_TRUE(driver.plug("TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001;"
                            "AB0XYZ12|FT232R USB UART|family=none,chip=ft232r;"
                            "GN000003A|Dual RS232-HS A|family=none;"
                            "GN000003B|Dual RS232-HS B|family=none"));
    Library lib;
    {
        FreeOnExit freeOnExit{lib};
        ASSERT_EQ(ZS(K427_BuildFList)(), 1);
        for (const char* adapter : {"AB0XYZ12", "GN000003A", "GN000003B"}) {
            EXPECT_EQ(usb.ftdiDriverAttached(adapter), 1) << adapter;
            EXPECT_TRUE(driver.bytesWritten(adapter).empty()) << adapter;
        }
        EXPECT_EQ(usb.ftdiDriverAttached("TG000001A"), 0);
    }
    for (const char* serial : {"TG000001A", "AB0XYZ12", "GN000003A", "GN000003B"})
        EXPECT_EQ(usb.ftdiDriverAttached(serial), 1) << serial;
}
#endif

TEST_F(DeviceListE2e, BuildersWithoutInstrumentsReturnZero) {
    Library lib;
    FreeOnExit freeOnExit{lib};
    EXPECT_EQ(ZS(K427_BuildFList)(), 0);
    EXPECT_EQ(ZS(K427_BuildL700List)(), 0);
    EXPECT_EQ(ZS(QM730_BuildQM730List)(), 0);
    EXPECT_EQ(ZS(K427_ReconnectDevice)(0), 0);
    EXPECT_EQ(ZS(K427_ReconnectDeviceSoft)(0), 0);
    ZS(K427_FreeFList)();
    EXPECT_EQ(ZS(K427_GetDeviceCount)(), 0);
}

TEST_F(DeviceListE2e, ReconnectsKeepThePositionAndTheSkipCounterMovesOn) {
    ASSERT_TRUE(driver.plug("TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001"));
    Library lib;
    FreeOnExit freeOnExit{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 1);
    ASSERT_TRUE(driver.plug("TG000002A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31002"));
    EXPECT_EQ(ZS(K427_ReconnectDeviceSoft)(0), 1);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(0), 0x31001);
    // Skip counter 0, 1, 2: the first device, the second, then none and back to the first.
    for (int32_t vin : {0x31001, 0x31002, 0x31001}) {
        EXPECT_EQ(ZS(K427_ReconnectDevice)(0), 1);
        EXPECT_EQ(ZS(K427_GetDeviceCount)(), 1);
        EXPECT_EQ(ZS(K427_GetDeviceVIN)(0), vin);
    }
    EXPECT_EQ(ZS(K427_ReconnectDevice)(1), 0);
    ZS(K427_FreeFList)();
}

TEST_F(DeviceListE2e, L700AndQM730ListsTakeOnlyTheirOwnInstruments) {
    ASSERT_TRUE(
        driver.plug("L7000001|Brevane L700|family=tagged,rate=768000,streams,vin=0x31009;"
                    "QM000002|Brevane QM730|family=tagged,rate=2304000,type=143,program=143;"
                    "TG000003A|Brevane DOUT20|family=tagged,rate=2304000"));
    Library lib;
    FreeOnExit freeOnExit{lib};
    ASSERT_EQ(ZS(K427_BuildL700List)(), 1);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(0), 0x31009);
    ASSERT_EQ(ZS(QM730_BuildQM730List)(), 2);
    EXPECT_EQ(ZS(K427_GetDeviceType)(1), 143);
    ZS(K427_FreeFList)();
}

TEST_F(DeviceListE2e, WiFiChannelsOverLoopback) {
    struct Case {
        uint32_t code;
        int records;
    };
    for (const Case c : {Case{55, 2}, Case{0, 1}, Case{247, 2}}) {
        SCOPED_TRACE(c.code);
        sim::WiFiOptions o;
        o.address = freshLoopbackAddress();
        o.channelCode = c.code;
        o.identity[0] = {28, 40, 0x31011};
        o.identity[1] = {38, 40, 0x31012};
        sim::SimWiFiInstrument instrument(o);
        ASSERT_TRUE(instrument.listening());
        Library lib;
        FreeOnExit freeOnExit{lib};
        const std::u16string address = wide(dotted(o.address));
        int32_t index = 5;
        const auto* text = reinterpret_cast<const ZS_WCHAR*>(address.c_str());
        ASSERT_EQ(ZS(K427_AttachWiFiDevice)(text, text, &index), 1);
        EXPECT_EQ(index, c.records - 1);
        ASSERT_EQ(ZS(K427_GetDeviceCount)(), c.records);
        // A channel whose identification ran out of time on a slow machine is identified by
        // its first streamed record.
        for (int i = 0; i < c.records; ++i) ZS(K427_WaitForTelePacket)(i, 3000);
        EXPECT_EQ(ZS(K427_GetDeviceVIN)(0), 0x31011);
        if (c.records == 2) {
            EXPECT_EQ(ZS(K427_GetDeviceVIN)(1), 0x31012);
        }
        ZS(K427_FreeFList)();
    }
}

TEST_F(DeviceListE2e, EthernetRepliesOverLoopback) {
    const uint32_t base = freshLoopbackAddress() & 0xFFFFFF00;
    struct Case {
        sim::EthernetReply reply;
        uint32_t replyFrom;
        int attached;
    };
    const Case cases[] = {{sim::EthernetReply::Proper, 0, 1},
                          {sim::EthernetReply::Proper, base | 5, 1},
                          {sim::EthernetReply::Proper, base | 9, 0},
                          {sim::EthernetReply::Short, 0, 0},
                          {sim::EthernetReply::QueryOrder, 0, 0}};
    for (const Case& c : cases) {
        sim::EthernetOptions o;
        o.address = base | 7;
        o.reply = c.reply;
        o.replyFrom = c.replyFrom;
        o.identity = {28, 40, 0x31013};
        sim::SimEthernetInstrument instrument(o);
        // Replying from a second address needs a second socket on port 22, which Wine cannot
        // bind (it binds UDP sockets to every address): those cases alone are left out there.
        if (!instrument.listening() && c.replyFrom != 0) continue;
        if (!instrument.listening()) GTEST_SKIP() << "UDP port 22 on loopback is not available";
        Library lib;
        FreeOnExit freeOnExit{lib};
        const std::u16string address = wide(dotted(o.address));
        int32_t index = 5;
        EXPECT_EQ(
            ZS(K427_AttachEthDevice)(reinterpret_cast<const ZS_WCHAR*>(address.c_str()), &index),
            c.attached);
        EXPECT_EQ(index, c.attached - 1);
        if (c.attached) {
            EXPECT_EQ(ZS(K427_GetDeviceVIN)(0), 0x31013);
        }
        ZS(K427_FreeFList)();
    }
}

} // namespace
} // namespace zs::test

namespace zs::test {
namespace {

// A value the library reads back equals what the simulated source sent in some record.
bool fromSomeRecord(const sim::StreamSource& source, const sim::ValueItem& item, double got) {
    for (uint64_t n = 0; n < 2000; ++n)
        if (source.value(n, item) == got) return true;
    return false;
}

TEST_F(DeviceListE2e, UsbValuesStreamAndTheListReleaseSwitchesTheStreamOff) {
    ASSERT_TRUE(driver.plug("TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001,"
                            "records=20"));
    const sim::StreamSource source = sim::referenceSource({28, 40, 0x31001}, 20);
    Library lib;
    FreeOnExit freeOnExit{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 1);
    ASSERT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1);
    ASSERT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1); // a second record: it streams
    EXPECT_EQ(ZS(K427_IsDeviceOnLine)(0), 1);
    for (const auto& item : source.items())
        if (item.channel < 2 && item.index == 0 && item.column < 3) {
            const double got = ZS(K427_GetData)(0, item.channel, item.set - 1, 0, item.column);
            EXPECT_TRUE(fromSomeRecord(source, item, got)) << std::hex << item.word << " " << got;
        }
    // Soft and full reconnects keep the device streaming at its position.
    EXPECT_EQ(ZS(K427_ReconnectDeviceSoft)(0), 1);
    EXPECT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1);
    EXPECT_EQ(ZS(K427_ReconnectDevice)(0), 1);
    EXPECT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(0), 0x31001);

    ZS(K427_FreeFList)();
    const auto written = driver.bytesWritten("TG000001A");
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[written.size() - 2], 0xA0); // the tagged family's stream-off command
    EXPECT_EQ(written.back(), 0x2A);
}

TEST_F(DeviceListE2e, WiFiValuesStreamAndACommandReachesTheInstrument) {
    sim::WiFiOptions o;
    o.address = freshLoopbackAddress();
    o.channelCode = 0;
    o.identity[0] = {28, 40, 0x31021};
    o.recordsPerSecond = 20;
    sim::SimWiFiInstrument instrument(o);
    ASSERT_TRUE(instrument.listening());
    Library lib;
    FreeOnExit freeOnExit{lib};
    const std::u16string address = wide(dotted(o.address));
    const auto* text = reinterpret_cast<const ZS_WCHAR*>(address.c_str());
    ASSERT_EQ(ZS(K427_AttachWiFiDevice)(text, text, nullptr), 1);
    ASSERT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1);
    ASSERT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1);
    const auto item = instrument.stream(0).withSource(
        [](const sim::StreamSource& s) { return s.items().front(); });
    const double got = ZS(K427_GetData)(0, item.channel, item.set - 1, item.index, item.column);
    EXPECT_TRUE(instrument.stream(0).withSource(
        [&](const sim::StreamSource& s) { return fromSomeRecord(s, item, got); }));

    ZS(K427_SendRangeCmd)(0, 2);
    const auto range = instrument.stream(0).log.waitFor("range", 3000);
    EXPECT_TRUE(instrument.stream(0).log.waitFor("rangeByte", 3000).has_value())
        << ::testing::PrintToString(instrument.stream(0).log.all());
    ZS(K427_FreeFList)();
    EXPECT_TRUE(instrument.stream(0).log.waitFor("streamMode", 3000, 1).has_value());
}

#ifndef _WIN32
// WinUSB-class instruments on Linux, through the libusb binding on the libusb stand-in beside
// the library. The list builder lists them after the FTDI devices.
class WinUsbListE2e : public DeviceListE2e {
  protected:
    void SetUp() override {
        DeviceListE2e::SetUp();
        usb.reset();
    }
    void TearDown() override {
        usb.reset();
        DeviceListE2e::TearDown();
    }
    WinUsbStandIn usb;
};

TEST_F(WinUsbListE2e, InstrumentsAreClaimedIdentifiedStreamAndTakeCommands) {
    ASSERT_TRUE(driver.plug("TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001"));
    ASSERT_TRUE(usb.plug("usb-a|type=28,program=40,vin=0x32001,records=20;"
                         "usb-b|type=38,program=40,vin=0x32002,records=20"));
    usb.bindKernelDriver("usb-b"); // its interface must be taken from the kernel's driver
    const sim::StreamSource source = sim::referenceSource({28, 40, 0x32001}, 20);
    Library lib;
    FreeOnExit freeOnExit{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 3);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(0), 0x31001);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(1), 0x32001);
    EXPECT_EQ(ZS(K427_GetDeviceType)(1), 28);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(2), 0x32002);
    EXPECT_EQ(ZS(K427_GetDeviceType)(2), 38);
    EXPECT_EQ(usb.detaches("usb-b"), 1u);
    EXPECT_EQ(usb.detaches("usb-a"), 0u);

    for (int i : {1, 2}) {
        ASSERT_EQ(ZS(K427_WaitForTelePacket)(i, 5000), 1) << i;
        ASSERT_EQ(ZS(K427_WaitForTelePacket)(i, 5000), 1) << i;
        EXPECT_EQ(ZS(K427_IsDeviceOnLine)(i), 1) << i;
    }
    for (const auto& item : source.items())
        if (item.channel < 2 && item.index == 0 && item.column < 3) {
            const double got = ZS(K427_GetData)(1, item.channel, item.set - 1, 0, item.column);
            EXPECT_TRUE(fromSomeRecord(source, item, got)) << std::hex << item.word << " " << got;
        }

    ZS(K427_SendRangeCmd)(1, 2);
    std::string commands;
    for (int tries = 0; tries < 600 && commands.find("range") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        commands = usb.commands("usb-a");
    }
    EXPECT_NE(commands.find("range"), std::string::npos) << commands;
    EXPECT_EQ(usb.commands("usb-b").find("range"), std::string::npos);

    // Both reconnects release the interface and claim it again, at the same position.
    EXPECT_EQ(ZS(K427_ReconnectDeviceSoft)(1), 1);
    EXPECT_EQ(ZS(K427_WaitForTelePacket)(1, 5000), 1);
    EXPECT_EQ(ZS(K427_ReconnectDevice)(2), 1);
    EXPECT_EQ(ZS(K427_WaitForTelePacket)(2, 5000), 1);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(1), 0x32001);
    EXPECT_EQ(ZS(K427_GetDeviceVIN)(2), 0x32002);
    ZS(K427_FreeFList)();
    EXPECT_EQ(ZS(K427_GetDeviceCount)(), 0);
}
#endif

TEST_F(DeviceListE2e, EthernetValuesStream) {
    sim::EthernetOptions o;
    o.address = freshLoopbackAddress();
    o.identity = {28, 40, 0x31031};
    o.recordsPerSecond = 20;
    sim::SimEthernetInstrument instrument(o);
    if (!instrument.listening()) GTEST_SKIP() << "UDP port 22 on loopback is not available";
    Library lib;
    FreeOnExit freeOnExit{lib};
    const std::u16string address = wide(dotted(o.address));
    ASSERT_EQ(ZS(K427_AttachEthDevice)(reinterpret_cast<const ZS_WCHAR*>(address.c_str()), nullptr),
              1);
    ASSERT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1);
    ASSERT_EQ(ZS(K427_WaitForTelePacket)(0, 5000), 1);
    const auto item = instrument.stream().withSource(
        [](const sim::StreamSource& s) { return s.items().front(); });
    const double got = ZS(K427_GetData)(0, item.channel, item.set - 1, item.index, item.column);
    EXPECT_TRUE(instrument.stream().withSource(
        [&](const sim::StreamSource& s) { return fromSomeRecord(s, item, got); }));
    ZS(K427_FreeFList)();
}

} // namespace
} // namespace zs::test
