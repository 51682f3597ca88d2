// The device lists of a private sound server with known sinks and sources.
#include "common/audio/device_layer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/pulse_server.hpp"

namespace tw {
namespace {

using test::PulseServer;

DeviceInfo entry(const char* name, const char* id, uint32_t channels, uint32_t rate, DeviceFlow flow, bool is_default) {
    return DeviceInfo{name, id, channels, rate, flow, is_default};
}

// Runs these tests against one shared server set up from modules(). A test that changes server
// state has to restore it, because the others rely on the defaults chosen in SetUpTestSuite.
class DeviceLayerTest : public test::PulseServerSuite<DeviceLayerTest> {
public:
    // The load order is the order in which the tests expect the devices. Each device has its own
    // rate and channel count, so a value taken from the wrong entry shows up.
    static std::vector<std::string> modules() {
        return {
            "module-null-sink sink_name=speakers rate=44100 channels=2 sink_properties=device.description=Living-room",
            "module-null-sink sink_name=mono_out rate=22050 channels=1 sink_properties=device.description=Mono",
            "module-pipe-source source_name=line_in file={dir}/line_in rate=48000 channels=4 "
            "source_properties=device.description=Line",
        };
    }

protected:
    // This hides the base class's function of the same name, so the base version has to be called
    // explicitly, and first: pactl needs the running server.
    static void SetUpTestSuite() {
        PulseServerSuite::SetUpTestSuite();
        // Defaults that are not the first entries, so the mark must follow the server.
        server_->pactl({"set-default-sink", "mono_out"});
        server_->pactl({"set-default-source", "line_in"});
    }
};

TEST_F(DeviceLayerTest, ListsEachDirectionInServerOrderWithFormatAndDefault) {
    EXPECT_THAT(enumerate_endpoints(DeviceFlow::render),
                ::testing::ElementsAre(entry("Living-room", "speakers", 2, 44100, DeviceFlow::render, false),
                                       entry("Mono", "mono_out", 1, 22050, DeviceFlow::render, true)));
    // Monitors are sources too: they capture what a sink plays.
    auto sources = enumerate_endpoints(DeviceFlow::capture);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].id, "speakers.monitor");
    EXPECT_THAT(sources[0].name, ::testing::HasSubstr("Living-room"));
    EXPECT_EQ(sources[0].channels, 2u);
    EXPECT_EQ(sources[0].sample_rate, 44100u);
    EXPECT_FALSE(sources[0].is_default);
    EXPECT_EQ(sources[1].id, "mono_out.monitor");
    EXPECT_EQ(sources[2], entry("Line", "line_in", 4, 48000, DeviceFlow::capture, true));
}

TEST_F(DeviceLayerTest, DefaultMarkMovesWithTheServer) {
    ASSERT_EQ(server_->pactl({"set-default-sink", "speakers"}), 0);
    auto sinks = enumerate_endpoints(DeviceFlow::render);
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_TRUE(sinks[0].is_default);
    EXPECT_FALSE(sinks[1].is_default);
    ASSERT_EQ(server_->pactl({"set-default-sink", "mono_out"}), 0);
}

TEST_F(DeviceLayerTest, FindsADeviceByIdInEitherDirection) {
    struct Case {
        std::string id;
        bool found;
        DeviceFlow flow;
    };
    const Case cases[] = {
        {"speakers", true, DeviceFlow::render},        {"mono_out.monitor", true, DeviceFlow::capture},
        {"line_in", true, DeviceFlow::capture},        {"", false, DeviceFlow::render},
        {"no_such_device", false, DeviceFlow::render}, {"SPEAKERS", false, DeviceFlow::render},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto d = device_by_id(c.id);
        ASSERT_EQ(d.has_value(), c.found);
        if (!d) continue;
        EXPECT_EQ(d->id, c.id);
        EXPECT_EQ(d->flow, c.flow);
        // The same record the list gives.
        auto list = enumerate_endpoints(c.flow);
        EXPECT_THAT(list, ::testing::Contains(*d));
    }
}

// PULSE_SINK and PULSE_SOURCE name this client's own default where they name
// a device of their direction; the server's stays otherwise, said once.
TEST_F(DeviceLayerTest, TheUsersVariableNamesTheDefault) {
    struct Case {
        const char* variable;
        const char* value;
        DeviceFlow flow;
        std::string marked, err;
    };
    const Case cases[] = {
        {"PULSE_SINK", "speakers", DeviceFlow::render, "speakers", ""},
        {"PULSE_SOURCE", "speakers.monitor", DeviceFlow::capture, "speakers.monitor", ""},
        {"PULSE_SINK", "attic", DeviceFlow::render, "mono_out",
         "No sink named 'attic' (PULSE_SINK); using the server's default sink\n"},
        {"PULSE_SINK", "line_in", DeviceFlow::render, "mono_out",
         "No sink named 'line_in' (PULSE_SINK); using the server's default sink\n"},
        {"PULSE_SINK", "speakers.monitor", DeviceFlow::render, "mono_out",
         "No sink named 'speakers.monitor' (PULSE_SINK); using the server's default sink\n"},
        {"PULSE_SOURCE", "speakers", DeviceFlow::capture, "line_in",
         "No source named 'speakers' (PULSE_SOURCE); using the server's default source\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ASSERT_EQ(setenv(c.variable, c.value, 1), 0);
        const DeviceFlow other = c.flow == DeviceFlow::render ? DeviceFlow::capture : DeviceFlow::render;
        ::testing::internal::CaptureStderr();
        for (int listing = 0; listing < 3; ++listing) {
            SCOPED_TRACE(listing);
            std::vector<std::string> marked;
            for (const DeviceInfo& d : enumerate_endpoints(c.flow))
                if (d.is_default) marked.push_back(d.id);
            EXPECT_THAT(marked, ::testing::ElementsAre(c.marked));
        }
        // Found by its id, a device carries the same mark; the other
        // direction's list and devices know nothing of this variable.
        const auto found = device_by_id(c.marked);
        EXPECT_TRUE(found && found->is_default);
        for (const DeviceInfo& d : enumerate_endpoints(other)) {
            SCOPED_TRACE(d.id);
            EXPECT_EQ(d.is_default, d.id == "mono_out" || d.id == "line_in");
            EXPECT_EQ(device_by_id(d.id), d);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        unsetenv(c.variable);
    }
}

TEST(DeviceLayerEmpty, ServerWithoutDevicesGivesEmptyListsQuietly) {
    PulseServer server({});
    ASSERT_TRUE(server.ok()) << server.log();
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(enumerate_endpoints(DeviceFlow::render), ::testing::IsEmpty());
    EXPECT_THAT(enumerate_endpoints(DeviceFlow::capture), ::testing::IsEmpty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DeviceLayerNoServer, SaysSoOnceAndListsNothing) {
    PulseServer server({});
    ASSERT_TRUE(server.ok()) << server.log();
    server.stop();
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(enumerate_endpoints(DeviceFlow::render), ::testing::IsEmpty());
    EXPECT_THAT(enumerate_endpoints(DeviceFlow::capture), ::testing::IsEmpty());
    EXPECT_FALSE(device_by_id("speakers").has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::StartsWith("No sound server reachable (pa_context_connect: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(DeviceLayer, BackendName) { EXPECT_STREQ(audio_backend_name(), "Linux/PulseAudio"); }

}  // namespace
}  // namespace tw
