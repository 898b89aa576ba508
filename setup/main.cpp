#include "platform/Convert.h"
#include "platform/Prefix.h"
#include "platform/qt/Dialogs.h"
#include "setup/VirtualPort.h"

#include <QApplication>

#include <memory>

namespace {

constexpr int kRefusedPrefix = 1;

}  // namespace

// Quessil ends with code 0 once its window could be made, or after showing why not; only a prefix
// that is not the user's own ends it with a failure, before anything is read.
int main(int argc, char** argv)
{
    if (!prefix::ReportPrivacy())
        return kRefusedPrefix;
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
    } catch (...) {
        ShowException(Exception(""));
    }
    return 0;
}
