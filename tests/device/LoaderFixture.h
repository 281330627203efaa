// What the loader tests share: a work directory per test, and the probe program run as a child
// process (a process loads the library only once) with its answers read back.
#pragma once

#include "PELDAQ.h"
#include "TestPlatform.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

struct ProbeResult {
    std::map<std::string, std::string> Values;
    std::string operator[](const std::string &key) const {
        auto it = Values.find(key);
        return it == Values.end() ? std::string() : it->second;
    }
};

// Runs the probe in workingDir (the current directory when empty) with the environment changed.
// The dynamic loader's own search path is always cleared first, so only what a test sets counts.
inline ProbeResult RunProbe(const fs::path &probe, const fs::path &workingDir = {},
                            std::vector<EnvironmentChange> changes = {}) {
    changes.insert(changes.begin(), {"LD_LIBRARY_PATH", std::nullopt});
    ProgramRun run = RunProgram(probe, workingDir, changes);
    EXPECT_TRUE(run.Started) << probe << ": " << run.Error;
    EXPECT_EQ(run.ExitCode, 0) << probe << "\n" << run.Err;
    ProbeResult r;
    std::istringstream lines(run.Out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            r.Values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// The build's programs and libraries (beside the test program), and a fresh work directory with
// "alone" (for a copy of the probe) and "other" (for libraries it should or should not find).
class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        Bin = ExecutableDirectory();
        Probe = Bin / LOADER_PROBE_FILE;
        StandIn = Bin / PELDAQLibraryName;
        Complete = Bin / COMPLETE_LIBRARY_FILE;
        Partial = Bin / PARTIAL_LIBRARY_FILE;
        // Inside the build directory, so that builds testing at the same time never share one.
        Work = Bin.parent_path() / "loader-tests" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(Work);
        fs::create_directories(Work / "alone");
        fs::create_directories(Work / "other");
        fs::copy_file(Probe, Work / "alone" / LOADER_PROBE_FILE);
    }
    void TearDown() override { fs::remove_all(Work); }

    fs::path Alone() const { return Work / "alone" / LOADER_PROBE_FILE; }
    fs::path Bin, Probe, StandIn, Complete, Partial, Work;
};

// Every entry the probe called through the program's pointer types left the stack as it found
// it: each pointer has the calling convention of the entry it calls.
inline void ExpectBalancedCalls(const ProbeResult &r) {
    ASSERT_EQ(r.Values.count("unbalanced"), 1u) << "the probe did not get to its calls";
    EXPECT_EQ(r["unbalanced"], "") << "called with another calling convention than exported";
}

// The mask GetDevices of the complete test library answers, telling it from the stand-in.
inline const std::string CompleteLibraryDevices = std::to_string(0xA5);
