#pragma once
#include <QString>
#include <QTimer>
#include <QWidget>

#include "LoopbackProbe.h"
#include "PrefSheet.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class HubAccountControls;

// The General pane: computer name, the two addresses, LAN discovery, sound
// redirection, start with the computer, the security code and the hub box.
class PrefGeneralPane : public QWidget {
    Q_OBJECT
public:
    PrefGeneralPane(PrefSheetHost* sheets, QWidget* parent);

    void enableUI(bool enable);
    // The notifications of the window that concern this pane (main thread).
    void handleNotification(const QString& name, const QString& text);
    // Fills the address fields: the local address at once, the public one
    // when the lookup ends.
    void setIPAddress();
    // What the last public-address lookup gave: a dotted address, or empty
    // while none has come or when it failed.
    QString publicAddressLookup() const { return m_publicLookup; }

    // Actions.
    void setComputerName();
    void setSecurityCode();
    void setShowInLan();
    void setAutoMuteWhenStreaming();
    void setAutoStart();

    QLineEdit* computerNameField() const { return m_computerName; }
    QPushButton* computerNameApplyButton() const { return m_computerNameApply; }
    QLineEdit* publicAddressField() const { return m_publicAddress; }
    QLineEdit* privateAddressField() const { return m_privateAddress; }
    QCheckBox* showInLanButton() const { return m_showInLan; }
    QCheckBox* autoMuteButton() const { return m_autoMute; }
    QCheckBox* autoStartButton() const { return m_autoStart; }
    QLineEdit* securityCodeField() const { return m_securityCode; }
    QPushButton* securityCodeApplyButton() const { return m_securityCodeApply; }
    HubAccountControls* hubControls() const { return m_hub; }

    // The lookup's limit and the hub's time for a name question.
    static constexpr int kPublicAddressTimeoutMs = 5000;
    static constexpr int kNameQuestionTimeoutMs = 10000;
    // The wait before a confirmation is shown.
    static constexpr int kConfirmDelayMs = 1000;

signals:
    void publicAddressLookupEnded();

private:
    static bool lanDiscoveryOn();
    void nameQuestionTimedOut();
    // Whether system sound can be captured; without a loopback the install
    // question, whose "No" switches sound redirection off again.
    void checkSoundflowerInstalled();
    void soundRedirectionOff();

    PrefSheetHost* m_sheets;
    QLineEdit* m_computerName;
    QPushButton* m_computerNameApply;
    QLineEdit* m_publicAddress;
    QLineEdit* m_privateAddress;
    QCheckBox* m_showInLan;
    QCheckBox* m_autoMute;
    QCheckBox* m_autoStart;
    QLineEdit* m_securityCode;
    QPushButton* m_securityCodeApply;
    HubAccountControls* m_hub;
    QString m_publicLookup;
    int m_lookupGeneration = 0;
    QTimer m_nameQuestion;
    CLoopbackProbe m_soundCheck{this};
};
