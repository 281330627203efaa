// The loader's search order and its failure paths. Each case runs the probe program as a child
// process, since a process loads the library only once.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
extern char **environ;

namespace {

struct ProbeResult {
    std::map<std::string, std::string> Values;
    std::string operator[](const std::string &key) const {
        auto it = Values.find(key);
        return it == Values.end() ? std::string() : it->second;
    }
};

// Runs probe with LD_LIBRARY_PATH set to libraryPath and PELDAQ_SIM to sim (each unset when
// empty). Its output goes to a file beside the probe, so cases running in parallel do not share
// one.
ProbeResult RunProbe(const fs::path &probe, const std::string &libraryPath,
                     const std::string &sim = std::string()) {
    fs::path out = probe.parent_path() / ("probe-" + std::to_string(getpid()) + ".out");
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string as overlapping.
    std::string cmd = "env -u LD_LIBRARY_PATH -u PELDAQ_SIM ";
    if (!libraryPath.empty()) {
        cmd += "LD_LIBRARY_PATH='";
        cmd += libraryPath;
        cmd += "' ";
    }
    if (!sim.empty()) {
        cmd += "PELDAQ_SIM='";
        cmd += sim;
        cmd += "' ";
    }
    cmd += '\'';
    cmd += probe.string();
    cmd += "' > '";
    cmd += out.string();
    cmd += '\'';
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ProbeResult r;
    if (FILE *f = std::fopen(out.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            auto eq = s.find('=');
            if (eq != std::string::npos)
                r.Values[s.substr(0, eq)] = s.substr(eq + 1);
        }
        std::fclose(f);
    }
    fs::remove(out);
    return r;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        Bin = fs::path(TOLVANE_BIN_DIR);
        Work = fs::path(::testing::TempDir()) /
               ("loader-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Work);
        fs::create_directories(Work / "alone");
        fs::create_directories(Work / "other");
        fs::copy_file(Bin / "loader_probe", Work / "alone" / "loader_probe");
    }
    void TearDown() override { fs::remove_all(Work); }
    fs::path Bin, Work;
};

} // namespace

TEST_F(Loader, FindsTheLibraryBesideTheExecutable) {
    ProbeResult r = RunProbe(Bin / "loader_probe", "");
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(fs::canonical(r["path"]), fs::canonical(Bin / "libPELDAQ.so"));
    EXPECT_EQ(r["error"], "");
}

TEST_F(Loader, SearchPathComesBeforeTheExecutableDirectory) {
    fs::copy_file(Bin / "libPELDAQ_complete.so", Work / "other" / "libPELDAQ.so");
    ProbeResult r = RunProbe(Bin / "loader_probe", (Work / "other").string());
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(fs::canonical(r["path"]), fs::canonical(Work / "other" / "libPELDAQ.so"));
    EXPECT_EQ(r["devices"], std::to_string(0xA5));
}

TEST_F(Loader, MissingLibraryLeavesHarmlessStandIns) {
    ProbeResult r = RunProbe(Work / "alone" / "loader_probe", "");
    EXPECT_EQ(r["loaded"], "0");
    EXPECT_NE(r["error"].find("libPELDAQ.so could not be loaded: "), std::string::npos)
        << r["error"];
    EXPECT_EQ(r["devices"], "0");
    EXPECT_NE(r["query"], "0");
}

TEST_F(Loader, LibraryWithoutAnEntryIsNotUsed) {
    fs::copy_file(Bin / "libPELDAQ_partial.so", Work / "other" / "libPELDAQ.so");
    ProbeResult r = RunProbe(Work / "alone" / "loader_probe", (Work / "other").string());
    EXPECT_EQ(r["loaded"], "0");
    EXPECT_NE(r["error"].find("has no function DACOutputClose"), std::string::npos) << r["error"];
    EXPECT_EQ(r["devices"], "0");
    EXPECT_NE(r["query"], "0");
}

// The stand-in's optional entry: looked up beside the 12, it tells why PELDAQ_SIM was refused.
TEST_F(Loader, TheStandInSaysWhyItsConfigurationWasRefused) {
    ProbeResult r = RunProbe(Bin / "loader_probe", "", "devic=1:2:x");
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(r["hasconfigerror"], "1");
    EXPECT_EQ(r["configerror"], "PELDAQ_SIM: bad item 'devic=1:2:x': unknown key 'devic'");
    EXPECT_EQ(r["devices"], "0");

    r = RunProbe(Bin / "loader_probe", "", "device=3:0x8068:DAC");
    EXPECT_EQ(r["hasconfigerror"], "1");
    EXPECT_EQ(r["configerror"], "");
    EXPECT_EQ(r["devices"], std::to_string(1u << 3));
}

TEST_F(Loader, ALibraryWithoutTheOptionalEntryIsUsed) {
    fs::copy_file(Bin / "libPELDAQ_complete.so", Work / "other" / "libPELDAQ.so");
    ProbeResult r = RunProbe(Work / "alone" / "loader_probe", (Work / "other").string());
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(r["hasconfigerror"], "0");
    EXPECT_EQ(r["configerror"], "");
}
