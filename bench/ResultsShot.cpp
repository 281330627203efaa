// Makes the results view's picture for the README (scripts/screenshots.sh runs it): opens the
// view at its default size on the logs given, as the program's --results does, in the mode
// asked for, and saves the window as PNG. Run on the offscreen platform:
//   QT_QPA_PLATFORM=offscreen build/bin/results_shot out.png [--compare] LOG...
//   QT_QPA_PLATFORM=offscreen build/bin/results_shot out.png --baseline LOG... --candidate LOG...
#include "ResultsUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: results_shot <picture.png> [--compare] LOG...\n"
                             "       results_shot <picture.png> --baseline LOG... --candidate "
                             "LOG...\n");
        return 2;
    }
    const QString picture = args.takeFirst();
    TResultsForm form;
    QStringList candidates;
    if (args.first() == "--compare") {
        args.removeFirst();
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
    } else if (args.first() == "--baseline") {
        args.removeFirst();
        const qsizetype at = args.indexOf("--candidate");
        if (at < 1 || at + 1 >= args.size()) {
            std::fprintf(stderr, "results_shot: --baseline LOG... --candidate LOG...\n");
            return 2;
        }
        candidates = args.mid(at + 1);
        args = args.mid(0, at);
        form.ModeCombo->setCurrentIndex(TResultsForm::omBaseline);
    }
    form.show();
    if (!form.OpenLogs(args + candidates))
        return 1;
    for (qsizetype i = 0; i < args.size() + candidates.size(); ++i)
        form.SetCandidate(static_cast<size_t>(i), i >= args.size());
    QTimer::singleShot(300, &application, [&] {
        if (!form.grab().save(picture, "PNG")) {
            std::fprintf(stderr, "results_shot: cannot write %s\n", qPrintable(picture));
            QCoreApplication::exit(1);
            return;
        }
        QCoreApplication::exit(0);
    });
    return QApplication::exec();
}
