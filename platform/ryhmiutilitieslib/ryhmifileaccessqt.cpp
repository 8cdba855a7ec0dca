#include "ryhmifileaccessqt.h"

#include "ryhmisettingsqt.h"

#include <QDir>
#include <QStandardPaths>

namespace {

QString configuredDirectory(const char* key, QStandardPaths::StandardLocation fallback, const char* suffix)
{
    RyHmiSettingsQt settings;
    QVariant value;
    if (settings.readConfigEntry(QStringLiteral("ryhmi/directories"), QString::fromLatin1(key), value) >= 0 &&
        !value.toString().isEmpty()) {
        return QDir::cleanPath(value.toString());
    }
    const QString base = QStandardPaths::writableLocation(fallback);
    // Without a home there is no default location; never fall back to the root.
    return base.isEmpty() ? QString() : base + QString::fromLatin1(suffix);
}

bool isPlainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

QString fileIn(const QString& dir, const QString& file, const QString& category)
{
    if (dir.isEmpty() || !isPlainName(file) || !isPlainName(category)) {
        return QString();
    }
    const QString folder = dir + QLatin1Char('/') + category;
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + file;
}

} // namespace

QString RyHmiFileAccessQt::sysCacheDirectory()
{
    return configuredDirectory("syscache", QStandardPaths::GenericCacheLocation, "/rykovvar");
}

QString RyHmiFileAccessQt::saveDirectory()
{
    return configuredDirectory("save", QStandardPaths::GenericDataLocation, "/ryhmi/save");
}

QString RyHmiFileAccessQt::hmiSysCacheFileName(const QString& file, const QString& category)
{
    return fileIn(sysCacheDirectory(), file, category);
}

QString RyHmiFileAccessQt::hmiSaveFileName(const QString& file, const QString& category)
{
    return fileIn(saveDirectory(), file, category);
}
