// The multiple read and write commands (function numbers 5 and 6): decode the
// request, make sure the target's PLC connection is up, hand the whole list
// to the variable-access object for one library call, and encode one result
// record per request record.
//
// Both commands run on the batch road (rykovvarbatch.h) from the request
// bytes to the reply bytes: the request is walked once into a leased batch
// (each name and value a view of the request bytes, which live for the whole
// call), the access layer resolves and reads or writes the batch, and the
// reply is written straight into the reply array in exactly the bytes of Qt's
// container operator over the result records. Values of words, bytes, bits
// and scalars are written from the library's records, and written values of
// those kinds made straight from their request bytes; every other value, and
// every item while a value trace is on, takes the documented conversions
// through a QVariant (KovVariant2QVariant, QVariant2KOVVariant) and Qt's
// stream operators, with their codes and traces.
//
// Threads: an ORB thread per call; the batch is this call's alone. The
// commands take no lock of their own (the cache's lookup of a whole batch
// holds its mutex once).
#include <QDataStream>
#include <QVariant>
#include <QtEndian>

#include "kov.h"
#include "rykovvaraccessdata.h"
#include "rykovvarbatch.h"
#include "rykovvarfunctions.h"
#include "rykovvarresults.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartrace.h"
#include "rykovvartypes.h"

RYKOVVAR_TRACE_FILE("rykovvarsvccmd");

namespace {

// Level 0, "Service" and "trace Parameters".
constexpr unsigned int kTrcParamsL0 = 0x00000101;
// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;
// Level 0, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L0 = 0x00100001;
// Level 2, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL2 = 0x20000401;
// Level 2, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L2 = 0x20100001;
// Level 2, "Service" and "internals prio2".
constexpr unsigned int kTrcPrio2L2 = 0x20200001;
// Level 2, "Service" and class 25.
constexpr unsigned int kTrcClass25L2 = 0x22000001;

// Value texts of the traces are cut at 100 characters.
constexpr int MaxTraceValueLength = 100;

// Bytes of a reply record of a word: the value (type, null flag, length, two
// bytes), the result and the type code.
constexpr qsizetype kWordReadRecordBytes = 19;

// A value's trace texts need the QVariant: while one is on, every value takes
// the documented conversions. The command's value text, and the conversion's
// text of the variant's type.
bool valueTracesOn()
{
    return ryKovVarSvcTrcIsActive(0x20000000u, 0x00200001u) ||
           ryKovVarSvcTrcIsActive(0x20000000u, 0x00020001u);
}

void traceValue(const char* what, int i, const QVariant& value)
{
    const QString text = qVariantToTraceString(value);
    if (what[0] == 'r') {
        if (text.size() > MaxTraceValueLength)
            RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %.100s...", i,
                           RYKOVVAR_QS(text));
        else
            RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %s", i,
                           RYKOVVAR_QS(text));
    } else {
        if (text.size() > MaxTraceValueLength)
            RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %.100s...",
                           i, RYKOVVAR_QS(text));
        else
            RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %s", i,
                           RYKOVVAR_QS(text));
    }
}

// A batch filled by the request walk: each record's name as a view of the
// request bytes with its hash, and its value's place in them.
struct BatchSink
{
    ryKovVarBatch& batch;
    bool write;

    // The walk names every record in order before any item is used: each item
    // is set here in full, once, and not reset before.
    bool begin(quint32 n) { return batch.prepare(static_cast<int>(n), false); }
    void name(quint32 i, const uchar* units, quint32 count)
    {
        ryKovVarBatchItem& item = batch.item(static_cast<int>(i));
        item = ryKovVarBatchItem();
        item.nameBE = units;
        item.nameUnits = count;
        item.hash = ryKovVarNameHash(units, count);
        item.szl = ryKovVarNameIsSzl(units, count);
        if (write)
            item.result = Q_INT64_C(0x00000000FFFFFFFF);
    }
    void value(quint32 i, quint32 offset, quint32 bytes)
    {
        ryKovVarBatchItem& item = batch.item(static_cast<int>(i));
        item.valueOffset = offset;
        item.valueBytes = bytes;
    }
};

bool walk(const QByteArray& in, QString& target, ryKovVarBatch& batch, bool write)
{
    BatchSink sink{batch, write};
    const bool ok = write ? RyKovVarMultiCmd::walkWriteRequest(in, target, sink)
                          : RyKovVarMultiCmd::walkReadRequest(in, target, sink);
    if (!ok)
        batch.prepare(0);
    return ok;
}

// The failure record of an item not read: QVariant(int 0), -1, 0.
void writeFailedRead(ryKovVarReplyWriter& out)
{
    static const char kFailed[] = {0, 0, 0, 2, 0, 0, 0, 0, 0, '\xFF', '\xFF', '\xFF', '\xFF', 0, 0, 0, 0};
    out.bytes(kFailed, sizeof kFailed);
}

// Writes each item's reply record as soon as the access layer is done with
// it, while its record is still in the processor's caches; next() is the
// first item not yet written.
class ReadReplyEncoder : public ryKovVarBatchVisitor
{
public:
    ReadReplyEncoder(ryKovVarBatch& batch, ryKovVarReplyWriter& reply, bool documented)
        : m_batch(batch), m_reply(reply), m_documented(documented)
    {
    }
    void itemDone(int i) override
    {
        encode(i);
        m_next = i + 1;
    }
    int next() const { return m_next; }

    // The record of item i: (value, conversion result, type code), or the
    // failure record of an item not read.
    void encode(int i)
    {
        const ryKovVarBatchItem& item = m_batch.item(i);
        if (item.result < 0) {
            writeFailedRead(m_reply);
            RYKOVVAR_TRACE(kTrcErrorL2,
                           "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d, Adr = %s, KOV-Read failed",
                           i, RYKOVVAR_QS(item.nameString()));
            return;
        }
        const qint32 typeCode =
            RyKovVarMultiCmd::readTypeCode(item.fields.targetType, item.fields.softDataType);
        const ryKovVarMultiItem& record = m_batch.record(i);
        if (!m_documented) {
            // The values written straight from the library's bytes.
            const KOV::Value* pValue = nullptr;
            switch (item.valueKind) {
            case ryKovVarBatchItem::VALUE_RECORD:
                if (record.m_value.complete_vt() == KOV::vt_Blob && encodeSmallBlob(record.m_value, typeCode))
                    return;
                pValue = &record.m_value;
                break;
            case ryKovVarBatchItem::VALUE_FIRST_BYTE:
                ryKovVarEncodeUShort(*static_cast<const quint8*>(record.m_value.get_data_ptr(0)), m_reply);
                m_reply.u32(0);
                m_reply.u32(static_cast<quint32>(typeCode));
                return;
            case ryKovVarBatchItem::VALUE_SPECIAL:
                pValue = &m_batch.specialFor(i);
                break;
            default:
                break;
            }
            if (pValue != nullptr && ryKovVarEncodeReadValue(*pValue, m_reply, &m_batch)) {
                m_reply.u32(0);
                m_reply.u32(static_cast<quint32>(typeCode));
                return;
            }
        }
        encodeConverted(i, typeCode);
    }

private:
    // The record of item i through the documented conversion to a QVariant
    // and Qt's stream operators, with the conversion's traces.
    void encodeConverted(int i, qint32 typeCode)
    {
        const ryKovVarMultiItem& record = m_batch.record(i);
        const KOV::Value* pValue = nullptr;
        KOV::Value byteValue;
        switch (m_batch.item(i).valueKind) {
        case ryKovVarBatchItem::VALUE_RECORD:
            pValue = &record.m_value;
            break;
        case ryKovVarBatchItem::VALUE_FIRST_BYTE:
            byteValue.set_value(*static_cast<const quint8*>(record.m_value.get_data_ptr(0)), false);
            pValue = &byteValue;
            break;
        case ryKovVarBatchItem::VALUE_SPECIAL:
            pValue = &m_batch.specialFor(i);
            break;
        default:
            break;
        }
        ryKOVVarAccessData data;
        m_batch.materialize(i, data);
        QVariant value;
        const qint32 conv =
            ryKovVarFunctions::KovVariant2QVariant(pValue != nullptr ? *pValue : data.value(), value, &data);
        if (conv >= 0) {
            if (ryKovVarSvcTrcIsActive(0x20000000u, 0x00200001u))
                traceValue("read", i, value);
        } else {
            RYKOVVAR_TRACE(
                kTrcErrorL2,
                "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d, KovVariant2QVariant() failed", i);
        }
        m_batch.resetScratch();
        m_batch.scratchStream() << RyKovVarReadResultType(value, conv, typeCode);
        m_reply.bytes(m_batch.scratchBytes(), m_batch.scratchSize());
    }

    // The record of a word or double word read (a blob of up to eight bytes)
    // in one write: what ryKovVarEncodeReadValue writes for the blob as a
    // byte array, then the conversion result 0 and the type code. False, and
    // nothing written, for any other blob.
    bool encodeSmallBlob(const KOV::Value& value, qint32 typeCode)
    {
        const quint32 length = value.get_element_count();
        if (length == 0 || length > 8)
            return false;
        const uchar* data = static_cast<const uchar*>(value.get_data_ptr(0));
        if (data == nullptr)
            return false;
        char* p = m_reply.room(17 + length);
        qToBigEndian(quint32(12), p); // QByteArray's type number
        p[4] = 0;                     // not null
        qToBigEndian(length, p + 5);
        for (quint32 k = 0; k < length; ++k)
            p[9 + k] = static_cast<char>(data[k]);
        qToBigEndian(quint32(0), p + 9 + length);
        qToBigEndian(static_cast<quint32>(typeCode), p + 13 + length);
        m_reply.advance(17 + length);
        return true;
    }

    ryKovVarBatch& m_batch;
    ryKovVarReplyWriter& m_reply;
    bool m_documented;
    int m_next = 0;
};

} // namespace

long RyKovVarSvcReadWriteCmd::multiReadSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut,
                                            int* pStreamCodeOutput)
{
    RYKOVVAR_TRACE(
        kTrcParamsL0,
        "%s RyKovVarSvcReadWriteCmd::multiReadSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    if (m_pKovVarSvcCommon == nullptr || pOut == nullptr || pStreamCodeOutput == nullptr)
        return -1;
    ryKovVarFunctions* pFunctions = m_pKovVarSvcCommon->getKovVarFunctions();

    // The request holds texts and numbers only: it is walked straight from
    // the bytes, every length checked against what follows it. A batch that
    // cannot be had (no memory) refuses the request like damaged bytes.
    ryKovVarBatchLease lease;
    ryKovVarBatch* b = lease.batch();
    long result = 0;
    QString target;
    if (streamCodeImport == -1 || pFunctions == nullptr || b == nullptr || !walk(in, target, *b, false))
        result = -1;
    RYKOVVAR_TRACE(kTrcPrio1L2,
                   "%s RyKovVarSvcReadWriteCmd::multiReadSync(): Streaming out ImportStream -> lRetVal=%ld",
                   result);
    if (result == -1)
        return -1;

    const int count = b->count();
    RYKOVVAR_TRACE(kTrcPrio1L2, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): target: %s, itemCount = %d",
                   RYKOVVAR_QS(target), count);
    if (m_pKovVarSvcCommon->EnsureOnline(target) != 0)
        return RyKovVarSvcResult::ConnectFailed;

    if (ryKovVarSvcTrcIsActive(0x20000000u, 0x02000001u))
        for (int i = 0; i < count; ++i)
            RYKOVVAR_TRACE(kTrcClass25L2, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %s", i,
                           RYKOVVAR_QS(b->item(i).nameString()));

    const bool documented = valueTracesOn();
    {
        // The reply is a QVector of result records: the element count that
        // Qt's container operator writes first, then each record as it is made.
        // A single item is written only after the read, which may still turn
        // into the special attribute read.
        ryKovVarReplyWriter reply(*pOut, 4 + kWordReadRecordBytes * static_cast<qsizetype>(count));
        reply.u32(static_cast<quint32>(count));
        ReadReplyEncoder encoder(*b, reply, documented);
        result = pFunctions->readBatch(*b, count == 1 ? nullptr : &encoder);
        if (result < 0) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "%s RyKovVarSvcReadWriteCmd::multiReadSync(): "
                           "pKOVVarFunctions->readMultiVarSync() failed ---> "
                           "lRetVal=0x%08lx",
                           static_cast<unsigned long>(static_cast<quint32>(result)));
            // The two safety attributes are no variables: a request for one of
            // them alone is answered by reading the attribute.
            if (count == 1) {
                ryKOVVarAccessData data;
                b->materialize(0, data);
                data.setItemResult(b->item(0).result);
                KOV::Value unused(0);
                if (pFunctions->readAttrSpecial(&data, unused) == 0)
                    result = 0;
                data.getItemResult(b->item(0).result);
                // The record's type code is the attribute's, as the special
                // read leaves the item, not the failed address analysis'.
                data.getBatchFields(b->item(0).fields);
                if (b->item(0).result >= 0)
                    b->specialFor(0) = data.value();
            }
        }
        for (int i = encoder.next(); i < count; ++i)
            encoder.encode(i);
        *pStreamCodeOutput = 7;
    }

    RYKOVVAR_TRACE(kTrcParamsL0,
                   "%s RyKovVarSvcReadWriteCmd::multiReadSync() lRetVal=0x%08lx, rStreamCodeOutput=%d <<<<<",
                   static_cast<unsigned long>(static_cast<quint32>(result)), *pStreamCodeOutput);
    return result;
}

namespace {

// The documented road of a written value: read with Qt's stream operators
// from its walked bytes, converted to the library value its address takes,
// and left in <record>. 0, or the code that refuses the item; <callerRefused>
// turns false when the library's conversion of an absolute address refused it
// (traced there).
qint32 convertWriteValue(ryKovVarBatch& b, int i, const uchar* bytes, ryKovVarMultiItem& record,
                         bool& callerRefused)
{
    const ryKovVarBatchItem& item = b.item(i);
    QVariant value;
    {
        QDataStream stream(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes) + item.valueOffset,
                                                   static_cast<qsizetype>(item.valueBytes)));
        stream.setVersion(RyKovVarStreamVersion);
        stream >> value;
    }
    if (ryKovVarSvcTrcIsActive(0x20000000u, 0x00200001u))
        traceValue("write", i, value);
    ryKOVVarAccessData data;
    b.materialize(i, data);
    KOV::Value kovValue;
    kovValue.set_empty_value();
    qint32 itemErr = ryKovVarFunctions::QVariant2KOVVariant(value, kovValue, &data);
    if (itemErr < 0) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): "
                       "pKOVVarFunctions->QVariant2KOVVariant() failed "
                       "Adr = %s ---> aItemErr=0x%08lx",
                       RYKOVVAR_QS(item.nameString()),
                       static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        return itemErr;
    }
    if (!data.isAbsoluteAddress()) {
        record.m_value = std::move(kovValue);
        return 0;
    }
    // An absolute address takes the bytes the PLC holds.
    qint64 kovResult = 0;
    itemErr = ryKovVarFunctions::KovVariant2KovBlobAsVariant(kovValue, kovResult, record.m_value);
    if (itemErr != 0) {
        RYKOVVAR_TRACE(
            kTrcErrorL0, "ryKovVarFunctions::writeMultiVarSync() value of %s not writable 0x%llx <<<<<",
            RYKOVVAR_QS(item.nameString()), static_cast<unsigned long long>(static_cast<qint64>(itemErr)));
        record.m_value.set_empty_value();
        callerRefused = false;
    }
    return itemErr;
}

// The library value of item i in <record>: refused for an address that did
// not resolve, made straight from the request bytes where the batch road
// knows the value's kind, else through the documented conversions. 0, or the
// code that refuses the item.
qint32 prepareWriteValue(ryKovVarBatch& b, int i, const uchar* bytes, bool documented,
                         ryKovVarMultiItem& record, bool& callerRefused)
{
    const ryKovVarBatchItem& item = b.item(i);
    callerRefused = true;
    if (item.code != 0) {
        RYKOVVAR_TRACE(
            kTrcErrorL0,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): varDataVec[%d] contains invalid Address - %s "
            "---> aItemErr=0x%08lx",
            i, RYKOVVAR_QS(item.nameString()), static_cast<unsigned long>(static_cast<quint32>(item.code)));
        return item.code;
    }
    if (!documented &&
        ryKovVarDecodeWriteValue(bytes + item.valueOffset, item.valueBytes, item.fields, record.m_value))
        return 0;
    return convertWriteValue(b, i, bytes, record, callerRefused);
}

// The address resolved in record <from> for the record that carries it into
// the library call.
void copyResolvedAddress(const ryKovVarMultiItem& from, ryKovVarMultiItem& to)
{
    to.m_oid = from.m_oid;
    to.m_lidCount = from.m_lidCount;
    for (quint32 w = 0; w < from.m_lidCount; ++w)
        to.m_lids[w] = from.m_lids[w];
    to.m_trailing = from.m_trailing;
}

// Prepares every item of the resolved batch for the library call: an item
// whose value was made is sent as record k, the next free one (its resolved
// address moves there from record i when an earlier item was refused); a
// refused item carries its code as its result, which keeps it out of the
// library call.
void prepareWriteBatch(ryKovVarBatch& b, int count, const uchar* bytes, bool documented)
{
    for (int i = 0; i < count; ++i) {
        ryKovVarBatchItem& item = b.item(i);
        RYKOVVAR_TRACE(kTrcClass25L2, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %s", i,
                       RYKOVVAR_QS(item.nameString()));
        const int k = static_cast<int>(b.sent.size());
        ryKovVarMultiItem& record = b.record(k);
        bool callerRefused = true;
        const qint32 itemErr = prepareWriteValue(b, i, bytes, documented, record, callerRefused);
        if (itemErr == 0) {
            if (k != i)
                copyResolvedAddress(b.record(i), record);
            record.m_result = 0;
            b.sent.push_back(i);
            continue;
        }
        if (callerRefused)
            RYKOVVAR_TRACE(
                kTrcErrorL0,
                "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): invalid data identified before write, "
                "Adr = %s,  aItemErr=0x%08lx",
                RYKOVVAR_QS(item.nameString()), static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        item.code = itemErr;
        item.refused = true;
        item.callerRefused = callerRefused;
    }
}

void traceWriteBatchResult(long result)
{
    if (result < 0)
        RYKOVVAR_TRACE(
            kTrcErrorL0,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): pKOVVarFunctions->writeMultiVarSync() failed ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));
    else
        RYKOVVAR_TRACE(
            kTrcPrio1L0,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): pKOVVarFunctions->writeMultiVarSync() ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));
}

// A QVector of write results: the count, then each 32-bit result.
void writeWriteReply(QByteArray& out, ryKovVarBatch& b, int count)
{
    ryKovVarReplyWriter reply(out, 4 + 4 * static_cast<qsizetype>(count));
    reply.u32(static_cast<quint32>(count));
    for (int i = 0; i < count; ++i)
        reply.u32(static_cast<quint32>(RyKovVarMultiCmd::writeResultCode(b.item(i).result)));
}

} // namespace

long RyKovVarSvcReadWriteCmd::multiWriteSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut,
                                             int* pStreamCodeOutput)
{
    RYKOVVAR_TRACE(
        kTrcParamsL0,
        "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    if (m_pKovVarSvcCommon == nullptr || pOut == nullptr || pStreamCodeOutput == nullptr)
        return -1;
    ryKovVarFunctions* pFunctions = m_pKovVarSvcCommon->getKovVarFunctions();

    // The whole request is walked (lengths, counts, value types and nesting)
    // before anything of it is used.
    ryKovVarBatchLease lease;
    ryKovVarBatch* b = lease.batch();
    long result = 0;
    QString target;
    if (streamCodeImport == -1 || pFunctions == nullptr || b == nullptr || !walk(in, target, *b, true))
        result = -1;
    RYKOVVAR_TRACE(kTrcPrio1L2,
                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): Streaming out ImportStream -> lRetVal=%ld",
                   result);
    if (result == -1)
        return -1;

    const int count = b->count();
    RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): target: %s, itemCount = %d",
                   RYKOVVAR_QS(target), count);
    if (m_pKovVarSvcCommon->EnsureOnline(target) != 0)
        return RyKovVarSvcResult::ConnectFailed;

    // Every item is resolved once (the cached ones under one hold of the
    // cache's mutex); the access layer writes what the preparation leaves.
    pFunctions->resolveBatch(*b);
    prepareWriteBatch(*b, count, reinterpret_cast<const uchar*>(in.constData()), valueTracesOn());

    // A slot that the access layer does not touch replies -1: each started as
    // the 32-bit -1 taken as unsigned.
    result = pFunctions->writeBatch(*b);
    traceWriteBatchResult(result);

    *pStreamCodeOutput = 9;
    writeWriteReply(*pOut, *b, count);

    RYKOVVAR_TRACE(kTrcParamsL0,
                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync() lRetVal=0x%08lx, rStreamCodeOutput=%d <<<<<",
                   static_cast<unsigned long>(static_cast<quint32>(result)), *pStreamCodeOutput);
    return result;
}
