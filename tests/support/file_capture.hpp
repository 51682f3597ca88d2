#pragma once
// Captures what a function writes to a FILE*, byte for byte.
#include <cstdio>
#include <functional>
#include <string>

namespace tw::test {

std::string captured_output(const std::function<void(std::FILE*)>& write);

}  // namespace tw::test
