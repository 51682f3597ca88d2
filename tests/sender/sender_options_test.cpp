#include "sender/sender_options.hpp"

#include <gtest/gtest.h>

#include "sender/primary_address.hpp"
#include "tests/support/udp_peer.hpp"

namespace tw {
namespace {

TEST(SenderOptions, CommandLineAndEnvironment) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        SenderEnvironment env;
        SenderCommand command;
        std::string bad_option;
        SenderOptions expected;  // checked for run only
    };
    auto with = [](auto change) {
        SenderOptions o;
        change(o);
        return o;
    };
    const std::vector<Row> rows = {
        {"defaults", {}, {}, SenderCommand::run, "", SenderOptions{}},
        {"-v as the value of --name", {"--name", "-v"}, {}, SenderCommand::version, "", {}},
        {"--version after an unknown option", {"--bogus", "--version"}, {}, SenderCommand::version, "", {}},
        {"an option without its value at the end", {"--hub"}, {}, SenderCommand::unknown_option, "--hub", {}},
        {"a negative number is an option", {"-5"}, {}, SenderCommand::unknown_option, "-5", {}},
        {"both option forms, the later one wins",
         {"--name", "Deck", "--name=Den", "--http-bind=127.0.0.1", "--ffmpeg-libs", "/opt/ff", "--hub=10.0.0.9"},
         {},
         SenderCommand::run,
         "",
         with([](SenderOptions& o) {
             o.name = "Den";
             o.http_bind = "127.0.0.1";
             o.ffmpeg_dir = "/opt/ff";
             o.hub = "10.0.0.9";
             o.hub_given = true;
         })},
        {"an empty TW_HUB is a given hub",
         {},
         {std::string(), std::string("/env/ff")},
         SenderCommand::run,
         "",
         with([](SenderOptions& o) {
             o.hub_given = true;
             o.ffmpeg_dir = "/env/ff";
         })},
        {"options override the environment",
         {"--hub", "1.2.3.4:9", "--ffmpeg-libs="},
         {std::string("5.6.7.8"), std::string("/env/ff")},
         SenderCommand::run,
         "",
         with([](SenderOptions& o) {
             o.hub = "1.2.3.4:9";
             o.hub_given = true;
         })},
        {"positionals with clamps and modulo",
         {"70000", "44100", "258", "1", "extra"},
         {},
         SenderCommand::run,
         "",
         with([](SenderOptions& o) {
             o.port_text = "70000";
             o.port = 4464;
             o.sample_rate = 44100;
             o.channels = 2;
             o.buffer_ms = 2;
         })},
        {"atol reads leading digits; a huge buffer is 200",
         {"5000x", "abc", "1", "500"},
         {},
         SenderCommand::run,
         "",
         with([](SenderOptions& o) {
             o.port_text = "5000x";
             o.port = 5000;
             o.sample_rate = 0;
             o.channels = 1;
             o.buffer_ms = 200;
         })},
        {"port 65536 wraps to 0; channels 256 to 0",
         {"65536", "48000", "256", "20"},
         {},
         SenderCommand::run,
         "",
         with([](SenderOptions& o) {
             o.port_text = "65536";
             o.port = 0;
             o.channels = 0;
         })},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const SenderCommandLine c = parse_sender_command_line(r.args, r.env);
        ASSERT_EQ(c.command, r.command);
        EXPECT_EQ(c.bad_option, r.bad_option);
        if (r.command != SenderCommand::run) continue;
        const SenderOptions& o = c.options;
        EXPECT_EQ(o.hub, r.expected.hub);
        EXPECT_EQ(o.hub_given, r.expected.hub_given);
        EXPECT_EQ(o.name, r.expected.name);
        EXPECT_EQ(o.http_bind, r.expected.http_bind);
        EXPECT_EQ(o.ffmpeg_dir, r.expected.ffmpeg_dir);
        EXPECT_EQ(o.port_text, r.expected.port_text);
        EXPECT_EQ(o.port, r.expected.port);
        EXPECT_EQ(o.sample_rate, r.expected.sample_rate);
        EXPECT_EQ(o.channels, r.expected.channels);
        EXPECT_EQ(o.buffer_ms, r.expected.buffer_ms);
    }
}

TEST(PrimaryAddress, FirstAddressOutsideLoopbackAndLinkLocal) {
    using host::InterfaceAddress;
    auto at = [](const char* text) { return InterfaceAddress{"if", test::ipv4(text), false}; };
    EXPECT_EQ(primary_ipv4_of({}), "localhost");
    EXPECT_EQ(primary_ipv4_of({at("127.0.0.1"), at("127.1.2.3"), at("169.254.7.7")}), "localhost");
    EXPECT_EQ(primary_ipv4_of({at("127.0.0.1"), at("169.254.1.1"), at("192.168.1.20"), at("10.0.0.1")}),
              "192.168.1.20");
    EXPECT_EQ(primary_ipv4_of({at("169.253.255.255"), at("10.0.0.1")}), "169.253.255.255");
}

}  // namespace
}  // namespace tw
