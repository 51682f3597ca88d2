// The sender picker with a browse the test controls and keys through a pipe
// (the whole program on a terminal is tested with the program itself).
#include "receiver/sender_picker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/text/terminal_text.hpp"
#include "tests/support/hostile_text.hpp"
#include "tests/support/stdin_pipe.hpp"

namespace tw {
namespace {

struct PickerRig {
    std::vector<std::vector<MdnsPeer>> scans;  // one per browse; the last repeats
    std::map<int, std::string> keys_at;        // typed during the browse of that index
    int browses = 0;
    std::atomic<bool> running{true};
    test::StdinPipe keys;
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);

    ~PickerRig() {
        std::fclose(out);
        std::free(buf);
    }
    PickedSender pick() {
        SenderPickerIo io;
        io.browse = [this](int ms) {
            EXPECT_EQ(ms, 2000);
            if (auto k = keys_at.find(browses); k != keys_at.end()) keys.write(k->second);
            const size_t i = std::min<size_t>(browses++, scans.size() - 1);
            return scans[i];
        };
        io.sleep_ms = [](int) {};
        io.out = out;
        return discover_sender(running, io);
    }
    std::string text() {
        std::fflush(out);
        return std::string(buf, len);
    }
};

const std::vector<MdnsPeer> kTwo = {{"Den", "10.0.0.5", 4464, 48000, 2}, {"Attic\x1b[31m", "10.0.0.6", 5000, 44100, 1}};

TEST(SenderPicker, ChoosesByNumber) {
    struct Row {
        const char* keys;
        std::string ip;
        int browses;
    };
    const Row rows[] = {
        {"2\r", "10.0.0.6", 1},
        {"01\n", "10.0.0.5", 1},
        {"12\x7f\r", "10.0.0.5", 1},
        {"x\x1b[B2\r", "10.0.0.6", 1},
        {"0\r2\r", "10.0.0.6", 2},
        {"3\r\r99999999999\r1\r", "10.0.0.5", 4},
        {"99999999999999999999\r2\r", "10.0.0.6", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.keys)));
        PickerRig rig;
        rig.scans = {kTwo};
        rig.keys.write(r.keys);
        const PickedSender p = rig.pick();
        EXPECT_EQ(p.ip, r.ip);
        EXPECT_EQ(p.port, r.ip == "10.0.0.5" ? 4464 : 5000);
        EXPECT_FALSE(p.input_ended);
        EXPECT_TRUE(rig.running.load());
        EXPECT_EQ(rig.browses, r.browses);
    }
    PickerRig rig;
    rig.scans = {kTwo};
    rig.keys.write("12\x08\r");
    rig.pick();
    EXPECT_EQ(rig.text(),
              "Searching for Tidewhistler senders on LAN...\n"
              "\rScanning... attempt 1  (press q to quit)   "
              "\r                                                       \r\n"
              "Discovered senders:\n"
              "  [1] Den                       10.0.0.5:4464  (48000 Hz / 2 ch)\n"
              "  [2] Attic?[31m                10.0.0.6:5000  (44100 Hz / 1 ch)\n"
              "\nSelect sender [1-2] (or q to quit): 12\b \b\n");
}

TEST(SenderPicker, NamesFromTheLanAreShownAsText) {
    for (const test::HostileText& h : test::hostile_texts()) {
        SCOPED_TRACE(h.what);
        PickerRig rig;
        rig.scans = {{{h.text, "10.0.0.5", 4464, 48000, 2}}};
        rig.keys.write("1\r");
        EXPECT_EQ(rig.pick().ip, "10.0.0.5");
        const std::string t = rig.text();
        EXPECT_EQ(test::first_unshowable(t), "") << testing::PrintToString(t);
        const size_t row = t.find("  [1] ");
        ASSERT_NE(row, std::string::npos) << testing::PrintToString(t);
        // The address after 24 columns of name, or after a longer name shown whole.
        const size_t address = t.find("  10.0.0.5:4464  (48000 Hz / 2 ch)\n", row);
        ASSERT_NE(address, std::string::npos) << testing::PrintToString(t);
        const size_t name_columns = test::shown_columns(t.substr(row + 6, address - row - 6));
        EXPECT_EQ(name_columns, std::max<size_t>(24, test::shown_columns(terminal_safe(h.text))));
    }
}

TEST(SenderPicker, InvalidChoicesScanAgainFromTheFirstAttempt) {
    PickerRig rig;
    rig.scans = {{}, kTwo, kTwo};
    rig.keys_at = {{1, "5\r"}, {2, "1\r"}};
    EXPECT_EQ(rig.pick().ip, "10.0.0.5");
    const std::string t = rig.text();
    EXPECT_NE(t.find("\rScanning... attempt 1  (press q to quit)   \rNo senders found. Retrying in 5s...  (press q to "
                     "quit)   "),
              std::string::npos);
    EXPECT_NE(t.find("Retrying in 1s..."), std::string::npos);
    EXPECT_NE(t.find("\rScanning... attempt 2  "), std::string::npos) << "an empty scan counts on";
    EXPECT_NE(t.find("5\nInvalid selection. Scanning again...\n\rScanning... attempt 1  "), std::string::npos);
}

TEST(SenderPicker, EndsWithoutAChoice) {
    {
        SCOPED_TRACE("q at the prompt");
        PickerRig rig;
        rig.scans = {kTwo};
        rig.keys.write("1q");
        EXPECT_EQ(rig.pick().ip, "");
        EXPECT_FALSE(rig.running.load());
    }
    {
        SCOPED_TRACE("q in the countdown");
        PickerRig rig;
        rig.scans = {{}};
        rig.keys.write("Q");
        const PickedSender p = rig.pick();
        EXPECT_EQ(p.ip, "");
        EXPECT_FALSE(p.input_ended);
        EXPECT_FALSE(rig.running.load());
        EXPECT_EQ(rig.browses, 1);
    }
    {
        SCOPED_TRACE("input ends at the prompt");
        PickerRig rig;
        rig.scans = {kTwo};
        rig.keys.write("1");
        rig.keys.close_write();
        const PickedSender p = rig.pick();
        EXPECT_EQ(p.ip, "");
        EXPECT_TRUE(p.input_ended);
        EXPECT_EQ(rig.browses, 1);
    }
    {
        SCOPED_TRACE("input ends while nothing is found");
        PickerRig rig;
        rig.scans = {{}};
        rig.keys.close_write();
        EXPECT_TRUE(rig.pick().input_ended);
        EXPECT_EQ(rig.browses, 1);
    }
    {
        SCOPED_TRACE("a stop signal during the scan");
        PickerRig rig;
        rig.scans = {kTwo};
        SenderPickerIo io;
        io.browse = [&](int) {
            rig.running = false;
            return kTwo;
        };
        io.out = rig.out;
        EXPECT_EQ(discover_sender(rig.running, io).ip, "");
        EXPECT_EQ(rig.text(),
                  "Searching for Tidewhistler senders on LAN...\n\rScanning... attempt 1  (press q to quit)   ");
    }
}

}  // namespace
}  // namespace tw
