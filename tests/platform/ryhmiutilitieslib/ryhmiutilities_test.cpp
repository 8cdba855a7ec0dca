// The QVariant hash (equal variants, equal hashes) and the owner-group change.
#include <gtest/gtest.h>

#include "ryhmiutilities.h"

#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QSize>
#include <QTemporaryDir>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(VariantHash, EqualVariantsHashEqual)
{
    const std::pair<QVariant, QVariant> equalPairs[] = {
        {QVariant(1), QVariant(1.0)},
        {QVariant(1), QVariant(QStringLiteral("1"))},
        {QVariant(1), QVariant(QStringLiteral(" 1"))},
        {QVariant(1.5), QVariant(QStringLiteral("1.5"))},
        {QVariant(true), QVariant(1)},
        {QVariant(true), QVariant(QStringLiteral("true"))},
        {QVariant(false), QVariant(QStringLiteral("false"))},
        {QVariant(-1), QVariant(4294967295u)},
        {QVariant(-1LL), QVariant(~0ULL)},
        {QVariant(1.0f), QVariant(1.0)},
        {QVariant(0.5f), QVariant(0.5)},
        {QVariant::fromValue<ushort>(513), QVariant(513)},
        {QVariant::fromValue<long>(-2), QVariant(-2LL)},
        {QVariant(QStringLiteral("abc")), QVariant(QStringLiteral("abc"))},
        {QVariant(QByteArray("abc")), QVariant(QByteArray("abc"))},
        {QVariant(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)),
         QVariant(QDateTime::fromMSecsSinceEpoch(0, Qt::OffsetFromUTC, 3600))},
        {QVariant(QSize(1, 2)), QVariant(QSize(1, 2))},
    };
    for (const auto& p : equalPairs) {
        // The table holds only pairs that QVariant itself calls equal.
        ASSERT_TRUE(p.first == p.second) << p.first.toString().toStdString();
        EXPECT_EQ(qHash(p.first, 17), qHash(p.second, 17)) << p.first.toString().toStdString();
    }
}

TEST(VariantHash, DistinctValuesSpread)
{
    QSet<size_t> hashes;
    for (int i = 0; i < 100; ++i) {
        hashes.insert(qHash(QVariant(i)));
        hashes.insert(qHash(QVariant(QStringLiteral("name%1").arg(i))));
    }
    EXPECT_EQ(200, hashes.size());

    QSet<QVariant> set;
    set << QVariant(1) << QVariant(1.0) << QVariant(QStringLiteral("x")) << QVariant(2);
    EXPECT_EQ(3, set.size());
    EXPECT_TRUE(set.contains(QVariant(2.0)));
}

TEST(OwnerGroup, GroupReadAndWriteOnTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.log"));
    EXPECT_EQ(-1, RyHmi::setOwnerGroup(path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_EQ(0, ::chmod(QFile::encodeName(path).constData(), 0600));

    // Name the process's own group, which every user may hand a file to.
    const QString ini = dir.filePath(QStringLiteral("settings.ini"));
    QFile settings(ini);
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    const struct group* own = ::getgrgid(::getegid());
    ASSERT_NE(nullptr, own);
    settings.write(
        QStringLiteral("[ryhmi/files]\ngroup=%1\n").arg(QString::fromLocal8Bit(own->gr_name)).toUtf8());
    settings.close();
    const QByteArray old = qgetenv("RYHMI_SETTINGS");
    qputenv("RYHMI_SETTINGS", ini.toLocal8Bit());

    EXPECT_EQ(0, RyHmi::setOwnerGroup(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(QFile::encodeName(path).constData(), &st));
    EXPECT_EQ(static_cast<mode_t>(0660), st.st_mode & 0777);
    EXPECT_EQ(::getegid(), st.st_gid);

    settings.open(QIODevice::WriteOnly | QIODevice::Truncate);
    settings.write("[ryhmi/files]\ngroup=no-such-group-rykovvar\n");
    settings.close();
    EXPECT_EQ(-1, RyHmi::setOwnerGroup(path));
    qputenv("RYHMI_SETTINGS", old);
}

} // namespace
