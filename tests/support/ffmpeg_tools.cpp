#include "tests/support/ffmpeg_tools.hpp"

#include <cstring>
#include <sstream>

#include "tests/support/command.hpp"

namespace tw::test {

std::map<std::string, std::string> probe_audio(const std::string& input) {
    std::map<std::string, std::string> out;
    int exit_code = -1;
    const std::string output = run_command(
        "timeout 20 ffprobe -v error -select_streams a:0 "
        "-show_entries stream=codec_name,profile,sample_rate,channels:format=format_name "
        "-of default=noprint_wrappers=1 '" +
            input + "'",
        &exit_code);
    if (exit_code != 0) return out;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::vector<int16_t> decode_to_pcm(const std::string& file) {
    int exit_code = -1;
    const std::string output =
        run_command("timeout 20 ffmpeg -nostdin -v error -i '" + file + "' -f s16le -acodec pcm_s16le -", &exit_code);
    std::vector<int16_t> pcm;
    if (exit_code != 0) return pcm;
    // Two bytes make one sample, so 7 bytes would give 3 samples and drop the last byte.
    pcm.resize(output.size() / 2);
    std::memcpy(pcm.data(), output.data(), pcm.size() * 2);
    return pcm;
}

}  // namespace tw::test
