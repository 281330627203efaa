// Worker priority on POSIX systems. A real-time policy is asked for only where the user's
// real-time limit (RLIMIT_RTPRIO) allows it: there the scheduler grants it without special rights.
// Elsewhere, including for root without such a limit, the thread keeps the ordinary policy: a
// worker on a device that takes no time never blocks, and at a real-time priority it would starve
// the rest of the machine.
#include "StreamThreads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

bool RaiseThreadPriority() {
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0)
        return false;
    struct sched_param param = {};
    param.sched_priority = 1; // the lowest real-time priority is enough to go before ordinary work
    return ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0;
}
