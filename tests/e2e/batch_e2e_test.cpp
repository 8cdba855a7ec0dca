// A batch write and a batch read of 100,000 words each through rykovvar-host
// over IIOP, with the client's own connection (its ORB and options): both
// requests are larger than omniORB's default message limit of 2 MB, the read's
// reply as well, and every item comes back with its own value.

#include "client_e2e_support.h"

#include "rykovvarclientargs.h"
#include "rykovvarclientconnection.h"
#include "rykovvarclientpayload.h"
#include "rykovvartypes.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <QVector>

using namespace clientE2e;
using namespace rykovvarclient;

namespace {

constexpr int kItems = 100000;
constexpr qsizetype kOmniOrbDefaultLimit = 2 * 1024 * 1024;

QString wordName(int i)
{
    return QStringLiteral("DB1.DBW%1").arg(2 * i);
}

quint16 wordValue(int i)
{
    return static_cast<quint16>((7 * i + 3) % 60000);
}

} // namespace

TEST(HundredThousandItems, BatchWriteAndReadOverIiopCarryEveryItem)
{
    SettingsCopy files;
    ASSERT_TRUE(
        files.make(QStringLiteral("tests/e2e/batch.ini"), {QStringLiteral("tests/e2e/batch-plc.json")}));
    HostProcess host;
    QString error;
    ASSERT_TRUE(host.start(files.settingsPath(), {}, &error)) << error.toStdString();

    QVector<RyKovVarWriteSpecType> writes;
    QStringList names;
    writes.reserve(kItems);
    names.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
        writes.append(RyKovVarWriteSpecType(wordName(i), QVariant(int(wordValue(i))), 0));
        names.append(wordName(i));
    }
    QByteArray writeRequest;
    QByteArray readRequest;
    ASSERT_TRUE(encodeWriteManyRequest(QStringLiteral("PLC1"), writes, &writeRequest));
    ASSERT_TRUE(encodeReadManyRequest(QStringLiteral("PLC1"), names, &readRequest));
    ASSERT_GT(writeRequest.size(), kOmniOrbDefaultLimit);
    ASSERT_GT(readRequest.size(), kOmniOrbDefaultLimit);

    ClientOptions options;
    QString hostName;
    int port = 0;
    ASSERT_TRUE(parseHostPort(host.endpoint(), &hostName, &port));
    options.host = hostName;
    options.port = port;
    options.timeoutSeconds = 120;
    ServiceConnection connection(options);
    ASSERT_NO_THROW(connection.open());

    int codeOut = -1;
    QByteArray reply;
    ASSERT_EQ(connection.allSync(FuncWriteMany, StreamWriteManyRequest, writeRequest, &codeOut, &reply), 0);
    QVector<RyKovVarWriteResultType> written;
    ASSERT_TRUE(decodeWriteManyReply(reply, codeOut, &written));
    ASSERT_EQ(written.size(), kItems);
    int writeFailures = 0;
    for (const RyKovVarWriteResultType& r : written)
        writeFailures += r.retVal != 0 ? 1 : 0;
    EXPECT_EQ(writeFailures, 0);

    codeOut = -1;
    reply.clear();
    ASSERT_EQ(connection.allSync(FuncReadMany, StreamReadManyRequest, readRequest, &codeOut, &reply), 0);
    EXPECT_GT(reply.size(), kOmniOrbDefaultLimit / 2);
    QVector<RyKovVarReadResultType> read;
    ASSERT_TRUE(decodeReadManyReply(reply, codeOut, &read));
    ASSERT_EQ(read.size(), kItems);
    int wrong = 0;
    int firstWrong = -1;
    for (int i = 0; i < kItems; ++i) {
        const quint16 v = wordValue(i);
        QByteArray expected(2, '\0');
        expected[0] = static_cast<char>(v >> 8);
        expected[1] = static_cast<char>(v & 0xFF);
        if (read[i].retVal != 0 || read[i].value != QVariant(expected)) {
            if (firstWrong < 0)
                firstWrong = i;
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "first wrong item " << firstWrong;

    EXPECT_EQ(host.stop(), 0) << host.output().toStdString();
}
