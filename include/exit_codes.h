#pragma once

// Every way the process ends, one name per code: a code that covers two
// failures has one name, so that a test of one cannot silently take the other.
enum class exit_code : int {
    update_complete = 0,
    bad_input = 1,  // the command line, or a load file that cannot be sent
    port_unavailable = 2,
    no_target = 3,
    console_failed = 4,  // not activated, or the memory fill or load offset refused
    programming_failure = 5,
    lost_connection = 6,
    loader_failure = 7,
};
