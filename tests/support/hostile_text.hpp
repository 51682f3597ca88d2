#pragma once
// Texts as a stranger on the LAN, or a device driver, may hand them over:
// escape sequences, C0 and C1 controls, broken UTF-8, the format characters
// that reorder or hide what follows them on a line, and long names of
// characters wider or narrower than their bytes.
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

struct HostileText {
    const char* what;
    std::string text;
};
const std::vector<HostileText>& hostile_texts();

// What in `shown` a terminal would act on, or leave undrawn, rather than show:
// an escape or other control byte (line ends allowed), a C1 control, broken
// UTF-8 or a format or separator character. Empty when there is none.
std::string first_unshowable(std::string_view shown);

// The columns a terminal draws `shown` in, by the C library's character
// widths; escape sequences (CSI) take none.
size_t shown_columns(std::string_view shown);

// Checks that `row` is `before`, a name field, then `after`, and that the name
// is all showable and drawn in exactly `columns` columns.
void expect_name_field(const std::string& row, const std::string& before, const std::string& after,
                       size_t columns);

}  // namespace tw::test
