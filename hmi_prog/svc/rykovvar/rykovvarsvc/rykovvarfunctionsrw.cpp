// Single reads and writes of the variable-access object: one remote call on
// the library session per request.
#include "rykovvarfunctions.h"

#include "kemlog.h"
#include "rykovvarresults.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarfunctions");

namespace {

// Level 0, "Service" and "trace Parameters".
constexpr unsigned int kTrcParamsL0 = 0x00000101;
// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;

// Form flag and element type in one value. It is compared as a whole, so both the fixed-array form
// and the USInt element type have to match.
constexpr quint32 kFixedU8Array = KOV::vt_form_Fixed | KOV::vt_USInt;

// The counted strings and DATE_AND_TIME are fixed arrays for the library but
// one value for the client; only real arrays are refused.
bool isRefusedArray(const ryKOVVarAccessData* pVarData)
{
    if (!pVarData->isArray()) {
        return false;
    }
    // The target type alone cannot separate a counted string from a plain byte array, since both
    // can be a fixed USInt array. The soft data type decides: with sdt_K4String the variable
    // passes, with a soft type other than the two named below it is refused.
    const quint32 softDataType = pVarData->getTargetSoftDataType();
    return !(pVarData->getTargetType() == kFixedU8Array &&
             (softDataType == KOV::sdt_K4String || softDataType == KOV::sdt_DateAndTime));
}

} // namespace

qint32 ryKovVarFunctions::readVarSync(ryKOVVarAccessData* pVarData, KOV::Value* pValue)
{
    if (pVarData == nullptr || pValue == nullptr) {
        return RyKovVarSvcResult::BadArgument;
    }
    const qint32 analyseResult = analyseAddress(pVarData);
    if (analyseResult != 0) {
        RYKOVVAR_TRACE(kTrcErrorL0, "ryKovVarFunctions::readVarSync analyse address failed 0x%08x",
                       static_cast<unsigned>(analyseResult));
        return analyseResult;
    }
    if (isRefusedArray(pVarData)) {
        RYKOVVAR_TRACE(kTrcErrorL0, "ryKovVarFunctions::readVarSync : array not allowed in c-interface");
        return RyKovVarSvcResult::ArrayNotAllowed;
    }
    KOV::ClientSession* pSession = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession == nullptr) {
        return RyKovVarSvcResult::NoSession;
    }

    ryKovVarMultiItem item;
    pVarData->fillLIDAddress(item);

    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        static const KemlogMarker marker = {&ryKovVarFunctionsKemlog,
                                            ">>> read:get_variable_subrange_remote %ld -----S T A R T----  ",
                                            __LINE__};
        Kemlog(&marker, static_cast<long>(item.m_oid));
    }
    KOV::Value localValue;
    // Nothing reads the request handle back; each call has its own.
    int requestHandle = -1;
    const qint64 r = pSession->get_variable_subrange_remote(item.m_oid, item.m_lidCount, item.m_lids,
                                                            &localValue, &requestHandle, 0, 0, 0, 1);
    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        static const KemlogMarker marker = {
            &ryKovVarFunctionsKemlog, "... read:get_variable_subrange_remote  %ld -----E N D---- ", __LINE__};
        Kemlog(&marker, static_cast<long>(item.m_oid));
    }

    if (kovFailed(r)) {
        setAddressState(*pVarData->getVarName(), false);
        RYKOVVAR_TRACE(kTrcParamsL0,
                       "ryKovVarFunctions::readVarSync get_variable_subrange_remote_2 failed 0x%llx",
                       static_cast<unsigned long long>(r));
        const quint32 category = kovErrorCategory(r);
        if (category == RYKOVVAR_KOV_CAT_DISCONNECTED) {
            RYKOVVAR_TRACE(kTrcParamsL0, "ryKOVVar-Service ryKovVarFunctions::readVarSync()  ---> ERROR: "
                                         "genericErr_Disconnected");
            return RyKovVarSvcResult::NoSession;
        }
        if (category == RYKOVVAR_KOV_CAT_SERVICE_NOT_CONNECTED) {
            RYKOVVAR_TRACE(kTrcParamsL0, "ryKOVVar-Service ryKovVarFunctions::readVarSync()  ---> ERROR: "
                                         "genericErr_ServiceNotConnected");
        }
        RYKOVVAR_TRACE(kTrcErrorL0, "%s", RYKOVVAR_QS(kovErrorText(r)));
        return RyKovVarSvcResult::ReadFailed;
    }

    if (pVarData->isAbsoluteAddress() && pVarData->getBit() == -1) {
        // A blob that does not hold the address's bytes is no value: the
        // caller's value must not be left as if it had been read.
        if (KovValue_Swap_Bytes(localValue, *pValue, pVarData) < 0) {
            setAddressState(*pVarData->getVarName(), false);
            RYKOVVAR_TRACE(kTrcErrorL0, "ryKovVarFunctions::readVarSync variable %s: PLC bytes unusable",
                           RYKOVVAR_QS(*pVarData->getVarName()));
            return RyKovVarSvcResult::ReadFailed;
        }
    } else if (pVarData->isSzlVariable()) {
        readSzlSpecial(*pVarData->getVarName(), &localValue, pValue);
    } else {
        pValue->copy_value(localValue, false);
    }

    setAddressState(*pVarData->getVarName(), true);
    RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::readVarSync succeed 0x%llx",
                   static_cast<unsigned long long>(r));
    return 0;
}

qint32 ryKovVarFunctions::writeVarSync(ryKOVVarAccessData* pVarData, KOV::Value* pValue)
{
    if (pVarData == nullptr || pValue == nullptr) {
        return RyKovVarSvcResult::BadArgument;
    }
    KOV::Value localValue;
    localValue.set_empty_value();

    const qint32 analyseResult = analyseAddress(pVarData);
    if (analyseResult != 0) {
        return analyseResult;
    }
    if (isRefusedArray(pVarData)) {
        RYKOVVAR_TRACE(kTrcErrorL0, "ryKovVarFunctions::writeVarSync : array not allowed in c-interface");
        return RyKovVarSvcResult::ArrayNotAllowed;
    }
    qint64 r = localValue.set_empty_value();
    if (kovFailed(r)) {
        RYKOVVAR_TRACE(kTrcErrorL0, "ryKovVarFunctions::writeVarSync set_empty_value failed 0x%llx",
                       static_cast<unsigned long long>(r));
        return RyKovVarSvcResult::Generic;
    }

    if (pVarData->isAbsoluteAddress()) {
        qint64 kovResult = 0;
        const qint32 convResult = KovVariant2KovBlobAsVariant(*pValue, kovResult, localValue);
        if (convResult != 0) {
            return convResult;
        }
    } else {
        pValue->get_value(localValue, false);
    }

    KOV::ClientSession* pSession = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession == nullptr) {
        return RyKovVarSvcResult::NoSession;
    }

    ryKovVarMultiItem item;
    pVarData->fillLIDAddress(item);

    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        static const KemlogMarker marker = {
            &ryKovVarFunctionsKemlog, ">>> write::set_variable_subrange_remote %ld -----S T A R T----  ",
            __LINE__};
        Kemlog(&marker, static_cast<long>(pVarData->getAddressBlock()->words[0]));
    }
    int requestHandle = -1;
    r = pSession->set_variable_subrange_remote(item.m_oid, item.m_lidCount, item.m_lids, &localValue, 1,
                                               &requestHandle, 0, 0, 0, 0);
    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        static const KemlogMarker marker = {
            &ryKovVarFunctionsKemlog, "... write::set_variable_subrange_remote  %ld ---E N D---- ", __LINE__};
        Kemlog(&marker, static_cast<long>(pVarData->getAddressBlock()->words[0]));
    }

    if (kovFailed(r)) {
        setAddressState(*pVarData->getVarName(), false);
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "ryKovVarFunctions::writeVarSync set_variable_subrange_remote 2 failed 0x%llx",
                       static_cast<unsigned long long>(r));
        const quint32 category = kovErrorCategory(r);
        if (category == RYKOVVAR_KOV_CAT_DISCONNECTED) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKOVVar-Service ryKovVarFunctions::writeVarSync()  ---> KOV_ERROR = "
                           "genericErr_Disconnected");
            return RyKovVarSvcResult::NoSession;
        }
        if (category == RYKOVVAR_KOV_CAT_SERVICE_NOT_CONNECTED) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKOVVar-Service ryKovVarFunctions::writeVarSync()  ---> KOV_ERROR = "
                           "genericErr_ServiceNotConnected");
            return RyKovVarSvcResult::WriteNotConnected;
        }
        RYKOVVAR_TRACE(kTrcErrorL0, "ryKOVVar-Service ryKovVarFunctions::writeVarSync()  ---> KOV_ERROR = %s",
                       RYKOVVAR_QS(kovErrorText(r)));
        return RyKovVarSvcResult::ReadFailed;
    }

    setAddressState(*pVarData->getVarName(), true);
    return 0;
}
