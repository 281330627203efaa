// The worker thread's platform side on POSIX systems (Linux /proc for the thread's state).
// Priority: a real-time policy is asked for only where the user's real-time limit
// (RLIMIT_RTPRIO) allows it, where the scheduler grants it without special rights. Elsewhere,
// including for root without such a limit, the thread keeps the ordinary policy: a worker on a
// device that takes no time never blocks, and at a real-time priority it would starve the rest of
// the machine.
#include "StreamThreads.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%lld/stat", static_cast<long long>(id));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return trsUnknown;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return trsUnknown;
    text[n] = '\0';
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
