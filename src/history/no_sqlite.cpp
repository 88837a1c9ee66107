// Builds without SQLite: the station runs its batches without a history and
// says so when a store is asked for.

#include "database.h"

namespace history {

std::unique_ptr<database> open_sqlite(const std::string& /*path*/, bool /*create*/, std::string& error) {
    error = "this build of brontal-station has no history store (built without SQLite)";
    return nullptr;
}

bool has_sqlite() { return false; }

}  // namespace history
