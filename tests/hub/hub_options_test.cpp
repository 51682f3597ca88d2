#include "hub/hub_options.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(HubCommandLine, WalkOrderDecidesWhatHappens) {
    using V = std::vector<std::string>;
    struct Row {
        V args;
        HubCommand command;
        std::string bad;
    };
    const Row rows[] = {
        {{}, HubCommand::run, ""},
        {{"--bogus", "-v"}, HubCommand::version, ""},  // the version is looked for first
        {{"--udp-port", "--version"}, HubCommand::version, ""},
        {{"--bogus", "--help"}, HubCommand::bad_argument, "--bogus"},
        {{"--help", "--bogus"}, HubCommand::help, ""},
        {{"-h"}, HubCommand::help, ""},
        {{"--udp-port"}, HubCommand::bad_argument, "--udp-port"},  // no value follows
        {{"--config", "x", "--web-dir"}, HubCommand::bad_argument, "--web-dir"},
        {{"--udp-port", "--help"}, HubCommand::run, ""},  // --help is the port's value
        {{"4465"}, HubCommand::bad_argument, "4465"},     // no positional arguments
        {{"--UDP-PORT", "1"}, HubCommand::bad_argument, "--UDP-PORT"},
        {{"--udp-port=1"}, HubCommand::bad_argument, "--udp-port=1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const HubCommandLine c = parse_hub_command_line(r.args);
        EXPECT_EQ(c.command, r.command);
        EXPECT_EQ(c.bad_argument, r.bad);
    }
}

TEST(HubCommandLine, ValuesAndDefaults) {
    HubCommandLine c = parse_hub_command_line({});
    EXPECT_EQ(c.options.udp_port, 4465);
    EXPECT_EQ(c.options.http_port, 4466);
    EXPECT_EQ(c.options.http_bind, "");
    EXPECT_EQ(c.options.config_path, "");
    EXPECT_EQ(c.options.web_dir, "");

    // 70000 does not fit 16 bits and wraps to 4464. --config is given twice and the later one
    // counts, so the empty text replaces /tmp/r.json.
    c = parse_hub_command_line({"--udp-port", "5000", "--http-port", "70000", "--http-bind", "10.77.0.1", "--config",
                                "/tmp/r.json", "--web-dir", "/srv/web", "--config", ""});
    EXPECT_EQ(c.command, HubCommand::run);
    EXPECT_EQ(c.options.udp_port, 5000);
    EXPECT_EQ(c.options.http_port, 70000 - 65536);
    EXPECT_EQ(c.options.http_bind, "10.77.0.1");
    EXPECT_EQ(c.options.config_path, "") << "an empty value leaves the default in force";
    EXPECT_EQ(c.options.web_dir, "/srv/web");
    c = parse_hub_command_line({"--udp-port", "--help"});
    // The text --help was taken as the port and has no leading number, so it reads as 0.
    EXPECT_EQ(c.options.udp_port, 0);
}

TEST(HubCommandLine, PortNumbersReadLikeAtoi) {
    struct Row {
        const char* text;
        uint16_t port;
    };
    const Row rows[] = {
        {"4465", 4465},        {"  +12", 12},          {"\t80x", 80},       {"abc", 0},    {"", 0},
        {"65535", 65535},      {"65536", 0},           {"70000", 4464},     {"-1", 65535}, {"- 5", 0},
        {"2147483647", 65535}, {"99999999999", 65535}, {"-99999999999", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_port_number(r.text), r.port);
    }
}

}  // namespace
}  // namespace tw
