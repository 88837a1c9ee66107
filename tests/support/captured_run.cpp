// Runs a piece of the program with standard output captured; needs
// GoogleTest for its report of a run that would hang.

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "test_platform.h"

namespace test_platform {

namespace {

// Standard output into a binary temporary file and back, byte for byte: a
// text-mode read would stop at a 1A byte on Windows.
class stdout_capture {
public:
    stdout_capture() {
        std::fflush(stdout);
        sink = std::tmpfile();
        saved = dup(fileno(stdout));
        if (sink != nullptr) dup2(fileno(sink), fileno(stdout));
    }
    std::string finish() {
        std::fflush(stdout);
        dup2(saved, fileno(stdout));
        close(saved);
        std::string text;
        if (sink == nullptr) return text;
        std::rewind(sink);
        std::array<char, 4096> chunk{};
        for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), sink)) > 0;) text.append(chunk.data(), n);
        std::fclose(sink);
        return text;
    }

private:
    std::FILE* sink = nullptr;
    int saved = -1;
};

}  // namespace

std::string run_captured(const std::function<void()>& body, int& code) {
    code = -1;
    stdout_capture capture;
    try {
        body();
    } catch (const exit_called& e) {
        code = e.code;
    } catch (const runaway&) {
        capture.finish();
        ADD_FAILURE() << "virtual time ran away: the program would hang";
        return {};
    }
    return capture.finish();
}

}  // namespace test_platform
