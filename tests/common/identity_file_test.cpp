#include "common/identity/identity_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/identity/executable_dir.hpp"
#include "common/identity/uuid.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Two different valid UUIDs, so the result tells which file it was taken from.
const std::string kOwn = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string kLegacy = "11111111-2222-4333-8444-555555555555";
// Spelled as UTF-8 bytes, so the expected message does not depend on the source character set.
const std::string kEmDash = "\xE2\x80\x94";

TEST(ReadIdentityFile, SplitsAndTrimsLines) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string line1;
        std::string line2;
    };
    const Row rows[] = {
        {"two lines", "abc\nstudio\n", "abc", "studio"},
        {"line 1 kept as it stands", " abc \t\nstudio", " abc \t", "studio"},
        {"line 2 loses only trailing blanks", "abc\n  studio x\t \r\n\n", "abc", "  studio x"},
        {"no line feed: one trimmed line", "abc \t\r", "abc", ""},
        {"CR LF line ends", "abc\r\nstudio\r\n", "abc", "studio"},
        {"lone carriage return stays in line 1", "ab\rc\nstudio", "ab\rc", "studio"},
        {"more lines run into line 2", "abc\nstudio\nthird\n", "abc", "studio\nthird"},
        {"empty file", "", "", ""},
        {"only the first 255 bytes", std::string(300, 'x') + "\nstudio", std::string(255, 'x'), ""},
        {"limit counts bytes after CR LF became LF", std::string(250, 'x') + "\r\nstudio", std::string(250, 'x'),
         "stud"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(dir.file("id"), r.bytes);
        IdentityLines got = read_identity_file(dir.file("id"));
        EXPECT_EQ(got.uuid, r.line1);
        EXPECT_EQ(got.computer, r.line2);
    }
    IdentityLines missing = read_identity_file(dir.file("missing"));
    EXPECT_EQ(missing.uuid, "");
    EXPECT_EQ(missing.computer, "");
}

// Says where the UUID must come from: the role's file, the older file, or a new one, which can
// only be checked as valid and different from both constants.
enum class Want { own, legacy, fresh };

struct Branch {
    const char* name;
    // nullopt means that the file is not created at all, which is a different case from an empty
    // file.
    std::optional<std::string> own_file;     // content of tide_whistle_id_sender
    std::optional<std::string> legacy_file;  // content of tide_whistle_id
    std::string computer;
    Want want;
    // When true, the file must keep its exact bytes, CR LF included; otherwise it must have been
    // rewritten as UUID and computer name, one line each.
    bool own_file_untouched;
    std::string message;  // stderr; "%p" stands for the role file's path
};

TEST(LoadOrCreateIdentity, EveryBranch) {
    const std::string other = "ws-11";
    const std::string other_msg = "[identity] %p was written on 'ws-11', running on 'studio' " + kEmDash +
                                  " regenerating UUID so this machine gets its own identity.\n";
    const std::string malformed = "[identity] %p is malformed; regenerating\n";
    const Branch rows[] = {
        {"no file, no legacy file", std::nullopt, std::nullopt, "studio", Want::fresh, false, ""},
        {"same computer", kOwn + "\nstudio\n", kLegacy + "\nstudio\n", "studio", Want::own, true, ""},
        {"same computer, CR LF line ends", kOwn + "\r\nstudio\r\n", std::nullopt, "studio", Want::own, true, ""},
        {"no second line: name added", kOwn + "\n", std::nullopt, "studio", Want::own, false, ""},
        {"no line feed at all: name added", kOwn, std::nullopt, "studio", Want::own, false, ""},
        {"no name in file, no computer name", kOwn + "\n", std::nullopt, "", Want::own, true, ""},
        {"other computer, legacy ignored", kOwn + "\n" + other + "\n", kLegacy + "\nstudio\n", "studio", Want::fresh,
         false, other_msg},
        {"computer name unreadable", kOwn + "\nstudio\n", std::nullopt, "", Want::fresh, false,
         "[identity] %p was written on 'studio', running on '' " + kEmDash +
             " regenerating UUID so this machine gets its own identity.\n"},
        {"37 characters: malformed, then legacy", kOwn + " \nstudio\n", kLegacy + "\nstudio\n", "studio", Want::legacy,
         false, malformed},
        {"upper case: malformed, no legacy", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\nstudio\n", std::nullopt, "studio",
         Want::fresh, false, malformed},
        {"empty file: silent, legacy", "", kLegacy + "\nstudio\n", "studio", Want::legacy, false, ""},
        {"legacy naming no computer", std::nullopt, kLegacy + "\n", "studio", Want::legacy, false, ""},
        {"legacy with CR LF line ends", std::nullopt, kLegacy + "\r\nstudio\r\n", "studio", Want::legacy, false, ""},
        {"legacy naming another computer", std::nullopt, kLegacy + "\n" + other + "\n", "studio", Want::fresh, false,
         ""},
        {"legacy malformed", std::nullopt, "not-a-uuid\nstudio\n", "studio", Want::fresh, false, ""},
    };
    for (const Branch& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string own_path = dir.file("tide_whistle_id_sender");
        const std::string legacy_path = dir.file("tide_whistle_id");
        if (r.own_file) write_file(own_path, *r.own_file);
        if (r.legacy_file) write_file(legacy_path, *r.legacy_file);

        testing::internal::CaptureStderr();
        std::string uuid = load_or_create_identity("sender", dir.path(), r.computer);
        std::string err = testing::internal::GetCapturedStderr();

        std::string message = r.message;
        if (size_t at = message.find("%p"); at != std::string::npos) message.replace(at, 2, own_path);
        EXPECT_EQ(err, message);
        EXPECT_TRUE(is_valid_uuid(uuid)) << uuid;
        switch (r.want) {
            case Want::own:
                EXPECT_EQ(uuid, kOwn);
                break;
            case Want::legacy:
                EXPECT_EQ(uuid, kLegacy);
                break;
            case Want::fresh:
                EXPECT_NE(uuid, kOwn);
                EXPECT_NE(uuid, kLegacy);
                break;
        }
        if (r.own_file_untouched)
            EXPECT_EQ(read_file(own_path), r.own_file);
        else
            EXPECT_EQ(read_file(own_path), uuid + "\n" + r.computer + "\n");
        EXPECT_EQ(read_file(legacy_path), r.legacy_file) << "the legacy file is never changed";
        // The next start finds what this one wrote.
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_or_create_identity("sender", dir.path(), r.computer), uuid);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// With an empty role the role's file and the older file are the same path. Malformed content
// cannot fall back to itself, so it is replaced in place and no second file appears.
TEST(LoadOrCreateIdentity, LegacyFileAloneWithEmptyRole) {
    TempDir dir;
    const std::string legacy_path = dir.file("tide_whistle_id");
    write_file(legacy_path, "garbage\n");
    testing::internal::CaptureStderr();
    std::string uuid = load_or_create_identity("", dir.path(), "studio");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[identity] " + legacy_path + " is malformed; regenerating\n");
    EXPECT_TRUE(is_valid_uuid(uuid));
    EXPECT_EQ(read_file(legacy_path), uuid + "\nstudio\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"tide_whistle_id"});
}

TEST(LoadOrCreateIdentity, RolesKeepTheirOwnFiles) {
    TempDir dir;
    std::string hub = load_or_create_identity("hub", dir.path(), "studio");
    std::string sender = load_or_create_identity("sender", dir.path(), "studio");
    std::string receiver = load_or_create_identity("receiver", dir.path(), "studio");
    EXPECT_NE(hub, sender);
    EXPECT_NE(sender, receiver);
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"tide_whistle_id_hub", "tide_whistle_id_receiver", "tide_whistle_id_sender"}));
    // Asked again after the other roles have written their files, to show that they did not
    // replace the hub's UUID.
    EXPECT_EQ(load_or_create_identity("hub", dir.path(), "studio"), hub);
}

// Two senders on two ports, or two named receivers, from one folder.
TEST(LoadOrCreateIdentity, InstancesOfARoleKeepFilesOfTheirOwn) {
    TempDir dir;
    write_file(dir.file("tide_whistle_id"), kLegacy + "\nstudio\n");
    const std::string plain = load_or_create_identity("sender", "", dir.path(), "studio");
    EXPECT_EQ(plain, kLegacy) << "the role's own file is unchanged: it still borrows";
    const std::string port = load_or_create_identity("sender", "5000", dir.path(), "studio");
    EXPECT_NE(port, plain) << "an instance never borrows: that would share an identity again";
    EXPECT_EQ(load_or_create_identity("sender", "5000", dir.path(), "studio"), port) << "and keeps it";
    EXPECT_EQ(read_file(dir.file("tide_whistle_id_sender_5000")), port + "\nstudio\n");

    const std::string den = load_or_create_identity("receiver", "Den", dir.path(), "studio");
    const std::string kitchen = load_or_create_identity("receiver",
                                                        "K\xc3\xbc"
                                                        "che/../x",
                                                        dir.path(), "studio");
    load_or_create_identity("receiver", ".hidden", dir.path(), "studio");
    EXPECT_NE(den, kitchen);
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"tide_whistle_id", "tide_whistle_id_receiver_%2Ehidden",
                                        "tide_whistle_id_receiver_Den", "tide_whistle_id_receiver_K%C3%BCche%2F..%2Fx",
                                        "tide_whistle_id_sender", "tide_whistle_id_sender_5000"}))
        << "every name stays one file inside the folder";

    // The same rules as the role's own file: a copy from another machine gets a new UUID.
    write_file(dir.file("tide_whistle_id_receiver_Den"), kOwn + "\nattic\n");
    testing::internal::CaptureStderr();
    const std::string fresh = load_or_create_identity("receiver", "Den", dir.path(), "studio");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("was written on 'attic'"), std::string::npos);
    EXPECT_NE(fresh, kOwn);
}

TEST(LoadOrCreateIdentity, UnwritableFolderGivesANonPersistentUuid) {
    TempDir dir;
    // A folder that does not exist cannot be written, not even by root.
    const std::string gone = dir.file("gone/");
    // The folder already ends in a slash, so the file name is joined on with nothing between.
    const std::string path = gone + "tide_whistle_id_receiver";
    const std::string warning = "[identity] warning: could not write " + path + "; running with non-persistent UUID\n";
    testing::internal::CaptureStderr();
    std::string first = load_or_create_identity("receiver", gone, "studio");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    testing::internal::CaptureStderr();
    // A second call warns again and gives another UUID, so the first one was not remembered within
    // the process.
    std::string second = load_or_create_identity("receiver", gone, "studio");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    EXPECT_TRUE(is_valid_uuid(first));
    EXPECT_NE(first, second);
}

TEST(LoadOrCreateIdentity, UsesTheExecutableFolder) {
    TempDir dir;
    set_executable_dir_override(dir.path());
    std::string uuid = load_or_create_identity("hub");
    // The override outlasts this test unless it is put back, so that happens before the ASSERT
    // below can leave the body.
    set_executable_dir_override("");
    auto content = read_file(dir.file("tide_whistle_id_hub"));
    ASSERT_TRUE(content);
    // 36 characters of UUID and a line feed make 37. The name after them belongs to the machine
    // running the test and is not compared.
    EXPECT_EQ(content->substr(0, 37), uuid + "\n");
}

}  // namespace
}  // namespace tw
