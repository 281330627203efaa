/*
 * Turns the arguments of a report run into lists of logs, then shows a results form off screen and
 * has the report written from it. Parsing only records a usage error; running prints it and
 * returns 2 before any Qt object exists. Each log is read once as a check before the form opens
 * any, so one bad log means that no report is written.
 */
#include "ReportCommand.h"

#include "LogReader.h"
#include "ResultsReport.h"
#include "ResultsUnit.h"
#include "RunFiles.h"
#include "TolvaneVersion.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace {

// The size the charts are drawn at: the view's default, which the report's page fits.
constexpr int ReportWidth = 960;
constexpr int ReportHeight = 720;

const char *const ReportUsage =
    "Usage: tolvane --report FILE.html LOG...\n"
    "       tolvane --report FILE.html --baseline LOG... --candidate LOG...\n";

QStringList Paths(const std::vector<std::string> &paths) {
    QStringList list;
    for (const std::string &path : paths)
        list << QString::fromLocal8Bit(path.c_str());
    return list;
}

// Every log readable, or the first that is not, named with the reason.
bool CheckLogs(const QStringList &paths, std::string &problem) {
    for (const QString &given : paths) {
        const TRunFiles files = PairRunFiles(std::filesystem::path(given.toStdU16String()));
        if (files.Log.empty()) {
            problem = given.toStdString() + ": no run log beside it";
            return false;
        }
        // A throwaway table: only the success of the read counts here, as the form is given the
        // paths and not these figures.
        auto table = std::make_unique<TRateStats>();
        TLogError error;
        const QString log = QString::fromStdU16String(files.Log.u16string());
        if (!ReadRunLog(QFile::encodeName(log).toStdString(), *table, error)) {
            problem = LogErrorText(log.toStdString(), error);
            return false;
        }
    }
    return true;
}

} // namespace

// Appends to command without clearing it, so pass a fresh one. A usage error also returns true:
// the command line was meant for the report, and RunReportCommand prints the error.
bool ParseReportCommand(int argc, char *argv[], TReportCommand &command) {
    if (argc < 2 || std::string_view(argv[1]) != "--report")
        return false;
    // Where plain arguments go; --baseline and --candidate redirect it for what follows. With
    // "--report r.html a --baseline b --candidate c", a stays in Logs, which is refused below.
    std::vector<std::string> *into = &command.Logs;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline")
            into = &command.Baseline;
        else if (arg == "--candidate")
            into = &command.Candidate;
        else if (command.Output.empty() && i == 2 && arg.rfind("--", 0) != 0)
            command.Output = arg;
        else if (arg.rfind("--", 0) == 0)
            command.Error = "unknown option " + arg;
        else
            into->push_back(arg);
    }
    // Returns early so that the checks below cannot replace the unknown option's message.
    if (!command.Error.empty())
        return true;
    const bool sides = !command.Baseline.empty() || !command.Candidate.empty();
    if (command.Output.empty())
        command.Error = "--report needs the file to write";
    else if (sides && (command.Baseline.empty() || command.Candidate.empty()))
        command.Error = "--baseline and --candidate each need at least one log";
    else if (sides && !command.Logs.empty())
        command.Error = "logs given besides --baseline and --candidate";
    else if (!sides && command.Logs.empty())
        command.Error = "--report needs at least one log";
    return true;
}

int RunReportCommand(int argc, char *argv[], const TReportCommand &command) {
    if (!command.Error.empty()) {
        std::fprintf(stderr, "tolvane: %s\n%s", command.Error.c_str(), ReportUsage);
        return 2;
    }
    // No display is needed, nor looked for: the charts are drawn off any screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin while this is constructed, so the variable must be set before
    // it.
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(TOLVANE_VERSION);
    const QStringList baseline = Paths(command.Baseline);
    // Baseline alone decides: parsing lets through either both sides filled or neither.
    const bool sides = !baseline.isEmpty();
    const QStringList logs = sides ? baseline + Paths(command.Candidate) : Paths(command.Logs);
    std::string problem;
    if (!CheckLogs(logs, problem)) {
        std::fprintf(stderr, "tolvane: the report was not written: %s\n", problem.c_str());
        return 1;
    }
    TResultsForm form;
    form.resize(ReportWidth, ReportHeight);
    if (sides)
        form.ModeCombo->setCurrentIndex(TResultsForm::omBaseline);
    form.show();
    form.OpenLogs(logs);
    // Baseline logs come first in logs, so the index tells the side: with 2 baseline logs and 1
    // candidate, 0 and 1 get false and 2 gets true.
    for (qsizetype i = 0; sides && i < logs.size(); ++i)
        form.SetCandidate(static_cast<size_t>(i), i >= baseline.size());
    // No message loop runs here, so events still pending from the calls above are handled now,
    // before the report is written from the form.
    QApplication::processEvents();
    QString error;
    if (!WriteResultsReport(form, QString::fromLocal8Bit(command.Output.c_str()), &error)) {
        std::fprintf(stderr, "tolvane: the report was not written: %s\n",
                     error.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
