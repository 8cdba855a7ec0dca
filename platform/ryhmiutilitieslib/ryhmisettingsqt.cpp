#include "ryhmisettingsqt.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

RyHmiSettingsQt::RyHmiSettingsQt() = default;

RyHmiSettingsQt::~RyHmiSettingsQt() = default;

QString RyHmiSettingsQt::settingsFilePath()
{
    const QString fromEnv = qEnvironmentVariable("RYHMI_SETTINGS");
    if (!fromEnv.isEmpty()) {
        return fromEnv;
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/ryhmi/ryhmisettings.ini");
}

int RyHmiSettingsQt::readConfigEntry(const QString& section, const QString& key, QVariant& value)
{
    const QString path = settingsFilePath();
    if (key.isEmpty() || !QFileInfo(path).isFile()) {
        return -1;
    }
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        return -2;
    }
    // Qt's lazy INI parsing misses the keys of a section [a] once a section [a/b]
    // follows it; listing all keys parses every section first.
    (void)settings.allKeys();
    const QString fullKey = section.isEmpty() ? key : section + QLatin1Char('/') + key;
    if (!settings.contains(fullKey)) {
        return -3;
    }
    value = settings.value(fullKey);
    return 0;
}
