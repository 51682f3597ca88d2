#include "tests/support/hostile_text.hpp"

#include <gtest/gtest.h>

#include <locale.h>
#include <wchar.h>

#include <cstdint>
#include <string>

namespace tw::test {

const std::vector<HostileText>& hostile_texts() {
    static const std::vector<HostileText> texts = {
        {"colour and screen clear", "Den\x1b[31m\x1b[2J"},
        {"window title", "Den\x1b]0;owned\x07"},
        {"line controls", "Den\r\n\b\t\x7f"},
        {"C1 control sequence introducer",
         "Den\xc2\x9b"
         "2J"},
        {"raw C1 byte",
         "Den\x9b"
         "2J"},
        {"right-to-left override",
         "Den\xe2\x80\xae"
         "4644:5.0.0.01"},
        {"isolates and embeddings",
         "\xe2\x81\xa7"
         "Den\xe2\x80\xab\xe2\x81\xa9"},
        {"zero-width characters",
         "D\xe2\x80\x8b"
         "e\xef\xbb\xbf"
         "n\xe2\x80\x8d"},
        {"line and paragraph separators",
         "Den\xe2\x80\xa8"
         "Attic\xe2\x80\xa9"},
        {"tags", "Den\xf3\xa0\x80\x81\xf3\xa0\x81\x81"},
        {"broken UTF-8", "Den\xe2\x80\xff\xc0\xaf"},
        // Padded or cut by bytes, each of these ends at another column or breaks a character.
        {"short name of wide and 2-byte characters",
         "K\xc3\xbc"
         "che \xe5\xae\xa2\xe5\x8e\x85"},
        {"long name of wide characters",
         "\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac"
         "\xe5\xa3\xb0\xe5\x99\xa8\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8\xe5\xae\xa2"
         "\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0"
         "\xe5\x99\xa8"},
        {"a wide character across the edge",
         "A\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8\xe5\xae\xa2\xe5\x8e\x85"
         "\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8"
         "\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac\xe5\xa3\xb0\xe5\x99\xa8\xe5\xae\xa2\xe5\x8e\x85\xe6\x89\xac"
         "\xe5\xa3\xb0\xe5\x99\xa8"},
        {"long name of 2-byte characters",
         "K\xc3\xbc"
         "che \xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc"
         "\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc"
         "\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc"
         "\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"},
        {"long name of combining marks",
         "Loo\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82"
         "o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82"
         "o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82"
         "o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82"
         "o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82o\xcc\x82"},
    };
    return texts;
}

namespace {

std::string described(const char* what, std::string_view shown, size_t at) {
    return std::string(what) + " at byte " + std::to_string(at) + " of " + std::to_string(shown.size());
}

bool format_character(uint32_t cp) {
    return cp == 0x00AD || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

std::string first_unshowable(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            if ((b < 0x20 && b != '\n' && b != '\r') || b == 0x7F) return described("control byte", s, i);
            ++i;
            continue;
        }
        size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
        if (n == 0 || i + n > s.size()) return described("broken UTF-8", s, i);
        uint32_t cp = b & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return described("broken UTF-8", s, i);
            cp = cp << 6 | (c & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return described("broken UTF-8", s, i);
        if (cp <= 0x9F) return described("C1 control", s, i);
        if (format_character(cp)) return described("format character", s, i);
        i += n;
    }
    return "";
}

size_t shown_columns(std::string_view shown) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    const locale_t before = uselocale(utf8);
    size_t columns = 0;
    mbstate_t state{};
    for (size_t i = 0; i < shown.size();) {
        if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
            i += 2;
            while (i < shown.size() && !(shown[i] >= 0x40 && shown[i] <= 0x7E)) ++i;
            ++i;  // the final byte
            continue;
        }
        wchar_t wc = 0;
        const size_t n = mbrtowc(&wc, shown.data() + i, shown.size() - i, &state);
        if (n == 0 || n > shown.size() - i) {  // a NUL, or not a character: one column, as '?'
            state = mbstate_t{};
            ++columns;
            ++i;
            continue;
        }
        const int w = wcwidth(wc);
        columns += w < 0 ? 1 : static_cast<size_t>(w);
        i += n;
    }
    uselocale(before);
    return columns;
}

void expect_name_field(const std::string& row, const std::string& before, const std::string& after,
                       size_t columns) {
    ASSERT_GE(row.size(), before.size() + after.size()) << testing::PrintToString(row);
    ASSERT_EQ(row.substr(0, before.size()), before) << testing::PrintToString(row);
    ASSERT_EQ(row.substr(row.size() - after.size()), after) << testing::PrintToString(row);
    const std::string name = row.substr(before.size(), row.size() - before.size() - after.size());
    EXPECT_EQ(first_unshowable(name), "") << testing::PrintToString(name);
    EXPECT_EQ(shown_columns(name), columns) << testing::PrintToString(name);
}

}  // namespace tw::test
