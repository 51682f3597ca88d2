#pragma once
// A pipe that stands in for standard input when it is not a terminal: while it
// lives, the process's standard input is its read end.
#include <string>

namespace tw::test {

class StdinPipe {
public:
    StdinPipe();
    ~StdinPipe();
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;

    bool ok() const { return saved_stdin_ >= 0; }
    void write(const std::string& bytes);
    // Standard input then reads end of file once the written bytes are taken.
    void close_write();

private:
    int write_end_ = -1;
    int saved_stdin_ = -1;
};

}  // namespace tw::test
