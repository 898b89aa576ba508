/*
 * Checks the setup dialog against the stored settings of a fresh prefix: first-start defaults, the
 * lists of module ports and speeds, how stored values select items, the checks that reject two
 * equal virtual ports, Cancel restoring the controls, errors from stored texts that are not
 * numbers, and the tab order. The fixture routes every message box through
 * dialogs::SetMessageHandler into shown, so no box waits and tests can compare caption and text.
 * Open builds a new form each time, so each open loads the settings again.
 */
#include "tests/support/SettingsKey.h"
#include "tests/support/TempPrefix.h"

#include "app/SetForm.h"
#include "platform/Convert.h"
#include "platform/qt/Dialogs.h"
#include "settings/SetupOperations.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

namespace {

using support::Setting;
using support::SettingsHive;
using support::StoredSettings;
using support::TempPrefix;

using Shown = std::vector<std::pair<std::string, std::string>>;  // caption, text

// Every control the dialog stores, compared whole; debugLevel is the form's DebugLevel read with
// load().
struct DialogState {
    std::string modemPort;
    std::string modemSpeed;
    std::string v1, v2, v3, v4;
    bool python;
    int debugLevel;

    bool operator==(const DialogState&) const = default;
};

// Lets gtest print a state when a comparison fails.
std::ostream& operator<<(std::ostream& out, const DialogState& s)
{
    return out << s.modemPort << "," << s.modemSpeed << "," << s.v1 << "," << s.v2 << "," << s.v3 << "," << s.v4
               << "," << s.python << "," << s.debugLevel;
}

// What the dialog shows with nothing stored: COM3 at 57600, virtual ports COM7 and COM8, the other
// two not used.
const DialogState kFirstStart{"COM3", "57600", "COM7", "COM8", "not used", "not used", false, 0};

// In the order a first Apply leaves them: Debug from the load, then each write. Speed and virtual
// ports are list indexes: 57600 is index 4; in the first virtual list index i is COM i+1, so COM7
// is 6, while in the others index 0 is not used and index i is COM i, so COM8 is 8.
const std::vector<Setting> kFirstStartStored = {
    {"Debug", "0"},          {"Modem Port", "COM3"},   {"Modem Speed", "4"}, {"Virtual Port 1", "6"},
    {"Virtual Port 2", "8"}, {"Virtual Port 3", "0"}, {"Virtual Port 4", "0"}, {"Python", "0"}};

class SetupFormTest : public ::testing::Test {
protected:
    SetupFormTest()
    {
        // The destructor clears the handler, so none is left pointing into a destroyed fixture.
        dialogs::SetMessageHandler([this](const dialogs::MessageRequest& request) {
            shown.emplace_back(request.caption.toStdString(), request.text.toStdString());
        });
    }
    ~SetupFormTest() override { dialogs::SetMessageHandler(nullptr); }

    TSetupForm& Open()
    {
        // Replacing the pointer destroys any previous form.
        form = std::make_unique<TSetupForm>();
        form->open();
        return *form;
    }

    DialogState State() const
    {
        return DialogState{form->ModemPort->currentText().toStdString(),
                           form->ModemSpeed->currentText().toStdString(),
                           form->ComboBoxV1->currentText().toStdString(),
                           form->ComboBoxV2->currentText().toStdString(),
                           form->ComboBoxV3->currentText().toStdString(),
                           form->ComboBoxV4->currentText().toStdString(),
                           form->PythonCheckBox->isChecked(),
                           form->DebugLevel.load()};
    }

    static QStringList Items(const QComboBox* list)
    {
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->itemText(i);
        return items;
    }

    // findText gives -1 for a text not in the list, which clears the selection.
    static void Choose(QComboBox* list, const char* text) { list->setCurrentIndex(list->findText(text)); }

    TempPrefix prefix;
    Shown shown;
    std::unique_ptr<TSetupForm> form;
};

TEST_F(SetupFormTest, FirstStartShowsTheDefaultsAndApplyStoresThem)
{
    Open();
    EXPECT_EQ(State(), kFirstStart);
    // Opening has already stored Debug through its read; nothing else is stored before Apply.
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Debug", "0"}}));

    // Button1 applies: with no equal ports it stores every control and closes as accepted.
    form->Button1->click();
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(StoredSettings(), kFirstStartStored);
}

TEST_F(SetupFormTest, ModulePortsComeFromDosDevicesOrTheFallback)
{
    Open();
    // Without a dosdevices directory the list falls back to COM1 to COM16.
    EXPECT_EQ(Items(form->ModemPort), QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                                   "COM9", "COM10", "COM11", "COM12", "COM13", "COM14", "COM15",
                                                   "COM16"}));
    std::filesystem::create_directories(prefix.Root() / "dosdevices");
    Open();
    // An empty dosdevices directory gives no ports, and the default COM3 is appended.
    EXPECT_EQ(Items(form->ModemPort), QStringList({"COM3"}));
    prefix.Link("COM10", "/dev/ttyUSB1");
    prefix.Link("COM2", "/dev/ttyUSB0");
    prefix.Link("COM40", "/dev/ttyUSB4");
    Open();
    // Links give COM2 and COM10 in number order, COM40 is above the kept range, and COM3, not
    // among them, is appended and selected.
    EXPECT_EQ(Items(form->ModemPort), QStringList({"COM2", "COM10", "COM3"}));
    EXPECT_EQ(form->ModemPort->currentText(), "COM3");
}

// "Modem Speed" stores the index into this list: a rate added or moved changes what stored files mean.
TEST_F(SetupFormTest, TheSpeedListHoldsTheRatesAtTheirStoredIndexes)
{
    Open();
    // Index 4, 57600, is the first-start default.
    EXPECT_EQ(Items(form->ModemSpeed),
              QStringList({"4800", "9600", "19200", "38400", "57600", "115200", "230400", "460800"}));
}

TEST(ModulePortItems, KeepsComOneToThirtyTwoOnceInNumberOrder)
{
    // Duplicates and numbers above 32 go, and the rest sort by number, so COM2 comes before COM10.
    EXPECT_EQ(settings::ModulePortItems({"COM10", "COM2", "COM2", "COM40"}), QStringList({"COM2", "COM10"}));
    // Only upper-case COM followed directly by digits without a leading zero counts.
    EXPECT_EQ(settings::ModulePortItems({"com4", "COM04", "/dev/ttyS0", "COM32", "COM33", "COM 1", "COM1"}),
              QStringList({"COM1", "COM32"}));
    EXPECT_EQ(settings::ModulePortItems({}), QStringList());
}

struct StoredModemPort {
    const char* stored;
    const char* shown;
    int count;  // items after the load
};

class StoredModemPortTest : public SetupFormTest, public ::testing::WithParamInterface<StoredModemPort> {};

TEST_P(StoredModemPortTest, SelectsTheStoredPortOrComThree)
{
    prefix.WriteHive(SettingsHive({{"Modem Port", GetParam().stored}}));
    Open();
    EXPECT_EQ(form->ModemPort->currentText().toStdString(), GetParam().shown);
    EXPECT_EQ(form->ModemPort->count(), GetParam().count);
}

// A stored COM17, or COMX, is appended and selected, giving 17 items; LPT1, com4 and an empty text
// fall back to COM3.
INSTANTIATE_TEST_SUITE_P(Ports, StoredModemPortTest,
                         ::testing::Values(StoredModemPort{"COM5", "COM5", 16}, StoredModemPort{"LPT1", "COM3", 16},
                                           StoredModemPort{"com4", "COM3", 16}, StoredModemPort{"", "COM3", 16},
                                           StoredModemPort{"COM17", "COM17", 17},
                                           StoredModemPort{"COMX", "COMX", 17}));

TEST_F(SetupFormTest, AnAbsentStoredPortIsAppendedOnceAndStoredAgain)
{
    std::filesystem::create_directories(prefix.Root() / "dosdevices");
    prefix.Link("COM3", "/dev/ttyUSB0");
    prefix.WriteHive(SettingsHive({{"Modem Port", "COM5"}}));
    Open();
    EXPECT_EQ(Items(form->ModemPort), QStringList({"COM3", "COM5"}));
    EXPECT_EQ(form->ModemPort->currentText(), "COM5");
    // Cancel loads the stored settings again without appending COM5 a second time.
    form->Button2->click();
    EXPECT_EQ(Items(form->ModemPort), QStringList({"COM3", "COM5"}));
    form->open();
    // Apply stores the appended port unchanged.
    form->Button1->click();
    EXPECT_EQ(StoredSettings()[0], Setting("Modem Port", "COM5"));
}

TEST_F(SetupFormTest, StoredIndexesSelectTheirItemsOrNothing)
{
    prefix.WriteHive(SettingsHive({{"Modem Speed", "8"},
                                   {"Virtual Port 1", "7"},
                                   {"Virtual Port 2", "7"},
                                   {"Virtual Port 3", "-1"},
                                   {"Virtual Port 4", "26"},
                                   {"Python", "2"}}));
    Open();
    // Speed index 8 is past the eight rates and selects nothing; index 7 is COM8 in the first
    // virtual list and COM7 in the second; -1 and 26 select nothing; Python 2 reads as checked.
    EXPECT_EQ(State(), (DialogState{"COM3", "", "COM8", "COM7", "", "", true, 0}));
    // The fourth list holds not used and COM1 to COM25.
    EXPECT_EQ(form->ComboBoxV4->count(), 26);

    form->ComboBoxV4->setCurrentIndex(25);  // COM25
    form->Button1->click();
    EXPECT_TRUE(shown.empty());
    // An empty selection is stored as -1 and Python as 1; names already stored keep their places,
    // and Debug and Modem Port, not stored before, come after them.
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Modem Speed", "-1"},
                                                      {"Virtual Port 1", "7"},
                                                      {"Virtual Port 2", "7"},
                                                      {"Virtual Port 3", "-1"},
                                                      {"Virtual Port 4", "25"},
                                                      {"Python", "1"},
                                                      {"Debug", "0"},
                                                      {"Modem Port", "COM3"}}));
}

struct PortChoice {
    const char* v1;
    const char* v2;
    const char* v3;
    const char* v4;
    const char* message;  // nullptr: accepted
};

// "COM9_COM9_COM1_COM9", "COM1_NotUsed_COM5_COM5": the choices themselves, so that every case has
// a name of its own in every build.
std::string ChoiceName(const PortChoice& choice)
{
    std::string name;
    for (const char* port : {choice.v1, choice.v2, choice.v3, choice.v4}) {
        if (!name.empty())
            name += '_';
        name += std::string(port) == "not used" ? "NotUsed" : port;
    }
    return name;
}

class PortCheckTest : public SetupFormTest, public ::testing::WithParamInterface<PortChoice> {};

TEST_P(PortCheckTest, ShowsTheFirstFailingCheckAndStoresNothing)
{
    Open();
    Choose(form->ComboBoxV1, GetParam().v1);
    Choose(form->ComboBoxV2, GetParam().v2);
    Choose(form->ComboBoxV3, GetParam().v3);
    Choose(form->ComboBoxV4, GetParam().v4);
    // Taken after Open, so Debug is already in the hive and the comparison sees only what the
    // click stores.
    const std::string before = prefix.ReadHive();
    form->Button1->click();
    if (GetParam().message == nullptr) {
        EXPECT_TRUE(shown.empty());
        EXPECT_FALSE(form->isVisible());
        EXPECT_NE(prefix.ReadHive(), before);
    } else {
        // A single box even when several pairs match: V1 is checked against V2, V3 and V4, then V2
        // against V3 and V4, then V3 against V4, and the first match wins; not used never matches
        // another not used.
        EXPECT_EQ(shown, (Shown{{"Error", GetParam().message}}));
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(prefix.ReadHive(), before);
    }
}

// Each instance is named by its four choices.
INSTANTIATE_TEST_SUITE_P(
    Checks, PortCheckTest,
    ::testing::Values(PortChoice{"COM9", "COM9", "COM1", "COM9", "VCOM #1 is equal to VCOM #2"},
                      PortChoice{"COM5", "COM6", "COM5", "not used", "VCOM #1 is equal to VCOM #3"},
                      PortChoice{"COM5", "COM6", "COM7", "COM5", "VCOM #1 is equal to VCOM #4"},
                      PortChoice{"COM1", "COM5", "COM5", "COM5", "VCOM #2 is equal to VCOM #3"},
                      PortChoice{"COM1", "COM5", "not used", "COM5", "VCOM #2 is equal to VCOM #4"},
                      PortChoice{"COM1", "not used", "COM5", "COM5", "VCOM #3 is equal to VCOM #4"},
                      PortChoice{"COM1", "not used", "not used", "not used", nullptr},
                      PortChoice{"COM1", "COM2", "not used", "not used", nullptr},
                      PortChoice{"COM1", "COM2", "COM3", "COM4", nullptr}),
    [](const ::testing::TestParamInfo<PortChoice>& choice) { return ChoiceName(choice.param); });

TEST_F(SetupFormTest, CancelRestoresEveryControlAndReadsTheLevelAgain)
{
    Open();
    Choose(form->ModemPort, "COM9");
    Choose(form->ModemSpeed, "4800");
    Choose(form->ComboBoxV1, "COM1");
    Choose(form->ComboBoxV2, "COM2");
    Choose(form->ComboBoxV3, "COM3");
    Choose(form->ComboBoxV4, "COM4");
    form->PythonCheckBox->setChecked(true);
    // Debug is changed behind the dialog, so Cancel must read it again to show 1.
    WriteSetting("Debug", "1");

    // Cancel sets every control back from the stored settings, here the first-start defaults, and
    // stores nothing.
    form->Button2->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Rejected);
    DialogState expected = kFirstStart;
    expected.debugLevel = 1;
    EXPECT_EQ(State(), expected);
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Debug", "1"}}));
}

TEST_F(SetupFormTest, OnlyTheButtonsEndTheDialog)
{
    Open();
    // Neither Escape nor Return ends the dialog, and close() is refused too.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(form.get(), &escape);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(form.get(), &enter);
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Debug", "0"}}));
}

TEST_F(SetupFormTest, AStoredNumberThatIsNoNumberRaisesAtConstructionAndShowsAtCancel)
{
    prefix.WriteHive(SettingsHive({{"Modem Speed", "abc"}}));
    try {
        // The constructor reads the settings and raises on the stored speed.
        TSetupForm failing;
        FAIL() << "no exception";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message(), "'abc' is not a valid integer value");
    }
    // "Debug" is read first, so its rule has run before the failing value.
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Modem Speed", "abc"}, {"Debug", "0"}}));

    prefix.WriteHive(SettingsHive({}));
    Open();
    // Stored after the form has loaded, so only Cancel, which reads the settings again, meets it.
    WriteSetting("Modem Speed", "x2");
    Choose(form->ModemPort, "COM1");
    Choose(form->ModemSpeed, "4800");
    Choose(form->ComboBoxV2, "COM1");
    Choose(form->ComboBoxV3, "COM3");
    form->Button2->click();
    // Cancel catches the conversion error and shows it with the application's name as caption; the
    // dialog stays open.
    EXPECT_EQ(shown, (Shown{{QCoreApplication::applicationName().toStdString(), "'x2' is not a valid integer value"}}));
    EXPECT_TRUE(form->isVisible());
    // The steps before the failing one are done, the rest left as they were.
    EXPECT_EQ(State(), (DialogState{"COM3", "4800", "COM7", "COM1", "COM3", "not used", false, 0}));
}

TEST_F(SetupFormTest, ApplyThatCannotStoreShowsTheErrorAndClosesAsApplied)
{
    Open();
    // The Chanloom key is removed behind the form, so the first write, Modem Port, fails.
    prefix.WriteHive("REGEDIT4\n");
    form->Button1->click();
    EXPECT_EQ(shown, (Shown{{QCoreApplication::applicationName().toStdString(), "Failed to set data for 'Modem Port'"}}));
    // The dialog still closes as accepted though nothing could be stored.
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Accepted);
}

TEST_F(SetupFormTest, TabOrderRunsThroughTheControlsAsPlaced)
{
    Open();
    const std::vector<QWidget*> order = {form->ModemPort, form->ModemSpeed, form->ComboBoxV1, form->ComboBoxV2,
                                         form->ComboBoxV3, form->ComboBoxV4, form->Button1,    form->Button2,
                                         form->PythonCheckBox};
    // Skips widgets without tab focus, such as labels, between the listed controls.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << i;
    }
    EXPECT_EQ(form->size(), QSize(374, 288));
    EXPECT_EQ(form->windowTitle(), "Ardevo Cmux Setup");
}

}  // namespace
