#include "platform/Convert.h"
#include "platform/qt/Dialogs.h"
#include "setup/VirtualPort.h"

#include <QApplication>

#include <memory>

// Quessil ends with code 0 in every case; an exception while its window is made is shown first.
int main(int argc, char** argv)
{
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
