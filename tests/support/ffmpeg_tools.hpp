#pragma once
// FFmpeg's own programs as the judges of what the AAC encoder produced.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tw::test {

// ffprobe's view of the first audio stream and the container of `input` (a
// file or a URL): the keys codec_name, profile, sample_rate, channels and
// format_name. Empty when ffprobe failed.
std::map<std::string, std::string> probe_audio(const std::string& input);

// The whole of `file` decoded by ffmpeg to interleaved 16-bit samples.
std::vector<int16_t> decode_to_pcm(const std::string& file);

}  // namespace tw::test
