/*
 * Builds the About dialog: a logo painted in code, the product name, the version and an OK button
 * on a raised panel. DrawLogo paints the picture once, into an image the constructor hands to
 * Image1. The first showing centres the dialog on the desktop, later showings keep the position
 * they are given, and OK ends a modal run with Accepted.
 */
#include "app/AboutF.h"

#include "platform/qt/FormControls.h"
#include "platform/qt/FormFont.h"

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

// Null until the main window's constructor creates the form.
TAboutForm* AboutForm = nullptr;

namespace {

// Shown after "Version: " in LabelVersion.
const QString kVersion = QStringLiteral("2.01");
// The outer size 226 x 197 less a sizeable frame and a title bar.
constexpr int kClientWidth = 218;
constexpr int kClientHeight = 170;
constexpr int kLogoWidth = 158;
constexpr int kLogoHeight = 50;

// Four threads, one per virtual port, woven through the warp of the module's link.
QPixmap DrawLogo()
{
    // Painted into a QImage and turned into a pixmap only at the end, so the drawing needs no
    // window.
    QImage logo(kLogoWidth, kLogoHeight, QImage::Format_RGB32);
    QPainter painter(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, kLogoHeight);
    sky.setColorAt(0, QColor(16, 42, 92));
    sky.setColorAt(1, QColor(40, 96, 168));
    painter.fillRect(logo.rect(), sky);

    painter.setPen(QPen(QColor(120, 160, 210), 1));
    // Eight vertical lines, at x 6 to 48 in steps of 6, form the warp behind the threads.
    for (int x = 6; x < 54; x += 6)
        painter.drawLine(x, 4, x, kLogoHeight - 4);
    const QColor threads[] = {QColor(240, 180, 40), QColor(230, 90, 60), QColor(110, 200, 120),
                              QColor(200, 200, 240)};
    // Four threads at y 10, 20, 30 and 40. Each starts at x 2, and each step of 12 (x 6, 18, 30,
    // 42) adds a curve bending 3 px up to x+6, then one bending 3 px down to x+12, so every thread
    // ends at x 54.
    for (int k = 0; k < 4; ++k) {
        const int y = 10 + k * 10;
        painter.setPen(QPen(threads[k], 3));
        QPainterPath thread(QPointF(2, y));
        for (int x = 6; x < 54; x += 12) {
            thread.quadTo(QPointF(x + 3, y - 3), QPointF(x + 6, y));
            thread.quadTo(QPointF(x + 9, y + 3), QPointF(x + 12, y));
        }
        painter.drawPath(thread);
    }

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(20);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(Qt::white);
    // The text starts at x 58, just right of the weave, which ends at 54.
    painter.drawText(QRect(58, 4, kLogoWidth - 60, 26), Qt::AlignLeft | Qt::AlignVCenter, "Ardevo");
    QFont motto(QStringLiteral("DejaVu Sans"));
    motto.setPixelSize(10);
    painter.setFont(motto);
    painter.setPen(QColor(240, 180, 40));
    painter.drawText(QRect(60, 30, kLogoWidth - 62, 16), Qt::AlignLeft | Qt::AlignVCenter, "one link, four ports");
    // Painting must end before the image is turned into a pixmap.
    painter.end();
    return QPixmap::fromImage(logo);
}

}  // namespace

TAboutForm::TAboutForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint)
{
    setWindowTitle("About");
    resize(kClientWidth, kClientHeight);
    setFont(FormFont(kFormFontPixels));

    Panel1 = new QFrame(this);
    // The panel covers nearly the whole client area, so the labels are its children.
    Panel1->setGeometry(0, 0, 217, 161);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);

    Image1 = new QLabel(Panel1);
    Image1->setGeometry(32, 8, 161, 49);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setPixmap(DrawLogo());

    Label1 = new QLabel("Chanloom", Panel1);
    Label1->setFont(FormFont(kLargeFontPixels));
    Label1->setStyleSheet("color: black");
    Label1->move(65, 64);
    // The label is only moved, so adjustSize fits it to its text and font.
    Label1->adjustSize();

    LabelVersion = new QLabel("Version: " + kVersion, Panel1);
    LabelVersion->move(80, 88);
    LabelVersion->adjustSize();

    Button1 = new QPushButton("OK", this);
    Button1->setGeometry(72, 112, 83, 25);
    // The button belongs to the dialog, not the panel, and lies inside the panel's area; raise
    // keeps it above the panel, where it is drawn and gets clicks.
    Button1->raise();
    connect(Button1, &QPushButton::clicked, this, &TAboutForm::Button1Click);
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::showEvent(QShowEvent* event)
{
    // Only the first showing is centred.
    if (!shownBefore_) {
        shownBefore_ = true;
        CentreOnDesktop(this);
    }
    QDialog::showEvent(event);
}

void TAboutForm::Button1Click()
{
    // Ends exec() with Accepted.
    done(QDialog::Accepted);
}
