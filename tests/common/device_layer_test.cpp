// The device lists of a private sound server with known sinks and sources.
#include "common/audio/device_layer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pulse_server.hpp"

namespace tw {
namespace {

using test::PulseServer;

DeviceInfo entry(const char* name, const char* id, uint32_t channels, uint32_t rate, DeviceFlow flow, bool is_default) {
    return DeviceInfo{name, id, channels, rate, flow, is_default};
}

class DeviceLayerTest : public test::PulseServerSuite<DeviceLayerTest> {
public:
    static std::vector<std::string> modules() {
        return {
            "module-null-sink sink_name=speakers rate=44100 channels=2 sink_properties=device.description=Living-room",
            "module-null-sink sink_name=mono_out rate=22050 channels=1 sink_properties=device.description=Mono",
            "module-pipe-source source_name=line_in file={dir}/line_in rate=48000 channels=4 "
            "source_properties=device.description=Line",
        };
    }

protected:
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
