// Batch reads and writes of the variable-access object: a whole list of
// variables goes to the PLC in one library call, and every item keeps its own
// outcome.
//
// Both run on the batch road (rykovvarbatch.h): per item a compact record in
// arrays leased for the request, the cached names resolved under one hold of
// the cache's mutex, the values left in the library's records. The batch
// commands (rykovvarsvcmulticmd.cpp) call readBatch and writeBatch with items
// named by their request bytes. readMultiVarSync and writeMultiVarSync are
// thin wrappers around the same road for callers that hold address data: each
// item is analysed as before (analyseAddress on the item itself), its resolved
// fields and record go into a batch, the batch runs, and the outcome comes
// back into the items.
//
// Contract with the callers (the multiple read and write commands):
// - readMultiVarSync stores each item's per-item library result and, for an
//   item that was read, its value in the item. An item whose result is
//   negative was not read and its value is not to be used. readBatch leaves
//   them in the batch items (result, where the value is).
// - writeMultiVarSync takes the value to write from each item. An item that
//   arrives with a negative per-item result was refused by its caller (its
//   value could not be converted); it keeps that code in its result slot and
//   is left out of the library call, as is every item whose address cannot be
//   resolved or whose value cannot be turned into the form of an absolute
//   address. When nothing is left to send, no library call is made.
//   writeBatch takes the items its caller has resolved and converted: batch
//   item sent[k] is library record k; a refused item carries its code.
//
// Threads: the batch belongs to the calling ORB thread for the request; no
// lock is held across the library call. The address-state reports take no
// lock (the cache keeps nothing of them).
#include <QString>
#include <QVector>

#include <memory>
#include <new>

#include "kemlog.h"
#include "kov.h"
#include "rykovbase.h"
#include "rykovvaraccessdata.h"
#include "rykovvarbatch.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rykovvarresults.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarfunctions");

namespace {

// Level 0, "Service" and "trace Parameters".
constexpr unsigned int kTrcParamsL0 = 0x00000101;
// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;
// Level 2, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL2 = 0x20000401;

// A service code as a 64-bit per-item result: sign-extended, so that a failure
// code keeps bit 63 set.
inline qint64 itemResultOf(qint32 code)
{
    return static_cast<qint64>(code);
}

inline QByteArray errorText(qint64 result)
{
    return kovErrorText(result).toLatin1();
}

KOV::ClientSession* sessionOf(ryKovVarFunctions& f)
{
    return f.getKovBase() != nullptr ? f.getKovBase()->getSessionPtr() : nullptr;
}

// One item's outcome after a batch read that ran (step 8): its per-item
// result, its address state, and where its value is. False when it counts as
// failed.
bool readOutcome(ryKovVarFunctions& f, ryKovVarBatch& b, int i)
{
    ryKovVarBatchItem& item = b.item(i);
    ryKovVarMultiItem& record = b.record(i);
    item.result = record.m_result;
    if (kovFailed(item.result)) {
        f.reportAddressState(item, false);
        RYKOVVAR_TRACE(kTrcErrorL2, "ryKovVarFunctions::readMultiVarSync() item %d KOV-Error %s ", i,
                       errorText(item.result).constData());
        return false;
    }

    if (item.fields.absolute && item.fields.sizeInBits == 8) {
        // A byte arrives as a blob of raw bytes. Anything else (another type,
        // an empty blob) cannot be taken as the byte read.
        const KOV::Value& raw = record.m_value;
        if (raw.complete_vt() != KOV::vt_Blob || raw.get_element_count() == 0 ||
            raw.get_data_ptr(0) == nullptr) {
            f.reportAddressState(item, false);
            item.result = itemResultOf(RyKovVarSvcResult::Generic);
            RYKOVVAR_TRACE(kTrcErrorL2,
                           "ryKovVarFunctions::readMultiVarSync() item %d: value of %s is no byte blob", i,
                           RYKOVVAR_QS(item.nameString()));
            return false;
        }
        f.reportAddressState(item, true);
        item.valueKind = ryKovVarBatchItem::VALUE_FIRST_BYTE;
    } else if (item.szl) {
        f.reportAddressState(item, true);
        f.readSzlSpecial(item.nameString(), &record.m_value, &b.specialFor(i));
    } else {
        f.reportAddressState(item, true);
        // The value stays where the library put it, in the record.
        item.valueKind = ryKovVarBatchItem::VALUE_RECORD;
    }
    return true;
}

// The read from the resolved batch on: markers, the one library call, and
// each item's outcome (steps 4 to 10 of the batch read), each told to the
// visitor as soon as it is final.
qint32 readResolved(ryKovVarFunctions& f, KOV::ClientSession* pSession, ryKovVarBatch& b,
                    ryKovVarBatchVisitor* pVisitor)
{
    const int count = b.count();
    const bool marked = count > 0 && kemlogLevel(&ryKovVarFunctionsKemlog) >= 7;
    if (marked) {
        static const KemlogMarker startMarker = {
            &ryKovVarFunctionsKemlog, ">>> read:get_variables_remote  -----S T A R T----  1. item is %ld",
            __LINE__};
        Kemlog(&startMarker, static_cast<long>(b.record(0).m_oid));
    }
    int requestHandle = -1;
    const KOV::Result batchResult =
        pSession->get_variables_remote(static_cast<uint32_t>(count), b.records(), &requestHandle, 1);
    if (marked) {
        static const KemlogMarker endMarker = {
            &ryKovVarFunctionsKemlog, "... read:get_variables_remote  -----E N D----  1. item is %ld",
            __LINE__};
        Kemlog(&endMarker, static_cast<long>(b.record(0).m_oid));
    }

    qint32 answer = 0;
    const bool batchFailed = kovFailed(batchResult);
    if (batchFailed) {
        const quint32 category = kovErrorCategory(batchResult);
        if (category == RYKOVVAR_KOV_CAT_DISCONNECTED)
            RYKOVVAR_TRACE(kTrcParamsL0,
                           "ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> ERROR: "
                           "genericErr_Disconnected");
        else if (category == RYKOVVAR_KOV_CAT_SERVICE_NOT_CONNECTED)
            RYKOVVAR_TRACE(kTrcParamsL0,
                           "ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> ERROR: "
                           "genericErr_ServiceNotConnected");
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> KOV_ERROR err %s",
                       errorText(batchResult).constData());
        answer = RyKovVarSvcResult::Generic;
    }

    if (count == 0) {
        answer = RyKovVarSvcResult::Generic;
    } else {
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            if (batchFailed) {
                ryKovVarBatchItem& item = b.item(i);
                f.reportAddressState(item, false);
                item.result = batchResult;
                RYKOVVAR_TRACE(kTrcErrorL2,
                               "ryKovVarFunctions::readMultiVarSync get_value_2 failed 0x%llx <<<<<",
                               static_cast<unsigned long long>(batchResult));
                ++failed;
            } else if (!readOutcome(f, b, i)) {
                ++failed;
            }
            if (pVisitor != nullptr)
                pVisitor->itemDone(i);
        }
        if (failed >= count)
            answer = RyKovVarSvcResult::Generic;
    }

    RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::readMultiVarSync() returns %d, wegen err = 0x%llx <<<<<",
                   static_cast<int>(answer), static_cast<unsigned long long>(batchResult));
    return answer;
}

// The write from the prepared batch on: markers, the one library call over
// the records sent, and each sent item's outcome (steps 5 to 10).
qint32 writePrepared(ryKovVarFunctions& f, KOV::ClientSession* pSession, ryKovVarBatch& b)
{
    const int count = b.count();
    const int sentCount = static_cast<int>(b.sent.size());
    qint32 answer = 0;
    if (sentCount == 0) {
        // Nothing to write: an empty list is no failure, a list whose items
        // were all refused is.
        answer = count == 0 ? 0 : RyKovVarSvcResult::Generic;
        RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::writeMultiVarSync(), returns %x <<<<<",
                       static_cast<unsigned int>(answer));
        return answer;
    }

    const bool marked = kemlogLevel(&ryKovVarFunctionsKemlog) >= 7;
    if (marked) {
        static const KemlogMarker startMarker = {
            &ryKovVarFunctionsKemlog, ">>> write:set_variables_remote %ld -----S T A R T----  ", __LINE__};
        Kemlog(&startMarker, static_cast<long>(b.record(0).m_oid));
    }
    int requestHandle = -1;
    const KOV::Result batchResult = pSession->set_variables_remote(static_cast<uint32_t>(sentCount),
                                                                   b.records(), 1, &requestHandle, 1, 0);
    if (marked) {
        static const KemlogMarker endMarker = {
            &ryKovVarFunctionsKemlog, "... write:set_variables_remote %ld -----E N D----  ", __LINE__};
        Kemlog(&endMarker, static_cast<long>(b.record(0).m_oid));
    }
    answer = RyKovVarSvcResult::low32(batchResult);

    if (kovFailed(batchResult)) {
        // Nothing of the batch was written: every item sent carries the
        // failure, so that no reply record reports it as written.
        for (int k = 0; k < sentCount; ++k) {
            ryKovVarBatchItem& item = b.item(b.sent[static_cast<size_t>(k)]);
            f.reportAddressState(item, false);
            item.result = batchResult;
        }
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "ryKovVarFunctions::writeMultiVarSync set_variables_remote 2 failed 0x%llx",
                       static_cast<unsigned long long>(batchResult));
        const quint32 category = kovErrorCategory(batchResult);
        if (category == RYKOVVAR_KOV_CAT_DISCONNECTED) {
            RYKOVVAR_TRACE(kTrcErrorL0, "ryKOVVar-Service ryKovVarFunctions::writeMultiVarSync()  ---> "
                                        "KOV_ERROR = genericErr_Disconnected");
            answer = RyKovVarSvcResult::NoSession;
        } else if (category == RYKOVVAR_KOV_CAT_SERVICE_NOT_CONNECTED) {
            RYKOVVAR_TRACE(kTrcErrorL0, "ryKOVVar-Service ryKovVarFunctions::writeMultiVarSync()  ---> "
                                        "KOV_ERROR = genericErr_ServiceNotConnected");
            answer = RyKovVarSvcResult::WriteNotConnected;
        } else {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKOVVar-Service ryKovVarFunctions::writeMultiVarSync()  ---> KOV_ERROR = %s",
                           errorText(batchResult).constData());
            answer = RyKovVarSvcResult::ReadFailed;
        }
    } else {
        for (int k = 0; k < sentCount; ++k) {
            ryKovVarBatchItem& item = b.item(b.sent[static_cast<size_t>(k)]);
            const qint64 itemResult = b.record(k).m_result;
            if (kovFailed(itemResult)) {
                f.reportAddressState(item, false);
                item.result = itemResult;
            } else {
                f.reportAddressState(item, true);
                item.result = 0;
            }
        }
    }

    RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::writeMultiVarSync(), returns %x <<<<<",
                   static_cast<unsigned int>(answer));
    return answer;
}

} // namespace

// ---------------------------------------------------------------------------
// The batch road

qint32 ryKovVarFunctions::reportAddressState(const ryKovVarBatchItem& item, bool success)
{
    if (m_pConnectIdCache == nullptr || m_cacheSafeVariableState != 0)
        return 0;
    const int state = success ? 1 : 2;
    return item.pName != nullptr ? m_pConnectIdCache->setAddressState(*item.pName, state)
                                 : m_pConnectIdCache->setAddressState(item.nameBE, item.nameUnits, state);
}

int ryKovVarFunctions::resolveBatch(ryKovVarBatch& batch)
{
    const int count = batch.count();
    const int found = m_pConnectIdCache != nullptr ? m_pConnectIdCache->lookupBatch(batch) : 0;
    if (found >= count)
        return 0;
    // The names the cache does not know (yet) are analysed one by one, as
    // address data; what they resolve to is stored in the cache as usual.
    for (int i = 0; i < count; ++i) {
        ryKovVarBatchItem& item = batch.item(i);
        if (item.cached)
            continue;
        ryKOVVarAccessData data(item.nameString());
        item.code = analyseAddress(&data);
        batch.takeResolved(i, data);
    }
    return count - found;
}

qint32 ryKovVarFunctions::readBatch(ryKovVarBatch& batch, ryKovVarBatchVisitor* pVisitor)
{
    KOV::ClientSession* pSession = sessionOf(*this);
    if (pSession == nullptr) {
        // Without a session nothing is read. Every item is marked as failed so
        // that its untouched start value cannot pass for a value read.
        for (int i = 0; i < batch.count(); ++i)
            batch.item(i).result = itemResultOf(RyKovVarSvcResult::NoSession);
        RYKOVVAR_TRACE(kTrcParamsL0,
                       "ryKovVarFunctions::readMultiVarSync() returns %d, wegen err = 0x%llx <<<<<",
                       RyKovVarSvcResult::NoSession, 0ULL);
        return RyKovVarSvcResult::NoSession;
    }
    // A cached item carries no analysis code: only when some were analysed
    // is there a failure to tell.
    const int analysed = resolveBatch(batch);
    for (int i = 0; analysed > 0 && i < batch.count(); ++i) {
        // An address that cannot be analysed still goes into the batch; the
        // library's per-item result then tells the failure.
        const ryKovVarBatchItem& item = batch.item(i);
        if (item.code != 0)
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::readMultiVarSync() analyse of address %s failed 0x%08x",
                           RYKOVVAR_QS(item.nameString()), static_cast<unsigned int>(item.code));
    }
    return readResolved(*this, pSession, batch, pVisitor);
}

qint32 ryKovVarFunctions::writeBatch(ryKovVarBatch& batch)
{
    KOV::ClientSession* pSession = sessionOf(*this);
    if (pSession == nullptr) {
        RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::writeMultiVarSync(), returns 0x%x <<<<<",
                       static_cast<unsigned int>(RyKovVarSvcResult::NoSession));
        return RyKovVarSvcResult::NoSession;
    }
    // Each item sent gets its slot from the library call; a refused one keeps
    // the code that refused it.
    if (static_cast<size_t>(batch.count()) > batch.sent.size()) {
        for (int i = 0; i < batch.count(); ++i) {
            ryKovVarBatchItem& item = batch.item(i);
            if (!item.refused)
                continue;
            item.result = static_cast<qint64>(item.code);
            if (item.callerRefused)
                RYKOVVAR_TRACE(
                    kTrcErrorL0,
                    "ryKovVarFunctions::writeMultiVarSync() item %s refused before write 0x%llx <<<<<",
                    RYKOVVAR_QS(item.nameString()), static_cast<unsigned long long>(item.result));
        }
    }
    return writePrepared(*this, pSession, batch);
}

// ---------------------------------------------------------------------------
// The wrappers

qint32 ryKovVarFunctions::readMultiVarSync(QVector<ryKOVVarAccessData>& items)
{
    KOV::ClientSession* pSession = sessionOf(*this);
    const int count = items.size();
    if (pSession == nullptr) {
        const qint64 failure = itemResultOf(RyKovVarSvcResult::NoSession);
        for (ryKOVVarAccessData& item : items)
            item.setItemResult(failure);
        RYKOVVAR_TRACE(kTrcParamsL0,
                       "ryKovVarFunctions::readMultiVarSync() returns %d, wegen err = 0x%llx <<<<<",
                       RyKovVarSvcResult::NoSession, 0ULL);
        return RyKovVarSvcResult::NoSession;
    }

    ryKovVarBatchLease lease;
    ryKovVarBatch* b = lease.batch();
    if (b == nullptr || !b->prepare(count)) {
        for (ryKOVVarAccessData& item : items)
            item.setItemResult(itemResultOf(RyKovVarSvcResult::Generic));
        RYKOVVAR_TRACE(kTrcParamsL0,
                       "ryKovVarFunctions::readMultiVarSync() returns %d, wegen err = 0x%llx <<<<<",
                       RyKovVarSvcResult::Generic, 0ULL);
        return RyKovVarSvcResult::Generic;
    }
    for (int i = 0; i < count; ++i) {
        ryKOVVarAccessData& data = items[i];
        const qint32 code = analyseAddress(&data);
        if (code != 0)
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::readMultiVarSync() analyse of address %s failed 0x%08x",
                           RYKOVVAR_QS(*data.getVarName()), static_cast<unsigned int>(code));
        ryKovVarBatchItem& item = b->item(i);
        item.pName = data.getVarName();
        item.szl = data.isSzlVariable();
        item.code = code;
        b->takeResolved(i, data);
    }

    const qint32 answer = readResolved(*this, pSession, *b, nullptr);

    // The outcome back into the items; an item not read keeps its value.
    for (int i = 0; i < count; ++i) {
        ryKOVVarAccessData& data = items[i];
        ryKovVarBatchItem& item = b->item(i);
        data.setItemResult(item.result);
        switch (item.valueKind) {
        case ryKovVarBatchItem::VALUE_RECORD:
            data.setValue(std::move(b->record(i).m_value));
            break;
        case ryKovVarBatchItem::VALUE_FIRST_BYTE: {
            KOV::Value byteValue;
            byteValue.set_value(*static_cast<const uint8_t*>(b->record(i).m_value.get_data_ptr(0)), false);
            data.setValue(std::move(byteValue));
            break;
        }
        case ryKovVarBatchItem::VALUE_SPECIAL:
            data.setValue(std::move(b->specialFor(i)));
            break;
        default:
            break;
        }
    }
    return answer;
}

qint32 ryKovVarFunctions::writeMultiVarSync(QVector<ryKOVVarAccessData>& items, QVector<qint64>& results)
{
    KOV::ClientSession* pSession = sessionOf(*this);
    if (pSession == nullptr) {
        RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::writeMultiVarSync(), returns 0x%x <<<<<",
                       static_cast<unsigned int>(RyKovVarSvcResult::NoSession));
        return RyKovVarSvcResult::NoSession;
    }

    const int count = items.size();
    results.fill(0, count);

    ryKovVarBatchLease lease;
    ryKovVarBatch* b = lease.batch();
    if (b == nullptr || !b->prepare(count)) {
        const qint32 answer = RyKovVarSvcResult::Generic;
        RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::writeMultiVarSync(), returns %x <<<<<",
                       static_cast<unsigned int>(answer));
        return answer;
    }

    // Only the items that can be written get a record; record k is item sent[k].
    for (int i = 0; i < count; ++i) {
        ryKOVVarAccessData& data = items[i];
        ryKovVarBatchItem& item = b->item(i);
        item.pName = data.getVarName();
        qint64 refused = 0;
        data.getItemResult(refused);
        if (refused < 0) {
            item.result = refused;
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::writeMultiVarSync() item %s refused before write 0x%llx <<<<<",
                           RYKOVVAR_QS(*data.getVarName()), static_cast<unsigned long long>(refused));
            continue;
        }

        const qint32 code = analyseAddress(&data);
        item.result = static_cast<qint64>(code);
        if (code != 0) {
            // An address that did not resolve would reach the library as
            // object id 0 or an unresolved id: keep the item out.
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::writeMultiVarSync() analyse of address %s failed 0x%llx <<<<<",
                           RYKOVVAR_QS(*data.getVarName()), static_cast<unsigned long long>(item.result));
            continue;
        }

        ryKovVarMultiItem& record = b->record(static_cast<int>(b->sent.size()));
        data.fillLIDAddress(record);
        if (data.isAbsoluteAddress()) {
            KOV::Value stored;
            data.getValue(stored);
            qint64 kovResult = 0;
            const qint32 conv = KovVariant2KovBlobAsVariant(stored, kovResult, record.m_value);
            item.result = static_cast<qint64>(conv);
            if (conv != 0) {
                RYKOVVAR_TRACE(kTrcErrorL0,
                               "ryKovVarFunctions::writeMultiVarSync() value of %s not writable 0x%llx <<<<<",
                               RYKOVVAR_QS(*data.getVarName()), static_cast<unsigned long long>(item.result));
                record.m_value.set_empty_value();
                continue;
            }
        } else {
            data.getValue(record.m_value);
        }
        b->sent.push_back(i);
    }

    const qint32 answer = writePrepared(*this, pSession, *b);
    for (int i = 0; i < count; ++i)
        results[i] = b->item(i).result;
    return answer;
}
