// Fuzz target of the settings reader: the input is a settings file (INI) as
// an operator writes it, read through RyHmiSettingsQt for the keys the module
// and the stand-ins read (a quarter of them per input, all of them over many),
// and taken the way each of them takes it.
//
// The file lives in a temporary directory of the process and is written
// anew for each input.
//
// Checked beyond "no crash, no leak, no sanitizer report": the first key the
// reader finds is found again by a second reader with the same value, and a
// key it does not find leaves the value untouched.
#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzzleaks.h"
#include "fuzztraces.h"
#include "ryhmisettingsqt.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "settings_fuzz: %s\n", what);
    std::abort();
}

struct Key
{
    const char* section;
    const char* key;
};

// Every key that is read from the settings file, in its section.
const Key kKeys[] = {
    {"kov/targets", "PLC1"},
    {"kov/targets", "FUZZPLC"},
    {"rykovvar/CACHE_MODE", "cache_mode"},
    {"rykovvar/CACHE_MODE", "cache_safevariableState"},
    {"rykovvar/CACHE_MODE", "cache_maxEntries"},
    {"systemconfiguration/miscellaneous", "doBrowsing"},
    {"systemconfiguration/miscellaneous", "waitforMSecBrowsing"},
    {"ryhmi/directories", "syscache"},
    {"ryhmi/files", "group"},
    {"kemlog", "hmi_impl"},
    {"kemlog", "rykovvarfunctions"},
    {"trace", "output"},
    {"trace", "level"},
    {"trace", "classes"},
    {"trace/RyKovVarService", "level"},
    {"trace/RyKovVarService", "classes"},
    {"trace/RyKovVarService", "off"},
    {"trace/ryKOVBase", "level"},
    {"trace/KOVp", "off"},
    {"", "trace/level"},
};

// The value taken as each reader takes it: numbers with their base prefix or
// in decimal, switches, texts trimmed.
void takeAsReaders(const QVariant& value)
{
    bool ok = false;
    (void)value.toString().trimmed().toUInt(&ok, 0);
    (void)value.toString().trimmed().toInt(&ok, 0);
    (void)value.toString().trimmed().toInt(&ok, 10);
    (void)value.toInt();
    (void)value.toBool();
    (void)QDir::fromNativeSeparators(value.toString().trimmed());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool tracing = (fuzzTracesOnAndDropped(), true);
    (void)tracing;
    static QTemporaryDir dir;
    static const QString path = QDir(dir.path()).filePath(QStringLiteral("settings.ini"));
    static qint64 serial = 0;
    if (!dir.isValid())
        fail("no temporary directory");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) !=
                static_cast<qint64>(size))
            fail("cannot write the settings file");
        if (!f.flush())
            fail("cannot write the settings file");
        // Qt keeps a parsed file until its size or time changes: a time of
        // its own for each input (set after the bytes are out, which would
        // set it again) makes it read every one.
        if (!f.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000 + ++serial, Qt::UTC),
                           QFileDevice::FileModificationTime))
            fail("cannot set the settings file's time");
    }
    static const bool pointed = (qputenv("RYHMI_SETTINGS", QFile::encodeName(path)), true);
    (void)pointed;

    // Each reader lists every key of the file first (see RyHmiSettingsQt), so
    // a read costs what the file holds: each input reads one of four groups
    // of the keys, picked by its bytes, and over many inputs every key.
    constexpr size_t kGroups = 4;
    const size_t group =
        qHash(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))) % kGroups;
    RyHmiSettingsQt reader;
    bool checked = false;
    for (size_t i = group; i < sizeof(kKeys) / sizeof(kKeys[0]); i += kGroups) {
        const Key& k = kKeys[i];
        const QString section = QString::fromLatin1(k.section);
        const QString key = QString::fromLatin1(k.key);
        QVariant value(QStringLiteral("untouched"));
        const int r = reader.readConfigEntry(section, key, value);
        if (r < 0) {
            if (value != QVariant(QStringLiteral("untouched")))
                fail("a key that was not found changed the value");
            continue;
        }
        takeAsReaders(value);
        // Readers come and go (each one parses nothing the last one parsed):
        // the first key found is read once more by a new one.
        if (!checked) {
            checked = true;
            RyHmiSettingsQt second;
            QVariant again;
            if (second.readConfigEntry(section, key, again) < 0 || again != value)
                fail("a key found once is not found again with the same value");
        }
    }
    fuzzLeakCheckEvery(4096, "settings_fuzz");
    return 0;
}
