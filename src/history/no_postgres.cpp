// Builds without libpq (Windows, cross builds without the target's libpq):
// the station keeps its SQLite store and says that a line's store needs the
// Linux build.

#include "database.h"

namespace history {

std::unique_ptr<database> open_postgres(const std::string& /*uri*/, double /*timeout_seconds*/, bool& refused,
                                        std::string& error) {
    refused = true;
    error = "this build of brontal-station has no PostgreSQL client; use the Linux build for a line's store";
    return nullptr;
}

bool has_postgres() { return false; }

}  // namespace history
