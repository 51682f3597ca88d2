#include "sender/aac/ffmpeg_loader.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include <atomic>

#include "common/identity/executable_dir.hpp"
#include "common/platform/host.hpp"

namespace tw {

// A library of any other major would fail its check after loading.
const char* const kAvcodecLibraryNames[] = {"libavcodec.so", "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                                            nullptr};
const char* const kAvutilLibraryNames[] = {"libavutil.so", "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                           nullptr};

namespace {

FfmpegApi g_api;
std::atomic<bool> g_loaded{false};

// The executable's folder, or empty when its path cannot be read: the "./"
// that executable_dir() falls back to would load libraries from whatever the
// current directory happens to be.
std::string executable_folder() { return host::executable_path().empty() ? std::string() : executable_dir(); }

// FFmpeg packs a version as major, minor and micro, with the major above bit 16: 61.3.100 is
// 0x3D0364, and shifted right by 16 it gives 61. A library without the version function counts as
// a mismatch.
bool major_is(dynlib::LibraryHandle lib, const char* version_symbol, unsigned major) {
    auto version = reinterpret_cast<unsigned (*)()>(dynlib::find_symbol(lib, version_symbol));
    return version && (version() >> 16) == major;
}

// Fn is deduced from the slot, so the cast takes the field's own type. A missing symbol leaves the
// slot null.
template <typename Fn>
bool resolve(dynlib::LibraryHandle lib, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dynlib::find_symbol(lib, name));
    return slot != nullptr;
}

}  // namespace

// The acquire pairs with the release store in load_ffmpeg: a thread that sees true also sees the
// whole table.
bool ffmpeg_loaded() { return g_loaded.load(std::memory_order_acquire); }
const FfmpegApi& ffmpeg_api() { return g_api; }

// With dir "/opt/ff" and exe_dir "/usr/bin/" the result is "/opt/ff", "/usr/bin/ffmpeg-libs" and
// "".
std::vector<std::string> ffmpeg_search_dirs(const std::string& dir, const std::string& exe_dir) {
    std::vector<std::string> dirs;
    if (!dir.empty()) dirs.push_back(dir);
    if (!exe_dir.empty()) dirs.push_back(exe_dir + "ffmpeg-libs");
    dirs.emplace_back();
    return dirs;
}

std::vector<std::string> ffmpeg_search_dirs(const std::string& dir) {
    return ffmpeg_search_dirs(dir, executable_folder());
}

std::string library_path(const std::string& dir, const std::string& name) {
    // Joining "" with a slash would name a file in the root directory; the bare name leaves the
    // search to the system.
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool avcodec_matches_headers(dynlib::LibraryHandle lib) {
    return major_is(lib, "avcodec_version", LIBAVCODEC_VERSION_MAJOR);
}

bool avutil_matches_headers(dynlib::LibraryHandle lib) {
    return major_is(lib, "avutil_version", LIBAVUTIL_VERSION_MAJOR);
}

dynlib::LibraryHandle load_first_library_in(const char* const* names, const std::vector<std::string>& dirs,
                                            LibraryCheck accept) {
    for (const std::string& d : dirs) {
        // The null entry ends the loop, so a list without one would be read past its end.
        for (const char* const* n = names; *n; ++n) {
            dynlib::LibraryHandle lib = dynlib::load_library(library_path(d, *n));
            if (!lib) continue;
            if (!accept || accept(lib)) return lib;
            dynlib::unload_library(lib);
        }
    }
    return nullptr;
}

dynlib::LibraryHandle load_first_library(const char* const* names, const std::string& dir, LibraryCheck accept) {
    return load_first_library_in(names, ffmpeg_search_dirs(dir), accept);
}

bool resolve_ffmpeg_symbols(dynlib::LibraryHandle codec, dynlib::LibraryHandle util, FfmpegApi& t) {
// Each entry is looked up under the name of its field.
#define TW_RESOLVE(lib, entry) resolve(lib, #entry, t.entry)
    return TW_RESOLVE(codec, avcodec_find_encoder) && TW_RESOLVE(codec, avcodec_alloc_context3) &&
           TW_RESOLVE(codec, avcodec_free_context) && TW_RESOLVE(codec, avcodec_open2) &&
           TW_RESOLVE(codec, avcodec_send_frame) && TW_RESOLVE(codec, avcodec_receive_packet) &&
           TW_RESOLVE(codec, av_packet_alloc) && TW_RESOLVE(codec, av_packet_free) &&
           TW_RESOLVE(codec, av_packet_unref) && TW_RESOLVE(util, av_frame_alloc) && TW_RESOLVE(util, av_frame_free) &&
           TW_RESOLVE(util, av_frame_get_buffer) && TW_RESOLVE(util, av_frame_make_writable) &&
           TW_RESOLVE(util, av_channel_layout_default);
#undef TW_RESOLVE
}

bool load_ffmpeg(const std::string& dir) {
    if (ffmpeg_loaded()) return true;
    const std::vector<std::string> dirs = ffmpeg_search_dirs(dir);
    // Libraries that passed their check stay loaded even when a later step
    // fails: loading them again on the next attempt is harmless.
    dynlib::LibraryHandle codec = load_first_library_in(kAvcodecLibraryNames, dirs, avcodec_matches_headers);
    if (!codec) return false;
    dynlib::LibraryHandle util = load_first_library_in(kAvutilLibraryNames, dirs, avutil_matches_headers);
    if (!util) return false;
    FfmpegApi table;
    if (!resolve_ffmpeg_symbols(codec, util, table)) return false;
    // Only FFmpeg's errors print: its notes (the encoder's statistics when it
    // closes, among them) would land on the terminal and over the view.
    using SetLogLevel = void (*)(int);
    if (auto set_level = reinterpret_cast<SetLogLevel>(dynlib::find_symbol(util, "av_log_set_level")))
        set_level(AV_LOG_ERROR);
    g_api = table;
    g_loaded.store(true, std::memory_order_release);
    return true;
}

}  // namespace tw
