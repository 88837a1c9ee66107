/*
 * Runs a private PostgreSQL server for the tests from a temporary folder. create checks that
 * initdb exists, makes the folder, hands it to nobody under root, writes the password file, runs
 * initdb and then starts the server. Every server program goes through run_server_program, which
 * forks, drops to nobody under root, appends output to a log in the folder and waits for the exit
 * status. start and stop keep running_ current, so the destructor can stop a running server before
 * it deletes the folder. scalar opens a fresh libpq connection over the folder's socket for each
 * statement, and make_database uses it.
 */
#include "postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace test_support {

namespace {

// create, start and stop all build program paths from this prefix, so they always use the same
// installation.
constexpr const char* bin = "/usr/lib/postgresql/15/bin/";

// Runs a server program, as nobody when this process is root; its output
// goes to log. True when it exits with 0.
bool run_server_program(const std::vector<std::string>& args, const std::string& log) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // The group is dropped before the user, because after setuid the child can no longer
        // change its group. Exit 126 here and 127 after a failed exec both make the parent return
        // false.
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(126);
        }
        // Append mode keeps the output of earlier runs that share the same log. If the log cannot
        // be opened, output goes to the parent's streams.
        std::FILE* out = std::fopen(log.c_str(), "ab");
        if (out != nullptr) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        std::vector<char*> argv;
        // execv needs a null-terminated array of pointers. The first argument is both the
        // program's path and its name.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    int status = 0;
    // waitpid is called again until it returns the child's status.
    while (waitpid(child, &status, 0) < 0) {
    }
    // A child killed by a signal counts as a failure, just like a nonzero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A missing file gives an empty string, so the messages that quote a log then end with nothing.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The server is stopped first because its data lives inside dir_. A failed stop is ignored here.
postgres_server::~postgres_server() {
    std::string ignored;
    if (running_) stop(ignored);
    std::error_code failed;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, failed);
}

bool postgres_server::create(std::string& why, bool& missing) {
    // missing is set only here, and later failures leave it false, so the caller can tell absent
    // binaries from a real failure.
    missing = access((std::string(bin) + "initdb").c_str(), X_OK) != 0;
    if (missing) {
        why = std::string(bin) + "initdb is missing (Debian's postgresql package; make deps installs it)";
        return false;
    }
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl becomes the created path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "brontal-pg-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        why = "no temporary folder";
        return false;
    }
    dir_ = tmpl;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            why = "cannot hand " + dir_ + " to nobody";
            return false;
        }
    }
    // The password written here for initdb matches the default password that uri uses.
    std::ofstream(dir_ + "/password") << "s3cret\n";
    // The superuser name given here is the one uri puts in every connection string. --no-sync
    // makes initdb faster.
    if (!run_server_program({std::string(bin) + "initdb", "-D", dir_ + "/data", "-U", "brontal", "--pwfile",
                             dir_ + "/password", "--auth=scram-sha-256", "-E", "UTF8", "--no-sync", "--locale=C"},
                            dir_ + "/initdb.log")) {
        why = "initdb failed: " + read_all(dir_ + "/initdb.log");
        return false;
    }
    // create succeeds only if the server also starts, so running_ is then true.
    return start(why);
}

bool postgres_server::start(std::string& why) {
    // No TCP port: tests that run at once cannot take each other's.
    const std::string options = "-k " + dir_ + " -c listen_addresses='' -c fsync=off -c full_page_writes=off";
    // -w waits up to 30 seconds for the server to accept connections. The server's own output goes
    // to server.log, which is why a failure quotes that file and not pg_ctl.log.
    if (!run_server_program({std::string(bin) + "pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t",
                             "30", "-o", options, "start"},
                            dir_ + "/pg_ctl.log")) {
        why = "the server did not start: " + read_all(dir_ + "/server.log");
        return false;
    }
    running_ = true;
    return true;
}

bool postgres_server::stop(std::string& why) {
    // running_ is cleared only on success, so the destructor tries again after a failed stop.
    if (!run_server_program({std::string(bin) + "pg_ctl", "-D", dir_ + "/data", "-w", "-m", "fast", "stop"},
                            dir_ + "/pg_ctl.log")) {
        why = "the server did not stop: " + read_all(dir_ + "/pg_ctl.log");
        return false;
    }
    running_ = false;
    return true;
}

std::string postgres_server::uri(const std::string& database, const std::string& password) const {
    return "postgresql://brontal:" + password + "@/" + database + "?host=" + dir_;
}

std::string postgres_server::scalar(const std::string& database, const std::string& sql) const {
    PGconn* connection = PQconnectdb(uri(database).c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        std::string why = PQerrorMessage(connection);
        PQfinish(connection);
        return "error: " + why;
    }
    PGresult* result = PQexec(connection, sql.c_str());
    std::string answer;
    // Only the first column of the first row is returned. A command such as CREATE, or a query
    // with no rows, gives an empty string.
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
        answer = PQgetvalue(result, 0, 0);
    } else if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
        answer = std::string("error: ") + PQerrorMessage(connection);
    }
    PQclear(result);
    PQfinish(connection);
    return answer;
}

bool postgres_server::make_database(const std::string& name, std::string& why) {
    // The name is not quoted, so it must be a valid plain identifier. Errors are recognized only
    // by the prefix that scalar adds.
    const std::string answer = scalar("postgres", "CREATE DATABASE " + name);
    if (answer.rfind("error: ", 0) == 0) {
        why = answer;
        return false;
    }
    return true;
}

}  // namespace test_support
