#pragma once
// FFmpeg is not linked: its two libraries are looked for at run time and the
// entry points the AAC encoder needs are resolved by name into one
// process-wide table. FFmpeg's headers are used for the types only.
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "common/platform/dynamic_library.hpp"

namespace tw {

// The encoder fills FFmpeg's structures directly, so the libraries must have
// the majors of these headers; each libavcodec major pairs with the libavutil
// two below it.
static_assert(LIBAVUTIL_VERSION_MAJOR == LIBAVCODEC_VERSION_MAJOR - 2, "libavcodec and libavutil headers do not pair");

struct FfmpegApi {
    // libavcodec
    decltype(&::avcodec_find_encoder) avcodec_find_encoder = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    // libavutil
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
    decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
    decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
};

// Candidate file names, null-terminated: the unversioned name, then the one
// of the headers' major.
extern const char* const kAvcodecLibraryNames[];
extern const char* const kAvutilLibraryNames[];

// True once the table is complete; it then stays so for the process.
bool ffmpeg_loaded();
// The published table; all null until ffmpeg_loaded().
const FfmpegApi& ffmpeg_api();

// dir: the configured FFmpeg directory, empty when none. Success is final:
// later calls return true at once. Prints nothing.
bool load_ffmpeg(const std::string& dir);

// The directories to search, in order: dir (when given), "ffmpeg-libs" in the
// executable's folder (when that folder is known; exe_dir ends with "/"),
// then "" for the system's own library search.
std::vector<std::string> ffmpeg_search_dirs(const std::string& dir, const std::string& exe_dir);
std::vector<std::string> ffmpeg_search_dirs(const std::string& dir);

// The file to load for `name` in directory `dir` ("" meaning the bare name).
std::string library_path(const std::string& dir, const std::string& name);

// Decides whether a library that loaded may be used; one that may not counts
// as not found at that path (it is unloaded and the search goes on).
using LibraryCheck = bool (*)(dynlib::LibraryHandle);
bool avcodec_matches_headers(dynlib::LibraryHandle lib);
bool avutil_matches_headers(dynlib::LibraryHandle lib);

// Every directory (outer loop) and every name (inner loop) in order; the
// first library that loads and passes `accept` (when given) wins. The second
// form searches ffmpeg_search_dirs(dir).
dynlib::LibraryHandle load_first_library_in(const char* const* names, const std::vector<std::string>& dirs,
                                            LibraryCheck accept);
dynlib::LibraryHandle load_first_library(const char* const* names, const std::string& dir,
                                         LibraryCheck accept = nullptr);

// Entries 1-9 from libavcodec, then 10-14 from libavutil, in table order;
// false at the first one missing.
bool resolve_ffmpeg_symbols(dynlib::LibraryHandle codec, dynlib::LibraryHandle util, FfmpegApi& table);

}  // namespace tw
