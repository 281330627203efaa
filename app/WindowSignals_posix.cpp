// POSIX: the handler does only what is safe in it, writing a byte to a socket pair; a notifier on
// the other end calls onSignal from the message loop.
#include "WindowSignals.h"

#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::array EndSignals{SIGTERM, SIGINT, SIGHUP};

// Write end of the signal socket pair while one is open, else -1. Read by the signal handler,
// hence a lock-free atomic.
std::atomic<int> SignalWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void NoteEndSignal(int) {
    const int saved = errno;
    const int fd = SignalWriteEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // Non-blocking: when the pair is full, earlier bytes already say the same.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

bool HasEnv(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

void PrepareProgramOutput() {}

void ReportFailure(const char *text) {
    std::fputs(text, stderr);
}

std::string MissingDisplay(const std::string &command) {
    // Without a display the toolkit would abort with its own message; say plainly what is wrong.
    if (HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY") || HasEnv("QT_QPA_PLATFORM"))
        return {};
    return "tolvane: no graphical display found (DISPLAY is not set); run it on a desktop or "
           "with a display forwarded (ssh -X). A virtual display runs it where no one sees the "
           "window (for tests and pictures): xvfb-run -a " +
           command + "\n";
}

struct TWindowEndSignals::TImpl {
    void Drain() {
        char bytes[64];
        while (::read(Ends[0], bytes, sizeof bytes) > 0) {
        }
    }

    std::array<int, 2> Ends = {-1, -1}; // [0] read by the notifier, [1] written by the handler
    std::unique_ptr<QSocketNotifier> Notifier;
    std::array<struct sigaction, EndSignals.size()> Previous = {};
    std::array<bool, EndSignals.size()> Installed = {};
};

TWindowEndSignals::TWindowEndSignals(std::function<void()> onSignal, std::function<void()>)
    : FImpl(std::make_unique<TImpl>()) {
    TImpl &impl = *FImpl;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, impl.Ends.data()) !=
        0) {
        impl.Ends = {-1, -1};
        return; // the default actions stay: ending still works, only without the log
    }
    impl.Notifier = std::make_unique<QSocketNotifier>(impl.Ends[0], QSocketNotifier::Read);
    QObject::connect(impl.Notifier.get(), &QSocketNotifier::activated, impl.Notifier.get(),
                     [&impl, onSignal = std::move(onSignal)] {
                         impl.Drain();
                         onSignal();
                     });
    SignalWriteEnd.store(impl.Ends[1]);

    struct sigaction action = {};
    action.sa_handler = NoteEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // the rest of the program never sees EINTR from these
    for (size_t i = 0; i < EndSignals.size(); ++i)
        impl.Installed[i] = ::sigaction(EndSignals[i], &action, &impl.Previous[i]) == 0;
}

TWindowEndSignals::~TWindowEndSignals() {
    TImpl &impl = *FImpl;
    for (size_t i = 0; i < EndSignals.size(); ++i)
        if (impl.Installed[i])
            ::sigaction(EndSignals[i], &impl.Previous[i], nullptr);
    SignalWriteEnd.store(-1);
    impl.Notifier.reset();
    for (int fd : impl.Ends)
        if (fd >= 0)
            ::close(fd);
}
