// The console on POSIX: the end signals are blocked in every thread and taken by sigwait on a
// thread of their own, which keeps the handling out of signal context altogether.
#include "Console.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

struct TEndSignals::TImpl {
    sigset_t Set;
    std::atomic<bool> Closing{false};
    std::thread Waiter;
};

namespace {

sigset_t EndSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

TEndSignals::TEndSignals(std::function<void(int)> onEnd) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Set = EndSignalSet();
    pthread_sigmask(SIG_BLOCK, &FImpl->Set, nullptr);
    TImpl *impl = FImpl.get();
    FImpl->Waiter = std::thread([impl, onEnd = std::move(onEnd)] {
        for (;;) {
            int signum = 0;
            if (sigwait(&impl->Set, &signum) != 0)
                continue;
            if (impl->Closing.load())
                return;
            onEnd(signum);
        }
    });
}

TEndSignals::~TEndSignals() {
    FImpl->Closing.store(true);
    // A blocked signal aimed at the waiting thread ends its sigwait.
    pthread_kill(FImpl->Waiter.native_handle(), SIGTERM);
    FImpl->Waiter.join();
}

void IgnoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

bool IsTerminal(std::FILE *stream) {
    return ::isatty(::fileno(stream)) == 1;
}

int TerminalColumns(std::FILE *stream) {
    winsize size{};
    if (!IsTerminal(stream) || ::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}
