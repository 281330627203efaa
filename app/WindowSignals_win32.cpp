// Windows: the window program is a GUI-subsystem program, so it has no console of its own and
// gets no console control events. Its text goes to the console it was started from; log-off and
// shutdown reach it as session messages: WM_QUERYENDSESSION through Qt (commitDataRequest, which
// the program entry answers by stopping a run), and WM_ENDSESSION here, since the system ends the
// process as soon as that message is answered.
#include "WindowSignals.h"
#include "WindowsText.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QtGlobal>
#include <cstdio>
#include <functional>
#include <windows.h>

namespace {

bool HandleGiven(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Whether standard error reaches anyone (a console, a pipe or a file); set by
// PrepareProgramOutput.
bool HasErrorOutput = false;

void ShowFailure(const char *text) {
    MessageBoxW(nullptr, WideFromUtf8(text).c_str(), L"Tolvane",
                MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

QtMessageHandler PreviousHandler = nullptr;

// A fatal toolkit message (e.g. no usable platform plugin) ends the process; without a console
// nobody would read it, so it is shown first.
void OnToolkitMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtFatalMsg && !HasErrorOutput)
        ShowFailure(qUtf8Printable(text));
    if (PreviousHandler != nullptr)
        PreviousHandler(type, context, text);
}

class TSessionEndFilter : public QAbstractNativeEventFilter {
public:
    explicit TSessionEndFilter(std::function<void()> onSessionEnd)
        : OnSessionEnd(std::move(onSessionEnd)) {}

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override {
        const MSG *msg = static_cast<const MSG *>(message);
        // Every top-level window gets it; the callback is free to be called again.
        if (msg->message == WM_ENDSESSION && msg->wParam != FALSE && OnSessionEnd)
            OnSessionEnd();
        return false; // Qt goes on with its own handling
    }

private:
    std::function<void()> OnSessionEnd;
};

} // namespace

void PrepareProgramOutput() {
    const bool outGiven = HandleGiven(STD_OUTPUT_HANDLE);
    const bool errGiven = HandleGiven(STD_ERROR_HANDLE);
    HasErrorOutput = errGiven;
    if ((!outGiven || !errGiven) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        // Redirections made by the caller stay as they are.
        if (!outGiven)
            (void)std::freopen("CONOUT$", "w", stdout);
        if (!errGiven)
            HasErrorOutput = std::freopen("CONOUT$", "w", stderr) != nullptr;
    }
    PreviousHandler = qInstallMessageHandler(OnToolkitMessage);
}

void ReportFailure(const char *text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (!HasErrorOutput)
        ShowFailure(text);
}

std::string MissingDisplay(const std::string &) {
    return {}; // a desktop is always there
}

struct TWindowEndSignals::TImpl {
    explicit TImpl(std::function<void()> onSessionEnd) : Filter(std::move(onSessionEnd)) {}
    TSessionEndFilter Filter;
};

TWindowEndSignals::TWindowEndSignals(std::function<void()>, std::function<void()> onSessionEnd)
    : FImpl(std::make_unique<TImpl>(std::move(onSessionEnd))) {
    QCoreApplication::instance()->installNativeEventFilter(&FImpl->Filter);
}

TWindowEndSignals::~TWindowEndSignals() {
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeNativeEventFilter(&FImpl->Filter);
}
