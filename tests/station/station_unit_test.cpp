// The station's own logic: the digest of the load files, what it reads from
// brontal's output, and the manifest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station.h"

namespace {

using station::phase;

std::string digest(const std::string& text) {
    station::sha256 hash;
    station::sha256_add(hash, text.data(), text.size());
    return station::sha256_hex(hash);
}

// Known answers, around the padding's edges: 55 bytes fit one block with the
// length, 56 need a second; 64 is one whole block.
TEST(Sha256, KnownAnswers) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(digest(text), expected) << text.size() << " bytes";
}

// A long input fed in uneven pieces digests as the whole.
TEST(Sha256, PiecesMakeTheWhole) {
    station::sha256 hash;
    const std::string piece(999, 'a');
    for (int i = 0; i < 1001; ++i) station::sha256_add(hash, piece.data(), piece.size());
    station::sha256_add(hash, "a", 1);  // 1,000,000 in all
    EXPECT_EQ(station::sha256_hex(hash), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// brontal's standard output of a whole update at 57600 baud, with a retry in
// file 1 and two progress marks in file 2.
const std::string whole_update =
    "brontal 1.0 - Quorvel firmware update\nUsing port /dev/ttyUSB0\nQuorvel connected.\n"
    "\n forcing 57600 baud  using 57600 baud\nMemory scrubbed\n"
    "Load file: /l/one.s19\n34 bytes, estimated load time    0.0 minutes\n\rretry"
    "\nActual load time:     0.00 minutes;       567 bytes/sec\n"
    "Load file: /l/two.txt\n9000 bytes, estimated load time    0.1 minutes\n\r   40.1% \r   80.3% "
    "\nActual load time:     0.02 minutes;      4400 bytes/sec\n"
    "Load file: /l/three.hex\n32 bytes, estimated load time    0.0 minutes\n"
    "\nActual load time:     0.00 minutes;       567 bytes/sec\n"
    "\n Please wait. Do not interrupt power to the device\n or it will be rendered inoperable!\n"
    "|\r/\r-\r\n Update complete. Cycle power to restart. ";

struct seen {
    std::vector<std::string> phases;
    station::progress state;
};

seen feed(const std::string& text, std::size_t piece) {
    seen result;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        for (std::string& entered : station::take_output(result.state, text.substr(at, piece))) {
            result.phases.push_back(std::move(entered));
        }
    }
    return result;
}

// However the pipe cuts the output, the phases come in order, once each.
TEST(BrontalOutput, PhasesOfAWholeUpdateInAnyPieces) {
    const std::vector<std::string> expected{"connecting", "raising the speed", "scrubbing", "file 1", "file 2",
                                            "file 3",     "programming",       "done"};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, whole_update.size()}) {
        const seen got = feed(whole_update, piece);
        EXPECT_EQ(got.phases, expected) << "pieces of " << piece;
        EXPECT_EQ(got.state.retries, 1u);
        EXPECT_EQ(got.state.files_finished, 3);
        EXPECT_TRUE(got.state.programming_started);
        EXPECT_TRUE(got.state.failure.empty());
    }
}

TEST(BrontalOutput, ProgressMarksCountAsTheyCome) {
    station::progress state;
    station::take_output(state, "Load file: /l/one\n\r   12.5% ");
    EXPECT_EQ(state.marks, 1u);
    EXPECT_DOUBLE_EQ(state.percent, 12.5);
    station::take_output(state, "\r   25.0");
    EXPECT_EQ(state.marks, 1u) << "a mark is whole only with its '% '";
    station::take_output(state, "% \r");
    EXPECT_EQ(state.marks, 2u);
}

// The failure message is kept; what follows it (the device's last words) is
// not read as brontal's own.
TEST(BrontalOutput, FailureMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {"Load file: /l/a\n ?? loader failure. k=? (3f); Log:\r\nLoad file: x\r\n",
         "?? loader failure. k=? (3f); Log:"},
        {"Load file: /l/a\n\rretry ?? lost connection to target. log:\r\n\r\n>", "?? lost connection to target. log:"},
        {"Using port COM3\n ?? No Quorvel found on port COM3\n", "?? No Quorvel found on port COM3"},
        {"brontal 1.0 - Quorvel firmware update\nBad argument COM2\nbrontal comport", "Bad argument COM2"},
        {"\nActual load time:\n\nActual load time:\n\nActual load time:\n Programming failure. Text was:\n Please "
         "wait. "
         "Do not interrupt power\n",
         "Programming failure. Text was:"},
    };
    for (const auto& [output, failure] : cases) {
        const seen got = feed(output, 3);
        EXPECT_EQ(got.state.failure, failure) << output;
        EXPECT_FALSE(got.state.programming_started) << output;
        EXPECT_NE(got.state.file_number, 2) << output;
    }
}

// After "Please wait" a quiet spinner is the wait for silence; it turning
// again is programming again.
TEST(BrontalOutput, QuietAfterProgrammingStartedIsTheWaitForSilence) {
    station::progress state;
    EXPECT_FALSE(station::note_quiet(state)) << "not before programming";
    station::take_output(state, "\n Please wait. Do not interrupt power to the device\n");
    EXPECT_TRUE(station::note_quiet(state));
    EXPECT_EQ(station::phase_name(state), "waiting for silence");
    EXPECT_EQ(station::take_output(state, "|"), std::vector<std::string>{"programming"});
    EXPECT_EQ(station::phase_name(state), "programming");
}

TEST(BrontalOutput, HintsAndTheFailedLineFromStandardError) {
    const std::string retried =
        "\nbrontal: file 1, /l/a, line 9 was refused once, then accepted when sent again: \"x\"\n"
        "brontal:   the device's first answer: \"?\"\n";
    EXPECT_EQ(station::failed_line(retried), 0u) << "a line accepted when sent again is no failure";
    const std::string lost = "\nbrontal: file 2, /l/b, line 12 got no prompt, nor did a bare CR after it: \"y\"\n";
    EXPECT_EQ(station::failed_line(lost), 12u);
    EXPECT_EQ(station::failed_line("\nbrontal: file 3, /l/c, line 2 was not accepted: \":00\"\n"), 2u);
    EXPECT_EQ(station::hint_lines("\nbrontal: a\nnoise\nbrontal: b\n"), "brontal: a\nbrontal: b");
}

TEST(Manifest, ReadsDevicesCommentsAndBlankLines) {
    const std::string text =
        "# port  file1 file2 file3 switch label\n"
        "\n"
        "/dev/ttyUSB0 a.s19 b.txt /abs/c.hex -f SN-001   # first bench\n"
        "  3\ta.s19 b.txt c.hex -   \r\n";
    std::vector<station::job> jobs;
    std::string error;
    ASSERT_TRUE(station::parse_manifest(text, "/m", jobs, error)) << error;
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(jobs[0].files[0], "/m/a.s19");
    EXPECT_EQ(jobs[0].files[2], "/abs/c.hex");
    EXPECT_EQ(jobs[0].speed_switch, "-f");
    EXPECT_EQ(jobs[0].label, "SN-001");
    EXPECT_EQ(jobs[0].manifest_line, 3);
    EXPECT_EQ(jobs[1].port, "3");
    EXPECT_EQ(jobs[1].speed_switch, "");
    EXPECT_EQ(jobs[1].label, "");
    EXPECT_EQ(jobs[1].manifest_line, 4);
}

TEST(Manifest, AnUnreadableLineIsNamedByItsNumber) {
    const std::pair<std::string, std::string> cases[] = {
        {"1 a b c -\n2 a b c\n", "line 2: expected PORT FILE1 FILE2 FILE3 SWITCH [LABEL], found 4 fields"},
        {"# x\n\n1 a b c -f lab extra\n", "line 3: expected PORT FILE1 FILE2 FILE3 SWITCH [LABEL], found 7 fields"},
        {"1 a b c -x\n", "line 1: bad switch -x (-f, -s, or - for none)"},
        {"1 a b c f\n", "line 1: bad switch f (-f, -s, or - for none)"},
    };
    for (const auto& [text, message] : cases) {
        std::vector<station::job> jobs;
        std::string error;
        EXPECT_FALSE(station::parse_manifest(text, "", jobs, error)) << text;
        EXPECT_EQ(error, message);
    }
}

}  // namespace
