// The record of an update (BRONTAL_RECORD) on the virtual clock, and the
// SHA-256 of its load files.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <array>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "record.h"
#include "record_format.h"
#include "sha256.h"
#include "simulated_device.h"
#include "test_platform.h"

namespace {

// Writes each byte as two lowercase digits, high nibble first, so the byte 0xba becomes "ba".
std::string hex_of(const sha256::digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

struct hash_case {
    std::string message;
    const char* digest;
};

// Known answers, around the 55/56/64-byte edges of the padding among them.
TEST(Sha256, KnownAnswersWhetherFedWholeOrByteByByte) {
    // SHA-256 pads with one 0x80 byte and an 8-byte length. 55 bytes + 1 + 8 fills one 64-byte
    // block exactly, while 56 bytes needs a second block, and 64 bytes fills a block before any
    // padding.
    const std::vector<hash_case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    // Each message is hashed twice, once in a single add and once a byte at a time, so buffering
    // across calls must give the same digest.
    for (const hash_case& c : cases) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.message.data());
        sha256::state whole;
        sha256::begin(whole);
        sha256::add(whole, bytes, c.message.size());
        EXPECT_EQ(hex_of(sha256::end(whole)), c.digest) << c.message.size() << " bytes";
        sha256::state split;
        sha256::begin(split);
        for (std::size_t i = 0; i < c.message.size(); ++i) sha256::add(split, bytes + i, 1);
        EXPECT_EQ(hex_of(sha256::end(split)), c.digest) << c.message.size() << " bytes, one at a time";
    }
}

// 1000 is not a multiple of 64, so most chunks end partway through a block and the state must
// carry the remainder into the next add.
TEST(Sha256, AMillionBytesInChunksThatCrossTheBlocks) {
    const std::string chunk(1000, 'a');
    sha256::state s;
    sha256::begin(s);
    for (int i = 0; i < 1000; ++i) sha256::add(s, reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    EXPECT_EQ(hex_of(sha256::end(s)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// getline removes only the '\n'. A '\r' left at the end of a line stays part of that line's text.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits on any whitespace, so repeated spaces produce no empty fields.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    return f;
}

// Decodes whole pairs of hex digits only, the same way recorded_bytes does in the replay test.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A path as the record quotes it.
std::string quoted(const std::string& path) {
    std::string q = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') q += '\\';
        q += c;
    }
    return q + "\"";
}

struct outcome {
    std::string out;
    int code = -1;
    std::vector<test_platform::sent_byte> sent;
    std::vector<test_platform::received_byte> received;
};

// Every test shares this one path, which is why run() deletes it first.
const std::string record_path = test_platform::temp_dir() + "/record.txt";

// Deletes the previous record, starts the simulated device from tick_base and fixes the clock at
// 1700000000. It sets BRONTAL_RECORD only when recorded is true, queues 20 'k' keys and then calls
// faults. Because faults runs last, it can override any of these settings, as the test at the end
// of the file does for the environment.
outcome run(
    const quorvel_sim::options& o, std::vector<std::string> args, bool recorded, std::uint32_t tick_base = 0,
    const std::function<void()>& faults = [] {}) {
    std::remove(record_path.c_str());
    test_platform::start_with_device(o, tick_base);
    test_platform::set_calendar(1'700'000'000, false);
    if (recorded) test_platform::set_environment("BRONTAL_RECORD", record_path);
    test_platform::press_keys(std::string(20, 'k'));
    faults();
    // Kept static so the pointer taken by data() stays valid while driver::run reads argv.
    static std::string program = "brontal";
    std::vector<char*> argv{program.data()};
    // args is taken by value, so its strings are writable and data() gives the char* that argv
    // needs.
    for (std::string& a : args) argv.push_back(a.data());
    outcome r;
    r.out = test_platform::run_captured([&] { driver::run(static_cast<int>(argv.size()), argv.data()); }, r.code);
    r.sent = test_platform::sent();
    r.received = test_platform::received();
    return r;
}

// Each files object creates the three load files again with fixed contents.
struct files {
    std::string one = test_platform::make_file("rec1.txt", "abc");  // its SHA-256 is a known answer
    std::string two = test_platform::make_file("rec2.txt", "b1\nb2\n");
    std::string three = test_platform::make_file("rec3.txt", "c1\n");
};

class WholeRecord : public testing::TestWithParam<std::uint32_t> {};

// Every byte and its time and speed, as the port saw them; the phases in
// order; the end. The run itself is the same as without the record.
TEST_P(WholeRecord, HoldsTheConversationAsThePortSawIt) {
    const files f;
    quorvel_sim::options o;
    o.fault = quorvel_sim::line_fault::reject_once;
    o.fault_at = {1, 1};
    // The same run is made without and with a record. Matching output and byte times show that
    // recording does not change the run.
    const outcome plain = run(o, {"/dev/test", f.one, f.two, f.three, "-f"}, false, GetParam());
    const outcome r = run(o, {"/dev/test", f.one, f.two, f.three, "-f"}, true, GetParam());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, plain.out);
    ASSERT_EQ(r.sent.size(), plain.sent.size());
    for (std::size_t i = 0; i < r.sent.size(); ++i) {
        EXPECT_EQ(r.sent[i].time_ms, plain.sent[i].time_ms);
        EXPECT_EQ(r.sent[i].value, plain.sent[i].value);
    }

    const std::vector<std::string> lines = lines_of(record_path);
    ASSERT_GT(lines.size(), 12u);
    EXPECT_EQ(lines[0], "brontal-record 1");
    EXPECT_EQ(lines[1], "version 1.0");
    // The start line gives the fixed clock both as raw seconds and as UTC text.
    EXPECT_EQ(lines[2], "started 1700000000 2023-11-14T22:13:20Z");
    EXPECT_EQ(lines[3], "args 6");
    EXPECT_EQ(lines[4], "arg 0 \"brontal\"");
    EXPECT_EQ(lines[5], "arg 1 \"/dev/test\"");
    EXPECT_EQ(lines[9], "arg 5 \"-f\"");
    EXPECT_EQ(lines[10],
              "file 1 size 3 sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad " + quoted(f.one));
    EXPECT_EQ(lines[11].rfind("file 2 size 6 sha256 ", 0), 0u) << lines[11];

    std::vector<test_platform::sent_byte> written;
    std::vector<test_platform::received_byte> read;
    std::vector<std::string> marks;
    // Every event line must parse as an event. Each decoded byte of a "w" or "r" line takes that
    // line's time, and written bytes also keep its speed.
    for (std::size_t i = 13; i < lines.size(); ++i) {
        record_format::event_line parsed;
        EXPECT_EQ(record_format::parse_event(lines[i], parsed), record_format::parsed::event) << lines[i];
        const std::vector<std::string> f = fields(lines[i]);
        ASSERT_GE(f.size(), 2u) << lines[i];
        const std::uint64_t ms = std::stoull(f[1]);
        if (f[0] == "w" || f[0] == "r") {
            ASSERT_EQ(f.size(), 4u) << lines[i];
            for (char c : unhex(f[3])) {
                if (f[0] == "w") {
                    written.push_back({ms, static_cast<std::uint32_t>(std::stoul(f[2])), static_cast<std::uint8_t>(c)});
                } else {
                    read.push_back({ms, static_cast<std::uint8_t>(c), 0});
                }
            }
        } else {
            // Keeps the kind and everything after the time field. For example "retry 30 1 1"
            // becomes "retry 1 1", so marks can be compared without timing.
            marks.push_back(lines[i].substr(0, lines[i].find(' ')) +
                            lines[i].substr(lines[i].find(' ', f[0].size() + 1)));
        }
    }
    // The record's writes must match the port's sent bytes one by one: the same count, order,
    // time, speed and value.
    ASSERT_EQ(written.size(), r.sent.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].time_ms, r.sent[i].time_ms) << i;
        EXPECT_EQ(written[i].baud, r.sent[i].baud) << i;
        EXPECT_EQ(written[i].value, r.sent[i].value) << i;
    }
    ASSERT_EQ(read.size(), r.received.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].time_ms, r.received[i].time_ms) << i;
        EXPECT_EQ(read[i].value, r.received[i].value) << i;
    }
    const std::vector<std::string> expected_marks = {"phase wake-up",
                                                     "phase activation",
                                                     "phase speed",
                                                     "speed 57600",
                                                     "phase scrub",
                                                     "phase file-1",
                                                     "retry 1 1",
                                                     "line 1 1",
                                                     "phase file-2",
                                                     "line 2 1",
                                                     "line 2 2",
                                                     "phase file-3",
                                                     "line 3 1",
                                                     "phase programming",
                                                     "speed 9600",
                                                     "phase completion-wait",
                                                     "exit 0 \"update complete\""};
    EXPECT_EQ(marks, expected_marks);
}

// Both tick bases must give the same record contents and timings.
INSTANTIATE_TEST_SUITE_P(Tick, WholeRecord, testing::Values(0u, 0xFFFFF000u));

// The readers' side of the format: each kind's fields, what a reader leaves
// out, and lines a kill cut short.
TEST(RecordFormat, ReadsEachKindAndTellsOtherAndCutLinesApart) {
    using record_format::parsed;
    // A number or line_number of 0 in a row means that field is not checked.
    struct row {
        const char* line;
        parsed expected;
        record_format::event what;
        std::uint64_t number;
        std::uint64_t line_number;
    };
    // An odd hex length, a missing field or an unclosed quote makes a line malformed. An unknown
    // kind, an unknown phase name or a file header line parses as other, not as an error.
    const std::vector<row> rows = {
        {"w 12 57600 533130", parsed::event, record_format::event::write, 0, 0},
        {"r 13 9600 3e", parsed::event, record_format::event::read, 0, 0},
        {"speed 20 57600 refused", parsed::event, record_format::event::speed, 57600, 0},
        {"retry 30 2 41", parsed::event, record_format::event::retry, 2, 41},
        {"line 31 3 7", parsed::event, record_format::event::line, 3, 7},
        {"exit 40 7 \"a load-file line was rejected\"", parsed::event, record_format::event::exit, 7, 0},
        {"signal 41 2 SIGINT", parsed::event, record_format::event::signal, 2, 0},
        {"phase 5 file-2", parsed::event, record_format::event::phase, 0, 0},
        {"phase 5 a-later-phase", parsed::other, record_format::event::phase, 0, 0},
        {"file 1 size 3 sha256 00", parsed::other, record_format::event::write, 0, 0},
        {"newkind 5 x", parsed::other, record_format::event::write, 0, 0},
        {"w 12 57600 53313", parsed::malformed, record_format::event::write, 0, 0},
        {"w 12", parsed::malformed, record_format::event::write, 0, 0},
        {"line 31 3", parsed::malformed, record_format::event::line, 0, 0},
        {"line 31 4 1", parsed::malformed, record_format::event::line, 0, 0},
        {"exit 40 7 \"a load-f", parsed::malformed, record_format::event::exit, 0, 0},
        {"retry x 1 1", parsed::malformed, record_format::event::retry, 0, 0},
    };
    for (const row& r : rows) {
        record_format::event_line e;
        ASSERT_EQ(record_format::parse_event(r.line, e), r.expected) << r.line;
        // Rows that do not parse as events are only checked for their result kind.
        if (r.expected != parsed::event) continue;
        EXPECT_EQ(e.what, r.what) << r.line;
        if (r.number != 0) {
            EXPECT_EQ(e.number, r.number) << r.line;
        }
        if (r.line_number != 0) {
            EXPECT_EQ(e.line, r.line_number) << r.line;
        }
    }
    record_format::event_line e;
    // A trailing '\r' still parses, and file_of gives the file number from the phase that was
    // entered.
    ASSERT_EQ(record_format::parse_event("phase 5 file-3\r", e), parsed::event);
    EXPECT_EQ(record_format::file_of(e.entered), 3);
    // Hex digits are accepted in either case, as "0d0A" shows.
    ASSERT_EQ(record_format::parse_event("w 1 9600 0d0A", e), parsed::event);
    std::array<std::uint8_t, 2> bytes{};
    // decode_hex writes into the caller's buffer, which is sized here for the two bytes of the hex
    // field.
    ASSERT_TRUE(record_format::decode_hex(e.hex, bytes.data()));
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0x0d, 0x0a}));
    record_format::file_line f;
    ASSERT_TRUE(record_format::parse_file_line(
        "file 2 size 6 sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad \"/tmp/b\"", f));
    EXPECT_EQ(f.number, 2);
    EXPECT_EQ(f.size, 6u);
    // The unreadable form with a reason is accepted. A line without a quoted path at the end is
    // rejected.
    EXPECT_TRUE(record_format::parse_file_line("file 3 unreadable \"No such file\" \"/x\"", f));
    EXPECT_FALSE(record_format::parse_file_line("file 4 size 1 sha256 00", f));
}

// The reasons are this system's texts; a pipe is made the POSIX way.
#ifndef _WIN32
TEST(Record, AFileWithoutAHashSaysWhy) {
    // The second argument is a FIFO and the third does not exist. fail_open(EACCES) makes the port
    // fail to open, so the run ends with code 2.
    const files f;
    const std::string fifo = test_platform::temp_dir() + "/rec-pipe";
    ::mkfifo(fifo.c_str(), 0600);
    const std::string missing = test_platform::temp_dir() + "/rec-missing";
    const outcome r = run({}, {"/dev/test", f.one, fifo, missing}, true, 0, [] { test_platform::fail_open(EACCES); });
    EXPECT_EQ(r.code, 2);
    const std::vector<std::string> lines = lines_of(record_path);
    // Five arguments give argument lines at indices 4 to 8, so file 1 is at index 9, files 2 and 3
    // follow, and the exit line comes last at index 12.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[10], "file 2 not-regular \"" + fifo + "\"");
    EXPECT_EQ(lines[11], "file 3 unreadable \"No such file or directory\" \"" + missing + "\"");
    EXPECT_EQ(lines[12], "exit 0 2 \"serial port cannot be opened or configured\"");
}

#endif

TEST(Record, TheLossOfThePortAndTheInterruptAreMarkedWhereTheyHappen) {
    const files f;
    quorvel_sim::options o;
    o.console_active = true;
    std::uint64_t interrupted_at = 0;
    std::uint64_t line_sent_at = 0;
    const outcome r = run(o, {"/dev/test", f.one, f.two, f.three}, true, 0, [&] {
        // The hook sends SIGINT when "LOAD 0\r" is written, and makes the device vanish at the
        // time "abc\r", the line of file 1, is sent.
        test_platform::on_write([&](std::string_view bytes, std::uint64_t at_ms, std::uint32_t) {
            if (bytes == "LOAD 0\r") {
                interrupted_at = at_ms;
                test_platform::interrupt(2, "SIGINT");
            } else if (bytes == "abc\r") {
                line_sent_at = at_ms;
                test_platform::vanish_at(at_ms);
            }
        });
    });
    EXPECT_EQ(r.code, 6);
    const std::vector<std::string> lines = lines_of(record_path);
    std::size_t load = 0;
    while (load < lines.size() && lines[load].find(" 4c4f414420300d") == std::string::npos) ++load;
    ASSERT_LT(load + 1, lines.size());
    // The hook runs inside the write, before the platform returns to the record.
    EXPECT_EQ(lines[load - 1], "signal " + std::to_string(interrupted_at) + " 2 SIGINT");
    std::size_t lost = 0;
    while (lost < lines.size() && lines[lost].rfind("lost ", 0) != 0) ++lost;
    ASSERT_LT(lost, lines.size());
    // The loss is stamped with the time of the write that ended the connection.
    EXPECT_EQ(std::stoull(fields(lines[lost])[1]), line_sent_at) << "the first look after the loss";
    // find(' ', 5) skips "exit " and its time, leaving the exit code and reason.
    EXPECT_EQ(lines.back().substr(lines.back().find(' ', 5)), " 6 \"lost connection to the target\"");
    // Once the record is closed, an interrupt writes nothing more.
    test_platform::interrupt(15, "SIGTERM");
    EXPECT_EQ(lines_of(record_path), lines);
}

#ifndef _WIN32
TEST(Record, AFileThatCannotBeCreatedIsSaidAndNothingElseChanges) {
    const files f;
    quorvel_sim::options o;
    o.console_active = true;
    const outcome plain = run(o, {"/dev/test", f.one, f.two, f.three}, false);
    testing::internal::CaptureStderr();
    // recorded is false here, and the hook sets BRONTAL_RECORD itself to a path inside a missing
    // folder.
    const outcome r = run(o, {"/dev/test", f.one, f.two, f.three}, false, 0, [] {
        test_platform::set_environment("BRONTAL_RECORD", test_platform::temp_dir() + "/no-such-folder/record.txt");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "brontal: BRONTAL_RECORD=" + test_platform::temp_dir() +
                       "/no-such-folder/record.txt: No such file or directory; the update goes on without a record\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, plain.out);
    // The number of bytes sent must equal the plain run's, so the failed record changes nothing on
    // the port.
    EXPECT_EQ(test_platform::sent_text().size(), plain.sent.size());
}

#endif

struct date_case {
    std::int64_t seconds;
    const char* text;
};

TEST(Record, TheStartIsWrittenInUniversalTime) {
    // These cover the epoch, the 2000 leap day, the last second of the 2024 leap day and 2100, a
    // century year that is not a leap year.
    for (const date_case& c : std::vector<date_case>{{0, "1970-01-01T00:00:00Z"},
                                                     {951'782'400, "2000-02-29T00:00:00Z"},
                                                     {1'709'251'199, "2024-02-29T23:59:59Z"},
                                                     {4'102'444'800, "2100-01-01T00:00:00Z"}}) {
        test_platform::reset();
        test_platform::set_calendar(c.seconds, false);
        test_platform::set_environment("BRONTAL_RECORD", record_path);
        static std::string program = "brontal";
        char* argv[] = {program.data(), nullptr};
        // Only start and close are called, without an update, so the record holds just the header
        // and its start line.
        record::start(1, argv);
        record::close();
        const std::vector<std::string> lines = lines_of(record_path);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[2], "started " + std::to_string(c.seconds) + " " + c.text);
    }
}

}  // namespace
