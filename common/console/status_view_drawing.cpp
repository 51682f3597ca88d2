#include "common/console/status_view_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/text/terminal_text.hpp"

namespace tw {
namespace {

// The cell a level reaches; full scale is cell 39, so the last cell is only
// ever a marker or empty. Anything not above 0 (NaN included) is cell 0.
int meter_cell(float level) {
    if (!(level > 0.0f)) return 0;
    const float cells = level * kMeterCells;
    // 0.5 gives cell 20; 1.0 gives 40 and is held to 39. Comparing before the cast keeps a huge
    // level out of the int conversion.
    return cells >= kMeterCells - 1 ? kMeterCells - 1 : static_cast<int>(cells);
}

// Green up to cell 23, yellow from 24 (level 0.6), red from 34 (level 0.85).
const char* zone_colour(int cell) {
    if (cell >= 34) return "\x1b[1;31m";
    if (cell < 24) return "\x1b[1;32m";
    return "\x1b[1;33m";
}

void draw_meter(std::FILE* out, const char* label, float live, float hold) {
    const int filled = meter_cell(live);
    const int marker = meter_cell(hold);
    std::fprintf(out, "\x1b[2K%s [", label);
    for (int j = 0; j < kMeterCells; ++j) {
        // Tested before the fill, so the marker stays visible inside the bar; at cell 0 it is left
        // out and a silent channel shows dashes only.
        if (j == marker && marker > 0) {
            std::fprintf(out, "%s|\x1b[0m", zone_colour(j));
        } else if (j < filled) {
            std::fprintf(out, "%s#\x1b[0m", zone_colour(j));
        } else {
            std::fputc('-', out);
        }
    }
    // The logarithm needs a positive level, so 0 and NaN show as -99.0; 0.5 shows as -6.0.
    const float dbfs = live > 0.0f ? 20.0f * std::log10(live) : -99.0f;
    std::fprintf(out, "] %6.1f dBFS\n", static_cast<double>(dbfs));
}

std::string_view bounded(const char* text, size_t capacity) { return {text, strnlen(text, capacity)}; }

}  // namespace

void draw_status_view(StatusView& view, std::FILE* out) {
    float live[2];
    for (int c = 0; c < 2; ++c) {
        live[c] = take_peak(view.peak[c]);
        // A hold equal to the live peak decays as well.
        view.hold[c] = live[c] > view.hold[c] ? live[c] : view.hold[c] * kHoldDecay;
    }

    if (view.skip_cursor_up == 0 && view.lines > 0) std::fprintf(out, "\x1b[%dA", view.lines);
    view.skip_cursor_up = 0;

    std::fprintf(out, "\x1b[2K\x1b[1;36m  %s\x1b[0m\n", terminal_safe(bounded(view.title, sizeof view.title)).c_str());
    int n = 1;
    if (view.device[0] != '\0') {
        std::fprintf(out, "\x1b[2K  Device : %s\n", terminal_safe(bounded(view.device, sizeof view.device)).c_str());
        ++n;
    }
    const uint32_t rate = view.sample_rate.load(std::memory_order_relaxed);
    const unsigned channels = view.channels.load(std::memory_order_relaxed);
    if (rate != 0) {
        std::fprintf(out, "\x1b[2K  Format : %u Hz  %u ch  PCM16\n", rate, channels);
        ++n;
    }
    std::fprintf(out, "\x1b[2K  Packets: \x1b[1;32m%llu rx\x1b[0m",
                 static_cast<unsigned long long>(view.packets.load(std::memory_order_relaxed)));
    const uint64_t lost = view.lost.load(std::memory_order_relaxed);
    if (lost != 0) std::fprintf(out, "  \x1b[1;31m%llu lost\x1b[0m", static_cast<unsigned long long>(lost));
    const uint64_t skipped_ms = view.skipped_us.load(std::memory_order_relaxed) / 1000;
    if (skipped_ms != 0)
        std::fprintf(out, "  \x1b[1;33m%llu ms skipped\x1b[0m", static_cast<unsigned long long>(skipped_ms));
    std::fputs("\n\x1b[2K\n", out);
    n += 2;

    const unsigned rows = std::min(std::max(channels, 1u), 2u);
    static const char* const kLabels[2] = {"  L", "  R"};
    for (unsigned i = 0; i < rows; ++i) {
        draw_meter(out, kLabels[i], live[i], view.hold[i]);
        ++n;
    }

    std::fputs("\x1b[2K  \x1b[2mPress 'q' to quit\x1b[0m\n", out);
    std::fflush(out);
    view.lines = n + 1;
}

}  // namespace tw
