// The pieces of the batch road: a name hashed and compared alike as QString and
// as wire bytes; the cache's lookup of a whole batch giving each item what the
// take-over of one name gives address data, with the same traces; read values
// written into the reply as Qt writes the variants that the documented
// conversion makes of them; written values made from their stream form as the
// documented conversions make them; and the pool of batches.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QStringList>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kov.h"
#include "rykovvaraccessdata.h"
#include "rykovvarbatch.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rytrc.h"

namespace {

// A name in the form a request carries it: UTF-16 code units, big-endian.
QByteArray wire(const QString& name)
{
    QByteArray b(2 * name.size(), '\0');
    qToBigEndian<quint16>(name.utf16(), name.size(), b.data());
    return b;
}

const uchar* bytesOf(const QByteArray& b)
{
    return reinterpret_cast<const uchar*>(b.constData());
}

// Qt's own stream form of a value (version 12).
template <class T> QByteArray streamed(const T& value)
{
    QByteArray b;
    QDataStream s(&b, QIODevice::WriteOnly);
    s.setVersion(RyKovVarStreamVersion);
    s << value;
    return b;
}

} // namespace

// ---------------------------------------------------------------------------
// Names

TEST(BatchNames, WireBytesAndQStringHashAndCompareAlike)
{
    const QStringList names = {
        "",
        "a",
        "ab",
        "abc",
        "abcd",
        "abcde",
        "DB1.DBW0",
        "DB12.DBX7.3[16]",
        "\"Motor\".speed",
        QString::fromUtf8("Müller.€.\xF0\x9F\x98\x80"),
        QString(100, QLatin1Char('x')),
    };
    for (const QString& name : names) {
        const QByteArray w = wire(name);
        const auto units = static_cast<quint32>(name.size());
        EXPECT_EQ(ryKovVarNameHash(bytesOf(w), units), ryKovVarNameHash(name)) << qPrintable(name);
        EXPECT_TRUE(ryKovVarNameEquals(bytesOf(w), units, name)) << qPrintable(name);
        EXPECT_EQ(ryKovVarNameString(bytesOf(w), units), name) << qPrintable(name);
        if (!name.isEmpty()) {
            EXPECT_FALSE(ryKovVarNameEquals(bytesOf(w), units - 1, name)) << qPrintable(name);
            EXPECT_FALSE(ryKovVarNameEquals(bytesOf(w), units, name + QLatin1Char('x'))) << qPrintable(name);
        }
    }

    // The szl test of the address data, on the wire bytes.
    for (const char* name :
         {"szl.clock", "xszl", "xxszl", "SZL.clock", "sz", "s", "", "szl", "aszl[c284,8]"}) {
        ryKOVVarAccessData data;
        data.setVarName(QString::fromLatin1(name));
        const QByteArray w = wire(QString::fromLatin1(name));
        EXPECT_EQ(ryKovVarNameIsSzl(bytesOf(w), static_cast<quint32>(std::strlen(name))),
                  data.isSzlVariable())
            << name;
    }

    // Neighbouring names spread over the hash values.
    std::set<quint32> hashes;
    for (int i = 0; i < 10000; ++i)
        hashes.insert(ryKovVarNameHash(QStringLiteral("DB1.DBW%1").arg(2 * i)));
    EXPECT_GE(hashes.size(), 9990u);
}

// ---------------------------------------------------------------------------
// The cache's lookup of a batch

namespace {

ryKOVVarAccessData absolute(const QString& name, quint32 rid)
{
    ryKOVVarAccessData d;
    d.setVarName(name);
    d.extractAddressString();
    d.getAddressBlock()->words[0] = rid;
    return d;
}

// A batch whose items name <names> by their wire bytes, held in <storage>.
void nameBatch(ryKovVarBatch& batch, const QStringList& names, std::vector<QByteArray>& storage)
{
    storage.clear();
    for (const QString& n : names)
        storage.push_back(wire(n));
    ASSERT_TRUE(batch.prepare(names.size()));
    for (int i = 0; i < names.size(); ++i) {
        ryKovVarBatchItem& item = batch.item(i);
        item.nameBE =
            storage[static_cast<size_t>(i)].isEmpty() ? nullptr : bytesOf(storage[static_cast<size_t>(i)]);
        item.nameUnits = static_cast<quint32>(names[i].size());
        item.hash = ryKovVarNameHash(item.nameBE, item.nameUnits);
    }
}

// What the single take-over gives a fresh address data of <name>: its
// fields and the record that fillLIDAddress makes of it.
bool takenOver(ryKOVVarConnectIdCache& cache, const QString& name, ryKOVVarBatchFields& fields,
               ryKovVarMultiItem& record)
{
    ryKOVVarAccessData d;
    d.setVarName(name);
    if (cache.takeAddressInto(name, &d) != 0)
        return false;
    d.getBatchFields(fields);
    d.fillLIDAddress(record);
    return true;
}

void expectSameFields(const ryKOVVarBatchFields& a, const ryKOVVarBatchFields& b, const QString& name)
{
    EXPECT_EQ(a.targetType, b.targetType) << qPrintable(name);
    EXPECT_EQ(a.softDataType, b.softDataType) << qPrintable(name);
    EXPECT_EQ(a.k4StrLen, b.k4StrLen) << qPrintable(name);
    EXPECT_EQ(a.arrayLength, b.arrayLength) << qPrintable(name);
    EXPECT_EQ(a.sizeInBits, b.sizeInBits) << qPrintable(name);
    EXPECT_EQ(a.offset, b.offset) << qPrintable(name);
    EXPECT_EQ(a.bit, b.bit) << qPrintable(name);
    EXPECT_EQ(a.absolute, b.absolute) << qPrintable(name);
    EXPECT_EQ(a.extracted, b.extracted) << qPrintable(name);
}

void expectSameRecord(const ryKovVarMultiItem& a, const ryKovVarMultiItem& b, const QString& name)
{
    EXPECT_EQ(a.m_oid, b.m_oid) << qPrintable(name);
    ASSERT_EQ(a.m_lidCount, b.m_lidCount) << qPrintable(name);
    for (quint32 k = 0; k < a.m_lidCount; ++k)
        EXPECT_EQ(a.m_lids[k], b.m_lids[k]) << qPrintable(name) << " LID " << k;
    EXPECT_EQ(a.m_trailing, b.m_trailing) << qPrintable(name);
    EXPECT_EQ(a.m_result, 0) << qPrintable(name);
}

} // namespace

TEST(BatchCacheLookup, EveryCachedNameComesBackAsTheTakeOverOfOneNameGivesIt)
{
    ryKOVVarConnectIdCache cache(true);
    QStringList stored;
    for (const char* n :
         {"DB10.DBW4", "MB4.1", "DB10.DBX0.0[16]", "DB10.DBB0[40]", "MD8", "M4.1[9]", "QW2"}) {
        ryKOVVarAccessData d = absolute(QString::fromLatin1(n), 0x8A0E000Au);
        ASSERT_EQ(cache.insertAddress(&d), 0) << n;
        stored << QString::fromLatin1(n);
    }
    // A symbol with its target types, and one the PLC found without them.
    ryKOVVarCacheEntry* symbol = new ryKOVVarCacheEntry;
    symbol->pAddress = new KOV::_LIDAddress;
    std::memset(symbol->pAddress->words, 0, sizeof(symbol->pAddress->words));
    const quint32 symbolWords[] = {0x8A0E0014u, 4, 0xA, 0x11, 0x22, 0x33};
    std::memcpy(symbol->pAddress->words, symbolWords, sizeof symbolWords);
    symbol->pAddress->words[34] = 7;
    symbol->targetType = 0x10000002;
    symbol->softDataType = 0x13;
    symbol->k4StrLen = 10;
    symbol->arrayLength = 12;
    ASSERT_EQ(cache.setAddress(QStringLiteral("\"Line\".recipe"), symbol), 0);
    ryKOVVarCacheEntry* refused = new ryKOVVarCacheEntry;
    refused->pAddress = new KOV::_LIDAddress;
    std::memset(refused->pAddress->words, 0, sizeof(refused->pAddress->words));
    refused->pAddress->words[0] = 0x52;
    refused->pAddress->words[1] = 2;
    refused->pAddress->words[2] = 0xE98;
    ASSERT_EQ(cache.setAddress(QStringLiteral("Start"), refused), 0);
    stored << "\"Line\".recipe"
           << "Start"
           << "szl.clock"
           << "szl.PLCProgram.ChangeCounter";

    // Out of order, twice the same name, unknown names, an empty name; then
    // in the order stored.
    const QStringList shuffled = {"MD8",   "szl.clock", "nope", "DB10.DBW4", "\"Line\".recipe", "MD8",
                                  "Start", "",          "QW2",  "M4.1[9]",   "DB10.DBB0[40]",   "MB4.1"};
    for (const QStringList& names : {shuffled, stored}) {
        ryKovVarBatch batch;
        std::vector<QByteArray> storage;
        nameBatch(batch, names, storage);
        // A record the lookup must not touch for a name it does not know.
        for (int i = 0; i < names.size(); ++i)
            batch.record(i).m_oid = 0xDEAD;
        int known = 0;
        for (int i = 0; i < names.size(); ++i) {
            ryKOVVarBatchFields fields;
            ryKovVarMultiItem record;
            const bool cached = takenOver(cache, names[i], fields, record);
            known += cached ? 1 : 0;
        }
        EXPECT_EQ(cache.lookupBatch(batch), known);
        for (int i = 0; i < names.size(); ++i) {
            ryKOVVarBatchFields fields;
            ryKovVarMultiItem record;
            const bool cached = takenOver(cache, names[i], fields, record);
            EXPECT_EQ(batch.item(i).cached, cached) << qPrintable(names[i]);
            if (!cached) {
                EXPECT_EQ(batch.record(i).m_oid, 0xDEADu) << qPrintable(names[i]);
                continue;
            }
            expectSameFields(batch.item(i).fields, fields, names[i]);
            expectSameRecord(batch.record(i), record, names[i]);
        }
    }

    // Emptied and reloaded: only the predefined names are found.
    cache.clearAllData(true);
    ryKovVarBatch batch;
    std::vector<QByteArray> storage;
    nameBatch(batch, stored, storage);
    EXPECT_EQ(cache.lookupBatch(batch), 2);
    EXPECT_TRUE(batch.item(stored.indexOf("szl.clock")).cached);
    EXPECT_FALSE(batch.item(0).cached);
}

TEST(BatchCacheLookup, TracesAreThoseOfTheTakeOverOfEachName)
{
    ryKOVVarConnectIdCache cache(true);
    const QStringList names = {"DB10.DBW4", "MB4.1", "szl.clock"};
    for (int i = 0; i < 2; ++i) {
        ryKOVVarAccessData d = absolute(names[i], 0x52);
        ASSERT_EQ(cache.insertAddress(&d), 0);
    }
    RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFFu);
    std::vector<std::string> single;
    {
        RyTrcCapture capture;
        for (const QString& n : names) {
            ryKOVVarAccessData d;
            d.setVarName(n);
            ASSERT_EQ(cache.takeAddressInto(n, &d), 0);
        }
        single = capture.texts();
    }
    std::vector<std::string> batched;
    {
        RyTrcCapture capture;
        ryKovVarBatch batch;
        std::vector<QByteArray> storage;
        nameBatch(batch, names, storage);
        EXPECT_EQ(cache.lookupBatch(batch), 3);
        batched = capture.texts();
    }
    RyTrc::setModuleConfig("RyKovVarService", 0u);
    ASSERT_EQ(single.size(), 6u);
    EXPECT_EQ(batched, single);
}

// ---------------------------------------------------------------------------
// Read values

namespace {

template <class T> KOV::Value valueOf(T v)
{
    KOV::Value value;
    value.set_value(v, false);
    return value;
}

KOV::Value blobOf(const QByteArray& bytes)
{
    KOV::Value value;
    value.set_value(KOV::Blob(bytes.constData(), static_cast<uint32_t>(bytes.size()), nullptr), true);
    return value;
}

} // namespace

TEST(BatchReadValues, EveryValueIsWrittenAsQtWritesTheVariantOfItsConversion)
{
    const std::vector<KOV::Value> values = {
        valueOf(true),
        valueOf(false),
        valueOf(uint8_t(0)),
        valueOf(uint8_t(255)),
        valueOf(uint16_t(0x1234)),
        valueOf(uint16_t(0xFFFF)),
        valueOf(uint32_t(4000000000u)),
        valueOf(std::numeric_limits<unsigned long long>::max()),
        valueOf(int8_t(-5)),
        valueOf(int8_t(127)),
        valueOf(int16_t(-32768)),
        valueOf(std::numeric_limits<int32_t>::min()),
        valueOf(std::numeric_limits<long long>::min()),
        valueOf(KOV::Bitset8(0xA5)),
        valueOf(KOV::Bitset16(0xBEEF)),
        valueOf(KOV::Bitset32(0xDEADBEEFu)),
        valueOf(KOV::Bitset64(~0ull)),
        valueOf(1.5f),
        valueOf(-0.0f),
        valueOf(std::numeric_limits<float>::quiet_NaN()),
        valueOf(-std::numeric_limits<float>::infinity()),
        valueOf(2.5),
        valueOf(std::numeric_limits<double>::denorm_min()),
        valueOf(KOV::Timestamp(0)),
        valueOf(KOV::Timestamp(-1500000)),
        valueOf(KOV::Timestamp(1999999)),
        valueOf(KOV::Timestamp(Q_INT64_C(1709272800250000000))),
        valueOf(KOV::Timespan(-5)),
        blobOf(QByteArray("\x12", 1)),
        blobOf(QByteArray("\x12\x34", 2)),
        blobOf(QByteArray("\x00\x01\x00\x02", 4)),
        blobOf(QByteArray("0123456789", 10)),
    };
    ryKovVarBatch batch;
    for (const KOV::Value& v : values) {
        QByteArray fast;
        {
            ryKovVarReplyWriter writer(fast, 4);
            ASSERT_TRUE(ryKovVarEncodeReadValue(v, writer, &batch)) << std::hex << v.complete_vt();
        }
        ryKOVVarAccessData data;
        QVariant variant;
        ASSERT_EQ(ryKovVarFunctions::KovVariant2QVariant(v, variant, &data), 0)
            << std::hex << v.complete_vt();
        EXPECT_EQ(fast.toHex().toStdString(), streamed(variant).toHex().toStdString())
            << std::hex << v.complete_vt();
    }

    // The absolute byte of a batch read, an unsigned 8-bit value.
    QByteArray byte;
    {
        ryKovVarReplyWriter writer(byte, 4);
        ryKovVarEncodeUShort(200, writer);
    }
    EXPECT_EQ(byte, streamed(QVariant::fromValue<ushort>(200)));

    // Values left to the documented conversion: nothing is written.
    KOV::Value oneElement;
    ASSERT_EQ(oneElement.set_empty_array_value(0x10000002, 1, nullptr, false, 0), 0);
    KOV::Value threeElements;
    ASSERT_EQ(threeElements.set_empty_array_value(0x10000003, 3, nullptr, false, 0), 0);
    KOV::Value text;
    text.set_value(KOV::String("abc"), false);
    for (const KOV::Value& v :
         {KOV::Value(), blobOf(QByteArray()), oneElement, threeElements, text, valueOf(KOV::Rid(0x0A0E))}) {
        QByteArray none;
        {
            ryKovVarReplyWriter writer(none, 4);
            EXPECT_FALSE(ryKovVarEncodeReadValue(v, writer, &batch)) << std::hex << v.complete_vt();
        }
        EXPECT_TRUE(none.isEmpty());
    }
}

// ---------------------------------------------------------------------------
// Written values

namespace {

ryKOVVarBatchFields absoluteFields(qint32 bits)
{
    ryKOVVarBatchFields f;
    f.absolute = true;
    f.extracted = true;
    f.sizeInBits = bits;
    f.offset = 4;
    f.bit = bits == 1 ? 3 : -1;
    return f;
}

ryKOVVarBatchFields symbolFields(quint32 targetType)
{
    ryKOVVarBatchFields f;
    f.extracted = true;
    f.targetType = targetType;
    f.arrayLength = 1;
    return f;
}

// What the documented conversions hand the library for <variant>: 0 and the
// value, or their failing code.
qint32 documented(const QVariant& variant, const ryKOVVarBatchFields& fields, KOV::Value& out)
{
    ryKOVVarAccessData data;
    data.setVarName(QStringLiteral("X"));
    data.setBatchFields(fields);
    KOV::Value converted;
    qint32 code = ryKovVarFunctions::QVariant2KOVVariant(variant, converted, &data);
    if (code < 0)
        return code;
    if (!data.isAbsoluteAddress()) {
        out = converted;
        return 0;
    }
    qint64 kovResult = 0;
    return ryKovVarFunctions::KovVariant2KovBlobAsVariant(converted, kovResult, out);
}

} // namespace

TEST(BatchWriteValues, ValuesMadeFromTheirBytesAreWhatTheDocumentedConversionsMake)
{
    const std::vector<QVariant> variants = {
        QVariant(true),
        QVariant(false),
        QVariant(int(-1)),
        QVariant(int(0)),
        QVariant(int(5)),
        QVariant(int(127)),
        QVariant(int(128)),
        QVariant(int(255)),
        QVariant(int(256)),
        QVariant(int(-129)),
        QVariant(int(1234)),
        QVariant(int(32767)),
        QVariant(int(-32768)),
        QVariant(int(-32769)),
        QVariant(int(65535)),
        QVariant(int(65536)),
        QVariant(std::numeric_limits<int>::min()),
        QVariant(uint(4000000000u)),
        QVariant(uint(4294967295u)),
        QVariant(qlonglong(4294967296LL)),
        QVariant(qlonglong(-2147483649LL)),
        QVariant(qlonglong(-5000000000LL)),
        QVariant(qlonglong(std::numeric_limits<qlonglong>::max())),
        QVariant(qulonglong(std::numeric_limits<qulonglong>::max())),
        QVariant(qulonglong(42)),
        QVariant::fromValue<short>(-5),
        QVariant::fromValue<ushort>(60000),
        QVariant::fromValue<long>(-7),
        QVariant::fromValue<ulong>(7),
        QVariant(QStringLiteral("42")),
        QVariant(QStringLiteral("-42")),
        QVariant(QStringLiteral("-0")),
        QVariant(QStringLiteral("007")),
        QVariant(QStringLiteral("0x1234")),
        QVariant(QStringLiteral(" 5")),
        QVariant(QStringLiteral("+5")),
        QVariant(QStringLiteral("")),
        QVariant(QStringLiteral("abc")),
        QVariant(QStringLiteral("99999999999999999999")),
        QVariant(QByteArray("\x01", 1)),
        QVariant(QByteArray("\x01\x02", 2)),
        QVariant(QByteArray("\x01\x02\x03\x04", 4)),
        QVariant(QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8)),
        QVariant(2.5),
        QVariant::fromValue<float>(3.0f),
        QVariant(QDateTime(QDate(2024, 3, 1), QTime(6, 0))),
        QVariant(),
    };
    std::vector<ryKOVVarBatchFields> targets = {absoluteFields(1),  absoluteFields(8),
                                                absoluteFields(16), absoluteFields(32),
                                                absoluteFields(64), ryKOVVarBatchFields()};
    for (quint32 t = 1; t <= 17; ++t)
        targets.push_back(symbolFields(t));
    targets.push_back(symbolFields(0x10000002));

    int fast = 0;
    for (const QVariant& variant : variants) {
        const QByteArray bytes = streamed(variant);
        for (const ryKOVVarBatchFields& fields : targets) {
            KOV::Value made;
            made.set_value(int32_t(-77));
            if (!ryKovVarDecodeWriteValue(bytesOf(bytes), static_cast<quint32>(bytes.size()), fields, made)) {
                EXPECT_EQ(made, KOV::Value(int32_t(-77))) << "a value not made is left as it was";
                continue;
            }
            ++fast;
            KOV::Value expected;
            const qint32 code = documented(variant, fields, expected);
            EXPECT_EQ(code, 0) << qPrintable(variant.toString()) << " " << variant.typeName() << " for "
                               << std::hex << fields.targetType << "/" << fields.sizeInBits;
            EXPECT_EQ(made, expected) << qPrintable(variant.toString()) << " " << variant.typeName()
                                      << " for " << std::hex << fields.targetType << "/" << fields.sizeInBits;
        }
    }
    EXPECT_GT(fast, 150);

    // The common cases take the fast way.
    struct Taken
    {
        QVariant variant;
        ryKOVVarBatchFields fields;
    };
    const Taken taken[] = {
        {QVariant(int(1234)), absoluteFields(16)},
        {QVariant(QStringLiteral("42")), absoluteFields(16)},
        {QVariant(true), absoluteFields(1)},
        {QVariant(int(-1)), absoluteFields(8)},
        {QVariant(uint(7)), absoluteFields(32)},
        {QVariant(QByteArray("\x01\x02", 2)), absoluteFields(16)},
        {QVariant(int(5)), symbolFields(7)},
        {QVariant::fromValue<ushort>(60000), symbolFields(3)},
        {QVariant(QStringLiteral("9")), symbolFields(11)},
        {QVariant(true), symbolFields(1)},
        {QVariant(qlonglong(-5000000000LL)), symbolFields(9)},
    };
    for (const Taken& t : taken) {
        const QByteArray bytes = streamed(t.variant);
        KOV::Value made;
        EXPECT_TRUE(
            ryKovVarDecodeWriteValue(bytesOf(bytes), static_cast<quint32>(bytes.size()), t.fields, made))
            << qPrintable(t.variant.toString()) << " " << t.variant.typeName();
    }
}

// ---------------------------------------------------------------------------
// Pool

TEST(BatchPool, BatchesAreReusedEmptyAndLargeOnesKeptOnlyAFew)
{
    ryKovVarBatch* first = nullptr;
    {
        ryKovVarBatchLease lease;
        ASSERT_NE(lease.batch(), nullptr);
        first = lease.batch();
        ASSERT_TRUE(first->prepare(10));
        first->item(3).nameUnits = 5;
    }
    const int idle = ryKovVarBatchLease::idleCount();
    EXPECT_GE(idle, 1);
    {
        ryKovVarBatchLease lease;
        EXPECT_EQ(lease.batch(), first) << "the batch given back last is leased next";
        EXPECT_EQ(lease.batch()->count(), 0) << "nothing of the last request survives";
        EXPECT_GE(lease.batch()->capacity(), 10u);
    }

    // Many large batches at once: only a few stay for later requests.
    {
        std::vector<std::unique_ptr<ryKovVarBatchLease>> leases;
        for (int i = 0; i < kPoolIdle + 2; ++i) {
            leases.push_back(std::make_unique<ryKovVarBatchLease>());
            ASSERT_TRUE(leases.back()->batch()->prepare(static_cast<int>(kPoolLargeItems) + 1));
        }
    }
    const int kept = ryKovVarBatchLease::idleCount();
    EXPECT_LE(kept, kPoolIdle);
    int large = 0;
    std::vector<std::unique_ptr<ryKovVarBatchLease>> held;
    for (int i = 0; i < kept; ++i) {
        held.push_back(std::make_unique<ryKovVarBatchLease>());
        large += held.back()->batch()->capacity() > kPoolLargeItems ? 1 : 0;
    }
    EXPECT_EQ(ryKovVarBatchLease::idleCount(), 0);
    EXPECT_LE(large, kPoolLargeIdle);
    held.clear();

    // A batch beyond what the pool keeps goes back to the memory at once.
    {
        ryKovVarBatchLease lease;
        ASSERT_TRUE(lease.batch()->prepare(static_cast<int>(kPoolKeptItems) + 1));
    }
    const int after = ryKovVarBatchLease::idleCount();
    for (int i = 0; i < after; ++i) {
        held.push_back(std::make_unique<ryKovVarBatchLease>());
        EXPECT_LE(held.back()->batch()->capacity(), kPoolKeptItems);
    }
}
