// The multiple read and write commands (function numbers 5 and 6): decode the
// request, make sure the target's PLC connection is up, hand the whole list
// to the variable-access object for one library call, and encode one result
// record per request record.
#include <QVariant>

#include "kov.h"
#include "rykovvaraccessdata.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartrace.h"
#include "rykovvartypes.h"

RYKOVVAR_TRACE_FILE("rykovvarsvccmd");

namespace {

// Value texts of the traces are cut at 100 characters.
constexpr int MaxTraceValueLength = 100;

} // namespace

long RyKovVarSvcReadWriteCmd::multiReadSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut,
                                            int* pStreamCodeOutput)
{
    RYKOVVAR_TRACE(
        0x00000101,
        "%s RyKovVarSvcReadWriteCmd::multiReadSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    if (m_pKovVarSvcCommon == nullptr || pOut == nullptr || pStreamCodeOutput == nullptr)
        return -1;
    ryKovVarFunctions* pFunctions = m_pKovVarSvcCommon->getKovVarFunctions();

    // The request holds texts and numbers only: it is taken straight from the
    // bytes, every length checked against what follows it.
    long result = 0;
    QString target;
    QVector<RyKovVarReadSpecType> specs;
    if (streamCodeImport == -1 || pFunctions == nullptr ||
        !RyKovVarMultiCmd::decodeReadRequest(in, target, specs))
        result = -1;
    RYKOVVAR_TRACE(0x20100001,
                   "%s RyKovVarSvcReadWriteCmd::multiReadSync(): Streaming out ImportStream -> lRetVal=%ld",
                   result);
    if (result == -1)
        return -1;

    const int count = specs.size();
    RYKOVVAR_TRACE(0x20100001, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): target: %s, itemCount = %d",
                   RYKOVVAR_QS(target), count);
    if (m_pKovVarSvcCommon->EnsureOnline(target) != 0)
        return RYKOVVAR_SVC_CODE(0x83501019u);

    QVector<ryKOVVarAccessData> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        items.emplaceBack(specs[i].address);
        RYKOVVAR_TRACE(0x22000001, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %s", i,
                       RYKOVVAR_QS(specs[i].address));
    }

    result = pFunctions->readMultiVarSync(items);
    if (result < 0) {
        RYKOVVAR_TRACE(
            0x00000401,
            "%s RyKovVarSvcReadWriteCmd::multiReadSync(): pKOVVarFunctions->readMultiVarSync() failed ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));
        // The two safety attributes are no variables: a request for one of
        // them alone is answered by reading the attribute.
        if (count == 1) {
            KOV::Value unused(0);
            if (pFunctions->readAttrSpecial(&items[0], unused) == 0)
                result = 0;
        }
    }

    const bool traceValues = ryKovVarSvcTrcIsActive(0x20000000u, 0x200001u);
    {
        // The reply is a QVector of result records. Each record goes to the
        // stream as soon as it is made, after the element count that Qt's
        // container operator writes first: the same bytes, without a vector
        // of copies in between.
        bool ok = false;
        RyKovVarDataQBAOutStreamer outStreamer(pOut, &ok);
        QDataStream* pReply = ok ? outStreamer.getStream() : nullptr;
        if (pReply != nullptr)
            *pReply << static_cast<quint32>(count);
        for (int i = 0; i < count; ++i) {
            const ryKOVVarAccessData& item = items[i];
            qint64 itemResult = 0;
            item.getItemResult(itemResult);
            if (itemResult < 0) {
                if (pReply != nullptr)
                    *pReply << RyKovVarReadResultType(QVariant(int(0)), -1, 0);
                RYKOVVAR_TRACE(
                    0x20000401,
                    "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d, Adr = %s, KOV-Read failed", i,
                    RYKOVVAR_QS(*item.getVarName()));
                continue;
            }
            QVariant value;
            const qint32 conv = ryKovVarFunctions::KovVariant2QVariant(item.value(), value, &item);
            if (conv >= 0) {
                if (traceValues) {
                    const QString text = qVariantToTraceString(value);
                    if (text.size() > MaxTraceValueLength)
                        RYKOVVAR_TRACE(0x20200001,
                                       "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %.100s...", i,
                                       RYKOVVAR_QS(text));
                    else
                        RYKOVVAR_TRACE(0x20200001,
                                       "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %s", i,
                                       RYKOVVAR_QS(text));
                }
            } else {
                RYKOVVAR_TRACE(
                    0x20000401,
                    "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d, KovVariant2QVariant() failed", i);
            }
            if (pReply != nullptr)
                *pReply << RyKovVarReadResultType(
                    value, conv,
                    RyKovVarMultiCmd::readTypeCode(item.getTargetType(), item.getTargetSoftDataType()));
        }
        *pStreamCodeOutput = 7;
    }

    RYKOVVAR_TRACE(0x00000101,
                   "%s RyKovVarSvcReadWriteCmd::multiReadSync() lRetVal=0x%08lx, rStreamCodeOutput=%d <<<<<",
                   static_cast<unsigned long>(static_cast<quint32>(result)), *pStreamCodeOutput);
    return result;
}

long RyKovVarSvcReadWriteCmd::multiWriteSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut,
                                             int* pStreamCodeOutput)
{
    RYKOVVAR_TRACE(
        0x00000101,
        "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    if (m_pKovVarSvcCommon == nullptr || pOut == nullptr || pStreamCodeOutput == nullptr)
        return -1;
    ryKovVarFunctions* pFunctions = m_pKovVarSvcCommon->getKovVarFunctions();

    long result = 0;
    QString target;
    QVector<RyKovVarWriteSpecType> specs;
    {
        bool ok = false;
        RyKovVarDataQBAInStreamer inStreamer(in, &ok);
        if (!ok || inStreamer.getStream() == nullptr || streamCodeImport == -1 || pFunctions == nullptr ||
            !RyKovVarMultiCmd::isWellFormedWriteRequest(in) ||
            !RyKovVarMultiCmd::decodeWriteRequest(*inStreamer.getStream(), target, specs))
            result = -1;
    }
    RYKOVVAR_TRACE(0x20100001,
                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): Streaming out ImportStream -> lRetVal=%ld",
                   result);
    if (result == -1)
        return -1;

    const int count = specs.size();
    RYKOVVAR_TRACE(0x20200001, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): target: %s, itemCount = %d",
                   RYKOVVAR_QS(target), count);
    if (m_pKovVarSvcCommon->EnsureOnline(target) != 0)
        return RYKOVVAR_SVC_CODE(0x83501019u);

    const bool traceValues = ryKovVarSvcTrcIsActive(0x20000000u, 0x200001u);
    QVector<ryKOVVarAccessData> items(count);
    for (int i = 0; i < count; ++i) {
        ryKOVVarAccessData& item = items[i];
        const RyKovVarWriteSpecType& spec = specs[i];
        item.reset();
        item.setVarName(spec.address);
        RYKOVVAR_TRACE(0x22000001, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %s", i,
                       RYKOVVAR_QS(spec.address));

        qint32 itemErr = pFunctions->analyseAddress(&item);
        if (itemErr != 0) {
            RYKOVVAR_TRACE(
                0x00000401,
                "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): varDataVec[%d] contains invalid Address - %s "
                "---> aItemErr=0x%08lx",
                i, RYKOVVAR_QS(spec.address), static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        } else {
            if (traceValues) {
                const QString text = qVariantToTraceString(spec.value);
                if (text.size() > MaxTraceValueLength)
                    RYKOVVAR_TRACE(0x20200001,
                                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %.100s...", i,
                                   RYKOVVAR_QS(text));
                else
                    RYKOVVAR_TRACE(0x20200001, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %s",
                                   i, RYKOVVAR_QS(text));
            }
            KOV::Value kovValue;
            kovValue.set_empty_value();
            itemErr = ryKovVarFunctions::QVariant2KOVVariant(spec.value, kovValue, &item);
            if (itemErr >= 0) {
                item.setValue(std::move(kovValue));
                continue;
            }
            RYKOVVAR_TRACE(0x00000401,
                           "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): "
                           "pKOVVarFunctions->QVariant2KOVVariant() failed "
                           "Adr = %s ---> aItemErr=0x%08lx",
                           RYKOVVAR_QS(spec.address),
                           static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        }

        // Refused item: it carries its code as per-item result, which keeps it
        // out of the library call, and neither an address nor a value that
        // could reach the PLC.
        RYKOVVAR_TRACE(
            0x00000401,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): invalid data identified before write, Adr = %s,  "
            "aItemErr=0x%08lx",
            RYKOVVAR_QS(spec.address), static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        KOV::_LIDAddress noAddress = {};
        item.setAddressBlock(&noAddress);
        KOV::Value empty;
        empty.set_empty_value();
        item.setValue(std::move(empty));
        item.setItemResult(static_cast<qint64>(itemErr));
    }

    // The 32-bit -1 taken as unsigned: a slot that the access layer does not
    // touch replies -1.
    QVector<qint64> results(count, Q_INT64_C(0x00000000FFFFFFFF));
    result = pFunctions->writeMultiVarSync(items, results);
    if (result < 0)
        RYKOVVAR_TRACE(
            0x00000401,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): pKOVVarFunctions->writeMultiVarSync() failed ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));
    else
        RYKOVVAR_TRACE(
            0x00100001,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): pKOVVarFunctions->writeMultiVarSync() ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));

    QVector<RyKovVarWriteResultType> replies;
    replies.reserve(results.size());
    for (const qint64 slot : qAsConst(results))
        replies.append(RyKovVarWriteResultType(RyKovVarMultiCmd::writeResultCode(slot)));

    *pStreamCodeOutput = 9;
    {
        bool ok = false;
        RyKovVarDataQBAOutStreamer outStreamer(pOut, &ok);
        if (ok && outStreamer.getStream() != nullptr)
            *outStreamer.getStream() << replies;
    }

    RYKOVVAR_TRACE(0x00000101,
                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync() lRetVal=0x%08lx, rStreamCodeOutput=%d <<<<<",
                   static_cast<unsigned long>(static_cast<quint32>(result)), *pStreamCodeOutput);
    return result;
}
