#pragma once

// A panel of port 1 (DLCI 1) on the scripted control, with a held engine in MuxProtocol, a
// recording send function and a clock the test sets. Its port is created as COM5 at tick `base`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

#include "ScriptedControl.h"
#include "VPortTestSupport.h"
#include "vport/VPortFiller.h"
#include "vport/VPortStat.h"

class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine = std::make_unique<ChannelTableEngine>(&log);
        MuxProtocol = engine.get();
        panel = std::make_unique<TVPortStatus>(&host, &log, 0, MakeScriptedControl(control));
        panel->Dlci = 1;
        panel->Now = [this] { return now.load(); };
        panel->SetupCombo = &combo;
        sends.queuedCount = &engine->Channel(1).TxQueued;
        panel->SetSendFunction(sends.Function());
    }

    void TearDown() override
    {
        panel.reset();
        MuxProtocol = nullptr;
    }

    void Name(const char* text)
    {
        combo.clear();
        combo.addItem(QString::fromLatin1(text));
    }
    void CreateCom5At(std::uint32_t base)
    {
        now = base;
        Name("COM5");
        panel->ApplyPortName();
    }
    void Raise(int type, int value = 0) { panel->VSPortAxVComm(nullptr, type, value); }
    void OpenByApplication()
    {
        control->portOpened = 1;
        Raise(veOpenClose);
    }
    void CloseByApplication()
    {
        control->portOpened = 0;
        control->SessionEnds();
        Raise(veOpenClose);
    }
    void Establish() { engine->Channel(1).State = csEstablished; }
    // The engine's transmit pass finds the DLC's queue short and grants CTS (OnReady).
    void EngineGrants() { panel->OnMuxReady(1); }
    // The DLC's ring holds count bytes more that the module has not taken, or it has taken all.
    void RingHolds(std::uint64_t count) { engine->Channel(1).TxQueued += count; }
    void RingSent() { engine->Channel(1).TxSent = engine->Channel(1).TxQueued.load(); }
    // The application writes one chunk, which the panel takes at once (event veData).
    void Writes(const std::string& chunk)
    {
        control->ApplicationWrites(chunk);
        Raise(veData);
    }
    std::string Text(const QLabel* label) const { return label->text().toStdString(); }

    RecordingLog log;
    std::unique_ptr<ChannelTableEngine> engine;
    QWidget host;  // never shown, so that nothing is painted
    std::unique_ptr<TVPortStatus> panel;
    ScriptedControl* control = nullptr;  // the panel's
    QComboBox combo;
    SendRecorder sends;
    std::atomic<std::uint32_t> now{0};
};
