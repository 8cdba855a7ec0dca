// File locations in the system cache and the save directory.
#include <gtest/gtest.h>

#include "ryhmifileaccessqt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

class FileAccess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_old = qgetenv("RYHMI_SETTINGS");
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        m_oldData = qgetenv("XDG_DATA_HOME");
        m_ini = m_dir.filePath(QStringLiteral("settings.ini"));
        qputenv("RYHMI_SETTINGS", m_ini.toLocal8Bit());
        qputenv("XDG_CACHE_HOME", m_dir.filePath("xdgcache").toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_dir.filePath("xdgdata").toLocal8Bit());
    }
    void TearDown() override
    {
        qputenv("RYHMI_SETTINGS", m_old);
        qputenv("XDG_CACHE_HOME", m_oldCache);
        qputenv("XDG_DATA_HOME", m_oldData);
    }

    QTemporaryDir m_dir;
    QByteArray m_old, m_oldCache, m_oldData;
    QString m_ini;
};

TEST_F(FileAccess, XdgDefaultsWithoutSettings)
{
    const QString cache = RyHmiFileAccessQt::hmiSysCacheFileName("datamodel.xml", "quendarisdatamodel");
    EXPECT_EQ(m_dir.filePath("xdgcache/rykovvar/quendarisdatamodel/datamodel.xml"), cache);
    EXPECT_TRUE(QFileInfo(QFileInfo(cache).path()).isDir());
    EXPECT_EQ(m_dir.filePath("xdgdata/ryhmi/save/log/trace.log"),
              RyHmiFileAccessQt::hmiSaveFileName("trace.log", "log"));
}

TEST_F(FileAccess, DirectoriesFromTheSettings)
{
    QFile f(m_ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[ryhmi/directories]\nsyscache=%1\nsave=%2\n")
                .arg(m_dir.filePath("cache"), m_dir.filePath("save"))
                .toUtf8());
    f.close();
    // The data-model file and its two temporary names share one directory.
    const QString file = RyHmiFileAccessQt::hmiSysCacheFileName("model.xml", "quendarisdatamodel");
    const QString outdated =
        RyHmiFileAccessQt::hmiSysCacheFileName("model.xml.outdated.tmp", "quendarisdatamodel");
    EXPECT_EQ(m_dir.filePath("cache/quendarisdatamodel/model.xml"), file);
    EXPECT_EQ(QFileInfo(file).path(), QFileInfo(outdated).path());
    EXPECT_EQ(m_dir.filePath("save/log/x.log"), RyHmiFileAccessQt::hmiSaveFileName("x.log", "log"));
}

TEST_F(FileAccess, OnlyPlainNamesAreTaken)
{
    for (const char* name : {"", ".", "..", "../escape.log", "sub/file.log", "back\\slash.log"}) {
        EXPECT_TRUE(RyHmiFileAccessQt::hmiSaveFileName(QString::fromLatin1(name), "log").isEmpty()) << name;
        EXPECT_TRUE(RyHmiFileAccessQt::hmiSysCacheFileName("file.xml", QString::fromLatin1(name)).isEmpty())
            << name;
    }
}

} // namespace
