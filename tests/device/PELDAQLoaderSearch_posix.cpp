// The loader's search order on POSIX: the dynamic loader's search path before the executable's
// directory.
#include "LoaderFixture.h"

TEST_F(Loader, SearchPathComesBeforeTheExecutableDirectory) {
    fs::copy_file(Complete, Work / "other" / PELDAQLibraryName);
    ProbeResult r = RunProbe(Probe, {}, {{"LD_LIBRARY_PATH", (Work / "other").string()}});
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(fs::canonical(r["path"]), fs::canonical(Work / "other" / PELDAQLibraryName));
    EXPECT_EQ(r["devices"], CompleteLibraryDevices);
}
