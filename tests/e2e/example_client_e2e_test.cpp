// The example client of docs/client-guide.md (examples/client/minimal_client.cpp)
// against rykovvar-host on the demo PLC: it writes, reads back, subscribes
// and stops, each step answered as the guide says.

#include <gtest/gtest.h>

#include "client_e2e_support.h"

using namespace clientE2e;

TEST(ExampleClient, WritesReadsBackSubscribesAndStopsOnTheDemoPlc)
{
    SettingsCopy files;
    ASSERT_TRUE(files.make(QStringLiteral("examples/demo.ini"), {QStringLiteral("examples/demo-plc.json")}));
    HostProcess host;
    QString error;
    ASSERT_TRUE(host.start(files.settingsPath(), {}, &error)) << error.toStdString();

    rykovvartest::TestProcess example;
    std::string why;
    ASSERT_TRUE(
        example.start(programLaunch(binDir() + QStringLiteral("/minimal_client"), {host.endpoint()}), &why))
        << why;
    ASSERT_TRUE(example.waitForFinished(std::chrono::minutes(2)));
    const QString out = QString::fromStdString(example.standardOutput());
    const std::string describe = out.toStdString() + example.standardError() + host.output().toStdString();
    EXPECT_EQ(example.exitCode(), 0) << describe;

    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 7) << describe;
    EXPECT_EQ(lines[0], QStringLiteral("write \"Line\".speed := 1750: result 0x00000000"));
    EXPECT_EQ(lines[1], QStringLiteral("read \"Line\".speed = 1750 (short)"));
    EXPECT_EQ(lines[2], QStringLiteral("subscribe \"Line\".cycles: result 0x00000000"));
    // A counter: three notifications of rising values, each a success.
    qulonglong previous = 0;
    for (int i = 0; i < 3; ++i) {
        const QString prefix = QStringLiteral("notification %1: ").arg(i + 1);
        ASSERT_TRUE(lines[3 + i].startsWith(prefix)) << describe;
        ASSERT_TRUE(lines[3 + i].endsWith(QStringLiteral(" (result 0x00000000)"))) << describe;
        bool number = false;
        const qulonglong v =
            lines[3 + i].mid(prefix.size()).section(QLatin1Char(' '), 0, 0).toULongLong(&number);
        EXPECT_TRUE(number) << describe;
        if (i > 0) {
            EXPECT_GT(v, previous) << describe;
        }
        previous = v;
    }
    EXPECT_EQ(lines[6], QStringLiteral("stop: result 0x00000000"));

    EXPECT_EQ(host.stop(), 0) << host.output().toStdString();
}
