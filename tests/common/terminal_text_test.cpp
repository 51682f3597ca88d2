#include "common/text/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(TerminalText, ControlBytesAndBrokenUtf8Replaced) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"plain", "Built-in Microphone (USB)", "Built-in Microphone (USB)"},
        {"empty", "", ""},
        {"escape sequence", "Mic\x1b[2J\x1b]0;title\x07", "Mic?[2J?]0;title?"},
        {"line controls", "a\tb\r\nc\b", "a?b??c?"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a?b?"},
        {"UTF-8 kept", "H\xc3\xb6rer \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa7",
         "H\xc3\xb6rer \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa7"},
        {"no-break space kept",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"C1 control (CSI) as UTF-8",
         "a\xc2\x9b"
         "2J",
         "a?2J"},
        {"C1 control as a raw byte",
         "a\x9b"
         "2J",
         "a?2J"},
        {"right-to-left override",
         "evil\xe2\x80\xae"
         "gnp.exe",
         "evil?gnp.exe"},
        {"isolates",
         "\xe2\x81\xa6"
         "a\xe2\x81\xa7"
         "b\xe2\x81\xa8"
         "c\xe2\x81\xa9",
         "?a?b?c?"},
        {"zero-width and byte order marks",
         "a\xe2\x80\x8b"
         "b\xef\xbb\xbf"
         "c",
         "a?b?c"},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a?b"},
        {"tag characters",
         "a\xf3\xa0\x80\x81"
         "b",
         "a?b"},
        {"arrows and dashes kept",
         "a\xe2\x86\x92"
         "b \xe2\x80\x94 c",
         "a\xe2\x86\x92"
         "b \xe2\x80\x94 c"},
        {"invalid lead byte", "\xff\xfe", "??"},
        {"cut-off character", "ab\xe6\x97", "ab??"},
        {"overlong slash", "\xc0\xaf", "??"},
        {"overlong three bytes", "\xe0\x80\xaf", "???"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "????"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(terminal_safe(r.in), r.out);
    }
}

}  // namespace
}  // namespace tw
