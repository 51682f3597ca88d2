#include "common/text/display_columns.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tw {
namespace {

TEST(DisplayColumns, ColumnsOfOneCharacter) {
    struct Row {
        uint32_t code_point;
        int columns;
    };
    const Row rows[] = {
        {'A', 1},      {0xE9, 1},    {0x20AC, 1},   // ASCII, Latin-1, the euro sign
        {0x0301, 0},   {0x0300, 0},  {0x036F, 0},   // combining accents, first and last
        {0x20DD, 0},   {0xFE0F, 0},  {0xE0100, 0},  // enclosing circle, variation selectors
        {0x1160, 0},   {0x11FF, 0},                 // Hangul vowels and final consonants that join a syllable
        {0x1100, 2},   {0xAC00, 2},  {0xD7A3, 2},   // Hangul leading consonants and syllables
        {0x3000, 2},   {0x3042, 2},  {0x303F, 1},   // ideographic space, hiragana, the half-space filler
        {0x4E00, 2},   {0x9FFF, 2},  {0xA4C6, 2},  {0xA4D0, 1},  // ideographs, Yi; Lisu after them
        {0xFF21, 2},   {0xFF60, 2},  {0xFF61, 1},                // fullwidth forms; halfwidth katakana after them
        {0x1F3A7, 2},  {0x1F600, 2}, {0x1F321, 1},               // emoji; a symbol drawn as text
        {0x20000, 2},  {0x2FFFD, 2}, {0x3134A, 2},               // the ideograph planes
        {0x10FFFF, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << r.code_point);
        EXPECT_EQ(character_columns(r.code_point), r.columns);
    }
}

TEST(DisplayColumns, FieldsCutAtACharacterAndPaddedToTheirWidth) {
    struct Row {
        const char* name;
        std::string text;
        size_t width;
        std::string field;
    };
    const Row rows[] = {
        {"2-byte characters fit to the edge",
         "K\xc3\xbc"
         "che",
         4,
         "K\xc3\xbc"
         "ch"},
        {"2-byte character at the cut", "Lautsprecher-\xc3\xa4\xc3\xb6\xc3\xbc", 15, "Lautsprecher-\xc3\xa4\xc3\xb6"},
        {"2-byte characters padded by columns", "\xc3\xa4\xc3\xb6\xc3\xbc", 5, "\xc3\xa4\xc3\xb6\xc3\xbc  "},
        {"3-byte narrow character at the cut", "10 \xe2\x82\xac\xe2\x82\xac", 4, "10 \xe2\x82\xac"},
        {"wide characters fill the field", "\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac", 4, "\xe5\xae\xa2\xe5\x8e\x85"},
        {"a wide character across the edge is left out", "\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac", 5,
         "\xe5\xae\xa2\xe5\x8e\x85 "},
        {"wide characters padded by columns", "\xe5\xae\xa2\xe5\x8e\x85", 6, "\xe5\xae\xa2\xe5\x8e\x85  "},
        {"a wide character in a one-column field", "\xe5\xae\xa2", 1, " "},
        {"4-byte wide character",
         "\xf0\x9f\x8e\xa7"
         "Mix",
         3,
         "\xf0\x9f\x8e\xa7"
         "M"},
        {"fullwidth letters", "\xef\xbc\xa1\xef\xbc\xa2", 3, "\xef\xbc\xa1 "},
        {"a combining mark stays with its character at the edge", "Cafe\xcc\x81 Bar", 4, "Cafe\xcc\x81"},
        {"a combining mark goes with its character", "Cafe\xcc\x81", 3, "Caf"},
        {"combining marks take no column",
         "a\xcc\x81\xcc\x82"
         "b",
         4,
         "a\xcc\x81\xcc\x82"
         "b  "},
        {"a broken byte is one column",
         "a\xff"
         "bc",
         3,
         "a\xff"
         "b"},
        {"width 0",
         "\xc3\xa4"
         "b",
         0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(column_field(r.text, r.width), r.field);
    }
}

TEST(DisplayColumns, AsciiFieldsAreThoseOfPrintf) {
    const std::string texts[] = {"",
                                 "Line In",
                                 std::string(39, 'x'),
                                 std::string(40, 'y'),
                                 "USB Audio CODEC Analog Stereo With A Very Long Name",
                                 "Evil?[2J?]0;x?"};
    for (const std::string& t : texts) {
        for (int width : {0, 1, 24, 40}) {
            SCOPED_TRACE(testing::Message() << '"' << t << "\" in " << width);
            char cut[128], run_on[128];
            std::snprintf(cut, sizeof cut, "%-*.*s", width, width, t.c_str());
            std::snprintf(run_on, sizeof run_on, "%-*s", width, t.c_str());
            EXPECT_EQ(column_field(t, static_cast<size_t>(width)), cut);
            EXPECT_EQ(column_field(t, static_cast<size_t>(width), FieldOverflow::run_on), run_on);
        }
    }
}

TEST(DisplayColumns, RunOnFieldsPadByColumnsAndNeverCut) {
    const std::string wide =
        "\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8";  // 5 characters, 10 columns
    EXPECT_EQ(column_field(wide, 14, FieldOverflow::run_on), wide + "    ");
    EXPECT_EQ(column_field(wide, 9, FieldOverflow::run_on), wide);
    EXPECT_EQ(column_field("Cafe\xcc\x81", 6, FieldOverflow::run_on), "Cafe\xcc\x81  ");
}

}  // namespace
}  // namespace tw
