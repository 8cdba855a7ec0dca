// The marker trace: the level byte from the settings and the marker text in
// the trace output.
#include <gtest/gtest.h>

#include "kemlog.h"
#include "rytrc.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(Kemlog, LevelByteFromTheSettingsOrZero)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("settings.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[kemlog]\nhmi_impl=7\nbad=x\n");
    f.close();
    const QByteArray old = qgetenv("RYHMI_SETTINGS");
    qputenv("RYHMI_SETTINGS", ini.toLocal8Bit());

    static KemlogModule configured = KEMLOG_MODULE("hmi_impl", "file");
    static KemlogModule missing = KEMLOG_MODULE("other", "file");
    static KemlogModule invalid = KEMLOG_MODULE("bad", "file");
    EXPECT_EQ(7, kemlogLevel(&configured));
    EXPECT_EQ(0, kemlogLevel(&missing));
    EXPECT_EQ(0, kemlogLevel(&invalid));
    kemlogSetLevel(&missing, 8);
    EXPECT_EQ(8, kemlogLevel(&missing));
    qputenv("RYHMI_SETTINGS", old);
}

TEST(Kemlog, MarkerGoesToTheTraceOutputWithItsArgument)
{
    static KemlogModule module =
        KEMLOG_MODULE("hmi_impl", "\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/rykovvarserviceimpl");
    static const KemlogMarker withArg = {
        &module, ">>> read:get_variable_subrange_remote %ld -----S T A R T----  ", 120};
    static const KemlogMarker plain = {&module, "... Oberkante ryKoxVarService::allSync 100% %s", 130};
    RyTrcCapture capture;
    Kemlog(&withArg, 4711);
    Kemlog(&plain, 0);
    Kemlog(nullptr, 0);
    const auto entries = capture.entries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(">>> read:get_variable_subrange_remote 4711 -----S T A R T----  ", entries[0].text);
    EXPECT_EQ("hmi_impl", entries[0].module);
    EXPECT_EQ(7u, entries[0].level);
    EXPECT_EQ("\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/rykovvarserviceimpl", entries[0].file);
    EXPECT_EQ(120, entries[0].sourceLine);
    EXPECT_EQ("... Oberkante ryKoxVarService::allSync 100% %s", entries[1].text);
}

} // namespace
