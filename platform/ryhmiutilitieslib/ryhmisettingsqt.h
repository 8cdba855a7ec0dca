#pragma once

#include <QString>
#include <QVariant>

// Read access to the HMI system's settings: one INI file, found through the
// environment variable RYHMI_SETTINGS (the host exports its --settings option
// there). A key is looked up as "section/key", so the section
// "systemconfiguration/miscellaneous" with key "doBrowsing" is written
//
//   [systemconfiguration]
//   miscellaneous\doBrowsing=true
//
// or, equivalently, as key doBrowsing in a section [systemconfiguration/miscellaneous].
class RyHmiSettingsQt
{
public:
    RyHmiSettingsQt();
    virtual ~RyHmiSettingsQt();

    // 0 and value filled when the key exists; negative and value untouched otherwise
    // (no settings file, unreadable file, or no such key).
    int readConfigEntry(const QString& section, const QString& key, QVariant& value);

    // The settings file in use: RYHMI_SETTINGS when set and not empty, else
    // $XDG_CONFIG_HOME/ryhmi/ryhmisettings.ini.
    static QString settingsFilePath();
};
