#include "hub/web/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

namespace tw {
namespace {

using nlohmann::json;

// What the JSON library writes for a string, bad UTF-8 replaced.
std::string library_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string writer_text(const std::string& s) { return JsonWriter().string(s).take(); }

TEST(JsonWriter, StringsAsTheLibraryWritesThem) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::string rows[] = {
        "",
        "plain text",
        "quote \" backslash \\ slash / del \x7f",
        controls,
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two, three and four bytes
        "\xc0\x80",                                   // overlong NUL
        "\xe0\x80\x80",                               // overlong three-byte form
        "\xed\xa0\x80",                               // a surrogate
        "\xf4\x90\x80\x80",                           // above U+10FFFF
        "\xf5\x80",                                   // no lead byte at all
        "\x80 lone continuation",
        "\xe2\x82",          // cut at the end
        "\xe2\x82\x41",      // cut by an ASCII byte
        "\xf0\x9f\x98",      // four-byte form cut at the end
        "\xe2\xe2\x82\xac",  // a new lead byte inside a sequence
        "Desk\xff\xfe",
        std::string("nul\0inside", 10),
    };
    for (const std::string& s : rows) {
        SCOPED_TRACE(testing::PrintToString(s));
        EXPECT_EQ(writer_text(s), library_text(s));
    }
}

TEST(JsonWriter, RandomBytesAsTheLibraryWritesThem) {
    std::mt19937 random(20240611);
    // Mostly bytes that start, continue or break multi-byte sequences.
    const uint8_t interesting[] = {0x00, 0x1f, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                                   0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    std::uniform_int_distribution<size_t> length(0, 12), pick(0, sizeof interesting - 1);
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        for (size_t k = length(random); k > 0; --k) s += static_cast<char>(interesting[pick(random)]);
        ASSERT_EQ(writer_text(s), library_text(s)) << testing::PrintToString(s);
    }
}

std::string writer_number(double v) { return JsonWriter().number(v).take(); }

size_t significant_digits(const std::string& text) {
    size_t digits = 0;
    bool leading = true;
    for (char c : text.substr(0, text.find('e'))) {
        if (c < '0' || c > '9') continue;
        if (c != '0') leading = false;
        if (!leading) ++digits;
    }
    return digits;
}

TEST(JsonWriter, NumbersInTheLibrarysLayout) {
    const double rows[] = {0.0,
                           -0.0,
                           1.0,
                           -2.5,
                           0.5,
                           100.0,
                           0.1,
                           1.0 / 3.0,
                           1e15,
                           1e16,
                           1.5e16,
                           123456789012345.0,
                           1234567890123456.0,
                           0.001,
                           0.00012,
                           1e-5,
                           1.5e-7,
                           1e21,
                           -1e100,
                           1e-100,
                           5e-324,
                           1.7976931348623157e308,
                           2.2250738585072014e-308,
                           65535.0 / 32767.0,
                           std::nan(""),
                           INFINITY,
                           -INFINITY};
    for (double v : rows) {
        SCOPED_TRACE(v);
        EXPECT_EQ(writer_number(v), json(v).dump());
    }
}

TEST(JsonWriter, EveryLevelReadsBackAsTheLibrarysNumber) {
    // Where a level needs 16 or 17 digits the library now and then writes a
    // 17th, or ends one unit off the correctly rounded digit; the number read
    // back is the same, and ours is never the longer text.
    for (uint32_t level = 0; level <= 0xFFFF; ++level) {
        const double v = static_cast<float>(level) / 32767.0f;
        const std::string mine = writer_number(v), library = json(v).dump();
        if (mine == library) continue;
        ASSERT_EQ(json::parse(mine).get<double>(), v) << level << ": " << mine;
        ASSERT_EQ(json::parse(library).get<double>(), v) << level;
        ASSERT_GE(significant_digits(mine), 16u) << level << ": " << mine << " vs " << library;
        ASSERT_LE(mine.size(), library.size()) << level << ": " << mine << " vs " << library;
    }
}

TEST(JsonWriter, RandomDoublesReadBackExactly) {
    std::mt19937_64 random(20240612);
    for (int n = 0; n < 50000; ++n) {
        uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = writer_number(v);
        ASSERT_EQ(json::parse(text).get<double>(), v) << text;
        // A fraction or an exponent always, as the library writes doubles.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

TEST(JsonWriter, NestedValuesAsTheLibraryWritesThem) {
    JsonWriter w(8);  // too small: it grows
    w.begin_object()
        .key("a")
        .begin_array()
        .integer(-3)
        .unsigned_integer(18446744073709551615ull)
        .boolean(false)
        .end_array()
        .key("b")
        .begin_object()
        .end_object()
        .key("c")
        .begin_array()
        .end_array()
        .key("d")
        .begin_array()
        .begin_object()
        .key("x")
        .number(0.0)
        .key("y")
        .number(1.0f / 32767.0f)
        .end_object()
        .begin_object()
        .key("z")
        .number(0.5)
        .end_object()
        .end_array()
        .key("e")
        .string("t\xff")
        .key("f")
        .number(std::nan(""))
        .key("g")
        .raw(R"([1,{"h":null}])")
        .key("i")
        .begin_array()
        .begin_array()
        .end_array()
        .raw("2")
        .begin_object()
        .end_object()
        .end_array()
        .end_object();
    json expected = {{"a", {-3, 18446744073709551615ull, false}},
                     {"b", json::object()},
                     {"c", json::array()},
                     {"d", {{{"x", 0.0}, {"y", static_cast<double>(1.0f / 32767.0f)}}, {{"z", 0.5}}}},
                     {"e", "t\xff"},
                     {"f", std::nan("")},
                     {"g", {1, {{"h", nullptr}}}},
                     {"i", {json::array(), 2, json::object()}}};
    EXPECT_EQ(w.take(), expected.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(w.begin_array().end_array().take(), "[]") << "an empty writer after take()";
}

}  // namespace
}  // namespace tw
