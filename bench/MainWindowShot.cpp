// Makes the main window's picture for the README (scripts/screenshots.sh runs it): the window on
// a simulated DAC of the stand-in after a soak run of a few seconds, its log's name on the
// status line, saved as PNG. Run on the offscreen platform from a scratch
// directory (the run's logs land there), for example with
// PELDAQ_SIM='device=0:0x8068:Bench DAC;chance=0.02' and QT_QPA_PLATFORM=offscreen:
//   build/bin/main_window_shot docs/main-window.png
#include "MainUnit.h"
#include "PELDAQ.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: main_window_shot <picture.png>\n");
        return 2;
    }
    if (!LoadPELDAQ()) {
        std::fprintf(stderr, "main_window_shot: %s\n", PELDAQLoadError().c_str());
        return 1;
    }
    TMainForm form;
    form.show();
    form.AutoResetCheck->setChecked(true);
    form.SampleRateTrack->setValue(2500000);
    form.StartButton->click();
    int result = 0;
    QTimer::singleShot(4300, &application, [&] {
        form.StopButton->click();
        // The stop's status line and labels painted before the picture is taken.
        QTimer::singleShot(300, &application, [&] {
            if (!form.grab().save(args[1], "PNG")) {
                std::fprintf(stderr, "main_window_shot: cannot write %s\n", qPrintable(args[1]));
                result = 1;
            }
            QCoreApplication::quit();
        });
    });
    QApplication::exec();
    return result;
}
