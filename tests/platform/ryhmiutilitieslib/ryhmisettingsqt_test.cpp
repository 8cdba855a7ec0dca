// Reading entries from the settings file named by RYHMI_SETTINGS.
#include <gtest/gtest.h>

#include "ryhmisettingsqt.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

class Settings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_old = qgetenv("RYHMI_SETTINGS");
        m_ini = m_dir.filePath(QStringLiteral("settings.ini"));
        qputenv("RYHMI_SETTINGS", m_ini.toLocal8Bit());
    }
    void TearDown() override { qputenv("RYHMI_SETTINGS", m_old); }
    void write(const char* text)
    {
        QFile f(m_ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QTemporaryDir m_dir;
    QByteArray m_old;
    QString m_ini;
};

TEST_F(Settings, EntriesBySectionAndKey)
{
    // A section and its sub-section both present: Qt's lazy parsing alone
    // would lose the keys of the first.
    write("[rykovvar]\nCACHE_MODE\\cache_mode=2\n"
          "[systemconfiguration]\nlevel=3\n"
          "[systemconfiguration/miscellaneous]\ndoBrowsing=false\nwaitforMSecBrowsing=50\n");
    struct Case
    {
        const char* section;
        const char* key;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"rykovvar/CACHE_MODE", "cache_mode", true, "2"},
        {"rykovvar/CACHE_MODE", "cache_safevariableState", false, "untouched"},
        {"systemconfiguration", "level", true, "3"},
        {"systemconfiguration/miscellaneous", "doBrowsing", true, "false"},
        {"systemconfiguration/miscellaneous", "waitforMSecBrowsing", true, "50"},
        {"systemconfiguration/miscellaneous", "", false, "untouched"},
        {"nosuchsection", "doBrowsing", false, "untouched"},
    };
    RyHmiSettingsQt settings;
    for (const auto& c : cases) {
        QVariant value(QStringLiteral("untouched"));
        const int rc =
            settings.readConfigEntry(QString::fromLatin1(c.section), QString::fromLatin1(c.key), value);
        EXPECT_EQ(c.found, rc >= 0) << c.section << "/" << c.key;
        EXPECT_EQ(QString::fromLatin1(c.value), value.toString()) << c.section << "/" << c.key;
    }
    QVariant flag;
    ASSERT_EQ(0, settings.readConfigEntry("systemconfiguration/miscellaneous", "doBrowsing", flag));
    EXPECT_FALSE(flag.toBool());
    ASSERT_EQ(0, settings.readConfigEntry("systemconfiguration/miscellaneous", "waitforMSecBrowsing", flag));
    EXPECT_EQ(50, flag.toInt());
}

TEST_F(Settings, MissingFileReadsNothing)
{
    EXPECT_EQ(m_ini, RyHmiSettingsQt::settingsFilePath());
    RyHmiSettingsQt settings;
    QVariant value(7);
    EXPECT_LT(settings.readConfigEntry("rykovvar/CACHE_MODE", "cache_mode", value), 0);
    EXPECT_EQ(7, value.toInt());
}

TEST_F(Settings, ChangedFileIsReadAgain)
{
    write("[a]\nk=1\n");
    RyHmiSettingsQt settings;
    QVariant value;
    ASSERT_EQ(0, settings.readConfigEntry("a", "k", value));
    EXPECT_EQ(1, value.toInt());
    QFile::remove(m_ini);
    write("[a]\nk=22\n");
    ASSERT_EQ(0, settings.readConfigEntry("a", "k", value));
    EXPECT_EQ(22, value.toInt());
}

TEST(SettingsPath, XdgDefaultWithoutTheVariable)
{
    const QByteArray old = qgetenv("RYHMI_SETTINGS");
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("RYHMI_SETTINGS");
    qputenv("XDG_CONFIG_HOME", "/tmp/xdg-config-test");
    EXPECT_EQ(QStringLiteral("/tmp/xdg-config-test/ryhmi/ryhmisettings.ini"),
              RyHmiSettingsQt::settingsFilePath());
    qputenv("RYHMI_SETTINGS", old);
    qputenv("XDG_CONFIG_HOME", oldXdg);
}

} // namespace
