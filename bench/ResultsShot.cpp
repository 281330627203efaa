// Makes the results view's picture for the README: writes a night's log of a simulated DAC
// (bench::NightTable, in the report's own bytes) into a directory, opens the view on it as the
// program's --results does, and saves the window as PNG. Run on the offscreen platform:
//   QT_QPA_PLATFORM=offscreen build/bin/results_shot <dir> docs/results-view.png
#include "NightLog.h"
#include "ResultsUnit.h"
#include "RunReport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: results_shot <log directory> <picture.png>\n");
        return 2;
    }
    // One night's log in the report's own bytes, opened as "tolvane --results" opens it.
    const QString log = QDir(args[1]).filePath("20261214 220000 to 20261215 060000.log");
    QFile file(log);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArray::fromStdString(ReportBytes(*bench::NightTable(20261214), '.'))) < 0) {
        std::fprintf(stderr, "results_shot: cannot write %s\n", qPrintable(log));
        return 1;
    }
    file.close();

    TResultsForm form;
    form.resize(1000, 760);
    form.show();
    if (!form.OpenLogs({log}))
        return 1;
    QTimer::singleShot(300, &application, [&] {
        if (!form.grab().save(args[2], "PNG")) {
            std::fprintf(stderr, "results_shot: cannot write %s\n", qPrintable(args[2]));
            QCoreApplication::exit(1);
            return;
        }
        QCoreApplication::exit(0);
    });
    return QApplication::exec();
}
