// The loader's search order on POSIX: the dynamic loader's search path before the executable's
// directory.
#include "LoaderFixture.h"

#include <fstream>

TEST_F(Loader, SearchPathComesBeforeTheExecutableDirectory) {
    fs::copy_file(Complete, Work / "other" / PELDAQLibraryName);
    ProbeResult r = RunProbe(Probe, {}, {{"LD_LIBRARY_PATH", (Work / "other").string()}});
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(fs::canonical(r["path"]), fs::canonical(Work / "other" / PELDAQLibraryName));
    EXPECT_EQ(r["devices"], CompleteLibraryDevices);
}

// A library on the search path that cannot be loaded and none beside the program: the reason
// names both, so the broken one is not hidden behind the missing one.
TEST_F(Loader, KeepsTheReasonsOfBothPlaces) {
    const fs::path broken = Work / "other" / PELDAQLibraryName;
    { std::ofstream(broken) << "not a shared object\n"; }
    ProbeResult r = RunProbe(Alone(), {}, {{"LD_LIBRARY_PATH", (Work / "other").string()}});
    EXPECT_EQ(r["loaded"], "0");
    EXPECT_NE(r["error"].find(broken.string()), std::string::npos) << r["error"];
    EXPECT_NE(r["error"].find((Alone().parent_path() / PELDAQLibraryName).string()),
              std::string::npos)
        << r["error"];
}
