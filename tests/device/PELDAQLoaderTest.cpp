// The loader on every platform: the library beside the executable is used and named by its
// UTF-8 path, and a missing library or one without an entry leaves the harmless stand-ins with
// the reason. The platform's search order is in PELDAQLoaderSearch_<platform>.cpp.
#include "LoaderFixture.h"

TEST_F(Loader, FindsTheLibraryBesideTheExecutable) {
    ProbeResult r = RunProbe(Probe);
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(fs::canonical(PathFromUtf8(r["path"])), fs::canonical(StandIn));
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["hasconfigerror"], "1");
    ExpectBalancedCalls(r);
}

TEST_F(Loader, ReportsThePathInUtf8) {
    // "Prüfstand Ω" in UTF-8: outside every ANSI code page at once.
    const fs::path dir = Work / PathFromUtf8("Pr\xC3\xBC"
                                             "fstand \xCE\xA9");
    fs::create_directories(dir);
    fs::copy_file(Probe, dir / LOADER_PROBE_FILE);
    fs::copy_file(StandIn, dir / PELDAQLibraryName);
    ProbeResult r = RunProbe(dir / LOADER_PROBE_FILE);
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(fs::canonical(PathFromUtf8(r["path"])), fs::canonical(dir / PELDAQLibraryName))
        << r["path"];
}

TEST_F(Loader, MissingLibraryLeavesHarmlessStandIns) {
    ProbeResult r = RunProbe(Alone());
    EXPECT_EQ(r["loaded"], "0");
    const std::string error = r["error"];
    EXPECT_EQ(error.rfind(std::string("the device library ") + PELDAQLibraryName +
                              " could not be loaded: ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find(MissingLibraryReason()), std::string::npos) << error;
    EXPECT_EQ(r["path"], "");
    EXPECT_EQ(r["devices"], "0");
    EXPECT_NE(r["query"], "0");
    ExpectBalancedCalls(r);
}

TEST_F(Loader, LibraryWithoutAnEntryIsNotUsed) {
    fs::copy_file(Partial, Work / "alone" / PELDAQLibraryName);
    ProbeResult r = RunProbe(Alone());
    EXPECT_EQ(r["loaded"], "0");
    EXPECT_EQ(r["error"], std::string("the device library ") + PELDAQLibraryName +
                              " could not be used: it has no function DACOutputClose");
    EXPECT_EQ(r["path"], "");
    EXPECT_EQ(r["devices"], "0");
    EXPECT_NE(r["query"], "0");
}

// The stand-in's optional entry: looked up beside the 12, it tells why PELDAQ_SIM was refused.
TEST_F(Loader, TheStandInSaysWhyItsConfigurationWasRefused) {
    ProbeResult r = RunProbe(Probe, {}, {{"PELDAQ_SIM", std::string("devic=1:2:x")}});
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(r["hasconfigerror"], "1");
    EXPECT_EQ(r["configerror"], "PELDAQ_SIM: bad item 'devic=1:2:x': unknown key 'devic'");
    EXPECT_EQ(r["devices"], "0");

    r = RunProbe(Probe, {}, {{"PELDAQ_SIM", std::string("device=3:0x8068:DAC")}});
    EXPECT_EQ(r["hasconfigerror"], "1");
    EXPECT_EQ(r["configerror"], "");
    EXPECT_EQ(r["devices"], std::to_string(1u << 3));
}

TEST_F(Loader, ALibraryWithoutTheOptionalEntryIsUsed) {
    fs::copy_file(Complete, Work / "alone" / PELDAQLibraryName);
    ProbeResult r = RunProbe(Alone());
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(r["hasconfigerror"], "0");
    EXPECT_EQ(r["configerror"], "");
    EXPECT_EQ(r["devices"], CompleteLibraryDevices);
    ExpectBalancedCalls(r);
}
