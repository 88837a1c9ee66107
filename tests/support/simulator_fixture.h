#pragma once
// For tests of the real program against the simulator: a temporary folder
// with the sample load files and the simulator's transcript, removed after
// the test, and the simulator on a pseudo-terminal. QUORVEL_SIM names the
// simulator's binary.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "run_program.h"

namespace test_support {

class simulator_fixture : public testing::Test {
protected:
    // folder_template: the temporary folder's name, ending in XXXXXX.
    explicit simulator_fixture(const char* folder_template) : folder_template_(folder_template) {}

    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / folder_template_).string();
        dir = mkdtemp(tmpl.data());
        transcript = dir + "/transcript.txt";
        files = write_sample_files(dir);
    }
    void TearDown() override {
        if (sim.pid > 0) stop_program(sim);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    void start_sim(const std::vector<std::string>& options) {
        std::vector<std::string> args{QUORVEL_SIM, "--transcript", transcript};
        args.insert(args.end(), options.begin(), options.end());
        sim = start_program(args, 10);
        ASSERT_GT(sim.pid, 0);
        ASSERT_EQ(sim.first_line.rfind("/dev/pts/", 0), 0u) << sim.first_line;
    }

    std::string dir;
    std::string transcript;
    sample_files files;
    background sim;

private:
    const char* folder_template_;
};

}  // namespace test_support
