#include "hub/routes_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "hub/hub_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kRx1 = "c0ffee00-1111-4111-8111-1111111111ab";
const std::string kRx2 = "22222222-2222-4222-8222-222222222222";
const std::string kTxA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kTxB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
// Has the shape of a UUID but is refused, because only lower-case letters are accepted.
const std::string kUpper = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";

json doc_with_routes(json routes) { return {{"version", 1}, {"routes", std::move(routes)}}; }
// json::array is spelt out because plain braces around a single JSON value can be taken as a copy
// of it and not as a list with one element.
json doc_with_route(json route) { return doc_with_routes(json::array({std::move(route)})); }

// Validation stops at the first fault, so each row has exactly one message. The wording is
// compared in full and cannot change without this table.
TEST(ParseRoutes, FirstFailureInOrder) {
    struct Row {
        const char* name;
        json document;
        std::string message;
    };
    // Rows with two faults fix the order of the checks. Version 2 without routes complains about
    // the version; four fallbacks that begin with a number complain about the count; [7, "bad"]
    // complains about the type, but ["bad", 7] about the UUID. A repeated receiver is noticed only
    // after the primary of its route has been checked.
    const Row rows[] = {
        {"null", nullptr, "root is not an object"},
        {"array", json::array(), "root is not an object"},
        {"string", "x", "root is not an object"},
        {"empty object", json::object(), "missing 'version'"},
        {"both missing", json{{"other", 1}}, "missing 'version'"},
        {"version string", json{{"version", "1"}, {"routes", json::array()}}, "'version' is not a number"},
        {"version bool", json{{"version", true}, {"routes", json::array()}}, "'version' is not a number"},
        {"version 2", json{{"version", 2}, {"routes", json::array()}}, "unsupported schema version"},
        {"version 0.9", json{{"version", 0.9}, {"routes", json::array()}}, "unsupported schema version"},
        {"version -1", json{{"version", -1}, {"routes", json::array()}}, "unsupported schema version"},
        {"version float past 32 bits", json{{"version", 4294967297.0}, {"routes", json::array()}},
         "unsupported schema version"},
        {"version before routes", json{{"version", 2}}, "unsupported schema version"},
        {"routes missing", json{{"version", 1}}, "missing 'routes'"},
        {"routes object", json{{"version", 1}, {"routes", json::object()}}, "'routes' is not an array"},
        {"route not an object", doc_with_routes({1}), "route is not an object"},
        {"receiver missing", doc_with_route({{"receiver_name", "x"}}), "route missing string 'receiver_uuid'"},
        {"receiver a number", doc_with_route({{"receiver_uuid", 5}}), "route missing string 'receiver_uuid'"},
        {"receiver upper case", doc_with_route({{"receiver_uuid", kUpper}}),
         "route 'receiver_uuid' is not a valid UUID"},
        {"receiver empty", doc_with_route({{"receiver_uuid", ""}}), "route 'receiver_uuid' is not a valid UUID"},
        {"primary upper case", doc_with_route({{"receiver_uuid", kRx1}, {"primary_sender_uuid", kUpper}}),
         "'primary_sender_uuid' is not a valid UUID"},
        {"fallbacks null", doc_with_route({{"receiver_uuid", kRx1}, {"fallback_sender_uuids", nullptr}}),
         "'fallback_sender_uuids' is not an array"},
        {"fallbacks a string", doc_with_route({{"receiver_uuid", kRx1}, {"fallback_sender_uuids", kTxA}}),
         "'fallback_sender_uuids' is not an array"},
        {"four fallbacks, checked before their elements",
         doc_with_route({{"receiver_uuid", kRx1}, {"fallback_sender_uuids", {1, kTxA, kTxA, kTxA}}}),
         "max 3 fallback senders per route"},
        {"a number then a bad string",
         doc_with_route({{"receiver_uuid", kRx1}, {"fallback_sender_uuids", json::array({7, "bad"})}}),
         "fallback entry is not a string"},
        {"bad string then a number",
         doc_with_route({{"receiver_uuid", kRx1}, {"fallback_sender_uuids", json::array({"bad", 7})}}),
         "fallback UUID is invalid"},
        {"empty fallback", doc_with_route({{"receiver_uuid", kRx1}, {"fallback_sender_uuids", {""}}}),
         "fallback UUID is invalid"},
        {"duplicate receiver", doc_with_routes({{{"receiver_uuid", kRx1}}, {{"receiver_uuid", kRx1}}}),
         "duplicate receiver_uuid in routes"},
        {"repeat with a bad primary: the primary first",
         doc_with_routes({{{"receiver_uuid", kRx1}}, {{"receiver_uuid", kRx1}, {"primary_sender_uuid", "x"}}}),
         "'primary_sender_uuid' is not a valid UUID"},
        {"later route fails after a good one", doc_with_routes({{{"receiver_uuid", kRx1}}, "x"}),
         "route is not an object"},
    };
    // The list starts with a route that no row contains, so a list cleared or partly filled before
    // the failure would show, above all in the last row, where a good route precedes the bad one.
    const std::vector<Route> before = {Route{kRx2, "keep", "", {}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Route> out = before;
        std::string err;
        EXPECT_FALSE(parse_routes(r.document, out, &err));
        EXPECT_EQ(err, r.message);
        EXPECT_EQ(out, before) << "a failed validation leaves the list alone";
        // Every failing row runs again without a place for the text, so each error path must cope
        // with a null pointer.
        EXPECT_FALSE(parse_routes(r.document, out, nullptr));
    }
}

TEST(ParseRoutes, LongListsKeepEveryRouteAndFindALateDuplicate) {
    constexpr int kRoutes = 20000;
    json routes = json::array();
    for (int i = 0; i < kRoutes; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012x", i);
        routes.push_back({{"receiver_uuid", uuid}});
    }
    std::vector<Route> out;
    ASSERT_TRUE(parse_routes(doc_with_routes(routes), out, nullptr));
    ASSERT_EQ(out.size(), static_cast<size_t>(kRoutes));
    EXPECT_EQ(out.front().receiver_uuid, routes.front()["receiver_uuid"]);
    EXPECT_EQ(out.back().receiver_uuid, routes.back()["receiver_uuid"]);

    routes.push_back(routes[kRoutes / 2]);
    std::string err;
    EXPECT_FALSE(parse_routes(doc_with_routes(routes), out, &err));
    EXPECT_EQ(err, "duplicate receiver_uuid in routes");
    EXPECT_EQ(out.size(), static_cast<size_t>(kRoutes));
}

TEST(ParseRoutes, AcceptedDocuments) {
    struct Row {
        const char* name;
        json document;
        std::vector<Route> routes;
    };
    // An integer version is narrowed to 32 bits: 4294967297 is 2^32 + 1, which leaves 1 and
    // passes, although the same number as a float is refused above. A fraction is cut off, so 1.5
    // counts as 1 and 0.9 as 0. A primary or a name of the wrong type is treated as absent, while
    // a wrong fallback list is an error.
    const Row rows[] = {
        {"no routes", doc_with_routes(json::array()), {}},
        {"version 1.0", json{{"version", 1.0}, {"routes", json::array()}}, {}},
        {"version 1.5", json{{"version", 1.5}, {"routes", json::array()}}, {}},
        {"version 1 in the low 32 bits", json{{"version", 4294967297LL}, {"routes", json::array()}}, {}},
        {"version unsigned", json{{"version", 1u}, {"routes", json::array()}}, {}},
        {"primary empty, null, a number",
         doc_with_routes({{{"receiver_uuid", kRx1}, {"primary_sender_uuid", ""}},
                          {{"receiver_uuid", kRx2}, {"primary_sender_uuid", nullptr}},
                          {{"receiver_uuid", kTxB}, {"primary_sender_uuid", 3}}}),
         {Route{kRx1, "", "", {}}, Route{kRx2, "", "", {}}, Route{kTxB, "", "", {}}}},
        {"name of another type ignored, extra members dropped",
         doc_with_route({{"receiver_uuid", kRx1}, {"receiver_name", 5}, {"extra", true}}),
         {Route{kRx1, "", "", {}}}},
        {"repeats are kept as they are",
         doc_with_route({{"receiver_uuid", kRx1},
                         {"receiver_name", "Küche"},
                         {"primary_sender_uuid", kRx1},
                         {"fallback_sender_uuids", {kTxA, kTxA, kRx1}}}),
         {Route{kRx1, "Küche", kRx1, {kTxA, kTxA, kRx1}}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts with an old route, so acceptance has to replace the list and not append to it.
        std::vector<Route> out = {Route{kTxA, "old", "", {}}};
        std::string err = "untouched";
        ASSERT_TRUE(parse_routes(r.document, out, &err));
        EXPECT_EQ(out, r.routes);
        // Success leaves the error text alone, so a caller must go by the returned value and not
        // by an empty string.
        EXPECT_EQ(err, "untouched");
    }
}

TEST(RoutesFileText, ByteExact) {
    HubConfig empty;
    EXPECT_EQ(routes_file_text(empty.to_json()), "{\n  \"routes\": [],\n  \"version\": 1\n}");

    HubConfig c;
    ASSERT_TRUE(c.apply_json(doc_with_routes({{{"receiver_uuid", kRx1},
                                               {"receiver_name", "Küche \"1\" \\ \x01\x7f"},
                                               {"primary_sender_uuid", kTxA},
                                               {"fallback_sender_uuids", {kTxB}}},
                                              {{"receiver_uuid", kRx2}}}),
                             nullptr));
    const std::string want =
        "{\n"
        "  \"routes\": [\n"
        "    {\n"
        "      \"fallback_sender_uuids\": [\n"
        "        \"" +
        kTxB +
        "\"\n"
        "      ],\n"
        "      \"primary_sender_uuid\": \"" +
        kTxA +
        "\",\n"
        "      \"receiver_name\": \"Küche \\\"1\\\" \\\\ \\u0001\x7f\",\n"
        "      \"receiver_uuid\": \"" +
        kRx1 +
        "\"\n"
        "    },\n"
        "    {\n"
        "      \"fallback_sender_uuids\": [],\n"
        "      \"primary_sender_uuid\": \"\",\n"
        "      \"receiver_name\": \"\",\n"
        "      \"receiver_uuid\": \"" +
        kRx2 +
        "\"\n"
        "    }\n"
        "  ],\n"
        "  \"version\": 1\n"
        "}";
    EXPECT_EQ(routes_file_text(c.to_json()), want);
}

// Members are initialised in the order of declaration, so the folder has to stay above the path
// that is built from it.
struct RoutesFileTest : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("tide_whistle_hub.json");
};

TEST_F(RoutesFileTest, SaveLoadSaveIsIdentical) {
    HubConfig a;
    // A missing file counts as success with no routes, and the call also sets the path that save()
    // uses below.
    ASSERT_TRUE(a.load(path));
    EXPECT_FALSE(read_file(path)) << "load never writes";
    ASSERT_TRUE(a.apply_json(doc_with_routes({{{"receiver_uuid", kRx1},
                                               {"receiver_name", "Wohnzimmer"},
                                               {"primary_sender_uuid", kTxA},
                                               {"fallback_sender_uuids", {kTxB, kTxA}}},
                                              {{"receiver_uuid", kRx2}, {"receiver_name", "hall"}}}),
                             nullptr));
    ASSERT_TRUE(a.save());
    auto first = read_file(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, routes_file_text(a.to_json()));

    HubConfig b;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(b.load(path));
    // No output means that the hub's own text is read back without a complaint.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(b.to_json(), a.to_json());
    // A second object writes the same bytes, so loading and saving repeatedly does not alter the
    // file.
    ASSERT_TRUE(b.save());
    EXPECT_EQ(read_file(path), first);
    // A single entry shows that neither a temporary file nor a set-aside copy remains.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"tide_whistle_hub.json"});
}

TEST_F(RoutesFileTest, InvalidUtf8NameIsSavedWithReplacement) {
    HubConfig c;
    ASSERT_TRUE(c.load(path));
    ASSERT_TRUE(c.apply_json(doc_with_route({{"receiver_uuid", kRx1}}), nullptr));
    c.update_receiver_name(kRx1, "hall \xff\xfe!");  // a REGISTER can carry any bytes
    ASSERT_TRUE(c.save());
    HubConfig back;
    ASSERT_TRUE(back.load(path));
    // Each byte that is not valid UTF-8 becomes one U+FFFD, written EF BF BD, so 0xff 0xfe turns
    // into two of them. The name on disk then differs from the one in memory, but the file can be
    // loaded again.
    EXPECT_EQ(back.find_route(kRx1)->receiver_name, "hall \xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST_F(RoutesFileTest, LoadCases) {
    const int64_t now = 1700000000;
    const std::string broken = path + ".broken-1700000000";
    const std::string good = routes_file_text(doc_with_route({{"receiver_uuid", kRx1}}));
    struct Row {
        const char* name;
        std::optional<std::string> content;
        bool moved;
        std::string message_start;  // "" for none
        size_t routes;
    };
    const Row rows[] = {
        {"missing file", std::nullopt, false, "", 0},
        {"zero bytes stay in place", "", false, "", 0},
        {"a byte order mark is skipped", "\xEF\xBB\xBF" + good, false, "", 1},
        {"only a line feed", "\n", true, "hub_config: parse error ([json.exception.parse_error", 0},
        {"a comment", "// routes\n" + good, true, "hub_config: parse error (", 0},
        {"comma after the last element", "{\"version\": 1, \"routes\": [{\"receiver_uuid\": \"" + kRx1 + "\"},]}", true,
         "hub_config: parse error (", 0},
        {"trailing text", good + " x", true, "hub_config: parse error (", 0},
        {"validation", "{\"version\": 2, \"routes\": []}", true,
         "hub_config: validation failed (unsupported schema version); moved bad file to " + broken + "\n", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(path);
        std::filesystem::remove(broken);
        if (r.content) write_file(path, *r.content);
        std::vector<Route> out = {Route{kRx2, "", "", {}}};
        testing::internal::CaptureStderr();
        load_routes_file(path, out, now);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.size(), r.routes);
        if (r.message_start.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.rfind(r.message_start, 0), 0u) << err;
            EXPECT_NE(err.find("; moved bad file to " + broken + "\n"), std::string::npos) << err;
        }
        if (r.moved) {
            EXPECT_FALSE(read_file(path));
            EXPECT_EQ(read_file(broken), r.content);
        } else {
            EXPECT_EQ(read_file(path), r.content);
        }
    }
}

TEST_F(RoutesFileTest, AFolderOrAPipeIsNoFileToRead) {
    const std::string folder = dir.file("folder.json");
    const std::string pipe = dir.file("pipe.json");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes
    // here, so a plain open would hang the test.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    for (const std::string& p : {folder, pipe}) {
        SCOPED_TRACE(p);
        HubConfig c;
        testing::internal::CaptureStderr();
        // Neither throws nor waits for a writer: like a file that cannot be read.
        EXPECT_TRUE(c.load(p));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(c.to_json()["routes"], json::array());
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder.json", "pipe.json"})) << "nothing moved aside";
}

TEST_F(RoutesFileTest, QuarantineNeverOverwritesAndSaysWhenItFailed) {
    const std::string broken = quarantine_name(path, 1700000000);
    EXPECT_EQ(broken, path + ".broken-1700000000");
    write_file(broken, "earlier bad file");
    write_file(path, "not json");
    std::vector<Route> out;
    testing::internal::CaptureStderr();
    load_routes_file(path, out, 1700000000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(broken), "earlier bad file");
    EXPECT_EQ(read_file(path), "not json") << "stays in place, replaced by the next save";
    EXPECT_EQ(err.rfind("hub_config: parse error (", 0), 0u) << err;
    EXPECT_NE(err.find("; could not move bad file to " + broken + ", left in place\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("moved bad file"), std::string::npos);

    // HubConfig::load names the file by the wall clock.
    auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    HubConfig c;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.load(path));
    err = testing::internal::GetCapturedStderr();
    auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    bool found = false;
    for (auto t = before; t <= after; ++t) found = found || read_file(quarantine_name(path, t)) == "not json";
    EXPECT_TRUE(found) << err;
    EXPECT_FALSE(read_file(path));
}

TEST_F(RoutesFileTest, FailedSavesLeaveTheOldFileAndNoTemporary) {
    HubConfig unsaved;
    EXPECT_FALSE(unsaved.save()) << "no path known yet";

    write_file(path, "old");
    // Writing fails: the temporary name leads to a full device.
    ASSERT_EQ(symlink("/dev/full", (path + ".tmp").c_str()), 0);
    EXPECT_FALSE(write_file_replacing(path, "new"));
    EXPECT_EQ(read_file(path), "old");
    // The link is gone too, so the clean-up removes the temporary name and the old content has
    // stayed in place.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"tide_whistle_hub.json"});

    // Renaming fails: the target is a folder that is not empty.
    const std::string folder = dir.file("taken");
    // A file cannot be renamed over a folder, so here the writing succeeds and only the last step
    // fails. The finished temporary file still has to be removed.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    write_file(folder + "/inside", "x");
    EXPECT_FALSE(write_file_replacing(folder, "new"));
    EXPECT_EQ(read_file(folder + "/inside"), "x");
    EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));

    // The temporary file cannot be created.
    EXPECT_FALSE(write_file_replacing(dir.file("gone/routes.json"), "new"));

    // The same path works once the obstacle is gone, so the earlier failures have left nothing
    // behind that blocks a save.
    EXPECT_TRUE(write_file_replacing(path, "new"));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(RoutesFileSaves, NeverOverlapAndTheLastChangeWins) {
    // Hundreds of synced saves: in memory, so that the pace is the saves'
    // own and not a busy disk's.
    TempDir dir(test::memory_base());
    const std::string path = dir.file("tide_whistle_hub.json");
    HubConfig c;
    ASSERT_TRUE(c.load(path));
    std::atomic<bool> writer_done{false};
    std::atomic<int> failed{0};
    auto version_doc = [](int k) {
        return doc_with_route({{"receiver_uuid", kRx1}, {"receiver_name", "v" + std::to_string(k)}});
    };
    std::vector<std::thread> savers;
    for (int t = 0; t < 6; ++t) {
        savers.emplace_back([&] {
            while (!writer_done.load())
                if (!c.save()) failed.fetch_add(1);
        });
    }
    const int last = 60;
    for (int k = 1; k <= last; ++k) {
        ASSERT_TRUE(c.apply_json(version_doc(k), nullptr));
        if (!c.save()) failed.fetch_add(1);
    }
    writer_done = true;
    for (auto& t : savers) t.join();
    EXPECT_EQ(failed.load(), 0) << "overlapping saves trip over each other's temporary file";
    EXPECT_EQ(read_file(path), routes_file_text(c.to_json())) << "a save that waited wrote an older copy";
    EXPECT_EQ(c.find_route(kRx1)->receiver_name, "v" + std::to_string(last));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace tw
