// quorvel-sim's command line: the device's options, the files and what to run.
#include <getopt.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvel_sim.h"

namespace quorvel_sim {

namespace {

// Exit status for every bad command line; usage_error returns it, so parse_args can return it to
// the caller unchanged.
constexpr int exit_usage = 2;
// One hour in milliseconds, the ceiling for every millisecond option except --latency. --y-flood
// divides it by 1000 to get its limit of 3600 seconds.
constexpr uint32_t max_ms = 3'600'000;
// The ceiling for every byte count taken from the command line: --noise, --y-bytes and the COUNT
// of --flood.
constexpr uint32_t max_bytes = output_capacity - 64;  // leave room for replies

// The ids start at 1000 so that none can equal a character getopt_long returns itself, such as ':'
// for a missing value or '?' for an unknown option. The switch in parse_args tells those cases
// apart only by that.
enum option_id : int {
    opt_link = 1000,
    opt_paced,
    opt_transcript,
    opt_active,
    opt_dle_delay,
    opt_no_dle,
    opt_noise,
    opt_refuse_activation,
    opt_refuse_57600,
    opt_reject_fill,
    opt_reject_offset,
    opt_file1_lines,
    opt_reject_line,
    opt_reject_line_always,
    opt_silent_line,
    opt_silent_probe,
    opt_colon_late,
    opt_no_colon,
    opt_prompt_after_rb,
    opt_y_bytes,
    opt_y_gap,
    opt_y_delay,
    opt_vanish_after,
    opt_vanish_at_wake,
    opt_vanish_after_y,
    opt_flood,
    opt_y_flood,
    opt_baud,
    opt_chatter,
    opt_control_bytes,
    opt_latency,
    opt_replay,
    opt_show,
    opt_help,
    opt_version,
};

// The size is 35 options plus the all-zero entry that getopt_long needs to find the end of the
// table, so adding an option means raising the count. With a null flag pointer, getopt_long
// returns the entry's id.
constexpr std::array<option, 36> long_options{{
    {"link", required_argument, nullptr, opt_link},
    {"paced", no_argument, nullptr, opt_paced},
    {"transcript", required_argument, nullptr, opt_transcript},
    {"active", no_argument, nullptr, opt_active},
    {"dle-delay", required_argument, nullptr, opt_dle_delay},
    {"no-dle", no_argument, nullptr, opt_no_dle},
    {"noise", required_argument, nullptr, opt_noise},
    {"refuse-activation", no_argument, nullptr, opt_refuse_activation},
    {"refuse-57600", no_argument, nullptr, opt_refuse_57600},
    {"reject-fill", no_argument, nullptr, opt_reject_fill},
    {"reject-offset", no_argument, nullptr, opt_reject_offset},
    {"file1-lines", required_argument, nullptr, opt_file1_lines},
    {"reject-line", required_argument, nullptr, opt_reject_line},
    {"reject-line-always", required_argument, nullptr, opt_reject_line_always},
    {"silent-line", required_argument, nullptr, opt_silent_line},
    {"silent-probe", no_argument, nullptr, opt_silent_probe},
    {"colon-late", required_argument, nullptr, opt_colon_late},
    {"no-colon", no_argument, nullptr, opt_no_colon},
    {"prompt-after-rb", no_argument, nullptr, opt_prompt_after_rb},
    {"y-bytes", required_argument, nullptr, opt_y_bytes},
    {"y-gap", required_argument, nullptr, opt_y_gap},
    {"y-delay", required_argument, nullptr, opt_y_delay},
    {"vanish-after", required_argument, nullptr, opt_vanish_after},
    {"vanish-at-wake", no_argument, nullptr, opt_vanish_at_wake},
    {"vanish-after-y", required_argument, nullptr, opt_vanish_after_y},
    {"flood", required_argument, nullptr, opt_flood},
    {"y-flood", required_argument, nullptr, opt_y_flood},
    {"baud", required_argument, nullptr, opt_baud},
    {"chatter", required_argument, nullptr, opt_chatter},
    {"control-bytes", no_argument, nullptr, opt_control_bytes},
    {"latency", required_argument, nullptr, opt_latency},
    {"replay", required_argument, nullptr, opt_replay},
    {"show", required_argument, nullptr, opt_show},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
}};

}  // namespace

// This is defined outside the unnamed namespace, so it has external linkage, unlike the parsing
// helpers around it.
const char* const help_text =
    "Usage: quorvel-sim [OPTION]...\n"
    "Play a Quorvel console on a pseudo-terminal. The first line on stdout is the\n"
    "path of the terminal to open; the simulator runs until SIGTERM or SIGINT.\n"
    "\n"
    "  --link PATH               also make PATH a symlink to the terminal (removed at exit)\n"
    "  --paced                   take 10 bit times per byte at the line speed, both ways\n"
    "  --transcript FILE         log every byte received from the host to FILE\n"
    "  --active                  console already active at start (no wake-up needed)\n"
    "  --dle-delay MS            answer ENQ after MS milliseconds (default 20)\n"
    "  --no-dle                  never answer ENQ\n"
    "  --noise N                 send N noise bytes before the DLE\n"
    "  --refuse-activation       answer the first command after activation with '?'\n"
    "  --refuse-57600            reject \"c b57600\" and stay at 9600\n"
    "  --reject-fill             reject the memory fill\n"
    "  --reject-offset           reject the load offset\n"
    "  --file1-lines N           file 1 has N lines (needed to address lines of file 2)\n"
    "  --reject-line F:L         reject line L of file F once\n"
    "  --reject-line-always F:L  reject line L of file F every time\n"
    "  --silent-line F:L         never answer line L of file F\n"
    "  --silent-probe            no answer to the bare CR after a failed line\n"
    "  --colon-late MS           send the ':' after RB only MS milliseconds later\n"
    "  --no-colon                answer RB with \"busy\" and no ':'\n"
    "  --prompt-after-rb         answer RB with a prompt instead of ':'\n"
    "  --y-bytes N               progress bytes after Y (default 100)\n"
    "  --y-gap MS                milliseconds between progress bytes (default 20)\n"
    "  --y-delay MS              milliseconds from \"Y\" to the first progress byte (default 300)\n"
    "  --vanish-after F:L        hang up once the answer to line L of file F is out\n"
    "  --vanish-at-wake          hang up when the ENQ comes, without answering it\n"
    "  --vanish-after-y MS       hang up MS milliseconds after \"Y\"\n"
    "  --flood F:L:N             send N junk bytes right after the answer to line L of file F\n"
    "  --y-flood SECONDS         after \"Y\", junk at the line speed for SECONDS instead of the\n"
    "                            progress bytes, then silence (from --y-delay on)\n"
    "  --baud RATE               the device's line speed at start (default 9600), as after\n"
    "                            an earlier run left it at 57600\n"
    "  --chatter RATE            junk without end from the start at RATE, as a device of\n"
    "                            another speed on the line would send\n"
    "  --control-bytes           start each rejection with ESC [2J and a shift-out (0E)\n"
    "  --latency MS              hold every byte MS milliseconds each way, as a USB adapter does\n"
    "  --replay RECORD           play the device's side of an update that brontal recorded\n"
    "                            (BRONTAL_RECORD=RECORD): once the host has written what the\n"
    "                            record shows, answer with the bytes it read, at the same\n"
    "                            delays; the fault options do not apply\n"
    "  --show RECORD             print a record as a person reads it, one exchange a line,\n"
    "                            and exit\n"
    "  --help                    show this help and exit\n"
    "  --version                 show the version and exit\n"
    "\n"
    "Files: 1 and 2 are the lines after \"LOAD\", 3 the lines after \"g\"; lines count\n"
    "from 1 and advance only when a line is accepted. N is at most 4000.\n"
    "\n"
    "Transcript: a header line starting with '#', then one line per received byte:\n"
    "  MS_SINCE_START HOST_BAUD HEX NAME      e.g. \"    1234.567   9600 0d CR\"\n"
    "printed as \"%12.3f %6u %02x %s\". NAME is the character itself when printable,\n"
    "SP for space, CR, LF, ENQ, DLE, NUL, or '.' for any other byte. HOST_BAUD is the\n"
    "speed the host had set; a byte whose speed differs from the device's is lost.\n"
    "\n"
    "Replay: when the host sends a byte or uses a line speed other than the record's,\n"
    "standard error and the transcript say where the two parted, and the simulator\n"
    "answers nothing more; it listens on until SIGTERM or SIGINT. Where the recorded\n"
    "port stopped answering, the simulator hangs up.\n"
    "\n"
    "Exit status: 0 on SIGTERM/SIGINT or after a hang-up, 1 on a system error,\n"
    "2 on a bad option.\n";

namespace {

// Writes to standard error and hands back exit_usage, so each failing case can end parsing with a
// single return. arg is null for messages about clashing options, which have no single value to
// quote.
int usage_error(const char* what, const char* arg) {
    if (arg != nullptr) {
        std::fprintf(stderr, "quorvel-sim: %s: %s (see --help)\n", what, arg);
    } else {
        std::fprintf(stderr, "quorvel-sim: %s (see --help)\n", what);
    }
    return exit_usage;
}

// Requiring a leading digit rejects an empty string, leading spaces and signs; without that check,
// strtoull would take "-1" and wrap it to a huge value. errno is cleared first because strtoull
// sets it only on overflow. The *end test rejects trailing text, so "20ms" fails where "20"
// passes.
bool parse_u32(const char* s, uint32_t lo, uint32_t hi, uint32_t& out) {
    if (s == nullptr || std::isdigit(static_cast<unsigned char>(*s)) == 0) return false;
    errno = 0;
    char* end = nullptr;
    // The value is parsed at 64 bits and checked against hi before the narrowing cast, so
    // "4294967296" is refused rather than wrapped to 0.
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The speeds a host can set on the terminal (baud_number below).
constexpr std::array<uint32_t, 11> known_rates{110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Any decimal is accepted first, then it must be one of known_rates: "57600" passes, while "57601"
// and "0" fail.
bool parse_rate(const char* s, uint32_t& out) {
    uint32_t rate = 0;
    if (!parse_u32(s, 1, UINT32_MAX, rate)) return false;
    if (std::find(known_rates.begin(), known_rates.end(), rate) == known_rates.end()) return false;
    out = rate;
    return true;
}

// "F:L" or, with count != nullptr, "F:L:N".
bool parse_line_ref(const char* s, line_ref& r, uint32_t* count) {
    // The argument is copied because splitting writes NULs into it; an argument of 64 or more
    // characters is refused before memcpy, and length + 1 also copies the terminator.
    std::array<char, 64> buf{};
    const size_t length = std::strlen(s);
    if (length >= buf.size()) return false;
    std::memcpy(buf.data(), s, length + 1);
    // The split is at the first colon, so "2:17" gives file "2" and line "17".
    char* second = std::strchr(buf.data(), ':');
    if (second == nullptr) return false;
    *second++ = '\0';
    char* third = std::strchr(second, ':');
    // The number of fields must match the form asked for. "2:17:5" is refused where only F:L is
    // wanted, and "2:17" is refused for --flood. Any further colon stays inside the count text and
    // fails parse_u32's end check.
    if ((third != nullptr) != (count != nullptr)) return false;
    if (third != nullptr) *third++ = '\0';
    uint32_t file = 0;
    // The file is parsed into a 32-bit temporary and narrowed only after the 1..3 check has
    // passed.
    if (!parse_u32(buf.data(), 1, 3, file) || !parse_u32(second, 1, 100'000'000, r.line)) return false;
    r.file = static_cast<uint8_t>(file);
    // The count is read only when the caller supplied somewhere to put it, and must be
    // 1..max_bytes, so a zero-byte flood is refused.
    return count == nullptr || parse_u32(third, 1, max_bytes, *count);
}

}  // namespace

// Fills c from argv and returns 0, or exit_usage at the first bad option, leaving c partly filled.
// A repeated option overwrites the earlier value, except in the two groups below that allow only
// one choice. Text options such as --link keep optarg, which points into argv, so argv must
// outlive c.
int parse_args(int argc, char** argv, config& c) {
    // Stops getopt_long from printing its own messages, so every error goes out through
    // usage_error in one format.
    opterr = 0;
    optind = 0;  // a fresh scan, also for a second command line in one process
    bool fault_given = false;
    bool colon_given = false;
    int id = 0;
    // There are no short options. The leading ':' makes getopt_long return ':' rather than '?'
    // when a value is missing, which is the only way the ':' case below is reached.
    while ((id = getopt_long(argc, argv, ":", long_options.data(), nullptr)) != -1) {
        const char* arg = optarg;
        options& o = c.opt;
        switch (id) {
            case opt_link:
                c.link = arg;
                break;
            case opt_paced:
                o.paced = true;
                break;
            case opt_transcript:
                c.transcript = arg;
                break;
            case opt_active:
                o.console_active = true;
                break;
            case opt_dle_delay:
                if (!parse_u32(arg, 0, max_ms, o.dle_delay_ms))
                    return usage_error("--dle-delay needs milliseconds", arg);
                break;
            case opt_no_dle:
                o.enq_unanswered = true;
                break;
            case opt_noise:
                if (!parse_u32(arg, 0, max_bytes, o.noise_before_dle))
                    return usage_error("--noise needs a count up to 4000", arg);
                break;
            case opt_refuse_activation:
                o.refuse_activation = true;
                break;
            case opt_refuse_57600:
                o.refuse_57600 = true;
                break;
            case opt_reject_fill:
                o.reject_fill = true;
                break;
            case opt_reject_offset:
                o.reject_offset = true;
                break;
            case opt_file1_lines:
                if (!parse_u32(arg, 1, 100'000'000, o.file1_lines))
                    return usage_error("--file1-lines needs a positive count", arg);
                break;
            case opt_reject_line:
            case opt_reject_line_always:
            case opt_silent_line:
                // The three options share the single fault_at/fault slot, so a second one is
                // refused rather than silently replacing the first. The flag is local, so each
                // call starts clear.
                if (fault_given)
                    return usage_error("only one of --reject-line, --reject-line-always, --silent-line", nullptr);
                fault_given = true;
                if (!parse_line_ref(arg, o.fault_at, nullptr))
                    return usage_error("expected FILE:LINE with FILE 1..3 and LINE from 1", arg);
                o.fault = id == opt_reject_line          ? line_fault::reject_once
                          : id == opt_reject_line_always ? line_fault::reject_always
                                                         : line_fault::never_answer;
                break;
            case opt_silent_probe:
                o.probe_unanswered = true;
                break;
            case opt_colon_late:
            case opt_no_colon:
            case opt_prompt_after_rb:
                // --colon-late, --no-colon and --prompt-after-rb all set the one colon field,
                // hence the same one-only rule. The mode is set before --colon-late's delay is
                // parsed, but a bad delay ends parsing anyway.
                if (colon_given) return usage_error("only one of --colon-late, --no-colon, --prompt-after-rb", nullptr);
                colon_given = true;
                o.colon = id == opt_colon_late ? colon_reply::late
                          : id == opt_no_colon ? colon_reply::never
                                               : colon_reply::prompt;
                if (id == opt_colon_late && !parse_u32(arg, 0, max_ms, o.colon_delay_ms))
                    return usage_error("--colon-late needs milliseconds", arg);
                break;
            case opt_y_bytes:
                if (!parse_u32(arg, 0, max_bytes, o.y_bytes))
                    return usage_error("--y-bytes needs a count up to 4000", arg);
                break;
            case opt_y_gap:
                if (!parse_u32(arg, 0, max_ms, o.y_gap_ms)) return usage_error("--y-gap needs milliseconds", arg);
                break;
            case opt_y_delay:
                if (!parse_u32(arg, 0, max_ms, o.y_start_delay_ms))
                    return usage_error("--y-delay needs milliseconds", arg);
                break;
            case opt_vanish_after:
                if (!parse_line_ref(arg, o.vanish_after, nullptr))
                    return usage_error("expected FILE:LINE with FILE 1..3 and LINE from 1", arg);
                break;
            case opt_vanish_at_wake:
                o.vanish_at_wake = true;
                break;
            case opt_vanish_after_y:
                if (!parse_u32(arg, 0, max_ms, o.vanish_after_y_ms))
                    return usage_error("--vanish-after-y needs milliseconds", arg);
                // The flag is raised only after the delay has parsed, so 0 still means "hang up at
                // once after Y" and is not "off".
                o.vanish_after_y = true;
                break;
            case opt_y_flood:
                // The option is given in seconds (1..3600) but stored in milliseconds: "5" becomes
                // 5000. 3600 × 1000 fits easily in 32 bits.
                if (!parse_u32(arg, 1, max_ms / 1000, o.y_flood_ms))
                    return usage_error("--y-flood needs seconds, 1 to 3600", arg);
                o.y_flood_ms *= 1000;
                break;
            case opt_baud:
                if (!parse_rate(arg, o.start_baud)) return usage_error("--baud needs a line speed", arg);
                break;
            case opt_chatter:
                if (!parse_rate(arg, o.chatter_baud)) return usage_error("--chatter needs a line speed", arg);
                break;
            case opt_flood:
                if (!parse_line_ref(arg, o.flood_after, &o.flood_bytes))
                    return usage_error("expected FILE:LINE:COUNT with FILE 1..3, LINE from 1, COUNT 1..4000", arg);
                break;
            case opt_control_bytes:
                o.rejection_controls = true;
                break;
            case opt_latency:
                // --latency has its own ceiling of 1000 ms instead of max_ms.
                if (!parse_u32(arg, 0, 1000, o.latency_ms))
                    return usage_error("--latency needs milliseconds up to 1000", arg);
                break;
            case opt_replay:
                c.replay = arg;
                break;
            case opt_show:
                c.show = arg;
                break;
            case opt_help:
                c.help = true;
                break;
            case opt_version:
                c.version = true;
                break;
            // getopt_long has already moved past the offending element, so argv[optind - 1] quotes
            // the option as it was typed.
            case ':':
                return usage_error("option needs a value", argv[optind - 1]);
            default:
                return usage_error("unknown option", argv[optind - 1]);
        }
    }
    // The simulator takes no operands, so any word left after the options, such as a stray file
    // name, is refused.
    if (optind < argc) return usage_error("unexpected argument", argv[optind]);
    // Clashes between options are checked only once everything is parsed, so the order of options
    // on the command line does not change the result. A non-null return is the message to print.
    if (const char* why = options_error(c.opt)) return usage_error(why, nullptr);
    return 0;
}

}  // namespace quorvel_sim
