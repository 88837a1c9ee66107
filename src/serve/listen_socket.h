#pragma once
// What the server needs of the system's sockets beyond the HTTP library's
// defaults. One file per system (posix/).

#include <cstdint>

namespace serve {

// Options of a listening socket before it is bound: an address reused at once
// after a restart, but never a port that another server holds (two servers on
// one port would each get some of the browsers and neither would say so).
void set_listen_options(std::intptr_t socket);
// A listening queue as long as the system allows: fifty browsers connecting
// at once must not wait for a dropped connection to be tried again.
bool widen_listen_queue(std::intptr_t socket);

}  // namespace serve
