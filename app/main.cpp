// ArdevoChanloom's entry point: one copy per machine, then the main window and its message loop.

#include <exception>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>

#include "app/Halvex.h"
#include "app/ListProcesses.h"
#include "platform/Diagnostics.h"
#include "platform/EndSignals.h"
#include "platform/Prefix.h"

namespace {

constexpr int kFailedStart = 1;

// SIGTERM, SIGINT and SIGHUP end the message loop; the main window then closes down as after
// "Close Application", but without asking.
void EndOnSignal(QSocketNotifier& endRequest)
{
    QObject::connect(&endRequest, &QSocketNotifier::activated, [&endRequest] {
        endRequest.setEnabled(false);
        QCoreApplication::exit(0);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<ProcessEntry> processes = ListProcesses();
    // This copy and at least one more: end at once, touching nothing.
    if (CountProgramCopies(processes.data(), static_cast<std::uint32_t>(processes.size())) >= 2)
        return 0;
    // A file-size limit drops what is written past it, the debug log's lines or standard error's.
    IgnoreFileSizeLimitSignal();
    if (!prefix::ReportPrivacy())
        return kFailedStart;
    // Caught from here on, so that one during the start is taken up once the loop runs.
    const int endSignals = CatchEndSignals();

    try {
        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("ArdevoChanloom"));
        // The tray menu and the dialogs end the program, not the last window closed.
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        QCoreApplication::processEvents();
        {
            TMainForm form;
            MainForm = &form;
            QSocketNotifier endRequest(endSignals, QSocketNotifier::Read);
            EndOnSignal(endRequest);
            QApplication::exec();
            QCoreApplication::processEvents();
            MainForm = nullptr;
        }
    } catch (const std::exception& error) {
        // A start that fails says why, and says it failed.
        WriteDiagnostic(error.what());
        return kFailedStart;
    } catch (...) {
        WriteDiagnostic("unknown exception");
        return kFailedStart;
    }
    return 0;
}
