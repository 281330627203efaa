// Program entry: loads the device library, creates the main window (which chooses the device
// while it is created) and runs the message loop.
#include "MainUnit.h"
#include "PELDAQ.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

namespace {

bool HasEnv(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

int main(int argc, char *argv[]) {
    // Without a display the toolkit would abort with its own message; say plainly what is wrong.
    if (!HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY") && !HasEnv("QT_QPA_PLATFORM")) {
        std::fputs("tolvane: no graphical display found (DISPLAY is not set); run it on a "
                   "desktop, or under a virtual display with: xvfb-run -a build/bin/tolvane\n",
                   stderr);
        return 1;
    }

    QApplication application(argc, argv);
    LoadPELDAQ();
    int result;
    {
        TMainForm mainForm;
        if (!mainForm.StartupCancelled())
            mainForm.show();
        result = QApplication::exec();
    }
    Wave.reset();
    LogName.clear();
    return result;
}
