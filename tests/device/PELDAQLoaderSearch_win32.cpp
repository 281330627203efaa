// The loader's search order on Windows: the executable's directory, then the system's; a DLL in
// the working directory or on PATH is never loaded, so one planted beside a log cannot be; a
// library of the other bitness is named as such.
#include "LoaderFixture.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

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

namespace {

// A copy of the stand-in marked as built for the other bitness of x86 (its COFF header's
// Machine), as the vendor's 32-bit library is to the 64-bit program.
void CopyAsOtherBitness(const fs::path &from, const fs::path &to) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 0x40u);
    const auto at = static_cast<uint8_t>(bytes[0x3C]) | static_cast<uint8_t>(bytes[0x3D]) << 8;
    ASSERT_EQ(bytes.compare(at, 4, std::string("PE\0\0", 4)), 0);
    const uint16_t other = sizeof(void *) == 8 ? 0x014C : 0x8664;
    bytes[at + 4] = static_cast<char>(other & 0xFF);
    bytes[at + 5] = static_cast<char>(other >> 8);
    std::ofstream(to, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST_F(Loader, ALibraryOfTheOtherBitnessIsNamedWithTheBuildToTake) {
    ASSERT_NO_FATAL_FAILURE(CopyAsOtherBitness(StandIn, Work / "alone" / PELDAQLibraryName));
    ProbeResult r = RunProbe(Alone());
    EXPECT_EQ(r["loaded"], "0");
    const bool is64 = sizeof(void *) == 8;
    const std::string library = is64 ? "32-bit" : "64-bit";
    const std::string error = r["error"];
    EXPECT_NE(error.find(std::string(PELDAQLibraryName) + " is a " + library +
                         " DLL, and this Tolvane is " + (is64 ? "64-bit" : "32-bit")),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(std::string("-") + (is64 ? "win32" : "win64") + ".zip"), std::string::npos)
        << error;
    EXPECT_EQ(r["devices"], "0");
}

TEST_F(Loader, AFileThatIsNoLibraryGetsTheSystemsReason) {
    std::ofstream(Work / "alone" / PELDAQLibraryName, std::ios::binary) << "not a library";
    ProbeResult r = RunProbe(Alone());
    EXPECT_EQ(r["loaded"], "0");
    EXPECT_EQ(r["error"].find("bit DLL"), std::string::npos) << r["error"];
    EXPECT_EQ(r["devices"], "0");
}
