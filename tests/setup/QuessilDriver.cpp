// Loaded into the quessil executable with LD_PRELOAD: once the application object exists it plays
// the steps of $QUESSIL_SCRIPT on the window (separated by ';') and writes what it sees to
// $QUESSIL_REPORT, one line per observation. Offscreen, message boxes go to standard error.
//
// Steps: "state", "choose <list> <item>", "tick <0|1>", "click <button>", "clickat <x> <y>",
// "close", "grab <png file>", "geometry", "drop-key" (empties the hive, so writes fail),
// "spoil <value name>" (the hive then holds the settings key with that value alone, stored as "x").
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kStepMilliseconds = 20;
constexpr int kGiveUpMilliseconds = 10000;
constexpr int kGaveUpExitCode = 99;

std::FILE* report = nullptr;
QStringList steps;
bool windowSeen = false;

void Report(const QString& line)
{
    std::fprintf(report, "%s\n", line.toUtf8().constData());
    std::fflush(report);
}

void WriteHive(const QString& text)
{
    const QString hive = QString::fromUtf8(std::getenv("ARDEVO_PREFIX")) + "/system.reg";
    std::FILE* file = std::fopen(hive.toUtf8().constData(), "w");
    std::fputs(text.toUtf8().constData(), file);
    std::fclose(file);
}

QWidget* SetupWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("TVirtualPortSetup") && widget->isVisible())
            return widget;
    }
    return nullptr;
}

QString State(QWidget* window)
{
    QStringList texts;
    for (const char* name : {"ModemPort", "ModemSpeed", "ComboBoxV1", "ComboBoxV2", "ComboBoxV3", "ComboBoxV4"})
        texts << window->findChild<QComboBox*>(name)->currentText();
    texts << (window->findChild<QCheckBox*>("PythonCheckBox")->isChecked() ? "1" : "0");
    return "state " + texts.join('|');
}

void Play(QWidget* window, const QString& step)
{
    const QStringList words = step.split(' ');
    const QString& verb = words[0];
    if (verb == "state") {
        Report(State(window));
    } else if (verb == "choose") {
        auto* list = window->findChild<QComboBox*>(words[1]);
        list->setCurrentIndex(list->findText(words.mid(2).join(' ')));
    } else if (verb == "tick") {
        window->findChild<QCheckBox*>("PythonCheckBox")->setChecked(words[1] == "1");
    } else if (verb == "click") {
        QTest::mouseClick(window->findChild<QAbstractButton*>(words[1]), Qt::LeftButton);
    } else if (verb == "clickat") {
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(words[1].toInt(), words[2].toInt()));
    } else if (verb == "close") {
        window->close();
    } else if (verb == "grab") {
        Report(window->grab().save(words[1]) ? "grabbed" : "grab failed");
    } else if (verb == "drop-key") {
        WriteHive("REGEDIT4\n");
    } else if (verb == "spoil") {
        WriteHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n\"" + words.mid(1).join(' ') +
                  "\"=\"x\"\n");
    } else if (verb == "geometry") {
        const QRect place = window->frameGeometry();
        Report(QString("geometry %1 %2 %3x%4").arg(place.left()).arg(place.top()).arg(window->width()).arg(window->height()));
    } else {
        Report("unknown step " + step);
    }
}

void NextStep()
{
    QWidget* window = SetupWindow();
    if (window == nullptr)
        return;
    if (!windowSeen) {
        windowSeen = true;
        Report("window shown");
    }
    if (!steps.isEmpty())
        Play(window, steps.takeFirst());
}

void StartDriver()
{
    report = std::fopen(std::getenv("QUESSIL_REPORT"), "w");
    steps = QString::fromUtf8(std::getenv("QUESSIL_SCRIPT")).split(';', Qt::SkipEmptyParts);
    auto* stepTimer = new QTimer(QCoreApplication::instance());
    QObject::connect(stepTimer, &QTimer::timeout, NextStep);
    stepTimer->start(kStepMilliseconds);
    QTimer::singleShot(kGiveUpMilliseconds, [] {
        Report("gave up");
        std::_Exit(kGaveUpExitCode);
    });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDriver)
