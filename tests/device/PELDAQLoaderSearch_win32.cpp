// The loader's search order on Windows: the executable's directory, then the system's; a DLL in
// the working directory or on PATH is never loaded, so one planted beside a log cannot be.
#include "LoaderFixture.h"

#include <cstdlib>

namespace {

// The working directory and the front of PATH both at dir.
std::vector<EnvironmentChange> PathAt(const fs::path &dir) {
    const char *path = std::getenv("PATH");
    return {{"PATH", dir.string() + ";" + (path != nullptr ? path : "")}};
}

} // namespace

TEST_F(Loader, NeverFromTheWorkingDirectoryOrPath) {
    fs::copy_file(Complete, Work / "other" / PELDAQLibraryName);
    ProbeResult r = RunProbe(Alone(), Work / "other", PathAt(Work / "other"));
    EXPECT_EQ(r["loaded"], "0") << r["path"];
    EXPECT_NE(r["error"].find(MissingLibraryReason()), std::string::npos) << r["error"];
    EXPECT_EQ(r["devices"], "0");
}

TEST_F(Loader, ExecutableDirectoryComesFirst) {
    fs::copy_file(StandIn, Work / "alone" / PELDAQLibraryName);
    fs::copy_file(Complete, Work / "other" / PELDAQLibraryName);
    ProbeResult r = RunProbe(Alone(), Work / "other", PathAt(Work / "other"));
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(fs::canonical(PathFromUtf8(r["path"])),
              fs::canonical(Work / "alone" / PELDAQLibraryName));
    EXPECT_NE(r["devices"], CompleteLibraryDevices);
}
