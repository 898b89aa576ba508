#include "platform/Convert.h"
#include "platform/EndSignals.h"
#include "platform/Prefix.h"
#include "platform/qt/Dialogs.h"
#include "setup/VirtualPort.h"

#include <QApplication>

#include <memory>

namespace {

constexpr int kFailedStart = 1;

}  // namespace

// Quessil ends with code 0 once its window has been made. A start that fails ends it with a
// failure: a prefix that is not the user's own before anything is read, an exception while the
// window is made after showing it.
int main(int argc, char** argv)
{
    // A file-size limit fails the write of the settings, as a full disk does.
    IgnoreFileSizeLimitSignal();
    if (!prefix::ReportPrivacy())
        return kFailedStart;
    QApplication application(argc, argv);
    QApplication::setApplicationName("Quessil");
    std::unique_ptr<TVirtualPortSetup> window;
    try {
        window = std::make_unique<TVirtualPortSetup>();
        VirtualPortSetup = window.get();
        window->show();
        QApplication::exec();
    } catch (const Exception& error) {
        ShowException(error);
        return kFailedStart;
    } catch (...) {
        ShowException(Exception(""));
        return kFailedStart;
    }
    return 0;
}
