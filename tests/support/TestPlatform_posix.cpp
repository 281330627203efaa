// The tests' platform needs on POSIX: posix_spawn, setenv, and glibc's texts.
#include "TestPlatform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child program with redirected output and a changed environment, and reads facts about the
// own process from /proc. RunProgram builds the environment, sends the child's output to two
// temporary files, waits for the child and only then reads and removes them. The thread and file
// counts share CountEntries, and the reason texts are fixed strings in glibc's wording.
extern char **environ;

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

fs::path ExecutableDirectory() {
    // The link names the running binary itself, so neither argv[0] nor the current directory
    // matters.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

ProgramRun RunProgram(const fs::path &program, const fs::path &workingDir,
                      const std::vector<EnvironmentChange> &changes) {
    std::vector<std::string> env;
    // Variables named in changes are dropped here and those with a value are appended afterwards.
    // With A=0, B=2 and C=3, setting A to 1 and removing B leaves C=3 and A=1.
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const EnvironmentChange &c : changes)
            changed |= c.first == name;
        if (!changed)
            env.push_back(entry);
    }
    for (const EnvironmentChange &c : changes)
        if (c.second)
            env.push_back(c.first + '=' + *c.second);
    // These pointers lead into the strings of env, so env must be complete first: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // Output goes to files of its own, so runs from tests in parallel never share one.
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, and the counter separates calls
    // within one program.
    std::string stem = "tolvane-run-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    fs::path out = fs::temp_directory_path() / (stem + ".out");
    fs::path err = fs::temp_directory_path() / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    std::string path = program.string();
    char *argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);

    ProgramRun run;
    if (spawned != 0) {
        // posix_spawn returns the error number itself instead of setting errno.
        run.Error = std::strerror(spawned);
    } else {
        run.Started = true;
        int status = 0;
        // A signal handled by the test process can interrupt the wait, which then has to start
        // again for status to be filled in.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.Out = Slurp(out);
    run.Err = Slurp(err);
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return run;
}

void SetEnvironment(const char *name, const char *value) {
    setenv(name, value, 1);
}

std::string MissingLibraryReason() {
    return "cannot open shared object file: No such file or directory";
}

std::string MissingDirectoryReason() {
    return "No such file or directory";
}

std::string MissingFileReason() {
    return "No such file or directory";
}

bool QuotesInFileNames() {
    return true;
}

bool ReadOnlyDirectoryStopsWrites() {
    return ::geteuid() != 0;
}

namespace {

// Entries of a /proc directory, such as the process's threads or open files.
int CountEntries(const char *path) {
    DIR *dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent *entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++n;
    ::closedir(dir);
    return n;
}

} // namespace

int ProcessThreads() {
    return CountEntries("/proc/self/task");
}

int ProcessOpenFiles() {
    const int n = CountEntries("/proc/self/fd");
    // A failed count must stay -1 and not become -2.
    return n < 0 ? -1 : n - 1; // less the one that lists them
}

long long ProcessResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    return -1;
}

bool MakeFifo(const std::string &utf8Path) {
    return ::mkfifo(utf8Path.c_str(), 0600) == 0;
}

fs::path PathFromUtf8(const std::string &utf8) {
    return fs::path(utf8);
}
