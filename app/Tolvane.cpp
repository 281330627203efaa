// Program entry: loads the device library, creates the main window (which chooses the device
// while it is created) and runs the message loop. Also sees to it that a run ended from outside
// keeps its results: SIGTERM, SIGINT, SIGHUP, the end of the desktop session and the loss of the
// display stop the run and write its final log before the program exits.
#include "MainUnit.h"
#include "PELDAQ.h"
#include "ReportCommand.h"
#include "ResultsUnit.h"
#include "TolvaneVersion.h"
#include "WindowSignals.h"

#include <QApplication>
#include <QSessionManager>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The window while it exists; read by StopRunAtExit.
TMainForm *RunForm = nullptr;

// When the display goes away, the toolkit ends the process with exit() from inside the message
// loop, so the window's destructor never runs, and destroying the worker with the other globals
// would wait for good for a thread that was never told to end. This performs the window's quiet
// stop instead: release the worker, write the log, keep the provisional log if that failed.
void StopRunAtExit() {
    if (!RunActive() || RunForm == nullptr)
        return;
    const TStopResult stop = SoakDriver->Stop("interrupted");
    if (!stop.Written)
        ReportFailure(("tolvane: the run log was not saved: " + stop.Error + "\n").c_str());
}

const char *const Usage =
    "Usage: tolvane [--label KEY=VALUE]... [--results LOG...] [--version] [--help]\n"
    "       tolvane --report FILE.html LOG... | --baseline LOG... --candidate LOG...\n"
    "Soak-tests the output streaming of USB data-acquisition devices in a window: plays the test\n"
    "frame once or over and over at random clock rates, resets the chip when a stream stalls, and\n"
    "writes a log of the resets per rate. Without options it opens the main window on the only\n"
    "device present, or asks which device to use.\n"
    "\n"
    "Options:\n"
    "  --label KEY=VALUE Say what the runs are (firmware=2.3.1-rc2, serial=PEL0042): written into\n"
    "                    each run's events file; repeat for several\n"
    "  --results LOG...  Show the results view on these run logs; no device is touched\n"
    "  --report FILE.html\n"
    "                    Write the results view's report on the logs (added up, or a baseline\n"
    "                    against a candidate) to FILE.html and exit; needs no display\n"
    "  --version         Print the version and exit\n"
    "  --help            Print this help and exit\n"
    "\n"
    "tolvane-soak runs the same soak test from a terminal, a script or a service.\n";

// The command as it was started, for a message that suggests running it again; arguments that a
// shell would split or expand are quoted.
std::string CommandLine(int argc, char *argv[]) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (i > 0)
            line += ' ';
        if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU"
                                                  "VWXYZ0123456789-_./=:,+@%") == arg.npos) {
            line += arg;
            continue;
        }
        line += '\'';
        for (const char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

} // namespace

int main(int argc, char *argv[]) {
    PrepareProgramOutput();
    // Answered before anything else: need no display and load no device library.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--version") {
            std::puts("tolvane " TOLVANE_VERSION TOLVANE_BUILD_TARGET);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
    }
    // "tolvane --report FILE.html LOG...": needs no display and loads no device library.
    if (TReportCommand report; ParseReportCommand(argc, argv, report))
        return RunReportCommand(argc, argv, report);
    // The labels, checked before anything is shown: a refused one ends the program with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--results")
            break;
        if (arg != "--label" && !arg.starts_with("--label="))
            continue;
        std::string why;
        const bool separate = arg == "--label";
        if (separate && i + 1 >= argc) {
            ReportFailure("tolvane: --label needs KEY=VALUE\n");
            return 2;
        }
        const std::string_view text = separate ? std::string_view(argv[++i]) : arg.substr(8);
        if (!ParseRunLabel(text, RunLabels, why)) {
            ReportFailure(("tolvane: --label: " + std::string(text) + " " + why + "\n").c_str());
            return 2;
        }
    }
    // Without a display the toolkit would abort with its own message; say plainly what is wrong.
    if (const std::string missing = MissingDisplay(CommandLine(argc, argv)); !missing.empty()) {
        ReportFailure(missing.c_str());
        return 1;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationVersion(TOLVANE_VERSION); // named in each run's events file
    // "tolvane --results LOG...": the results view on those logs alone; no device is touched.
    const QStringList args = QApplication::arguments();
    if (const qsizetype at = args.indexOf("--results"); at >= 1) {
        TResultsForm results;
        results.show();
        results.OpenLogs(args.mid(at + 1));
        return QApplication::exec();
    }
    LoadPELDAQ();
    // A signal leaves every message loop, modal ones included, so the window is destroyed at the
    // end of the block below, and its destructor stops a run and writes the log. That way asks
    // nothing: whoever sent the signal wants the program gone, not a question about a log that
    // could not be written (the provisional log then stays as the run's record). A signal during
    // the stop only adds a byte to the socket pair.
    // The session's certain end (Windows) leaves no time for the message loop: the stop is done
    // there and then, quietly, as at an exit from inside the toolkit.
    const TWindowEndSignals endSignals([] { QCoreApplication::exit(0); }, StopRunAtExit);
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
        ReportFailure(
            ("tolvane: the run log was not saved: " + QuietStopError + "\n").toUtf8().constData());
        if (result == 0)
            result = 1;
    }
    return result;
}
