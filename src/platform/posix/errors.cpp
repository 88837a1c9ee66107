#include <cstring>

#include "platform.h"

namespace platform {

const char* error_text(error_code error) { return std::strerror(static_cast<int>(error)); }

}  // namespace platform
