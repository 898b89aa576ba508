/*
 * Checks the About box: its title, name and version texts, a picture of 158 by 50 pixels, a dialog
 * frame whose only window button is the close button, and that clicking its one button hides it
 * with an accepted result.
 */
#include "app/AboutF.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

namespace {

TEST(AboutFormTest, ShowsNameAndVersionAndOkEndsIt)
{
    TAboutForm about;
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(about.Label1->text(), "Chanloom");
    EXPECT_EQ(about.LabelVersion->text(), "Version: 2.01");
    ASSERT_FALSE(about.Image1->pixmap().isNull());
    EXPECT_EQ(about.Image1->pixmap().size(), QSize(158, 50));
    // A dialog with a title bar, its system menu and the close button; no other window button.
    const Qt::WindowFlags flags = about.windowFlags();
    EXPECT_EQ(about.windowType(), Qt::Dialog);
    EXPECT_TRUE(flags.testFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowContextHelpButtonHint | Qt::WindowShadeButtonHint));

    // open() shows the dialog window-modal and returns at once, so the click can follow straight
    // away and end it.
    about.open();
    about.Button1->click();
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

}  // namespace
