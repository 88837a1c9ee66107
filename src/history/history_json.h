#pragma once
// The store's rows as JSON values (nlohmann-json), for the web page and the
// history command alike: each column under its own name, null where the
// store holds null.

#include <nlohmann/json.hpp>

#include "history.h"

namespace history {

void to_json(nlohmann::json& out, const update& row);
void to_json(nlohmann::json& out, const slot_state& slot);

}  // namespace history
