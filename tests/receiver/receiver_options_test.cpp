#include "receiver/receiver_options.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(ReceiverOptions, CommandLineTable) {
    struct Row {
        std::vector<std::string> args;
        const char* env_hub;
        ReceiverCommand command;
        std::string bad, hub, name, ip;
        uint16_t port;
        uint32_t buffer_ms, prefill_ms;
    };
    const Row rows[] = {
        {{}, nullptr, ReceiverCommand::run, "", "", "", "", 4464, 20, 50},
        {{"--bogus", "--version"}, nullptr, ReceiverCommand::version, "", "", "", "", 4464, 20, 50},
        {{"-v", "--bogus"}, nullptr, ReceiverCommand::version, "", "", "", "", 4464, 20, 50},
        {{"--bogus"}, nullptr, ReceiverCommand::bad_option, "--bogus", "", "", "", 4464, 20, 50},
        {{"--hub"}, nullptr, ReceiverCommand::bad_option, "--hub", "", "", "", 4464, 20, 50},
        {{"10.0.0.5", "--name"}, nullptr, ReceiverCommand::bad_option, "--name", "", "", "", 4464, 20, 50},
        {{"10.0.0.5", "1", "-5"}, nullptr, ReceiverCommand::bad_option, "-5", "", "", "", 4464, 20, 50},
        {{"10.0.0.5"}, "", ReceiverCommand::run, "", "", "", "10.0.0.5", 4464, 20, 50},
        {{"10.0.0.5", "5000", "1", "900"},
         "10.0.0.9",
         ReceiverCommand::run,
         "",
         "10.0.0.9",
         "",
         "10.0.0.5",
         5000,
         2,
         500},
        {{"--hub=10.0.0.2:5000", "x", "70000", "abc", "99999999999"},
         "10.0.0.9",
         ReceiverCommand::run,
         "",
         "10.0.0.2:5000",
         "",
         "x",
         4464,
         2,
         500},
        {{"--name", "Den", "--hub", "10.0.0.3", "--name=Attic", "10.0.0.5", "0", "+30", "2"},
         nullptr,
         ReceiverCommand::run,
         "",
         "10.0.0.3",
         "Attic",
         "10.0.0.5",
         0,
         30,
         2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const ReceiverCommandLine cl = parse_receiver_command_line(r.args, r.env_hub);
        EXPECT_EQ(cl.command, r.command);
        EXPECT_EQ(cl.bad_option, r.bad);
        if (r.command != ReceiverCommand::run) continue;
        EXPECT_EQ(cl.options.hub, r.hub);
        EXPECT_EQ(cl.options.name, r.name);
        EXPECT_EQ(cl.options.sender_ip, r.ip);
        EXPECT_EQ(cl.options.port, r.port);
        EXPECT_EQ(cl.options.buffer_ms, r.buffer_ms);
        EXPECT_EQ(cl.options.prefill_ms, r.prefill_ms);
    }
}

}  // namespace
}  // namespace tw
