#include "common/console/device_list.hpp"

#include "common/text/display_columns.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {

void draw_device_list(const std::vector<DeviceInfo>& devices, int current, const std::vector<std::string>& status,
                      DeviceFlow flow, std::FILE* out) {
    std::fputs("\x1b[K\n", out);
    std::fprintf(out, "\x1b[K  \x1b[1;36m%s device\x1b[0m  (arrow up/down to switch, q to quit)\n",
                 flow == DeviceFlow::capture ? "Input" : "Output");
    static const std::string kNoStatus;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceInfo& d = devices[i];
        const std::string& st = i < status.size() ? status[i] : kNoStatus;
        const bool selected = current >= 0 && static_cast<size_t>(current) == i;
        const char* marker = selected ? "> " : "  ";
        const char* colour = !selected ? "" : (st.empty() ? "\x1b[1;32m" : "\x1b[1;31m");
        const std::string name = column_field(terminal_safe(d.name), kDeviceNameColumns);
        if (!st.empty()) {
            std::fprintf(out, "\x1b[K  %s%s%s  \x1b[0;31m[%s]\x1b[0m\n", colour, marker, name.c_str(), st.c_str());
        } else {
            std::fprintf(out, "\x1b[K  %s%s%s  %2uch  %5uHz%s\n", colour, marker, name.c_str(), d.channels,
                         d.sample_rate, selected ? "\x1b[0m" : "");
        }
    }
    std::fputs("\x1b[J", out);
}

}  // namespace tw
