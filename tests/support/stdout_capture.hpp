#pragma once
// Reading what the code under test wrote to standard output.

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace testsupport {

// A console's output without its reports of slow statements, which a busy
// machine adds to any output that runs a statement.
inline std::string withoutSlowStatements(const std::string& console) {
    static const std::regex report("\r\n[^\n]*SLOW SQL >= 200ms\n[^\n]*\n");
    return std::regex_replace(console, report, "");
}

// Points file descriptor 1 at a temporary file while it lives.
class StdoutCapture {
public:
    StdoutCapture() : file_(std::tmpfile()) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(::fileno(file_), 1);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const {
        std::fflush(stdout);
        std::string out;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

}  // namespace testsupport
