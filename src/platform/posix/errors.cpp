#include <cstring>

#include "platform.h"

namespace platform {

const char* error_text(error_code error) { return std::strerror(static_cast<int>(error)); }

// errno is the runtime's own reason already.
const char* file_error_text(error_code error) { return error_text(error); }

void print_file_help(const char* /*path*/, error_code /*error*/) {}

}  // namespace platform
