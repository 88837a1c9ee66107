#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brontal_version.h"
#include "driver.h"
#include "exchange.h"
#include "platform.h"
#include "record.h"
#include "serial_port.h"

namespace driver {

driver_state state;

namespace {

constexpr const char* banner = "brontal " BRONTAL_VERSION " - Quorvel firmware update";
constexpr const char* usage = "brontal comport file1name file2name file3name [-sf]";

// COM2 (any case) with n from 1 to 255: n; otherwise 0.
int com_port_number(const char* argument) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(argument[0]) != 'C' || upper(argument[1]) != 'O' || upper(argument[2]) != 'M') return 0;
    int number = 0;
    const char* digit = argument + 3;
    for (; *digit >= '0' && *digit <= '9' && number <= 255; ++digit) number = number * 10 + (*digit - '0');
    return *digit == '\0' && digit != argument + 3 && number <= 255 ? number : 0;
}

// A bad port argument stays a bad argument on standard output; standard error
// says what was probably meant, for the two slips that operators make.
void print_port_hint(const char* argument) {
    const int com = com_port_number(argument);
    if (com != 0) {
        std::fprintf(stderr, "brontal: give the port number alone: %d for COM%d\n", com, com);
    } else if (argument[0] == '.' || std::strchr(argument, '/') != nullptr || std::strchr(argument, '\\') != nullptr) {
        std::fprintf(stderr, "brontal: %s is no port number; %s\n", argument, platform::device_path_rule());
    }
}

[[noreturn]] void usage_exit() {
    std::printf("%s\n", usage);
    finish(exit_code::bad_input);
}

// BRONTAL_WAIT=prompt: waits for the port end when a byte arrives. The
// command line is fixed, so the choice comes from the environment; anything
// else keeps the fixed pauses, and a value not known is said.
void choose_wait_mode() {
    const char* chosen = platform::environment("BRONTAL_WAIT");
    serial_link::state.wait = serial_link::wait_mode::fixed_pauses;
    if (chosen == nullptr || chosen[0] == '\0') return;
    if (std::strcmp(chosen, "prompt") == 0) {
        serial_link::state.wait = serial_link::wait_mode::on_input;
        return;
    }
    std::fprintf(stderr,
                 "brontal: BRONTAL_WAIT=%s is not known; the fixed 5 ms pauses are used (BRONTAL_WAIT=prompt "
                 "ends a wait when a byte arrives)\n",
                 chosen);
}

}  // namespace

void run(int argc, char** argv) {
    speed_choice speed = speed_choice::none;
    record::start(argc, argv);
    std::printf("%s\n", banner);
    if (argc != 5 && argc != 6) usage_exit();

    // Where the system allows it, a device (/dev/ttyUSB0, a pseudo-terminal)
    // is used as it stands; anything else is a port number.
    const bool is_path = platform::names_device(argv[1]);
    int port_number = 0;
    const char* port_name = argv[1];
    if (!is_path) {
        // Tested as a long: atoi would wrap 4294967297 round to port 1.
        const long number = std::strtol(argv[1], nullptr, 10);
        if (number < 1 || number > 255) {
            std::printf("Bad argument %s\n", argv[1]);
            print_port_hint(argv[1]);
            usage_exit();
        }
        port_number = static_cast<int>(number);
        std::snprintf(state.port_display_name.data(), state.port_display_name.size(), "COM%d", port_number);
        port_name = state.port_display_name.data();
    }

    for (std::size_t slot = 0; slot < state.file_slots.size(); ++slot) {
        std::strncpy(state.file_slots[slot].data(), argv[slot + 2], transfer::file_name_size - 1);
        state.file_slots[slot][transfer::file_name_size - 1] = '\0';
    }

    std::printf("Using port %s\n", port_name);
    if (argc == 6) {
        const char* speed_switch = argv[5];
        if (speed_switch[0] != '-') {
            std::printf("Bad switch %s\n", speed_switch);
            usage_exit();
        }
        switch (speed_switch[1]) {
            case 'f':
            case 'F':
                speed = speed_choice::fast;
                break;
            case 's':
            case 'S':
                speed = speed_choice::slow;
                break;
            default:
                std::printf("Bad switch %s\n", speed_switch);
                usage_exit();
        }
    }

    choose_wait_mode();
    if (record::active()) {
        record::describe_files(state.file_slots[0].data(), state.file_slots[1].data(), state.file_slots[2].data());
        serial_link::observe_port({record::wrote, record::read, record::speed, record::port_status});
    }
    const bool opened = is_path ? serial_link::open_port_at(argv[1]) : serial_link::open_port(port_number);
    if (!opened) {
        std::printf(" ?? port in use? make sure QV_HOST is un-installed.\n");
        // The message above guesses; the operating system knows why.
        std::fprintf(stderr, "brontal: %s: %s\n", platform::device_label(serial_link::port_path()),
                     platform::error_text(serial_link::open_error()));
        platform::print_open_help(serial_link::port_path(), serial_link::open_error());
        finish(exit_code::port_unavailable);
    }
    platform::print_port_advice(serial_link::port_path());

    connect(port_name, speed);
    run_update_sequence();
}

}  // namespace driver
