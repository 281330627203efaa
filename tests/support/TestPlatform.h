// What the tests need from the platform: running a program with its own working directory and
// environment while capturing what it prints, changing the own environment, and the system's
// texts that the libraries are expected to pass on. TestPlatform_posix.cpp or
// TestPlatform_win32.cpp, chosen by CMake.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A change to a child's environment: the variable set to the value, or removed without one.
using EnvironmentChange = std::pair<std::string, std::optional<std::string>>;

struct ProgramRun {
    bool Started = false;
    int ExitCode = -1; // -1 when the program did not end by returning from main or exit
    std::string Out;   // standard output, lines ended by "\n"
    std::string Err;   // standard error, likewise
    std::string Error; // why the program could not be started
};

// The directory of the running test program; the build puts the programs and libraries the tests
// use beside it, so a copy of that directory is tested the same way wherever it is.
std::filesystem::path ExecutableDirectory();

// Runs program without arguments in workingDir (the current directory when empty), with the own
// environment changed by changes, and waits for it to end.
ProgramRun RunProgram(const std::filesystem::path &program, const std::filesystem::path &workingDir,
                      const std::vector<EnvironmentChange> &changes);

// Sets a variable of the own environment (UTF-8) for the library's next read of it.
void SetEnvironment(const char *name, const char *value);

// The system's reason, as the library loader passes it on, why a library that exists nowhere
// could not be loaded.
std::string MissingLibraryReason();

// The system's reason, as the stand-in passes it on, why a file could not be created in a
// directory that does not exist.
std::string MissingDirectoryReason();

// The system's reason, as the libraries pass it on, why a file that does not exist could not be
// read.
std::string MissingFileReason();

// Whether a file name may hold a double quote: not on Windows.
bool QuotesInFileNames();

// Whether taking the write permission from a directory stops this process from creating files in
// it: not for root on POSIX systems, and never on Windows, where a folder's read-only attribute
// does not apply to the files in it.
bool ReadOnlyDirectoryStopsWrites();

// The own process's threads, open files (all open handles on Windows, where files are not
// counted apart) and resident memory in KiB; -1 where they cannot be read (wine keeps no count of
// a process's handles) or say nothing (Windows' thread pool comes and goes in every process). For
// checks that repeated work leaves them where they were.
int ProcessThreads();
int ProcessOpenFiles();
long long ProcessResidentKiB();

// Makes a FIFO at utf8Path; false where the platform has none (Windows).
bool MakeFifo(const std::string &utf8Path);

// A path from UTF-8 text, as the libraries report paths.
std::filesystem::path PathFromUtf8(const std::string &utf8);
