#include "ryhmiutilities.h"

#include "ryhmisettingsqt.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QLocale>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

int RyHmi::setOwnerGroup(const QString& file)
{
    const QByteArray path = QFile::encodeName(file);
    struct stat st;
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0) {
        return -1;
    }
    RyHmiSettingsQt settings;
    QVariant groupName;
    if (settings.readConfigEntry(QStringLiteral("ryhmi/files"), QStringLiteral("group"), groupName) >= 0 &&
        !groupName.toString().isEmpty()) {
        const QByteArray name = groupName.toString().toLocal8Bit();
        struct group grp;
        struct group* found = nullptr;
        char buffer[4096];
        if (::getgrnam_r(name.constData(), &grp, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
            return -1;
        }
        if (found->gr_gid != st.st_gid &&
            ::chown(path.constData(), static_cast<uid_t>(-1), found->gr_gid) != 0) {
            return -1;
        }
    }
    if (::chmod(path.constData(), (st.st_mode & 07777) | S_IRGRP | S_IWGRP) != 0) {
        return -1;
    }
    return 0;
}

namespace {

// Distinct constants per family, mixed with the seed.
enum Family : size_t
{
    FamilyNumber = 0x9e3779b9u,
    FamilyText = 0x85ebca6bu,
    FamilyBytes = 0xc2b2ae35u,
    FamilyTime = 0x27d4eb2fu,
    FamilyOther = 0x165667b1u,
};

size_t hashInteger(quint64 bits, size_t seed)
{
    return qHash(static_cast<quint32>(bits), seed ^ FamilyNumber);
}

size_t hashDouble(double d, size_t seed)
{
    // Integral values compare equal to the integers they hold.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
        return hashInteger(static_cast<quint64>(static_cast<qint64>(d)), seed);
    }
    if (std::isnan(d)) {
        return seed ^ FamilyNumber;
    }
    quint64 bits;
    std::memcpy(&bits, &d, sizeof bits);
    return qHash(bits, seed ^ FamilyNumber);
}

size_t hashText(const QString& text, size_t seed)
{
    // A text equals a number or a boolean when it converts to it.
    bool ok = false;
    const qlonglong asLong = text.toLongLong(&ok);
    if (ok) {
        return hashInteger(static_cast<quint64>(asLong), seed);
    }
    const qulonglong asULong = text.toULongLong(&ok);
    if (ok) {
        return hashInteger(asULong, seed);
    }
    const double asDouble = text.toDouble(&ok);
    if (ok) {
        return hashDouble(asDouble, seed);
    }
    const QString trimmed = text.trimmed();
    if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        return hashInteger(1, seed);
    }
    if (trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        return hashInteger(0, seed);
    }
    return qHash(text, seed ^ FamilyText);
}

} // namespace

size_t qHash(const QVariant& value, size_t seed) noexcept
{
    if (!value.isValid()) {
        return seed;
    }
    switch (value.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return hashInteger(static_cast<quint64>(value.toLongLong()), seed);
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return hashInteger(value.toULongLong(), seed);
    case QMetaType::Float:
    case QMetaType::Double:
        return hashDouble(value.toDouble(), seed);
    case QMetaType::QString:
        return hashText(value.toString(), seed);
    case QMetaType::QByteArray:
        return qHash(value.toByteArray(), seed ^ FamilyBytes);
    case QMetaType::QChar:
        return qHash(value.toChar().unicode(), seed ^ FamilyText);
    case QMetaType::QDateTime:
        return qHash(value.toDateTime().toMSecsSinceEpoch(), seed ^ FamilyTime);
    case QMetaType::QDate:
        return qHash(value.toDate().toJulianDay(), seed ^ FamilyTime);
    case QMetaType::QTime:
        return qHash(value.toTime().msecsSinceStartOfDay(), seed ^ FamilyTime);
    default:
        return seed ^ FamilyOther;
    }
}
