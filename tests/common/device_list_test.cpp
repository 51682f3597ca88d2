#include "common/console/device_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_capture.hpp"
#include "tests/support/hostile_text.hpp"

namespace tw {
namespace {

std::vector<DeviceInfo> three_devices() {
    return {
        {"Built-in Microphone", "mic", 2, 48000, DeviceFlow::capture, true},
        {"USB Audio CODEC Analog Stereo With A Very Long Name", "usb", 1, 44100, DeviceFlow::capture, false},
        {"Line In", "line", 8, 192000, DeviceFlow::capture, false},
    };
}

std::string draw(const std::vector<DeviceInfo>& devices, int current, const std::vector<std::string>& status,
                 DeviceFlow flow) {
    return test::captured_output([&](std::FILE* f) { draw_device_list(devices, current, status, flow, f); });
}

TEST(DeviceList, CurrentRowMarkedAndFormatsAligned) {
    const std::string out = draw(three_devices(), 1, {"", "", ""}, DeviceFlow::capture);
    EXPECT_EQ(out,
              "\x1b[K\n"
              "\x1b[K  \x1b[1;36mInput device\x1b[0m  (arrow up/down to switch, q to quit)\n"
              "\x1b[K    Built-in Microphone                        2ch  48000Hz\n"
              "\x1b[K  \x1b[1;32m> USB Audio CODEC Analog Stereo With A Ver   1ch  44100Hz\x1b[0m\n"
              "\x1b[K    Line In                                    8ch  192000Hz\n"
              "\x1b[J");
}

TEST(DeviceList, UnavailableDeviceShowsItsStatusInstead) {
    struct Row {
        const char* name;
        int current;
        std::string row;  // the line of the "Line In" device
    };
    const Row rows[] = {
        {"selected", 2,
         "\x1b[K  \x1b[1;31m> Line In                                   \x1b[0;31m[unavailable]\x1b[0m\n"},
        {"not selected", 0, "\x1b[K    Line In                                   \x1b[0;31m[unavailable]\x1b[0m\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = draw(three_devices(), r.current, {"", "", "unavailable"}, DeviceFlow::capture);
        EXPECT_NE(out.find(r.row), std::string::npos) << out;
    }
}

TEST(DeviceList, OutputHeadingAndNoCurrentDevice) {
    // An index that names no device marks nothing; missing status texts count as empty.
    const std::string out = draw(three_devices(), -1, {}, DeviceFlow::render);
    EXPECT_NE(out.find("\x1b[K  \x1b[1;36mOutput device\x1b[0m  (arrow up/down to switch, q to quit)\n"),
              std::string::npos);
    EXPECT_EQ(out.find("> "), std::string::npos);
    EXPECT_EQ(out.find("\x1b[1;32m"), std::string::npos);
    EXPECT_EQ(draw({}, 0, {}, DeviceFlow::render),
              "\x1b[K\n\x1b[K  \x1b[1;36mOutput device\x1b[0m  (arrow up/down to switch, q to quit)\n\x1b[J");
}

TEST(DeviceList, NamesFromTheDeviceLayerCarryNoControlBytes) {
    std::vector<DeviceInfo> devices = {{"Evil\x1b[2J\x1b]0;x\x07", "e", 2, 48000, DeviceFlow::render, false}};
    const std::string out = draw(devices, 0, {""}, DeviceFlow::render);
    EXPECT_NE(out.find("> Evil?[2J?]0;x?"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

// Every name whole and in 40 columns, so the channels or the status start at
// one column in every row, as with ASCII names.
TEST(DeviceList, HostileNamesAreShownAsTextInTheirColumns) {
    for (const test::HostileText& h : test::hostile_texts()) {
        SCOPED_TRACE(h.what);
        const std::vector<DeviceInfo> devices = {{h.text, "e", 2, 48000, DeviceFlow::render, false},
                                                 {h.text, "f", 2, 48000, DeviceFlow::render, false},
                                                 {h.text, "g", 2, 48000, DeviceFlow::render, false}};
        const std::vector<std::string> lines = lines_of(draw(devices, 0, {"", "", "gone"}, DeviceFlow::render));
        ASSERT_EQ(lines.size(), 5u);
        const std::pair<std::string, std::string> around[] = {
            {"\x1b[K  \x1b[1;32m> ", "   2ch  48000Hz\x1b[0m"},
            {"\x1b[K    ", "   2ch  48000Hz"},
            {"\x1b[K    ", "  \x1b[0;31m[gone]\x1b[0m"},
        };
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const std::string& row = lines[2 + i];
            const auto& [before, after] = around[i];
            test::expect_name_field(row, before, after, 40);
        }
    }
}

}  // namespace
}  // namespace tw
