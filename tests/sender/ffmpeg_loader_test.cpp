// The FFmpeg library search, checked with small stand-in libraries that the
// test compiles, so no real FFmpeg is needed (except where a test says so).
#include "sender/aac/ffmpeg_loader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/identity/executable_dir.hpp"
#include "tests/support/command.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw {
namespace {

const char* const kCodecEntries[] = {"avcodec_find_encoder", "avcodec_alloc_context3", "avcodec_free_context",
                                     "avcodec_open2",        "avcodec_send_frame",     "avcodec_receive_packet",
                                     "av_packet_alloc",      "av_packet_free",         "av_packet_unref"};
const char* const kUtilEntries[] = {"av_frame_alloc", "av_frame_free", "av_frame_get_buffer", "av_frame_make_writable",
                                    "av_channel_layout_default"};

enum class Kind { codec, util };

struct StandIn {
    Kind kind;
    unsigned major;  // what its avcodec_version/avutil_version reports; 0: no such function
    int id;          // returned by its tw_stand_in_id, to tell the copies apart
    // Entry points to leave out of the export list, which makes a library that loads and passes
    // the version check but cannot be fully resolved.
    std::vector<std::string> omit = {};
};

unsigned header_major(Kind k) { return k == Kind::codec ? LIBAVCODEC_VERSION_MAJOR : LIBAVUTIL_VERSION_MAJOR; }
// The file name with the headers' major: "libavcodec.so.59" for headers of 59.
std::string versioned_name(Kind k) {
    return std::string(k == Kind::codec ? "libavcodec" : "libavutil") + ".so." + std::to_string(header_major(k));
}

// Compiles a shared object exporting the entry points of one FFmpeg library.
void build_stand_in(const std::string& path, const StandIn& s) {
    // The source is C, not C++, so the names are exported unmangled and a lookup by plain name
    // finds them.
    std::string src = "int tw_stand_in_id(void) { return " + std::to_string(s.id) + "; }\n";
    // Packs the version as FFmpeg does: major from bit 16 up, minor in bits 8 to 15, micro in the
    // low byte. Major 60 gives 3932160 + 256 + 100 = 3932516, and shifting that right by 16 gives
    // 60 again.
    if (s.major)
        src += std::string("unsigned ") + (s.kind == Kind::codec ? "avcodec" : "avutil") + "_version(void) { return (" +
               std::to_string(s.major) + "u << 16) | (1u << 8) | 100u; }\n";
    auto add = [&](const char* name) {
        for (const auto& o : s.omit)
            if (o == name) return;
        // The signature does not match the real function. That is enough because the tests only
        // look up and compare these addresses and never call them.
        src += std::string("void ") + name + "(void) {}\n";
    };
    if (s.kind == Kind::codec)
        for (const char* e : kCodecEntries) add(e);
    else
        for (const char* e : kUtilEntries) add(e);
    const std::string c_file = path + ".c";
    test::write_file(c_file, src);
    // Starts as a failure value, so the check below cannot pass on an exit code that was never
    // set.
    int exit_code = -1;
    test::run_command("cc -shared -fPIC -o '" + path + "' '" + c_file + "'", &exit_code);
    // A fatal assertion returns from this helper only, which is why it must return void. The
    // calling test carries on with the failure recorded.
    ASSERT_EQ(exit_code, 0) << "could not build " << path;
    std::remove(c_file.c_str());
}

int stand_in_id(dynlib::LibraryHandle lib) {
    auto f = reinterpret_cast<int (*)()>(dynlib::find_symbol(lib, "tw_stand_in_id"));
    return f ? f() : -1;
}

class FfmpegLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Compiling the stand-ins starts a program.
        TW_REQUIRE_PRIVATE_NETNS();
        ASSERT_FALSE(root.path().empty());
    }
    // A folder under the scratch root, created on first use.
    std::string dir(const std::string& name) {
        std::string d = root.file(name);
        // With -p an existing folder is no error, so tests call this again just to get the path of
        // a folder they have already filled.
        test::run_command("mkdir -p '" + d + "'");
        return d;
    }
    // The file name and the reported major are independent: a file named for one major may report
    // another, and the tests rely on that.
    void put(const std::string& folder, const std::string& name, const StandIn& s) {
        build_stand_in(dir(folder) + "/" + name, s);
    }
    // GoogleTest makes a new fixture object for each test, so folder names can be reused between
    // tests without meeting old files.
    test::TempDir root;
};

TEST(FfmpegLoaderPaths, LibraryPathJoinsWithOneSlash) {
    struct Row {
        const char* dir;
        const char* expected;
    } rows[] = {
        {"/opt/ff", "/opt/ff/libavcodec.so"},
        {"/opt/ff/", "/opt/ff/libavcodec.so"},
        {"ff", "ff/libavcodec.so"},
        {"", "libavcodec.so"},  // the system's own search
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dir);
        // A slash is added only when the folder is not empty and does not already end in one. For
        // the empty folder, adding one would give "/libavcodec.so", a file in the root directory,
        // instead of a bare name that the dynamic loader looks up itself.
        EXPECT_EQ(library_path(r.dir, "libavcodec.so"), r.expected);
    }
}

// The order is the configured folder, then "ffmpeg-libs" beside the executable, then the empty
// string for the system's own search. An empty configured folder is dropped, not passed on, since
// an empty entry ahead of the others would put the system's libraries first.
TEST(FfmpegLoaderPaths, SearchDirsInOrderAndNeverTheCurrentDirectory) {
    using Dirs = std::vector<std::string>;
    struct Row {
        const char* dir;
        const char* exe_dir;
        Dirs expected;
    } rows[] = {
        {"/opt/ff", "/usr/lib/tw/", Dirs{"/opt/ff", "/usr/lib/tw/ffmpeg-libs", ""}},
        {"", "/usr/lib/tw/", Dirs{"/usr/lib/tw/ffmpeg-libs", ""}},
        // The executable's folder unknown: skipped, not taken as "./".
        {"/opt/ff", "", Dirs{"/opt/ff", ""}},
        {"", "", Dirs{""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.dir) + " | " + r.exe_dir);
        EXPECT_EQ(ffmpeg_search_dirs(r.dir, r.exe_dir), r.expected);
    }

    // With one argument the executable's folder comes from executable_dir(), whose result must
    // already end in a slash because the subfolder name is appended directly.
    EXPECT_EQ(ffmpeg_search_dirs("/opt/ff"), (Dirs{"/opt/ff", executable_dir() + "ffmpeg-libs", ""}));
}

TEST(FfmpegLoaderPaths, CandidateNamesUnversionedThenTheHeadersMajor) {
    std::vector<std::string> codec, util;
    for (const char* const* n = kAvcodecLibraryNames; *n; ++n) codec.push_back(*n);
    for (const char* const* n = kAvutilLibraryNames; *n; ++n) util.push_back(*n);
    EXPECT_EQ(codec, (std::vector<std::string>{"libavcodec.so", versioned_name(Kind::codec)}));
    EXPECT_EQ(util, (std::vector<std::string>{"libavutil.so", versioned_name(Kind::util)}));
}

TEST_F(FfmpegLoaderTest, EveryNameInOneFolderBeforeTheNextFolder) {
    const unsigned cm = header_major(Kind::codec), um = header_major(Kind::util);
    // Only the versioned name in the configured folder, the unversioned one beside the executable.
    put("configured", versioned_name(Kind::codec), {Kind::codec, cm, 1});
    put("beside", "libavcodec.so", {Kind::codec, cm, 2});
    put("configured", versioned_name(Kind::util), {Kind::util, um, 3});
    put("beside", "libavutil.so", {Kind::util, um, 4});
    const std::vector<std::string> dirs = {dir("configured"), dir("beside")};

    dynlib::LibraryHandle codec = load_first_library_in(kAvcodecLibraryNames, dirs, avcodec_matches_headers);
    dynlib::LibraryHandle util = load_first_library_in(kAvutilLibraryNames, dirs, avutil_matches_headers);
    EXPECT_EQ(stand_in_id(codec), 1);
    EXPECT_EQ(stand_in_id(util), 3);

    // Within a folder the unversioned name comes first.
    put("both", versioned_name(Kind::codec), {Kind::codec, cm, 5});
    put("both", "libavcodec.so", {Kind::codec, cm, 6});
    EXPECT_EQ(stand_in_id(load_first_library_in(kAvcodecLibraryNames, {dir("both")}, avcodec_matches_headers)), 6);
}

TEST_F(FfmpegLoaderTest, ConfiguredFolderGivenWithOrWithoutTrailingSlash) {
    put("ff", "libavcodec.so", {Kind::codec, header_major(Kind::codec), 7});
    // This overload takes the configured folder itself, not a finished list of folders. The
    // temporary strings live as long as the loop, so the references stay valid.
    for (const std::string& d : {dir("ff"), dir("ff") + "/"}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(stand_in_id(load_first_library(kAvcodecLibraryNames, d, avcodec_matches_headers)), 7);
    }
}

// A library of another major than the headers would be written to with the
// wrong structure layouts: it counts as not found and the search goes on.
TEST_F(FfmpegLoaderTest, LibraryOfAnotherMajorIsPassedOver) {
    const unsigned cm = header_major(Kind::codec), um = header_major(Kind::util);
    put("a", "libavcodec.so", {Kind::codec, cm + 1, 1});
    put("a", versioned_name(Kind::codec), {Kind::codec, 0, 2});  // no avcodec_version at all
    put("b", "libavcodec.so", {Kind::codec, cm, 3});
    put("a", "libavutil.so", {Kind::util, um + 1, 4});
    put("a", versioned_name(Kind::util), {Kind::util, um - 1, 5});
    put("b", "libavutil.so", {Kind::util, um, 6});
    put("c", "libavcodec.so", {Kind::codec, cm - 1, 7});

    EXPECT_EQ(stand_in_id(load_first_library_in(kAvcodecLibraryNames, {dir("a"), dir("b")}, avcodec_matches_headers)),
              3);
    EXPECT_EQ(stand_in_id(load_first_library_in(kAvutilLibraryNames, {dir("a"), dir("b")}, avutil_matches_headers)), 6);
    EXPECT_EQ(load_first_library_in(kAvcodecLibraryNames, {dir("c")}, avcodec_matches_headers), nullptr);
    // Without a check the first file that loads is taken.
    EXPECT_EQ(stand_in_id(load_first_library_in(kAvcodecLibraryNames, {dir("c")}, nullptr)), 7);
}

// The lookup goes through the libavcodec entries first and then the libavutil ones, and a failure
// leaves the caller's table partly filled. A table may therefore be used only when the function
// returned true.
TEST_F(FfmpegLoaderTest, ResolveStopsAtTheFirstMissingEntry) {
    const unsigned cm = header_major(Kind::codec), um = header_major(Kind::util);
    put("full", "libavcodec.so", {Kind::codec, cm, 1});
    put("full", "libavutil.so", {Kind::util, um, 2});
    put("no_open", "libavcodec.so", {Kind::codec, cm, 3, {"avcodec_open2"}});
    put("old_util", "libavutil.so", {Kind::util, um, 4, {"av_channel_layout_default"}});
    auto load = [&](const std::string& folder, const char* name) {
        dynlib::LibraryHandle h = dynlib::load_library(dir(folder) + "/" + name);
        // This has to be a non-fatal check, because a fatal one returns without a value and the
        // lambda must return a handle.
        EXPECT_NE(h, nullptr) << dynlib::last_error();
        return h;
    };
    dynlib::LibraryHandle codec = load("full", "libavcodec.so"), util = load("full", "libavutil.so");

    FfmpegApi all;
    ASSERT_TRUE(resolve_ffmpeg_symbols(codec, util, all));
    // The members have different function pointer types, so both sides are compared as plain
    // addresses. This also shows that each entry came from the right one of the two libraries.
    EXPECT_EQ(reinterpret_cast<void*>(all.avcodec_find_encoder), dynlib::find_symbol(codec, "avcodec_find_encoder"));
    EXPECT_EQ(reinterpret_cast<void*>(all.av_channel_layout_default),
              dynlib::find_symbol(util, "av_channel_layout_default"));

    FfmpegApi no_open;
    EXPECT_FALSE(resolve_ffmpeg_symbols(load("no_open", "libavcodec.so"), util, no_open));
    EXPECT_NE(no_open.avcodec_free_context, nullptr);
    EXPECT_EQ(no_open.avcodec_send_frame, nullptr);  // not looked up after the missing one
    EXPECT_EQ(no_open.av_frame_alloc, nullptr);

    // A libavutil older than 5.1 has no av_channel_layout_default.
    FfmpegApi old_util;
    // The libavcodec here is complete, so the failure can only come from libavutil. The entry
    // before the missing one is still filled in.
    EXPECT_FALSE(resolve_ffmpeg_symbols(codec, load("old_util", "libavutil.so"), old_util));
    EXPECT_NE(old_util.av_frame_make_writable, nullptr);
}

// The only test that publishes the process-wide table, so that the order of
// the tests in this program does not matter.
TEST_F(FfmpegLoaderTest, LoadFfmpegFailsWithoutChangingAnythingAndSucceedsOnce) {
    const unsigned cm = header_major(Kind::codec), um = header_major(Kind::util);
    put("old", "libavcodec.so", {Kind::codec, cm, 1});
    put("old", "libavutil.so", {Kind::util, um, 2, {"av_channel_layout_default"}});
    put("good", "libavcodec.so", {Kind::codec, cm, 3});
    put("good", "libavutil.so", {Kind::util, um, 4});

    // Holds only while no earlier test in this process has loaded FFmpeg successfully, since the
    // table is never taken back.
    ASSERT_FALSE(ffmpeg_loaded());
    EXPECT_FALSE(load_ffmpeg(dir("old")));
    EXPECT_FALSE(ffmpeg_loaded());
    // The libavcodec in "old" does have this function, so a null here shows that a half-resolved
    // table is not published.
    EXPECT_EQ(ffmpeg_api().avcodec_find_encoder, nullptr);

    // The earlier failure is not remembered: a later call with another folder searches afresh.
    ASSERT_TRUE(load_ffmpeg(dir("good")));
    EXPECT_TRUE(ffmpeg_loaded());
    // Loading the same path again gives the library that is already in the process, so its
    // addresses can be compared with those in the table.
    dynlib::LibraryHandle codec = dynlib::load_library(dir("good") + "/libavcodec.so");
    dynlib::LibraryHandle util = dynlib::load_library(dir("good") + "/libavutil.so");
    EXPECT_EQ(reinterpret_cast<void*>(ffmpeg_api().avcodec_receive_packet),
              dynlib::find_symbol(codec, "avcodec_receive_packet"));
    EXPECT_EQ(reinterpret_cast<void*>(ffmpeg_api().av_frame_alloc), dynlib::find_symbol(util, "av_frame_alloc"));

    // Success is final: nothing is searched again.
    EXPECT_TRUE(load_ffmpeg("/nonexistent"));
    // The address still belongs to the library in "good", so the second call reported success
    // without touching the table.
    EXPECT_EQ(reinterpret_cast<void*>(ffmpeg_api().av_frame_alloc), dynlib::find_symbol(util, "av_frame_alloc"));
}

TEST(FfmpegLoaderSystem, FindsTheInstalledLibrariesByBareName) {
    dynlib::LibraryHandle codec =
        load_first_library_in(kAvcodecLibraryNames, std::vector<std::string>{""}, avcodec_matches_headers);
    if (!codec) GTEST_SKIP() << "no FFmpeg of the headers' version installed";
    dynlib::LibraryHandle util =
        load_first_library_in(kAvutilLibraryNames, std::vector<std::string>{""}, avutil_matches_headers);
    ASSERT_NE(util, nullptr);
    FfmpegApi table;
    EXPECT_TRUE(resolve_ffmpeg_symbols(codec, util, table));
}

}  // namespace
}  // namespace tw
