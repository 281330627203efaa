// Program entry: loads the device library, creates the main window (which chooses the device
// while it is created) and runs the message loop. Also sees to it that a run ended from outside
// keeps its results: SIGTERM, SIGINT, SIGHUP, the end of the desktop session and the loss of the
// display stop the run and write its final log before the program exits.
#include "MainUnit.h"
#include "PELDAQ.h"
#include "ResultsUnit.h"
#include "TolvaneVersion.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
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

// Turns the end signals into a call of onSignal on the UI thread. The handler does only what is
// safe in it, writing a byte to a socket pair; a notifier on the other end calls onSignal from
// the message loop. The handlers stay until this object goes, so a signal that comes while the
// program is already ending is only noted: it cannot take the default way out that skips the log.
class TEndSignals {
public:
    template <typename F> explicit TEndSignals(F onSignal) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, FEnds.data()) !=
            0) {
            FEnds = {-1, -1};
            return; // the default actions stay: ending still works, only without the log
        }
        FNotifier = std::make_unique<QSocketNotifier>(FEnds[0], QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(),
                         [this, onSignal] {
                             Drain();
                             onSignal();
                         });
        SignalWriteEnd.store(FEnds[1]);

        struct sigaction action = {};
        action.sa_handler = NoteEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART; // the rest of the program never sees EINTR from these
        for (size_t i = 0; i < EndSignals.size(); ++i)
            FInstalled[i] = ::sigaction(EndSignals[i], &action, &FPrevious[i]) == 0;
    }
    TEndSignals(const TEndSignals &) = delete;
    TEndSignals &operator=(const TEndSignals &) = delete;
    ~TEndSignals() {
        for (size_t i = 0; i < EndSignals.size(); ++i)
            if (FInstalled[i])
                ::sigaction(EndSignals[i], &FPrevious[i], nullptr);
        SignalWriteEnd.store(-1);
        FNotifier.reset();
        for (int fd : FEnds)
            if (fd >= 0)
                ::close(fd);
    }

private:
    void Drain() {
        char bytes[64];
        while (::read(FEnds[0], bytes, sizeof bytes) > 0) {
        }
    }

    std::array<int, 2> FEnds = {-1, -1}; // [0] read by the notifier, [1] written by the handler
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::array<struct sigaction, EndSignals.size()> FPrevious = {};
    std::array<bool, EndSignals.size()> FInstalled = {};
};

// The window while it exists; read by StopRunAtExit.
TMainForm *RunForm = nullptr;

// When the display goes away, the toolkit ends the process with exit() from inside the message
// loop, so the window's destructor never runs, and destroying the worker with the other globals
// would wait for good for a thread that was never told to end. This performs the window's quiet
// stop instead: release the worker, write the log, keep the provisional log if that failed.
void StopRunAtExit() {
    if (!RunActive() || RunForm == nullptr)
        return;
    const TStopResult stop = SoakRun->Stop();
    if (!stop.Written)
        std::fprintf(stderr, "tolvane: the run log was not saved: %s\n", stop.Error.c_str());
}

bool HasEnv(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

int main(int argc, char *argv[]) {
    // Answered before anything else: needs no display and loads no device library.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") {
            std::puts("tolvane " TOLVANE_VERSION);
            return 0;
        }
    // Without a display the toolkit would abort with its own message; say plainly what is wrong.
    if (!HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY") && !HasEnv("QT_QPA_PLATFORM")) {
        std::fputs("tolvane: no graphical display found (DISPLAY is not set); run it on a "
                   "desktop, or under a virtual display with: xvfb-run -a build/bin/tolvane\n",
                   stderr);
        return 1;
    }

    QApplication application(argc, argv);
    // "tolvane --results LOG...": the results view on those logs alone; no device is touched.
    if (const QStringList args = QApplication::arguments(); args.value(1) == "--results") {
        TResultsForm results;
        results.show();
        results.OpenLogs(args.mid(2));
        return QApplication::exec();
    }
    LoadPELDAQ();
    // A signal leaves every message loop, modal ones included, so the window is destroyed at the
    // end of the block below, and its destructor stops a run and writes the log. That way asks
    // nothing: whoever sent the signal wants the program gone, not a question about a log that
    // could not be written (the provisional log then stays as the run's record). A signal during
    // the stop only adds a byte to the socket pair.
    const TEndSignals endSignals([] { QCoreApplication::exit(0); });
    int result;
    {
        TMainForm mainForm;
        RunForm = &mainForm;
        // Registered after the window made SoakRun, so it runs before SoakRun is destroyed.
        std::atexit(StopRunAtExit);
        // The session is ending: stop a run now, so that its log is on disk before the session
        // manager hears that this program is done. Closing the window performs the stop, with its
        // offer to save the log elsewhere when it cannot be written (asking is allowed at this
        // point of a session's end), and the program then ends as its last window closed. The
        // request does not say whether the session ends; a run is stopped either way, as one
        // left going could lose its log to a manager that ends the session without a word.
        QObject::connect(&application, &QGuiApplication::commitDataRequest, &mainForm,
                         [&mainForm](QSessionManager &) {
                             if (RunActive())
                                 mainForm.close();
                         });
        if (!mainForm.StartupCancelled())
            mainForm.show();
        result = QApplication::exec();
        RunForm = nullptr;
    }
    Wave.reset();
    // A stop that asked nothing (the program ended from outside during a run) and could not write
    // the final log: the provisional log stays, and whoever ended the program learns it.
    if (!QuietStopError.isEmpty()) {
        std::fprintf(stderr, "tolvane: the run log was not saved: %s\n",
                     qPrintable(QuietStopError));
        if (result == 0)
            result = 1;
    }
    return result;
}
