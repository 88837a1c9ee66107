#pragma once
// The store's tables: created where missing, migrated from an older version.

#include <string>

#include "database.h"

namespace history {

enum class dialect { sqlite, postgres };

// The version of the tables in a store; 0 when it has none yet.
[[nodiscard]] bool stored_version(database& db, dialect kind, int& version, std::string& error);
// Creates or migrates the tables in one transaction; false with error when
// the store is of a newer version or cannot be written.
[[nodiscard]] bool prepare_schema(database& db, dialect kind, std::string& error);

}  // namespace history
