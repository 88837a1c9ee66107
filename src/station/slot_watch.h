#pragma once
// One slot of line mode: its port coming and going, and when that starts a
// unit. Pure: the caller passes the time, so the rules are tested in virtual
// time.

#include <cstdint>

namespace station::line {

enum class slot_state {
    idle,                 // no unit yet, no port
    settling,             // the port appeared; it must stay for the settling time
    running,              // brontal updates the unit
    result_shown,         // the unit was taken off; its result stays until the next
    waiting_for_removal,  // the unit is still there: take it off, or press the slot's key
};

struct slot_watch {
    slot_state state = slot_state::idle;
    bool seen = false;                  // looked at once: a port there at start is no new unit
    bool present = false;               // as last looked at
    std::int64_t present_since_ms = 0;  // when present last changed
    bool has_result = false;
    bool vanished_while_running = false;
};

// The port seen there or not at now_ms. True when the slot must start a unit
// now: the port has stayed for settle_ms. A port that goes again before then
// starts nothing, and a unit counts as taken off only once its port has been
// away for settle_ms too, so that a device that resets after its update is
// not updated again.
[[nodiscard]] bool see_port(slot_watch& slot, bool present, std::int64_t now_ms, std::int64_t settle_ms);

// The slot's key (or Enter): true when the slot must start a unit now, that
// is when its port is there and nothing runs on it.
[[nodiscard]] bool can_start_by_key(const slot_watch& slot);

// Whether a serial scanned at scanned_ms belongs to the unit this slot starts
// now: one started by its key, or fitted after the scan. A unit fitted
// before it was scanned is someone else's.
[[nodiscard]] bool takes_serial(const slot_watch& slot, std::int64_t scanned_ms, bool by_key);

void unit_started(slot_watch& slot);
// The update ended: the slot waits for its unit to be taken off. True when
// the port went away while it ran.
bool unit_ended(slot_watch& slot);

const char* state_name(slot_state state);

}  // namespace station::line
