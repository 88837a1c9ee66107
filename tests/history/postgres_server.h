#pragma once
// A PostgreSQL server of the tests' own: Debian's initdb and pg_ctl in a
// temporary folder, listening only on a Unix socket there, with password
// logins. The server refuses to run as root, so under root it runs as nobody.

#include <string>

namespace test_support {

class postgres_server {
public:
    postgres_server() = default;
    ~postgres_server();
    postgres_server(const postgres_server&) = delete;
    postgres_server& operator=(const postgres_server&) = delete;

    // False with why when the server binaries are missing (missing set) or it
    // does not start.
    bool create(std::string& why, bool& missing);
    bool start(std::string& why);
    bool stop(std::string& why);
    // A fresh database; its URI for the user brontal with the password given.
    bool make_database(const std::string& name, std::string& why);
    std::string uri(const std::string& database, const std::string& password = "s3cret") const;
    // Runs a statement; the first column of the first row, or why it failed.
    std::string scalar(const std::string& database, const std::string& sql) const;

private:
    std::string dir_;
    bool running_ = false;
};

}  // namespace test_support
