/*
 * Gives each generator test a library loaded over simulated drivers. SetUp resets the D2XX and
 * VISA simulators, installs their function tables and the test's serial candidate list, and only
 * then loads the library; TearDown undoes these steps in reverse order, unloading the library
 * before any table is removed. Helpers read generator names through the exports or from the
 * library's state, attach a simulated output module to a new D2XX device, and poll a condition
 * under the D2XX simulator's lock until it holds or a timeout passes.
 */
#pragma once
#include "generators/gen_registry.h"
#include "generators/visa_binding.h"
#include "platform/serial_port.h"
#include "sim/sim_d2xx.h"
#include "sim/sim_output_module.h"
#include "sim/sim_visa.h"
#include "state/library.h"
#include "transport/d2xx.h"
#include "zentrel_signal.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace zs::test {

// A freshly loaded library with the simulated D2XX and VISA drivers installed and the serial
// candidates the test names (none at first).
class GeneratorTest : public ::testing::Test {
  protected:
    // The simulators are reset and every table is installed before libraryLoad, so the library
    // starts out against empty simulated drivers.
    void SetUp() override {
        sim::SimD2xx::instance().reset();
        sim::SimVisa::instance().reset();
        transport::installD2xxForTests(&sim::SimD2xx::table());
        generators::installVisaForTests(&sim::SimVisa::table());
        platform::installSerialCandidatesForTests(&ports);
        state::libraryLoad();
    }
    // Unloading comes first, while the tables are still installed; the simulators are reset last,
    // so the next SetUp starts from nothing.
    void TearDown() override {
        state::libraryUnload();
        platform::installSerialCandidatesForTests(nullptr);
        generators::installVisaForTests(nullptr);
        transport::installD2xxForTests(nullptr);
        sim::SimVisa::instance().reset();
        sim::SimD2xx::instance().reset();
    }

    // Every generator's name as the host sees it.
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int32_t i = 0; i < K427_GetGenCount(); ++i) out.push_back(name(i));
        return out;
    }
    // The names the generators were listed under (paths, resources, "DIN_"/"DOUT_" + serial).
    static std::vector<std::string> entryNames() {
        std::vector<std::string> out;
        for (auto& g : state::lib().generators)
            out.push_back(static_cast<generators::GenDevice&>(*g).entryName);
        return out;
    }
    static std::string name(int32_t index) {
        ZS_WCHAR buffer[128];
        const int32_t n = K427_GetGenName(index, buffer, 128);
        std::string s;
        // Copies stops at n characters or at the first zero, whichever comes first; a zero or
        // negative n gives an empty string.
        for (int32_t i = 0; i < n && buffer[i]; ++i) s += static_cast<char>(buffer[i]);
        return s;
    }

    std::shared_ptr<sim::OutputModuleModel> addModule(const std::string& serial,
                                                      const std::string& description, bool tagged,
                                                      bool sendsStatus = true) {
        auto& d = sim::SimD2xx::instance().addDevice(serial, description);
        sim::OutputModuleModel m;
        m.family =
            tagged ? sim::OutputModuleModel::Family::Tagged : sim::OutputModuleModel::Family::Sync;
        m.sendsStatus = sendsStatus;
        return sim::OutputModuleModel::attach(d, m);
    }

    template <class Pred>
    static bool eventually(Pred pred, int timeoutMs = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The predicate runs while the simulator's lock is held. It is checked at least once,
            // even with a zero timeout, and then again every 2 ms until the deadline has passed.
            if (sim::SimD2xx::instance().locked(pred)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // SetUp installs a pointer to this vector, which starts empty, so it must outlive that
    // installation; TearDown clears it.
    std::vector<std::string> ports;
};

} // namespace zs::test
