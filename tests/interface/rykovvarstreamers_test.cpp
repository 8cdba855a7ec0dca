// The byte-buffer device, the data stream holders, the octet conversion and
// the text stream holders.
#include <gtest/gtest.h>

#include "rykovvarstreamers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <climits>
#include <vector>

namespace {

// Exposes the device's protected transfer functions.
class Device : public RyKovVarSimpleBufferPrivate
{
public:
    using RyKovVarSimpleBufferPrivate::readData;
    using RyKovVarSimpleBufferPrivate::RyKovVarSimpleBufferPrivate;
    using RyKovVarSimpleBufferPrivate::writeData;
};

TEST(BufferDevice, GrowthSteps)
{
    struct Step
    {
        // Bytes passed to this one writeData call, not the total.
        qint64 writeCount;
        // Length of the whole buffer after the call, including the part not yet written.
        qint64 bufferSizeAfter;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    // With 512 bytes held, a need of 512 + 88 = 600 lies below four times the buffer, so the
    // buffer becomes 2048. A need of 512 + 3000 = 3512 lies above 2048 and is taken exactly. The
    // same rule does not raise a first write of 5000 beyond its own size.
    const Case cases[] = {
        {"first small write takes 512", {{4, 512}}},
        {"writes within the buffer do not grow it", {{4, 512}, {508, 512}}},
        {"need 600 with 512 held grows to 2048", {{512, 512}, {88, 2048}}},
        {"a large first write takes exactly its size", {{5000, 5000}}},
        {"beyond 4x the buffer takes the need", {{512, 512}, {3000, 3512}}},
    };
    // Must be at least as long as the largest single write in the table, 5000 bytes, because
    // writeData reads that many from it.
    const std::vector<char> bytes(8192, 'x');
    for (const auto& c : cases) {
        Device device;
        device.open(QIODevice::ReadOnly); // size() then reports the whole buffer
        // The steps of a case share one device, so each write starts where the previous one ended.
        for (const auto& s : c.steps) {
            ASSERT_EQ(s.writeCount, device.writeData(bytes.data(), s.writeCount)) << c.name;
            EXPECT_EQ(s.bufferSizeAfter, device.size()) << c.name;
        }
    }
}

TEST(BufferDevice, WriteBeyondIntMaxFailsWithoutTouchingTheBuffer)
{
    const char data[200] = {};
    Device device;
    device.open(QIODevice::ReadOnly);
    ASSERT_EQ(100, device.writeData(data, 100));
    // pos + count exceeds INT_MAX: a 32-bit sum would wrap to a negative need.
    EXPECT_EQ(-1, device.writeData(data, static_cast<qint64>(INT_MAX) - 50));
    // This count is 2^32 + 9. Cut to 32 bits it would look like a valid write of 9 bytes, so the
    // range has to be tested on the 64-bit value. The source array is far shorter than these
    // counts, so a refusal must come before any copying.
    EXPECT_EQ(-1, device.writeData(data, static_cast<qint64>(UINT_MAX) + 10));
    EXPECT_EQ(-1, device.writeData(data, -1));
    // After the three refusals the position and the buffer length are those of the first write.
    EXPECT_EQ(100, device.pos());
    EXPECT_EQ(512, device.size());
    // takeBuffer returns the 100 bytes written, not the 512 bytes held.
    EXPECT_EQ(100, device.takeBuffer().size());
}

TEST(BufferDevice, ReadStopsAtTheEndAndReadOnlySizeIsTheBuffer)
{
    const char source[] = "0123456789";
    // The length leaves out the terminating zero of the literal, so the device holds the ten
    // digits only.
    Device device(source, 10);
    device.open(QIODevice::ReadOnly);
    char out[100];
    EXPECT_EQ(4, device.readData(out, 4));
    EXPECT_EQ(10, device.size());
    // A request for more than is left is shortened: 10 - 4 = 6 bytes are delivered. At the end the
    // next call returns 0 and not the error value -1.
    EXPECT_EQ(6, device.readData(out, 100));
    EXPECT_EQ(0, std::memcmp(out, "456789", 6));
    EXPECT_EQ(0, device.readData(out, 100));
    EXPECT_EQ(10, device.size());
    EXPECT_EQ(10, device.pos());
}

TEST(BufferDevice, WriteOnlySizeIsTheWrittenLength)
{
    Device device;
    device.open(QIODevice::WriteOnly);
    device.write("abc", 3);
    // The small write has made the buffer 512 bytes long, but in this mode size() counts only what
    // was written.
    EXPECT_EQ(3, device.size());
}

TEST(OutStreamer, NothingWrittenLeavesAnEmptyTarget)
{
    // The old content must disappear even though nothing is streamed, so a caller can't mistake it
    // for a result.
    QByteArray target("old");
    {
        bool ok = false;
        RyKovVarDataQBAOutStreamer streamer(&target, &ok);
        EXPECT_TRUE(ok);
    }
    EXPECT_TRUE(target.isEmpty());
}

TEST(OutStreamer, OneIntYieldsFourBigEndianBytesOnDestruction)
{
    QByteArray target;
    {
        bool ok = false;
        RyKovVarDataQBAOutStreamer streamer(&target, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(12, streamer.getStream()->version());
        *streamer.getStream() << qint32(0x01020304);
        EXPECT_TRUE(target.isEmpty()); // handed over only by the destructor
    }
    // The length is given explicitly, as for all binary data here, so the comparison does not
    // depend on a terminating zero.
    EXPECT_EQ(QByteArray("\x01\x02\x03\x04", 4), target);
}

TEST(OutStreamer, VersionIsTwelveAlsoWithoutOkFlag)
{
    QByteArray target;
    {
        RyKovVarDataQBAOutStreamer streamer(&target, nullptr);
        ASSERT_NE(nullptr, streamer.getStream());
        EXPECT_EQ(12, streamer.getStream()->version());
        // Version 12 writes a float in double precision behind Qt 4's type 135.
        *streamer.getStream() << QVariant(1.0f);
    }
    // The bytes are 00000087 for type 135, one null-flag byte 00, and 3ff0000000000000, which is
    // 1.0 as a double in big-endian order. A newer stream version would write other bytes.
    EXPECT_EQ(QByteArray::fromHex("00000087003ff0000000000000"), target);
}

TEST(InStreamer, EmptyPayloadReadsZeroPastEnd)
{
    bool ok = false;
    RyKovVarDataQBAInStreamer streamer(QByteArray(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(12, streamer.getStream()->version());
    // A start value other than 0 shows that the failed read sets the variable instead of leaving
    // it alone.
    qint32 value = 99;
    *streamer.getStream() >> value;
    EXPECT_EQ(0, value);
    EXPECT_EQ(QDataStream::ReadPastEnd, streamer.getStream()->status());
}

TEST(InStreamer, ReadsItsOwnCopy)
{
    QByteArray source = QByteArray::fromHex("0000002a0000002b");
    bool ok = false;
    RyKovVarDataQBAInStreamer streamer(source, &ok);
    ASSERT_TRUE(ok);
    // Overwriting and clearing the source after construction must not reach the stream: 0x2a and
    // 0x2b still arrive as 42 and 43.
    source.fill('\xff');
    source.clear();
    qint32 a = 0, b = 0;
    *streamer.getStream() >> a >> b;
    EXPECT_EQ(42, a);
    EXPECT_EQ(43, b);
    EXPECT_EQ(QDataStream::Ok, streamer.getStream()->status());
}

TEST(CorbaConv, BothDirections)
{
    RyKovVarCorbaBinarySeq seq;
    // The sequence starts with five elements so that the empty input has to shorten it, not merely
    // leave it empty.
    seq.length(5);
    EXPECT_EQ(0, RyKovVarCorbaConv::convertToCorbaSeq(QByteArray(), seq));
    EXPECT_EQ(0u, seq.length());

    QByteArray bytes("stale");
    EXPECT_EQ(0, RyKovVarCorbaConv::convertFromCorbaSeq(seq, bytes));
    EXPECT_TRUE(bytes.isEmpty());

    // The payload holds a zero byte, which must not end the copy, and 0xff, which must arrive as
    // 255 and not as a negative number.
    const QByteArray payload = QByteArray::fromHex("00ff10203040");
    RyKovVarCorbaConv conv;
    // The same functions are called through an object here and through the class above; being
    // static, they need no state.
    EXPECT_EQ(0, conv.convertToCorbaSeq(payload, seq));
    ASSERT_EQ(6u, seq.length());
    EXPECT_EQ(0xFF, seq[1]);
    QByteArray back;
    EXPECT_EQ(0, conv.convertFromCorbaSeq(seq, back));
    EXPECT_EQ(payload, back);
}

// Gives every test its own temporary directory and a settings file whose save directory lies
// inside it, so names without a path never end up in a real installation.
class TextFileStreamer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const QString ini = m_dir.filePath(QStringLiteral("settings.ini"));
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Writes a section and a key whose backslash separates the key's group from its name. The
        // file has to be complete and closed before a streamer looks up the save directory.
        f.write(QStringLiteral("[ryhmi]\ndirectories\\save=%1\n").arg(m_dir.filePath("save")).toUtf8());
        f.close();
        // The environment belongs to the whole process, so the former value is kept for TearDown.
        m_oldSettings = qgetenv("RYHMI_SETTINGS");
        qputenv("RYHMI_SETTINGS", ini.toLocal8Bit());
    }
    void TearDown() override { qputenv("RYHMI_SETTINGS", m_oldSettings); }

    static QByteArray contents(const QString& path)
    {
        QFile f(path);
        // The marker text keeps a missing file apart from an existing empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // The streamer is destroyed on return, so callers find the text in the file when they read it.
    // The text is streamed whether or not the file could be opened, which the test with the
    // missing directory relies on.
    static void writeText(const QString& name, bool append, const QString& text, bool* ok = nullptr)
    {
        bool opened = false;
        RyKovVarTextFileOutStreamer streamer(name, append, &opened);
        *streamer.getStream() << text;
        if (ok != nullptr) {
            *ok = opened;
        }
    }

    QTemporaryDir m_dir;
    QByteArray m_oldSettings;
};

TEST_F(TextFileStreamer, EmptyNameWritesTheUnspecifiedSaveFile)
{
    bool ok = false;
    writeText(QString(), false, QStringLiteral("line\n"), &ok);
    EXPECT_TRUE(ok);
    // The fixture creates neither save nor save/log, so both directories have to be made on the
    // way to opening this file.
    EXPECT_EQ(QByteArray("line\n"), contents(m_dir.filePath("save/log/rykovvar_unspecified_filename_0.log")));
}

TEST_F(TextFileStreamer, PathWithSeparatorIsTakenAsItStands)
{
    const QString path = m_dir.filePath(QStringLiteral("direct.txt"));
    writeText(path, false, QStringLiteral("abc"));
    EXPECT_EQ(QByteArray("abc"), contents(path));
    // A name with a separator must not be placed below the save directory as well.
    EXPECT_FALSE(QFile::exists(m_dir.filePath("save/log/direct.txt")));
}

TEST_F(TextFileStreamer, AppendExtendsAndOverwriteReplaces)
{
    const QString path = m_dir.filePath(QStringLiteral("log.txt"));
    writeText(path, false, QStringLiteral("one;"));
    writeText(path, true, QStringLiteral("two;"));
    EXPECT_EQ(QByteArray("one;two;"), contents(path));
    // The third write checks that overwriting drops all earlier text; a file merely written from
    // its start would keep the tail of the eight old characters.
    writeText(path, false, QStringLiteral("three;"));
    EXPECT_EQ(QByteArray("three;"), contents(path));
}

TEST_F(TextFileStreamer, TextIsWrittenOneBytePerCharacter)
{
    const QString path = m_dir.filePath(QStringLiteral("latin1.txt"));
    writeText(path, false, QString::fromUtf8("Grüße"));
    // The two umlaut and sharp-s characters become one byte each, fc and df, where UTF-8 would
    // need two. The literal is split because a following e would be read as another digit of the
    // hex escape.
    EXPECT_EQ(QByteArray("Gr\xfc\xdf"
                         "e"),
              contents(path));
}

TEST_F(TextFileStreamer, UnopenableFileReportsFalseAndWritesNothing)
{
    // For a path with separators no missing directory is created, unlike the save directory for
    // bare names.
    const QString path = m_dir.filePath(QStringLiteral("no/such/dir/file.txt"));
    // Starts as true so that the false can only come from the streamer.
    bool ok = true;
    writeText(path, false, QStringLiteral("lost"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(QFile::exists(path));
}

TEST(TextQStringStreamer, ReplacesTheTargetText)
{
    QString target = QStringLiteral("previous");
    {
        // The comparison stands after this scope, when the streamer is gone and the target holds
        // its final text.
        RyKovVarTextQStringOutStreamer streamer(&target, 1024);
        *streamer.getStream() << "value " << 17;
    }
    EXPECT_EQ(QStringLiteral("value 17"), target);
}

} // namespace
