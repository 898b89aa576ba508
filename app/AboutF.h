#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;
class QShowEvent;

// The About box: the product's name, its logo and the version. Created hidden by the main window,
// shown modally; "OK" ends it with Accepted. Its first showing is centred on the desktop; later
// ones keep the place the main window gives it.
class TAboutForm : public QDialog {
    Q_OBJECT

public:
    explicit TAboutForm(QWidget* owner = nullptr);
    ~TAboutForm() override;

    void Button1Click();

    QFrame* Panel1;
    QLabel* Image1;
    QLabel* Label1;
    QLabel* LabelVersion;
    QPushButton* Button1;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool shownBefore_ = false;
};

extern TAboutForm* AboutForm;
