#include "common/console/status_view_drawing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/file_capture.hpp"
#include "tests/support/hostile_text.hpp"

namespace tw {
namespace {

std::string draw(StatusView& view) {
    return test::captured_output([&](std::FILE* f) { draw_status_view(view, f); });
}

// Meter cells written as letters: '-' empty, g/y/r a filled cell of that
// colour, G/Y/R the hold marker of that colour.
std::string cells_text(const std::string& cells) {
    std::string out;
    for (char c : cells) {
        switch (c) {
            case 'g':
                out += "\x1b[1;32m#\x1b[0m";
                break;
            case 'y':
                out += "\x1b[1;33m#\x1b[0m";
                break;
            case 'r':
                out += "\x1b[1;31m#\x1b[0m";
                break;
            case 'G':
                out += "\x1b[1;32m|\x1b[0m";
                break;
            case 'Y':
                out += "\x1b[1;33m|\x1b[0m";
                break;
            case 'R':
                out += "\x1b[1;31m|\x1b[0m";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string run(char c, int n) { return std::string(static_cast<size_t>(n), c); }

std::string meter_row(const std::string& label, const std::string& cells, const std::string& dbfs) {
    EXPECT_EQ(cells.size(), 40u) << cells;
    return "\x1b[2K" + label + " [" + cells_text(cells) + "] " + dbfs + " dBFS\n";
}

// The meter line of one label in a drawn view.
std::string line_of(const std::string& drawn, const std::string& label) {
    const std::string start = "\x1b[2K" + label + " [";
    const size_t at = drawn.find(start);
    if (at == std::string::npos) return {};
    // Runs up to and including the newline, so the result compares directly with meter_row; a
    // missing label gives an empty string.
    return drawn.substr(at, drawn.find('\n', at) + 1 - at);
}

void set_text(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

TEST(StatusViewDrawing, StereoViewWithDeviceAndFormat) {
    StatusView view;
    set_text(view.title, sizeof view.title, "Tidewhistler SENDER  |  waiting for receiver on :4464");
    set_text(view.device, sizeof view.device, "Built-in Microphone");
    view.sample_rate = 48000;
    view.channels = 2;
    view.packets = 12345;
    // Only the left peak is set, so the right meter shows silence, with -99.0 in place of minus
    // infinity.
    view.peak[0] = 1.0f;

    const std::string expected =
        "\x1b[2K\x1b[1;36m  Tidewhistler SENDER  |  waiting for receiver on :4464\x1b[0m\n"
        "\x1b[2K  Device : Built-in Microphone\n"
        "\x1b[2K  Format : 48000 Hz  2 ch  PCM16\n"
        "\x1b[2K  Packets: \x1b[1;32m12345 rx\x1b[0m\n"
        "\x1b[2K\n" +
        meter_row("  L", run('g', 24) + run('y', 10) + run('r', 5) + "R", "   0.0") +
        meter_row("  R", run('-', 40), " -99.0") + "\x1b[2K  \x1b[2mPress 'q' to quit\x1b[0m\n";
    EXPECT_EQ(draw(view), expected);
    EXPECT_EQ(view.lines, 8);
    EXPECT_EQ(view.skip_cursor_up, 0);
    EXPECT_EQ(view.peak[0].load(), 0.0f) << "the draw takes the live peak";
    EXPECT_EQ(view.hold[0], 1.0f);
}

TEST(StatusViewDrawing, MeterCellsZonesAndFigure) {
    struct Row {
        const char* name;
        float hold_before;
        float live;
        std::string cells;
        const char* dbfs;
    };
    // A cell index is the level times 40, rounded down and capped at 39. Green covers cells 0 to
    // 23, yellow 24 to 33 and red 34 to 39: 0.9 gives 36, so 36 cells are filled and the marker
    // stands red at 36. The figure is 20 * log10 of the live peak, for example -6.0 for 0.5.
    const std::vector<Row> rows = {
        {"full scale fills 39 cells", 0.0f, 1.0f, run('g', 24) + run('y', 10) + run('r', 5) + "R", "   0.0"},
        {"silence", 0.0f, 0.0f, run('-', 40), " -99.0"},
        {"half scale", 0.0f, 0.5f, run('g', 20) + "G" + run('-', 19), "  -6.0"},
        {"red marker at 36", 0.0f, 0.9f, run('g', 24) + run('y', 10) + run('r', 2) + "R" + run('-', 3), "  -0.9"},
        {"yellow marker at 24", 0.0f, 0.6f, run('g', 24) + "Y" + run('-', 15), "  -4.4"},
        // The hold decays to 0.765 (cell 30) while the figure shows the live 0.2.
        {"figure is the live peak", 0.9f, 0.2f, run('g', 8) + run('-', 22) + "Y" + run('-', 9), " -14.0"},
        {"equal hold decays, marker inside the fill", 0.5f, 0.5f, run('g', 17) + "G" + run('g', 2) + run('-', 20),
         "  -6.0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StatusView view;
        view.channels = 1;
        // A hold only gives way to a higher live peak; otherwise it shrinks to 0.85 of itself. A
        // live 0.5 over a hold of 0.5 thus leaves 0.425 and puts the marker at 17, inside the 20
        // filled cells.
        view.hold[0] = r.hold_before;
        view.peak[0] = r.live;
        EXPECT_EQ(line_of(draw(view), "  L"), meter_row("  L", r.cells, r.dbfs));
    }
}

TEST(StatusViewDrawing, HoldDecaysUntilTheMarkerVanishes) {
    StatusView view;
    view.channels = 1;
    view.peak[0] = 0.5f;
    draw(view);
    // Marker cell after each silent draw; it is gone once the cell reaches 0.
    const int marker[] = {17, 14, 12, 10, 8, 7, 6, 5, 4, 3, 3, 2, 2, 2, 1, 1, 1, 1, 0, 0};
    for (size_t k = 0; k < std::size(marker); ++k) {
        SCOPED_TRACE("silent draw " + std::to_string(k + 1));
        const std::string line = line_of(draw(view), "  L");
        const std::string cells = marker[k] > 0 ? run('-', marker[k]) + "G" + run('-', 39 - marker[k]) : run('-', 40);
        EXPECT_EQ(line, meter_row("  L", cells, " -99.0"));
        if (k == 0) {
            EXPECT_FLOAT_EQ(view.hold[0], 0.425f);
        } else if (k == 1) {
            EXPECT_FLOAT_EQ(view.hold[0], 0.36125f);
        }
    }
}

TEST(StatusViewDrawing, RowsAndLineCountFollowTheStream) {
    struct Row {
        unsigned channels;
        uint32_t rate;
        const char* device;
        bool right_row;
        int lines;
    };
    const Row rows[] = {
        {2, 48000, "Mic", true, 8}, {1, 44100, "Mic", false, 7}, {6, 48000, "Mic", true, 8},
        {0, 0, "", false, 5},       {2, 0, "", true, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.channels) + " channels, rate " + std::to_string(r.rate));
        StatusView view;
        view.channels = static_cast<uint8_t>(r.channels);
        view.sample_rate = r.rate;
        set_text(view.device, sizeof view.device, r.device);
        const std::string out = draw(view);
        EXPECT_NE(line_of(out, "  L"), "");
        EXPECT_EQ(line_of(out, "  R") != "", r.right_row);
        EXPECT_EQ(out.find("Device :") != std::string::npos, r.device[0] != '\0');
        EXPECT_EQ(out.find("Format :") != std::string::npos, r.rate != 0);
        EXPECT_EQ(view.lines, r.lines);
        // lines counts exactly the lines printed.
        EXPECT_EQ(static_cast<int>(std::count(out.begin(), out.end(), '\n')), r.lines);
    }
}

TEST(StatusViewDrawing, LostAndSkippedFiguresOnceThereIsSomething) {
    StatusView view;
    view.packets = 5;
    view.skipped_us = 999;  // under a millisecond: nothing to show
    EXPECT_NE(draw(view).find("\x1b[2K  Packets: \x1b[1;32m5 rx\x1b[0m\n"), std::string::npos);
    view.lost = 1;
    EXPECT_NE(draw(view).find("\x1b[2K  Packets: \x1b[1;32m5 rx\x1b[0m  \x1b[1;31m1 lost\x1b[0m\n"), std::string::npos);
    view.skipped_us = 1250999;
    EXPECT_NE(draw(view).find("\x1b[2K  Packets: \x1b[1;32m5 rx\x1b[0m  \x1b[1;31m1 lost\x1b[0m  \x1b[1;33m1250 ms "
                              "skipped\x1b[0m\n"),
              std::string::npos);
}

TEST(StatusViewDrawing, CursorUpOnlyForAViewDrawnInPlace) {
    StatusView view;
    view.channels = 2;
    std::string out = draw(view);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("\x1b[2K\x1b[1;36m", 0), 0u) << "a new view starts where the cursor is";
    ASSERT_EQ(view.lines, 6);
    out = draw(view);
    // Six is view.lines of the draw before, which is why that count must match the newlines
    // printed: a wrong one would leave old rows behind or overwrite text above the view.
    EXPECT_EQ(out.rfind("\x1b[6A\x1b[2K\x1b[1;36m", 0), 0u) << "a redraw moves up over the last one";
    view.skip_cursor_up = 1;
    out = draw(view);
    EXPECT_EQ(out.rfind("\x1b[2K\x1b[1;36m", 0), 0u);
    EXPECT_EQ(view.skip_cursor_up, 0);
}

TEST(StatusViewDrawing, OutsideTextsCarryNoControlBytes) {
    StatusView view;
    set_text(view.title, sizeof view.title, "Tidewhistler RECEIVER  |  \x1b]0;owned\x07");
    set_text(view.device, sizeof view.device, "Speakers\x1b[2J\r\n");
    const std::string out = draw(view);
    // Only the control bytes turn into '?'; the printable rest of a sequence stays visible as
    // plain text.
    EXPECT_NE(out.find("\x1b[2K\x1b[1;36m  Tidewhistler RECEIVER  |  ?]0;owned?\x1b[0m\n"), std::string::npos);
    EXPECT_NE(out.find("\x1b[2K  Device : Speakers?[2J??\n"), std::string::npos);

    // A title that fills its whole field without a terminator is read no further.
    std::memset(view.title, 'T', sizeof view.title);
    EXPECT_NE(draw(view).find("\x1b[1;36m  " + std::string(sizeof view.title, 'T') + "\x1b[0m\n"), std::string::npos);
}

TEST(StatusViewDrawing, HostileTitlesAndDeviceNamesAreShownAsText) {
    for (const test::HostileText& h : test::hostile_texts()) {
        SCOPED_TRACE(h.what);
        StatusView view;
        set_text(view.title, sizeof view.title, h.text.c_str());
        set_text(view.device, sizeof view.device, h.text.c_str());
        const std::string out = draw(view);
        const std::string title_at = "\x1b[2K\x1b[1;36m  ", device_at = "\x1b[2K  Device : ";
        const size_t title = out.find(title_at) + title_at.size();
        const size_t device = out.find(device_at) + device_at.size();
        const std::string shown_title = out.substr(title, out.find("\x1b[0m\n", title) - title);
        const std::string shown_device = out.substr(device, out.find('\n', device) - device);
        EXPECT_EQ(test::first_unshowable(shown_title), "") << testing::PrintToString(shown_title);
        EXPECT_EQ(test::first_unshowable(shown_device), "") << testing::PrintToString(shown_device);
    }
}

}  // namespace
}  // namespace tw
