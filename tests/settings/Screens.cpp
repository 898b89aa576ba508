// Renders the setup dialog and the About box offscreen on a fresh prefix and saves them as
// setup-dialog.png and about-box.png in the directory given (default: the current one).
#include "tests/support/TempPrefix.h"

#include "app/AboutF.h"
#include "app/SetForm.h"

#include <QApplication>
#include <QPixmap>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString dir = argc > 1 ? argv[1] : ".";
    support::TempPrefix prefix;

    TSetupForm setup;
    setup.show();
    TAboutForm about;
    about.show();
    QApplication::processEvents();
    const bool saved = setup.grab().save(dir + "/setup-dialog.png") && about.grab().save(dir + "/about-box.png");
    std::printf("%s\n", saved ? "saved" : "failed to save");
    return saved ? 0 : 1;
}
