// Renders the panel of one open port, embedded in its group box as the main window hosts it, to
// a PNG (the first argument, or vport_panel.png).

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>

#include "ScriptedControl.h"
#include "VPortTestSupport.h"
#include "vport/VPortStat.h"

int main(int argc, char** argv)
{
    // Set before QApplication exists, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("vport_panel.png");

    RecordingLog log;
    auto engine = std::make_unique<ChannelTableEngine>(&log);
    // Set, as in the test fixture, before the panel is made, and cleared only after the panel is
    // gone.
    MuxProtocol = engine.get();
    SendRecorder sends;

    QGroupBox box(QStringLiteral("Virtual Com #1"));
    QFont boxFont = box.font();
    boxFont.setPixelSize(11);
    box.setFont(boxFont);
    box.resize(185, 201);
    QComboBox combo;
    combo.addItem(QStringLiteral("COM7"));
    {
        ScriptedControl* control = nullptr;
        TVPortStatus panel(nullptr, &log, 0, MakeScriptedControl(control));
        panel.setParent(&box);
        panel.SetupCombo = &combo;
        panel.Dlci = 1;
        panel.SetSendFunction(sends.Function());
        panel.ApplyPortName();
        control->portOpened = 1;
        // The events an application's open raises: open, then baud, DTR and RTS.
        panel.VSPortAxVComm(nullptr, veOpenClose, 0);
        panel.VSPortAxVComm(nullptr, veBaud, 115200);
        panel.VSPortAxVComm(nullptr, veDtr, 1);
        panel.VSPortAxVComm(nullptr, veRts, 1);
        panel.TxBytes = 1234;
        panel.RxBytes = 56789;
        panel.Poll();
        // The line labels are set by hand, so the picture shows them whatever the panel set.
        for (QLabel* line : {panel.LabelCTS, panel.LabelDCD, panel.LabelDSR})
            line->setText(QStringLiteral("On"));
        panel.LabelRI->setText(QStringLiteral("Off"));
        // Shown and processed so layout is done before grab renders the box with its children.
        box.show();
        QApplication::processEvents();
        if (!box.grab().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            // A failed save gives exit code 1.
            return 1;
        }
        panel.setParent(nullptr);
    }
    MuxProtocol = nullptr;
    return 0;
}
