#pragma once
// brontal-station serve: the page of the whole line, from the history store.

namespace serve {

// argv[0] is "serve". The station's exit codes: 0 after an interrupt, 2 when
// nothing could be served.
int serve_command(int argc, char** argv);

}  // namespace serve
