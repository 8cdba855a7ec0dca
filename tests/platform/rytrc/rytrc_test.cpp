// The trace library stand-in: configuration per module from the settings
// file, the cached records it keeps current, the output line, and many
// writers at once.
#include <gtest/gtest.h>

#include "rytrc.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kNames[RyTrc::ClassCount] = {"zero", "one"};
const char* const kDescriptions[RyTrc::ClassCount] = {"first", "second"};

RyTrc* create(const char* module, unsigned classMask = 0x3FFFFFFF, unsigned allowedMask = 0x3FFFFFFF)
{
    RyTrc* slot = nullptr;
    RyTrc::init(module, kNames, kDescriptions, &slot, classMask, allowedMask);
    return slot;
}

class TraceLibrary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldSettings = qgetenv("RYHMI_SETTINGS");
        m_traceFile = m_dir.filePath(QStringLiteral("trace.log"));
        writeSettings(QString());
    }
    void TearDown() override
    {
        qputenv("RYHMI_SETTINGS", m_oldSettings);
        RyTrc::setOutputFile(QString());
        RyTrc::reloadSettings();
    }
    void writeSettings(const QString& text)
    {
        const QString ini = m_dir.filePath(QStringLiteral("settings.ini"));
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
        f.close();
        qputenv("RYHMI_SETTINGS", ini.toLocal8Bit());
        RyTrc::reloadSettings();
    }
    QStringList traceLines() const
    {
        QFile f(m_traceFile);
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir m_dir;
    QByteArray m_oldSettings;
    QString m_traceFile;
};

TEST_F(TraceLibrary, LevelsClassesAndSwitchPerModuleFromTheSettings)
{
    writeSettings(QStringLiteral("[trace]\nlevel=1\n"
                                 "[trace/cfgA]\nlevel=3\nclasses=0x401\n"
                                 "[trace/cfgB]\noff=true\n"
                                 "[trace/cfgC]\nlevel=12\nclasses=255\n"));
    struct Case
    {
        const char* module;
        unsigned allowed;
        unsigned word;
        bool off;
    };
    const Case cases[] = {
        {"cfgA", 0x3FFFFFFF, 0x30000401, false},
        {"cfgB", 0x3FFFFFFF, 0x1FFFFFFF, true},  // general level, default classes
        {"cfgC", 0x0000000F, 0x7000000F, false}, // level capped at 7, classes to the allowed ones
        {"cfgD", 0x3FFFFFFF, 0x1FFFFFFF, false}, // not named: the general level
    };
    for (const auto& c : cases) {
        RyTrc* obj = create(c.module, 0x3FFFFFFF, c.allowed);
        ASSERT_NE(nullptr, obj);
        EXPECT_EQ(c.word, obj->levelClasses()) << c.module;
        EXPECT_EQ(c.off, obj->isOff()) << c.module;
    }
}

TEST_F(TraceLibrary, RecordsSeenAreRewrittenOnReload)
{
    static RyTrc* s_obj = nullptr;
    s_obj = create("reloadMod");
    // The library keeps every record it has seen: it lives as long as the program.
    static RyTrcCachedInfo_ info;
    EXPECT_EQ(0x7FFFFFFFu, info.levelClasses.load());
    // Level 0, all classes by default: a level-2 text passes the start value
    // inline, the library then refuses it and corrects the record.
    EXPECT_FALSE(RyTrc::accurateIf(0x20000000u, 0x1u, &info, [] { return s_obj; }));
    EXPECT_EQ(0x0FFFFFFFu, info.levelClasses.load());

    writeSettings(QStringLiteral("[trace/reloadMod]\nlevel=2\nclasses=0x3\noff=1\n"));
    EXPECT_EQ(0x20000003u, info.levelClasses.load());
    EXPECT_EQ(RyTrcFlagOff, info.flags.load());
    EXPECT_FALSE(RyTrc::accurateIf(0x20000000u, 0x1u, &info, [] { return s_obj; }));

    RyTrc::setModuleConfig("reloadMod", 0x20000003u);
    EXPECT_EQ(0u, info.flags.load());
    EXPECT_TRUE(RyTrc::accurateIf(0x20000000u, 0x1u, &info, [] { return s_obj; }));
    RyTrc::clearModuleConfig("reloadMod");
    EXPECT_EQ(RyTrcFlagOff, info.flags.load());
}

TEST(TraceLibraryInit, FailuresLeaveTheMarkerAndNoTrace)
{
    RyTrc* slot = nullptr;
    RyTrc::init(nullptr, kNames, kDescriptions, &slot, 0x3FFFFFFF, 0x3FFFFFFF);
    EXPECT_EQ(reinterpret_cast<RyTrc*>(1), slot);
    slot = nullptr;
    RyTrc::init("noNames", nullptr, kDescriptions, &slot, 0x3FFFFFFF, 0x3FFFFFFF);
    EXPECT_EQ(reinterpret_cast<RyTrc*>(1), slot);

    static RyTrcCachedInfo_ info;
    EXPECT_FALSE(RyTrc::accurateIf(0, 0, &info, [] { return static_cast<RyTrc*>(nullptr); }));
    EXPECT_FALSE(RyTrc::accurateIf(0, 0, &info, nullptr));
    EXPECT_EQ(0x7FFFFFFFu, info.levelClasses.load());
}

TEST(TraceLibraryInit, SameModuleSameObjectWithItsClassTables)
{
    RyTrc* a = create("sameMod");
    EXPECT_EQ(a, create("sameMod"));
    EXPECT_EQ("one", a->className(1));
    EXPECT_EQ("second", a->classDescription(1));
    EXPECT_EQ("?", a->className(2)); // missing entries
    EXPECT_EQ("", a->classDescription(2));
    EXPECT_EQ("", a->className(28));
    ASSERT_NE(nullptr, RyTrc::ryTrcObj());
    EXPECT_EQ("default", RyTrc::ryTrcObj()->moduleName());
}

TEST_F(TraceLibrary, OutputFileFromTheSettingsWithTheLineFields)
{
    writeSettings(QStringLiteral("[trace]\noutput=%1\n").arg(m_traceFile));
    RyTrc* obj = create("lineMod");
    obj->setLineFile(42, "\\some\\path/file", 0x20000401u, false)("value %d of %s", 7, "seven");
    const QStringList lines = traceLines();
    ASSERT_EQ(1, lines.size());
    const QRegularExpression format(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] lineMod L2/0x0000401 \\some\\path/file:42 value 7 of seven$)"));
    EXPECT_TRUE(format.match(lines[0]).hasMatch()) << lines[0].toStdString();
}

TEST_F(TraceLibrary, ManyThreadsWriteWholeLines)
{
    ASSERT_TRUE(RyTrc::setOutputFile(m_traceFile));
    RyTrc* obj = create("threadMod");
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const std::string padding(300, 'p'); // long lines make torn writes visible
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                obj->setLineFile(i, "f", 0x20000001u, false)("thread %d line %d %s end", t, i,
                                                             padding.c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const QStringList lines = traceLines();
    ASSERT_EQ(kThreads * kLines, lines.size());
    const QRegularExpression format(
        QStringLiteral(R"( threadMod L2/0x0000001 f:\d+ thread (\d+) line (\d+) p{300} end$)"));
    std::set<std::pair<int, int>> seen;
    for (const QString& line : lines) {
        const auto m = format.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        seen.emplace(m.captured(1).toInt(), m.captured(2).toInt());
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}

TEST_F(TraceLibrary, UnopenableOutputFileIsRefused)
{
    EXPECT_FALSE(RyTrc::setOutputFile(m_dir.filePath(QStringLiteral("missing/dir/trace.log"))));
}

TEST(TraceText, SixteenConversionsFeedOneCall)
{
    RyTrcCapture capture;
    RyTrc* obj = create("convMod");
    QStringList parts;
    for (int i = 0; i < 16; ++i) {
        parts << QStringLiteral("ä%1").arg(i);
    }
    auto c = [&](int i) { return RyTrc::QString2cz(parts[i]); };
    obj->setLineFile(1, "f", 0x1u, false)("%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s", c(0), c(1), c(2),
                                          c(3), c(4), c(5), c(6), c(7), c(8), c(9), c(10), c(11), c(12),
                                          c(13), c(14), c(15));
    ASSERT_EQ(1u, capture.entries().size());
    EXPECT_EQ(parts.join(QLatin1Char(' ')).toStdString(), capture.entries()[0].text);
}

// Beyond the 4096 bytes of a text the rest is cut, and " [...cut]" ends what
// is left: never in the middle of a UTF-8 character or of an escape.
TEST(TraceText, TextsAreCutAtTheirBoundWithAMark)
{
    const std::string mark = " [...cut]";
    const size_t bound = 4096;
    const size_t room = bound - mark.size(); // text kept before the mark
    auto xs = [](size_t n) { return std::string(n, 'x'); };
    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"longer than the first buffer, within the bound", xs(600), xs(600)},
        {"exactly the bound", xs(bound), xs(bound)},
        {"one byte over", xs(bound + 1), xs(room) + mark},
        {"100 kB", xs(100000), xs(room) + mark},
        {"escapes that end exactly at the bound", xs(bound - 2) + "\n", xs(bound - 2) + "\\n"},
        {"two-byte character across the cut", xs(room - 1) + "\xc3\xa9" + xs(50), xs(room - 1) + mark},
        {"two-byte character up to the cut", xs(room - 2) + "\xc3\xa9" + xs(50),
         xs(room - 2) + "\xc3\xa9" + mark},
        {"four-byte character across the cut", xs(room - 3) + "\xf0\x9f\x98\x80" + xs(50),
         xs(room - 3) + mark},
        {"newline escape across the cut", xs(room - 1) + "\n" + xs(50), xs(room - 1) + mark},
        {"hex escape across the cut", xs(room - 2) + "\x01" + xs(50), xs(room - 2) + mark},
        {"hex escape up to the cut", xs(room - 4) + "\x01" + xs(50), xs(room - 4) + "\\x01" + mark},
        {"escapes only", std::string(3000, '\x01'),
         [&] {
             std::string e;
             for (size_t i = 0; i < room / 4; ++i)
                 e += "\\x01";
             return e + mark;
         }()},
    };
    RyTrc* obj = create("cutMod");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RyTrcCapture capture;
        obj->setLineFile(1, "f", 0x1u, false)("%s", c.text.c_str());
        ASSERT_EQ(1u, capture.entries().size());
        const std::string text = capture.entries()[0].text;
        EXPECT_LE(text.size(), bound);
        EXPECT_EQ(c.expected.size(), text.size());
        EXPECT_TRUE(c.expected == text);
        EXPECT_TRUE(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8() ==
                    QByteArray(text.data(), static_cast<qsizetype>(text.size())))
            << "whole UTF-8 characters only";
    }

    // The prefix of a text counts in; markers written directly are cut alike.
    RyTrcCapture capture;
    obj->setLineFile(1, "f", 0x1u, false).prefixed("Mod", "%s", xs(5000).c_str());
    RyTrc::writeText("cutMod", 0x70000000u, "f", 2, xs(5000).c_str());
    ASSERT_EQ(2u, capture.entries().size());
    EXPECT_EQ("Mod " + xs(room - 4) + mark, capture.entries()[0].text);
    EXPECT_EQ(xs(room) + mark, capture.entries()[1].text);
    const std::string line = capture.entries()[1].formatted;
    EXPECT_EQ(line.substr(line.size() - bound), capture.entries()[1].text)
        << "the line ends with the cut text";
}

TEST(TraceText, ControlCharactersAreEscaped)
{
    RyTrcCapture capture;
    create("escMod")->setLineFile(1, "f", 0x1u, false)("a%sb", "\n\r\x01\t");
    ASSERT_EQ(1u, capture.entries().size());
    EXPECT_EQ("a\\n\\r\\x01\tb", capture.entries()[0].text);
}

TEST(TraceCapture, WaitsForATextFromAnotherThread)
{
    RyTrcCapture capture;
    RyTrc* obj = create("waitMod");
    std::thread writer([obj] { obj->setLineFile(1, "f", 0x1u, false)("late text"); });
    EXPECT_TRUE(capture.waitFor("late text"));
    writer.join();
    EXPECT_EQ(1, capture.count("late"));
    EXPECT_FALSE(capture.waitFor("never", std::chrono::milliseconds(10)));
}

} // namespace
