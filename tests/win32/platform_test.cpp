// The Win32 platform layer, run under Wine: port names, paths, error texts,
// the keyboard wait on redirected input, the timer resolution and interrupts.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform.h"
#include "win32_process.h"
#include "win32_serial.h"

namespace {

TEST(Win32Ports, ANumberSelectsComNAndNothingElseNamesADevice) {
    std::array<char, 16> path{};
    struct numbered {
        int number;
        const char* device;
    };
    for (const numbered n : {numbered{1, "\\\\.\\COM1"}, {10, "\\\\.\\COM10"}, {255, "\\\\.\\COM255"}}) {
        ASSERT_TRUE(platform::port_device(n.number, path));
        EXPECT_STREQ(path.data(), n.device);
        // Skipping four characters drops the "\\.\" prefix, so the label for "\\.\COM10" is
        // "COM10".
        EXPECT_STREQ(platform::device_label(path.data()), n.device + 4);
    }
    // The wide form "\\.\COM255" is 10 characters, so with its terminator it fits the 16-byte
    // buffer that the loop above fills for three-digit ports.
    EXPECT_EQ(std::strlen("\\\\.\\COM255"), 10u);
    // Only a number selects a port, so a Linux device path, an already built device path, "COM3"
    // and even "3" are each refused as device names.
    for (const char* given : {"/dev/ttyS0", "\\\\.\\COM3", "COM3", "3"})
        EXPECT_FALSE(platform::names_device(given)) << given;
}

// The line flags were first set as one word, (reported & 0xFFFFDCD1) | 0x1011:
// the named fields must come to the same word from whatever the port
// reported, each bit alone set or alone cleared.
TEST(Win32Ports, LineFlagsSetTheirBitsAndKeepTheRest) {
    // The DCB's bitfields form one 32-bit flags word right after BaudRate.
    constexpr std::size_t flags_offset = offsetof(DCB, BaudRate) + sizeof(DWORD);
    // This checks that the flags word ends exactly where wReserved begins, so the offset computed
    // above lands on the bitfield word in this DCB layout.
    static_assert(offsetof(DCB, wReserved) == flags_offset + sizeof(DWORD));
    for (int bit = 0; bit < 32; ++bit) {
        // Each bit position is tried twice, once as the only set bit and once as the only cleared
        // bit. Across all 32 positions, every bit is seen both kept and overridden. For bit 0 set
        // alone, the expected word is (1 & 0xFFFFDCD1) | 0x1011 = 0x1011.
        for (const DWORD reported : {DWORD{1} << bit, ~(DWORD{1} << bit)}) {
            DCB dcb{};
            // Bitfields have no address, so the whole word is written and read back with memcpy
            // rather than through the named fields.
            std::memcpy(reinterpret_cast<char*>(&dcb) + flags_offset, &reported, sizeof reported);
            platform::win32::set_line_flags(dcb);
            DWORD flags = 0;
            std::memcpy(&flags, reinterpret_cast<const char*>(&dcb) + flags_offset, sizeof flags);
            EXPECT_EQ(flags, (reported & 0xFFFFDCD1u) | 0x1011u) << std::hex << reported;
        }
    }
}

TEST(Win32Ports, AMissingPortFailsWithTheSystemsReason) {
    // This expects COM254 not to exist, so the open fails and leaves a nonzero error for
    // serial_error.
    EXPECT_EQ(platform::serial_open("\\\\.\\COM254"), platform::invalid_handle);
    EXPECT_NE(platform::serial_error(), 0u);
    const std::string text = platform::error_text(platform::serial_error());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

// What body writes on standard error, through a binary pipe (LF line ends);
// the help is far shorter than the pipe holds.
std::string stderr_of(void (*body)()) {
    // Flushing first keeps text already buffered for the real standard error out of the pipe.
    std::fflush(stderr);
    int pipe_ends[2];
    // body runs before anything reads the pipe, so its output must fit in the 65536-byte pipe
    // buffer or its writes would block.
    if (_pipe(pipe_ends, 65536, _O_BINARY) != 0) return "(no pipe)";
    const int saved = _dup(2);
    _dup2(pipe_ends[1], 2);
    // After this close and the restore of descriptor 2 below, no write end remains open, which
    // lets the read loop see end of file instead of blocking.
    _close(pipe_ends[1]);
    body();
    std::fflush(stderr);
    // Standard error must be put back before reading, otherwise descriptor 2 would still hold a
    // write end and _read would never return 0.
    _dup2(saved, 2);
    _close(saved);
    std::string text;
    std::array<char, 4096> chunk{};
    for (int n; (n = _read(pipe_ends[0], chunk.data(), static_cast<unsigned>(chunk.size()))) > 0;)
        text.append(chunk.data(), static_cast<std::size_t>(n));
    _close(pipe_ends[0]);
    return text;
}

// Windows does not say who holds a port; a refused open names the usual
// holders. Wine does not enforce share mode 0, so no real open shows this here.
TEST(Win32Ports, ARefusedOpenBlamesAnotherProgram) {
    const std::string held =
        "brontal: COM3 is held by another program (a terminal, a second flasher, a modem "
        "manager); close it and run again\n";
    // Access denied and sharing violation both produce the same advice.
    EXPECT_EQ(stderr_of([] { platform::print_open_help("\\\\.\\COM3", ERROR_ACCESS_DENIED); }), held);
    EXPECT_EQ(stderr_of([] { platform::print_open_help("\\\\.\\COM3", ERROR_SHARING_VIOLATION); }), held);
    // Any other failure prints nothing.
    EXPECT_EQ(stderr_of([] { platform::print_open_help("\\\\.\\COM3", ERROR_GEN_FAILURE); }), "");
}

TEST(Win32Errors, TheSystemsTextOnOneLineOrTheNumber) {
    const std::string denied = platform::error_text(ERROR_ACCESS_DENIED);
    EXPECT_NE(denied.find("ccess"), std::string::npos) << denied;
    EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
    // A code with no system text falls back to its decimal number: 0x2000FFFF gives 536936447.
    EXPECT_STREQ(platform::error_text(0x2000FFFF), "system error 536936447");
}

class Win32Files : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes from sharing a directory.
        dir = std::filesystem::temp_directory_path() / ("brontal-win32-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(dir / "adir");
        // The file is written in binary, so the CR survives and the file is exactly 5 bytes; a
        // text-mode read would return fewer.
        std::ofstream(dir / "five.txt", std::ios::binary) << "a\r\nb\n";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
};

TEST_F(Win32Files, FullPathsOpensAndLengths) {
    std::array<char, 260> full{};
    const std::filesystem::path old = std::filesystem::current_path();
    // The relative path "adir/../five.txt" is resolved against the current directory, so the
    // directory is changed to the test's own for the call.
    std::filesystem::current_path(dir);
    ASSERT_TRUE(platform::full_path(full.data(), full.size(), "adir/../five.txt"));
    std::filesystem::current_path(old);
    EXPECT_EQ(std::filesystem::path(full.data()), dir / "five.txt");
    // A path of more than 300 characters cannot fit the 260-byte buffer, so full_path must report
    // failure.
    EXPECT_FALSE(platform::full_path(full.data(), full.size(), ("C:\\" + std::string(300, 'n')).c_str()));

    platform::error_code error = 0;
    std::FILE* file = platform::open_for_reading((dir / "five.txt").string().c_str(), error);
    ASSERT_NE(file, nullptr);
    platform::file_version open_version;
    platform::file_version named_version;
    EXPECT_TRUE(platform::file_version_of(file, open_version, error));
    EXPECT_EQ(open_version.length, 5);
    EXPECT_TRUE(platform::path_version((dir / "five.txt").string().c_str(), named_version, error));
    // Asking by open handle and asking by name must yield equal versions, length included.
    EXPECT_EQ(named_version, open_version) << "the same file, whether asked by handle or by name";
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(platform::read_chunk(file, bytes.data(), bytes.size(), error), 5u) << "binary: no CR LF translation";
    EXPECT_EQ(error, 0u);
    std::fclose(file);
}

// Standard output shows a load file's failure in the runtime's words, as on
// Linux, whatever the system calls it.
TEST_F(Win32Files, AFailedOpenReadsInTheRuntimesWords) {
    struct refused {
        std::filesystem::path path;
        const char* words;
    };
    for (const refused& r :
         {refused{dir / "none.txt", "No such file or directory"},
          refused{dir / "none" / "five.txt", "No such file or directory"}, refused{dir / "adir", "Is a directory"}}) {
        platform::error_code error = 0;
        EXPECT_EQ(platform::open_for_reading(r.path.string().c_str(), error), nullptr) << r.path;
        // The failure is reported in the C runtime's strerror words, for a missing file, a missing
        // parent directory and a directory alike.
        EXPECT_STREQ(platform::file_error_text(error), r.words) << r.path;
    }
}

TEST(Win32Errors, FileErrorsMapToTheRuntimesErrnoAndTheSystemAddsWhatItLoses) {
    struct mapped {
        DWORD system;
        int runtime;
        bool system_says_more;
    };
    for (const mapped m : {mapped{ERROR_FILE_NOT_FOUND, ENOENT, false}, mapped{ERROR_PATH_NOT_FOUND, ENOENT, false},
                           mapped{ERROR_ACCESS_DENIED, EACCES, false}, mapped{ERROR_SHARING_VIOLATION, EACCES, true},
                           mapped{ERROR_LOCK_VIOLATION, EACCES, true}, mapped{ERROR_CRC, EIO, true},
                           mapped{336, EISDIR, false}, mapped{0x2000FFFF, EIO, false}}) {
        EXPECT_STREQ(platform::file_error_text(m.system), std::strerror(m.runtime)) << m.system;
        // A lambda must not capture anything to convert to the function pointer that stderr_of
        // takes, so the current code reaches it through a static.
        static DWORD current = 0;
        current = m.system;
        const std::string help = stderr_of([] { platform::print_file_help("Z:\\f.s19", current); });
        // Codes flagged here lose detail when mapped to errno, so the system's own text is added
        // on standard error; for the rest, nothing is printed.
        if (m.system_says_more) {
            EXPECT_EQ(help, std::string("brontal: Z:\\f.s19: ") + platform::error_text(m.system) + "\n");
        } else {
            EXPECT_EQ(help, "") << m.system << " has no text of its own, or none beyond the runtime's";
        }
    }
}

// Puts a pipe in place of standard input for one test.
class Win32Keyboard : public testing::Test {
protected:
    void SetUp() override {
        saved = GetStdHandle(STD_INPUT_HANDLE);
        ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
        // platform reads the keyboard through the standard input handle, so swapping in the pipe's
        // read end feeds it the bytes written by put.
        SetStdHandle(STD_INPUT_HANDLE, reader);
    }
    void TearDown() override {
        SetStdHandle(STD_INPUT_HANDLE, saved);
        CloseHandle(reader);
        // A test may already have closed the writer and set it to nullptr to mark that.
        if (writer != nullptr) CloseHandle(writer);
    }
    void put(const char* bytes) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(writer, bytes, static_cast<DWORD>(std::strlen(bytes)), &n, nullptr));
    }
    HANDLE saved = nullptr;
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
};

TEST_F(Win32Keyboard, EachByteOfAPipeIsOneKeyAndItsEndNeverWaits) {
    EXPECT_FALSE(platform::key_waiting()) << "an open pipe without data has no key";
    put("xy");
    EXPECT_TRUE(platform::key_waiting());
    EXPECT_EQ(platform::take_key(), 'x');
    EXPECT_TRUE(platform::key_waiting());
    EXPECT_EQ(platform::take_key(), 'y');
    EXPECT_FALSE(platform::key_waiting());
    CloseHandle(writer);
    // Setting the writer to nullptr stops TearDown from closing the handle a second time.
    writer = nullptr;
    for (int prompt = 0; prompt < 3; ++prompt) {
        // Once the writer is closed, each wait returns at once and take_key reports -1, so a
        // prompt can never hang on ended input.
        EXPECT_TRUE(platform::key_waiting()) << "end of input ends every later wait at once";
        EXPECT_EQ(platform::take_key(), -1);
    }
}

TEST(Win32Process, AsksForAOneMillisecondTimer) {
    // console_init is the call expected to raise the system timer to one millisecond; the check
    // below reads that back.
    platform::console_init();
    EXPECT_TRUE(platform::win32::timer_resolution_raised());
}

}  // namespace
