/*
 * Moves one line-mode slot through its states from what the caller sees of the port, at a time the
 * caller passes in. see_port is called on every look at the port. unit_started and unit_ended
 * bracket an update the caller launched when see_port or can_start_by_key said so, and
 * takes_serial decides whether a pending scan goes with that unit. The port's state must hold for
 * settle_ms before settling starts a unit or waiting_for_removal counts the unit as gone.
 */
#include "slot_watch.h"

namespace station::line {

bool see_port(slot_watch& slot, bool present, std::int64_t now_ms, std::int64_t settle_ms) {
    if (!slot.seen) {
        slot.seen = true;
        slot.present = present;
        slot.present_since_ms = now_ms;
        // Already there when the station started: maybe a unit done before,
        // maybe an adapter that stays; its key starts it, or a new unit.
        if (present && slot.state == slot_state::idle) slot.state = slot_state::waiting_for_removal;
        return false;
    }
    // present_since_ms moves only on a change, so the time stayed is counted from the last flip; a
    // port lost while running is kept for unit_ended.
    if (present != slot.present) {
        slot.present = present;
        slot.present_since_ms = now_ms;
        if (!present && slot.state == slot_state::running) slot.vanished_while_running = true;
    }
    // E.g. settle_ms 500 and the port appeared at 1000: stayed is false at 1400 and true at 1500.
    const bool stayed = now_ms - slot.present_since_ms >= settle_ms;
    switch (slot.state) {
        case slot_state::idle:
        case slot_state::result_shown:
            if (present) slot.state = slot_state::settling;
            break;
        case slot_state::settling:
            // A port gone before settling ends returns to what the slot showed before: the last
            // result if there was one, else idle.
            if (!present) slot.state = slot.has_result ? slot_state::result_shown : slot_state::idle;
            break;
        case slot_state::waiting_for_removal:
            if (!present && stayed) slot.state = slot_state::result_shown;
            break;
        case slot_state::running:
            break;
    }
    // True on every look while settling and stayed hold; only unit_started, by moving the slot to
    // running, ends it.
    return slot.state == slot_state::settling && stayed;
}

bool can_start_by_key(const slot_watch& slot) { return slot.present && slot.state != slot_state::running; }

bool takes_serial(const slot_watch& slot, std::int64_t scanned_ms, bool by_key) {
    // E.g. a scan at 2000 goes with a port there since 2000 or 2300, not with one there since
    // 1800.
    return by_key || slot.present_since_ms >= scanned_ms;
}

void unit_started(slot_watch& slot) {
    slot.state = slot_state::running;
    slot.vanished_while_running = false;
}

bool unit_ended(slot_watch& slot) {
    slot.state = slot_state::waiting_for_removal;
    slot.has_result = true;
    return slot.vanished_while_running;
}

const char* state_name(slot_state state) {
    switch (state) {
        case slot_state::idle:
            return "idle";
        case slot_state::settling:
            return "settling";
        case slot_state::running:
            return "running";
        case slot_state::result_shown:
            return "result shown";
        case slot_state::waiting_for_removal:
            return "waiting for removal";
    }
    // Reached only for a value outside the enumerators.
    return "idle";
}

}  // namespace station::line
