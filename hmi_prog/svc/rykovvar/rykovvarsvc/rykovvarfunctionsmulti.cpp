// Batch reads and writes of the variable-access object: a whole list of
// variables goes to the PLC in one library call, and every item keeps its own
// outcome.
//
// Contract with the callers (the multiple read and write commands):
// - readMultiVarSync stores each item's per-item library result and, for an
//   item that was read, its value in the item. An item whose result is
//   negative was not read and its value is not to be used.
// - writeMultiVarSync takes the value to write from each item. An item that
//   arrives with a negative per-item result was refused by its caller (its
//   value could not be converted); it keeps that code in its result slot and
//   is left out of the library call, as is every item whose address cannot be
//   resolved or whose value cannot be turned into the form of an absolute
//   address. When nothing is left to send, no library call is made.
#include <QString>
#include <QVector>

#include <memory>
#include <new>

#include "kemlog.h"
#include "kov.h"
#include "rykovbase.h"
#include "rykovvaraccessdata.h"
#include "rykovvarfunctions.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarfunctions");

namespace {

// A service code as a 64-bit per-item result: sign-extended, so that a failure
// code keeps bit 63 set.
inline qint64 itemResultOf(quint32 code)
{
    return static_cast<qint64>(static_cast<qint32>(code));
}

inline qint32 codeOf(quint32 code)
{
    return static_cast<qint32>(code);
}

inline QByteArray errorText(qint64 result)
{
    return kovErrorText(result).toLatin1();
}

} // namespace

qint32 ryKovVarFunctions::readMultiVarSync(QVector<ryKOVVarAccessData>& items)
{
    KOV::ClientSession* pSession = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession == nullptr) {
        // Without a session nothing is read. Every item is marked as failed so
        // that its untouched reset value cannot pass for a value read.
        const qint64 failure = itemResultOf(RYKOVVAR_ERR_NO_SESSION);
        for (ryKOVVarAccessData& item : items)
            item.setItemResult(failure);
        RYKOVVAR_TRACE(0x00000101,
                       "ryKovVarFunctions::readMultiVarSync() returns %d, wegen err = 0x%llx <<<<<",
                       static_cast<int>(codeOf(RYKOVVAR_ERR_NO_SESSION)), 0ULL);
        return codeOf(RYKOVVAR_ERR_NO_SESSION);
    }

    const int count = items.size();
    std::unique_ptr<ryKovVarMultiItem[]> records(new (std::nothrow) ryKovVarMultiItem[count > 0 ? count : 1]);
    if (!records) {
        for (ryKOVVarAccessData& item : items)
            item.setItemResult(itemResultOf(RYKOVVAR_ERR_GENERIC));
        RYKOVVAR_TRACE(0x00000101,
                       "ryKovVarFunctions::readMultiVarSync() returns %d, wegen err = 0x%llx <<<<<",
                       static_cast<int>(codeOf(RYKOVVAR_ERR_GENERIC)), 0ULL);
        return codeOf(RYKOVVAR_ERR_GENERIC);
    }

    for (int i = 0; i < count; ++i) {
        ryKOVVarAccessData& item = items[i];
        // An address that cannot be analysed still goes into the batch; the
        // library's per-item result then tells the failure.
        const qint32 code = analyseAddress(&item);
        if (code != 0)
            RYKOVVAR_TRACE(0x00000401,
                           "ryKovVarFunctions::readMultiVarSync() analyse of address %s failed 0x%08x",
                           RYKOVVAR_QS(*item.getVarName()), static_cast<unsigned int>(code));
        item.fillLIDAddress(records[i]);
    }

    const bool marked = count > 0 && kemlogLevel(&ryKovVarFunctionsKemlog) >= 7;
    if (marked) {
        static const KemlogMarker startMarker = {
            &ryKovVarFunctionsKemlog, ">>> read:get_variables_remote  -----S T A R T----  1. item is %ld",
            __LINE__};
        Kemlog(&startMarker, static_cast<long>(records[0].m_oid));
    }
    int requestHandle = -1;
    const KOV::Result batchResult =
        pSession->get_variables_remote(static_cast<uint32_t>(count), records.get(), &requestHandle, 1);
    if (marked) {
        static const KemlogMarker endMarker = {
            &ryKovVarFunctionsKemlog, "... read:get_variables_remote  -----E N D----  1. item is %ld",
            __LINE__};
        Kemlog(&endMarker, static_cast<long>(records[0].m_oid));
    }

    qint32 answer = 0;
    const bool batchFailed = kovFailed(batchResult);
    if (batchFailed) {
        const quint32 category = kovErrorCategory(batchResult);
        if (category == RYKOVVAR_KOV_CAT_DISCONNECTED)
            RYKOVVAR_TRACE(0x00000101, "ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> ERROR: "
                                       "genericErr_Disconnected");
        else if (category == RYKOVVAR_KOV_CAT_SERVICE_NOT_CONNECTED)
            RYKOVVAR_TRACE(0x00000101, "ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> ERROR: "
                                       "genericErr_ServiceNotConnected");
        RYKOVVAR_TRACE(0x00000401,
                       "ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> KOV_ERROR err %s",
                       errorText(batchResult).constData());
        answer = codeOf(RYKOVVAR_ERR_GENERIC);
    }

    if (count == 0) {
        answer = codeOf(RYKOVVAR_ERR_GENERIC);
    } else {
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            ryKOVVarAccessData& item = items[i];
            ryKovVarMultiItem& record = records[i];
            if (batchFailed) {
                setAddressState(*item.getVarName(), false);
                item.setItemResult(batchResult);
                RYKOVVAR_TRACE(0x20000401,
                               "ryKovVarFunctions::readMultiVarSync get_value_2 failed 0x%llx <<<<<",
                               static_cast<unsigned long long>(batchResult));
                ++failed;
                continue;
            }
            const qint64 itemResult = record.m_result;
            item.setItemResult(itemResult);
            if (kovFailed(itemResult)) {
                setAddressState(*item.getVarName(), false);
                RYKOVVAR_TRACE(0x20000401, "ryKovVarFunctions::readMultiVarSync() item %d KOV-Error %s ", i,
                               errorText(itemResult).constData());
                ++failed;
                continue;
            }

            if (item.isAbsoluteAddress() && item.getSizeInBits() == 8) {
                // A byte arrives as a blob of raw bytes. Anything else (another
                // type, an empty blob) cannot be taken as the byte read.
                const KOV::Value& raw = record.m_value;
                const uint8_t* firstByte = raw.complete_vt() == KOV::vt_Blob && raw.get_element_count() > 0
                                               ? static_cast<const uint8_t*>(raw.get_data_ptr(0))
                                               : nullptr;
                if (firstByte == nullptr) {
                    setAddressState(*item.getVarName(), false);
                    item.setItemResult(itemResultOf(RYKOVVAR_ERR_GENERIC));
                    RYKOVVAR_TRACE(
                        0x20000401,
                        "ryKovVarFunctions::readMultiVarSync() item %d: value of %s is no byte blob", i,
                        RYKOVVAR_QS(*item.getVarName()));
                    ++failed;
                    continue;
                }
                setAddressState(*item.getVarName(), true);
                KOV::Value byteValue;
                byteValue.set_value(*firstByte, false);
                item.setValue(std::move(byteValue));
            } else if (item.isSzlVariable()) {
                setAddressState(*item.getVarName(), true);
                KOV::Value special;
                readSzlSpecial(*item.getVarName(), &record.m_value, &special);
                item.setValue(std::move(special));
            } else {
                setAddressState(*item.getVarName(), true);
                // The records are released right after this loop: hand the
                // value over instead of copying it once more.
                item.setValue(std::move(record.m_value));
            }
        }
        if (failed >= count)
            answer = codeOf(RYKOVVAR_ERR_GENERIC);
    }

    records.reset();
    RYKOVVAR_TRACE(0x00000101, "ryKovVarFunctions::readMultiVarSync() returns %d, wegen err = 0x%llx <<<<<",
                   static_cast<int>(answer), static_cast<unsigned long long>(batchResult));
    return answer;
}

qint32 ryKovVarFunctions::writeMultiVarSync(QVector<ryKOVVarAccessData>& items, QVector<qint64>& results)
{
    KOV::ClientSession* pSession = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession == nullptr) {
        RYKOVVAR_TRACE(0x00000101, "ryKovVarFunctions::writeMultiVarSync(), returns 0x%x <<<<<",
                       static_cast<unsigned int>(RYKOVVAR_ERR_NO_SESSION));
        return codeOf(RYKOVVAR_ERR_NO_SESSION);
    }

    const int count = items.size();
    results.fill(0, count);

    qint32 answer = 0;
    // Only the items that can be written get a record; sent[k] is the item
    // index of record k.
    std::unique_ptr<ryKovVarMultiItem[]> records(new (std::nothrow) ryKovVarMultiItem[count > 0 ? count : 1]);
    std::unique_ptr<int[]> sent(new (std::nothrow) int[count > 0 ? count : 1]);
    if (!records || !sent) {
        answer = codeOf(RYKOVVAR_ERR_GENERIC);
        RYKOVVAR_TRACE(0x00000101, "ryKovVarFunctions::writeMultiVarSync(), returns %x <<<<<",
                       static_cast<unsigned int>(answer));
        return answer;
    }

    int sentCount = 0;
    for (int i = 0; i < count; ++i) {
        ryKOVVarAccessData& item = items[i];
        qint64 refused = 0;
        item.getItemResult(refused);
        if (refused < 0) {
            results[i] = refused;
            RYKOVVAR_TRACE(0x00000401,
                           "ryKovVarFunctions::writeMultiVarSync() item %s refused before write 0x%llx <<<<<",
                           RYKOVVAR_QS(*item.getVarName()), static_cast<unsigned long long>(refused));
            continue;
        }

        const qint32 code = analyseAddress(&item);
        results[i] = static_cast<qint64>(code);
        if (code != 0) {
            // An address that did not resolve would reach the library as
            // object id 0 or an unresolved id: keep the item out.
            RYKOVVAR_TRACE(0x00000401,
                           "ryKovVarFunctions::writeMultiVarSync() analyse of address %s failed 0x%llx <<<<<",
                           RYKOVVAR_QS(*item.getVarName()), static_cast<unsigned long long>(results[i]));
            continue;
        }

        ryKovVarMultiItem& record = records[sentCount];
        item.fillLIDAddress(record);
        if (item.isAbsoluteAddress()) {
            KOV::Value stored;
            item.getValue(stored);
            qint64 kovResult = 0;
            const qint32 conv = KovVariant2KovBlobAsVariant(stored, kovResult, record.m_value);
            results[i] = static_cast<qint64>(conv);
            if (conv != 0) {
                RYKOVVAR_TRACE(0x00000401,
                               "ryKovVarFunctions::writeMultiVarSync() value of %s not writable 0x%llx <<<<<",
                               RYKOVVAR_QS(*item.getVarName()), static_cast<unsigned long long>(results[i]));
                record.m_value.set_empty_value();
                continue;
            }
        } else {
            item.getValue(record.m_value);
        }
        sent[sentCount++] = i;
    }

    if (sentCount == 0) {
        // Nothing to write: an empty list is no failure, a list whose items
        // were all refused is.
        answer = count == 0 ? 0 : codeOf(RYKOVVAR_ERR_GENERIC);
        RYKOVVAR_TRACE(0x00000101, "ryKovVarFunctions::writeMultiVarSync(), returns %x <<<<<",
                       static_cast<unsigned int>(answer));
        return answer;
    }

    const bool marked = kemlogLevel(&ryKovVarFunctionsKemlog) >= 7;
    if (marked) {
        static const KemlogMarker startMarker = {
            &ryKovVarFunctionsKemlog, ">>> write:set_variables_remote %ld -----S T A R T----  ", __LINE__};
        Kemlog(&startMarker, static_cast<long>(records[0].m_oid));
    }
    int requestHandle = -1;
    const KOV::Result batchResult = pSession->set_variables_remote(static_cast<uint32_t>(sentCount),
                                                                   records.get(), 1, &requestHandle, 1, 0);
    if (marked) {
        static const KemlogMarker endMarker = {
            &ryKovVarFunctionsKemlog, "... write:set_variables_remote %ld -----E N D----  ", __LINE__};
        Kemlog(&endMarker, static_cast<long>(records[0].m_oid));
    }
    answer = static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(batchResult) & 0xFFFFFFFFu));

    if (kovFailed(batchResult)) {
        // Nothing of the batch was written: every item sent carries the
        // failure, so that no reply record reports it as written.
        for (int k = 0; k < sentCount; ++k) {
            setAddressState(*items[sent[k]].getVarName(), false);
            results[sent[k]] = batchResult;
        }
        RYKOVVAR_TRACE(0x00000401,
                       "ryKovVarFunctions::writeMultiVarSync set_variables_remote 2 failed 0x%llx",
                       static_cast<unsigned long long>(batchResult));
        const quint32 category = kovErrorCategory(batchResult);
        if (category == RYKOVVAR_KOV_CAT_DISCONNECTED) {
            RYKOVVAR_TRACE(0x00000401, "ryKOVVar-Service ryKovVarFunctions::writeMultiVarSync()  ---> "
                                       "KOV_ERROR = genericErr_Disconnected");
            answer = codeOf(RYKOVVAR_ERR_NO_SESSION);
        } else if (category == RYKOVVAR_KOV_CAT_SERVICE_NOT_CONNECTED) {
            RYKOVVAR_TRACE(0x00000401, "ryKOVVar-Service ryKovVarFunctions::writeMultiVarSync()  ---> "
                                       "KOV_ERROR = genericErr_ServiceNotConnected");
            answer = codeOf(RYKOVVAR_ERR_WRITE_NOT_CONNECTED);
        } else {
            RYKOVVAR_TRACE(0x00000401,
                           "ryKOVVar-Service ryKovVarFunctions::writeMultiVarSync()  ---> KOV_ERROR = %s",
                           errorText(batchResult).constData());
            answer = codeOf(RYKOVVAR_ERR_READ_FAILED);
        }
    } else {
        for (int k = 0; k < sentCount; ++k) {
            const int i = sent[k];
            const qint64 itemResult = records[k].m_result;
            if (kovFailed(itemResult)) {
                setAddressState(*items[i].getVarName(), false);
                results[i] = itemResult;
            } else {
                setAddressState(*items[i].getVarName(), true);
            }
        }
    }

    records.reset();
    RYKOVVAR_TRACE(0x00000101, "ryKovVarFunctions::writeMultiVarSync(), returns %x <<<<<",
                   static_cast<unsigned int>(answer));
    return answer;
}
