// The worker thread's platform side on POSIX systems (Linux /proc and the thread's processor
// clock for the thread's state and times).
// Priority: a real-time policy is asked for only where the user's real-time limit
// (RLIMIT_RTPRIO) allows it, where the scheduler grants it without special rights. Elsewhere,
// including for root without such a limit, the thread keeps the ordinary policy: a worker on a
// device that takes no time never blocks, and at a real-time priority it would starve the rest of
// the machine.
#include "StreamThreads.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Reads a small /proc file of the thread into text; false when it cannot.
bool ReadTaskFile(int64_t id, const char *name, char *text, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%lld/%s", static_cast<long long>(id), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// The processor clock of another thread of this process, as the kernel encodes it for a thread
// id (what pthread_getcpuclockid gives for that thread): exact to the moment of reading, unlike
// the run time in schedstat, which moves only at the scheduler's ticks.
clockid_t ThreadCpuClock(int64_t id) {
    return static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6);
}

} // namespace

bool RaiseThreadPriority() {
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0)
        return false;
    struct sched_param param = {};
    param.sched_priority = 1; // the lowest real-time priority is enough to go before ordinary work
    return ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0;
}

int64_t CurrentThreadId() {
    return static_cast<int64_t>(::syscall(SYS_gettid));
}

TThreadRunState ThreadRunState(int64_t id) {
    if (id <= 0)
        return trsUnknown;
    char text[512];
    if (!ReadTaskFile(id, "stat", text, sizeof text))
        return trsUnknown;
    // "<tid> (<name>) <state> ...": the name may hold anything, so the state follows the last ')'.
    const char *close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ')
        return trsUnknown;
    switch (close[2]) {
    case 'R':
        return trsRunnable;
    case 'S':
    case 'D':
        return trsWaiting;
    default:
        return trsUnknown;
    }
}

TThreadSample SampleThread(int64_t id) {
    TThreadSample sample;
    if (id <= 0)
        return sample;
    sample.State = ThreadRunState(id);
    struct timespec cpu = {};
    if (::clock_gettime(ThreadCpuClock(id), &cpu) == 0) {
        sample.HasCpu = true;
        sample.CpuNs = static_cast<int64_t>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
    }
    // "<run ns> <run-queue wait ns> <time slices>": the wait grows as each wait ends.
    char text[128];
    long long run = 0;
    long long wait = 0;
    if (ReadTaskFile(id, "schedstat", text, sizeof text) &&
        std::sscanf(text, "%lld %lld", &run, &wait) == 2) {
        sample.HasWait = true;
        sample.WaitNs = wait;
    }
    return sample;
}
