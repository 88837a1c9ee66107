// The one version of CMake's project() everywhere it shows: the banner, the
// companion programs' --version, the man pages' title lines and the top entry
// of the changelog that the .deb carries.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

const std::string version = BRONTAL_PROJECT_VERSION;

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(Version, BannerNamesIt) {
    const test_support::run_result r = test_support::run_program({BRONTAL_BINARY}, 20);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "brontal " + version + " - Quorvel firmware update");
}

TEST(Version, CompanionProgramsPrintIt) {
    const struct {
        const char* path;
        std::string says;
    } programs[] = {{QUORVEL_SIM, "quorvel-sim " + version + "\n"}, {BRONTAL_CHECK, "brontal-check " + version + "\n"}};
    for (const auto& p : programs) {
        const test_support::run_result r = test_support::run_program({p.path, "--version"}, 20);
        EXPECT_EQ(r.exit_code, 0) << p.path;
        EXPECT_EQ(r.out, p.says);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Version, ManPagesAndChangelogCarryIt) {
    for (const char* page : {"brontal", "brontal-check", "quorvel-sim"}) {
        const std::string title = first_line(std::string(BRONTAL_MAN_DIR) + "/" + page + ".1");
        EXPECT_NE(title.find(" \"brontal " + version + "\" "), std::string::npos) << title;
    }
    EXPECT_EQ(first_line(BRONTAL_CHANGELOG).rfind("brontal (" + version + ") ", 0), 0u);
}

}  // namespace
