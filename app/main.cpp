// ArdevoChanloom's entry point: one copy per machine, then the main window and its message loop.

#include <array>

#include <QApplication>

#include "app/Halvex.h"
#include "app/ListProcesses.h"

namespace {

constexpr std::uint32_t kProcessListCapacity = 256;

}  // namespace

int main(int argc, char** argv)
{
    static std::array<ProcessEntry, kProcessListCapacity> processes;
    const std::uint32_t listed = ListProcesses(processes.data(), kProcessListCapacity);
    // This copy and at least one more: end at once, touching nothing.
    if (CountProgramCopies(processes.data(), listed) >= 2)
        return 0;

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
            QApplication::exec();
            QCoreApplication::processEvents();
            MainForm = nullptr;
        }
    } catch (...) {
        // Whatever fails at start-up ends the program without a message.
    }
    return 0;
}
