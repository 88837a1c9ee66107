#include "listen_socket.h"

#include <sys/socket.h>

namespace serve {

void set_listen_options(std::intptr_t socket) {
    const int yes = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool widen_listen_queue(std::intptr_t socket) {
    // A second listen() on a listening socket only changes its queue's length.
    return listen(static_cast<int>(socket), SOMAXCONN) == 0;
}

}  // namespace serve
