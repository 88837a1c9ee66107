#pragma once
// The page and the API over HTTP, read-only, from one store.

#include <memory>
#include <string>
#include <string_view>

#include "line_store.h"

namespace serve {

struct listen_address {
    std::string host;
    int port = 0;  // 0: any free port
};

// "ADDRESS:PORT" ("[::1]:8080" for IPv6). False with error set when it is not one.
bool parse_listen(std::string_view text, listen_address& address, std::string& error);
// True for an address only this machine reaches.
bool is_loopback(const std::string& host);

class web_server {
public:
    // Relative record paths are taken from record_folder (the store's). The
    // yield, made ahead in the background, is read from yield_store: a second
    // connection, so that a poll never waits behind it.
    web_server(line_store& store, line_store& yield_store, std::string record_folder);
    ~web_server();
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;

    // False with error set when the address cannot be had.
    bool bind(const listen_address& address, std::string& error);
    int port() const;
    // Answers until stop() is called (from another thread).
    void run();
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> state;
    int bound_port = 0;
};

// The page's files, as the program serves them.
extern const std::string_view page_html;
extern const std::string_view page_js;
extern const std::string_view page_css;

}  // namespace serve
