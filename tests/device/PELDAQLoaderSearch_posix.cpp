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

// A library on the search path that cannot be loaded is an error naming it and the loader's
// reason, whether or not one beside the program would load: never a silent fall-back to another
// library (the stand-in, where a build of the vendor's library was meant).
TEST_F(Loader, ALibraryFoundThatCannotBeLoadedIsNotReplaced) {
    const fs::path broken = Work / "other" / PELDAQLibraryName;
    struct TCase {
        const char *What;
        fs::path From; // copied to the search path; empty: a text file
        bool BesideTheProgram;
        const char *Reason;
    } cases[] = {
        {"a text file, nothing beside", {}, false, "invalid ELF header"},
        {"a text file, the stand-in beside", {}, true, "invalid ELF header"},
        {"a program, the stand-in beside", "/bin/ls", true, "position-independent executable"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove(broken);
        fs::remove(Work / "alone" / PELDAQLibraryName);
        if (c.From.empty())
            std::ofstream(broken) << "not a shared object, but long enough to be read as a header"
                                     " by the dynamic loader before it gives up on it\n";
        else
            fs::copy_file(c.From, broken);
        if (c.BesideTheProgram)
            fs::copy_file(StandIn, Work / "alone" / PELDAQLibraryName);
        ProbeResult r = RunProbe(Alone(), {}, {{"LD_LIBRARY_PATH", (Work / "other").string()}});
        EXPECT_EQ(r["loaded"], "0") << r["path"];
        EXPECT_EQ(r["devices"], "0");
        EXPECT_NE(r["error"].find(broken.string() + " was found but cannot be loaded"),
                  std::string::npos)
            << r["error"];
        EXPECT_NE(r["error"].find(c.Reason), std::string::npos) << r["error"];
    }
}

// Which library was loaded: the stand-in says so, a library without its entry is the device
// library, and nothing loaded is neither.
TEST_F(Loader, TellsTheStandInFromTheDeviceLibrary) {
    EXPECT_EQ(RunProbe(Probe)["kind"], "stand-in");
    EXPECT_EQ(RunProbe(Alone())["kind"], "");
    fs::copy_file(Complete, Work / "other" / PELDAQLibraryName);
    EXPECT_EQ(RunProbe(Alone(), {}, {{"LD_LIBRARY_PATH", (Work / "other").string()}})["kind"],
              "device library");
}
