#include "common/console/device_picker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_capture.hpp"
#include "tests/support/hostile_text.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/stdin_pipe.hpp"

namespace tw {
namespace {

std::vector<DeviceInfo> five_devices() {
    std::vector<DeviceInfo> d;
    const char* names[] = {"Built-in Microphone", "USB Headset", "Line In", "HDMI Capture", "Monitor of Speakers"};
    for (int i = 0; i < 5; ++i)
        d.push_back({names[i], "id" + std::to_string(i), 2, 48000, DeviceFlow::capture, i == 0});
    d[1].channels = 1;
    d[1].sample_rate = 16000;
    return d;
}

constexpr const char* kTitle = "Select INPUT device";

// One picker frame as the user sees it.
std::string frame(const std::vector<DeviceInfo>& devices, int cursor, bool first) {
    std::string s;
    // A redraw first moves the terminal cursor up over the old frame: title, hint and blank line
    // plus one line per device, so 8 lines for five devices.
    if (!first) s += "\x1b[" + std::to_string(3 + devices.size()) + "A";
    s += std::string("\x1b[2K  \x1b[1;36m") + kTitle + "\x1b[0m\n";
    s += "\x1b[2K  (arrow keys or number, Enter to confirm, q to cancel)\n\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        const bool here = static_cast<int>(i) == cursor;
        char row[160];
        // Names are padded and cut to 40 characters, and the number shown is one more than the
        // index.
        std::snprintf(row, sizeof row, "%2zu  %-40.40s  %2uch  %5uHz", i + 1, devices[i].name.c_str(),
                      devices[i].channels, devices[i].sample_rate);
        s += std::string("\x1b[2K  ") + (here ? "\x1b[1;32m> " : "  ") + row + (here ? "\x1b[0m" : "") + "\n";
    }
    return s;
}

// The result is a zero-based index, and a negative one stands for a cancelled choice.
std::string ending(const std::vector<DeviceInfo>& devices, int result) {
    if (result < 0) return "\n  (cancelled)\n";
    return "\n  \x1b[1;32mSelected:\x1b[0m " + devices[static_cast<size_t>(result)].name + "\n\n";
}

TEST(DevicePicker, DrawsInPlace) {
    std::vector<DeviceInfo> devices = {{"Mic", "a", 2, 48000, DeviceFlow::capture, true},
                                       {"Line\x1b[2J", "b", 1, 44100, DeviceFlow::capture, false}};
    PickerState state;
    state.title = kTitle;
    state.devices = &devices;
    state.cursor = 1;
    const std::string body =
        "\x1b[2K  \x1b[1;36mSelect INPUT device\x1b[0m\n"
        "\x1b[2K  (arrow keys or number, Enter to confirm, q to cancel)\n"
        "\n"
        "\x1b[2K     1  Mic                                        2ch  48000Hz\n"
        "\x1b[2K  \x1b[1;32m>  2  Line?[2J                                   1ch  44100Hz\x1b[0m\n";
    EXPECT_EQ(test::captured_output([&](std::FILE* f) { draw_picker(state, f); }), body);
    EXPECT_FALSE(state.first_draw);
    EXPECT_EQ(state.lines, 5);
    EXPECT_EQ(test::captured_output([&](std::FILE* f) { draw_picker(state, f); }), "\x1b[5A" + body);
}

// Every name whole and in 40 columns, so the channels start at one column in
// every row, as with ASCII names.
TEST(DevicePicker, HostileNamesAreShownAsTextInTheirColumns) {
    for (const test::HostileText& h : test::hostile_texts()) {
        SCOPED_TRACE(h.what);
        std::vector<DeviceInfo> devices = {{h.text, "a", 2, 48000, DeviceFlow::capture, true},
                                           {h.text, "b", 2, 48000, DeviceFlow::capture, false}};
        PickerState state;
        state.title = kTitle;
        state.devices = &devices;
        const std::string out = test::captured_output([&](std::FILE* f) { draw_picker(state, f); });
        const std::pair<std::string, std::string> around[] = {
            {"\x1b[2K  \x1b[1;32m>  1  ", "   2ch  48000Hz\x1b[0m"},
            {"\x1b[2K     2  ", "   2ch  48000Hz"},
        };
        size_t at = out.find("\n\n") + 2;
        for (const auto& [before, after] : around) {
            SCOPED_TRACE(before);
            const size_t end = out.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string row = out.substr(at, end - at);
            at = end + 1;
            test::expect_name_field(row, before, after, 40);
        }
    }
}

// The picker on its own thread, with standard input a pseudo-terminal the test
// types on and its drawing going into a pipe the test reads.
class PickerSession {
public:
    explicit PickerSession(std::vector<DeviceInfo> devices) : devices_(std::move(devices)) {
        int fds[2];
        // Without a pipe no thread starts and the future stays invalid, which finish() reports as
        // -2.
        if (pipe(fds) != 0) return;
        read_end_ = fds[0];
        out_ = fdopen(fds[1], "w");
        // Has to be read before the thread starts, because the picker then switches the terminal
        // to raw mode.
        cooked_flags_ = pty_.local_flags();
        result_ = std::async(std::launch::async, [this] { return pick_device(devices_, kTitle, out_); });
    }
    ~PickerSession() {
        // The thread uses this object's members, so it must have ended before they are destroyed.
        // If the test already called finish(), this call returns at once.
        finish();
        if (read_end_ >= 0) close(read_end_);
    }

    test::PseudoTerminal& pty() { return pty_; }
    // The terminal's mode before the picker started.
    unsigned long cooked_flags() const { return cooked_flags_; }
    const std::vector<DeviceInfo>& devices() const { return devices_; }

    // Reads the drawing until it holds at least n bytes (or a while has passed).
    const std::string& output_of_at_least(size_t n) {
        // The deadline turns a missing frame into a failed comparison instead of a test that
        // hangs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (output_.size() < n && std::chrono::steady_clock::now() < until) read_some(100);
        return output_;
    }

    // The picker's result; a picker that does not end is hung up on.
    int finish() {
        if (!result_.valid()) return -2;
        // Hanging up ends the terminal's input, which the picker treats as a cancel, so get()
        // below does not wait for ever.
        if (result_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) pty_.hang_up();
        const int r = result_.get();
        // Closing flushes the stream and shuts the write end. Whatever was drawn is then already
        // in the pipe, so the loop can read without waiting and stops at its end.
        std::fclose(out_);
        while (read_some(0)) {
        }
        return r;
    }
    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{read_end_, POLLIN, 0};
        // A closed write end also wakes poll, and read then returns 0, so end of file and time-out
        // both give false.
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(read_end_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    // Declared first, so the terminal exists before the constructor's body starts the picker on
    // it.
    test::PseudoTerminal pty_;
    std::vector<DeviceInfo> devices_;
    int read_end_ = -1;
    std::FILE* out_ = nullptr;
    std::future<int> result_;
    std::string output_;
    unsigned long cooked_flags_ = 0;
};

TEST(DevicePicker, KeysFromATerminal) {
    struct Row {
        const char* name;
        std::string keys;
        std::vector<int> redraws;  // cursor of each redraw
        int result;
    };
    // A plain key or an arrow that does not end the picker costs one redraw even when nothing
    // moves; the keys that end it and the other escape sequences cost none. For "\x1b[B3" the
    // arrow redraws with the cursor at 1, then the digit 3 returns index 2 at once.
    const std::vector<Row> rows = {
        {"Down twice, Enter", "\x1b[B\x1b[B\r", {1, 2}, 2},
        {"Up on the first wraps to the last", "\x1b[A\r", {4}, 4},
        {"Down on the last goes to the first", "\x1b[A\x1b[B\n", {4, 0}, 0},
        {"arrows in their SS3 form", "\x1bOB\x1bOB\x1bOA\r", {1, 2, 1}, 1},
        {"a digit chooses at once", "\x1b[B3", {1}, 2},
        {"7 of five and 0 change nothing but redraw", "70\r", {0, 0}, 0},
        {"Left and Right redraw without a move", "\x1b[D\x1b[C\r", {0, 0}, 0},
        {"Delete's sequence is no key, its 3 no digit", "\x1b[3~\x1b[B\r", {1}, 1},
        {"F5's sequence likewise", "\x1b[15~\r", {}, 0},
        {"an Alt chord is no q", "\x1bq\r", {}, 0},
        {"Ctrl+C is an ordinary key", "\x03\r", {0}, 0},
        {"q cancels", "\x1b[Bq", {1}, -1},
        {"Q cancels", "Q", {}, -1},
        {"Esc cancels", "\x1b", {}, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PickerSession s(five_devices());
        ASSERT_TRUE(s.pty().ok());
        const std::string first = frame(s.devices(), 0, true);
        // The first frame shows that the picker is running; only then are the mode and the keys
        // tested.
        ASSERT_EQ(s.output_of_at_least(first.size()), first);
        // With ISIG off, Ctrl+C arrives as the byte 3 and not as a signal, which the Ctrl+C row
        // relies on.
        EXPECT_EQ(s.pty().local_flags() & (ICANON | ECHO | ISIG), 0u) << "raw while picking";

        s.pty().type(r.keys);
        // Waits for the picker to end, so the output and the restored mode below are final.
        EXPECT_EQ(s.finish(), r.result);
        std::string expected = first;
        for (int cursor : r.redraws) expected += frame(s.devices(), cursor, false);
        expected += ending(s.devices(), r.result);
        EXPECT_EQ(s.output(), expected);
        EXPECT_EQ(s.pty().local_flags(), s.cooked_flags()) << "mode restored after the picker";
    }
}

TEST(DevicePicker, EndOfInputIsNoChoiceAndNoCancel) {
    PickerSession s(five_devices());
    ASSERT_TRUE(s.pty().ok());
    const std::string first = frame(s.devices(), 0, true);
    ASSERT_EQ(s.output_of_at_least(first.size()), first);
    s.pty().hang_up();
    EXPECT_EQ(s.finish(), kPickInputEnded);
    EXPECT_EQ(s.output(), first + "\n");
}

TEST(DevicePicker, ClearedStopFlagEndsAWaitingPicker) {
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const unsigned long cooked = pty.local_flags();
    std::atomic<bool> running{true};
    const std::vector<DeviceInfo> devices = five_devices();
    std::string out;
    auto result = std::async(std::launch::async, [&] {
        int r = 0;
        out = test::captured_output([&](std::FILE* f) { r = pick_device(devices, kTitle, f, &running); });
        return r;
    });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it waits for a key";
    running.store(false);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(result.get(), kPickCancelled);
    EXPECT_NE(out.find("\n  (cancelled)\n"), std::string::npos);
    EXPECT_EQ(pty.local_flags(), cooked);
}

TEST(DevicePicker, InputThatIsNoTerminal) {
    const std::vector<DeviceInfo> devices = five_devices();
    struct Row {
        const char* name;
        std::string typed;
        int result;
    };
    const Row rows[] = {
        {"a digit", "2", 1}, {"an arrow and Enter", "\x1b[A\n", 4}, {"nothing before the end", "", kPickInputEnded}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test::StdinPipe in;
        ASSERT_TRUE(in.ok());
        in.write(r.typed);  // nothing discards it: there is no terminal
        in.close_write();
        int result = -2;
        test::captured_output([&](std::FILE* f) { result = pick_device(devices, kTitle, f); });
        EXPECT_EQ(result, r.result);
    }
}

TEST(DevicePicker, EmptyList) {
    // Starts at 0, a valid choice, so the -1 below has to come from the picker. No input is
    // prepared because an empty list returns without asking for a key.
    int result = 0;
    EXPECT_EQ(test::captured_output([&](std::FILE* f) { result = pick_device({}, kTitle, f); }),
              "  (no devices found)\n");
    EXPECT_EQ(result, -1);
}

TEST(DevicePicker, SelectedNameCarriesNoControlBytes) {
    std::vector<DeviceInfo> devices = {{"Mic\x1b]0;x\x07", "a", 2, 48000, DeviceFlow::capture, true}};
    test::StdinPipe in;
    ASSERT_TRUE(in.ok());
    in.write("\r");
    const std::string out = test::captured_output([&](std::FILE* f) { EXPECT_EQ(pick_device(devices, kTitle, f), 0); });
    EXPECT_NE(out.find("\n  \x1b[1;32mSelected:\x1b[0m Mic?]0;x?\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace tw
