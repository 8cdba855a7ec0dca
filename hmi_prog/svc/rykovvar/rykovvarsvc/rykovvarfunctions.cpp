// The variable-access object: construction and destruction, settings, the
// functions over library results, the address analysis against the PLC, the
// special reads of the safety attributes and of the szl pseudo variables,
// and the PLC state reaction (the push to the PLC state client, browsing and
// the clean-up of every subscription when the PLC goes down). The browsing control is in
// rykovvarfunctionsbrowsing.cpp, the subscriptions are in rykovvarfunctionssub.cpp.
#include "rykovvarfunctions.h"

#include <cstring>

#include "kemlog.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarlockers.h"
#include "rykovvarresults.h"
#include "rykovvarstreamers.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvartrace.h"
#include "rykovvartypes.h"
#include "ryhmisettingsqt.h"

// Turns variable names into library addresses by asking the PLC, and undoes what was learnt when
// the PLC goes down or its program changes. A name is looked up in the connect-id cache first; on
// a miss it is parsed, then either its block's RID is found (absolute address) or its path is
// resolved and read once to learn the type (symbol). The result is stored together with the
// clearing count read before the PLC was asked, so an answer overtaken by a clearing is dropped.
// The cache pointer is null unless the cache mode is 1, so code using it tests it first. PLC state
// reports drive a three-state clean-up, IDLE, READY, BUSY, that ends the subscriptions once per
// loss of the PLC.
RYKOVVAR_TRACE_FILE("rykovvarfunctions");

KemlogModule ryKovVarFunctionsKemlog =
    KEMLOG_MODULE("rykovvarfunctions", "\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/rykovvarfunctions");

const char* const ryKovVarFunctions::CACHE_SECTION = "rykovvar/CACHE_MODE";
const char* const ryKovVarFunctions::BROWSING_SECTION = "systemconfiguration/miscellaneous";
const char* const ryKovVarFunctions::PLC_CONNECT_STATE_VAR = "RY_KOVP_PLC_CONNECT_STATE";

namespace {

// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;
// Level 0, "Service" and "browsing".
constexpr unsigned int kTrcBrowsingL0 = 0x00008001;
// Level 0, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L0 = 0x00100001;
// Level 2, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL2 = 0x20000401;
// Level 2, "Service" and "browsing".
constexpr unsigned int kTrcBrowsingL2 = 0x20008001;
// Level 2, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L2 = 0x20100001;
// Level 4, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L4 = 0x40100001;
// Level 6, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L6 = 0x60100001;
// Level 7, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L7 = 0x70100001;

// Returned by readSzlSpecial when it did not convert the value itself; 0 means that it wrote a
// converted one.
constexpr qint32 kSzlCopied = 0x100;
// A positive value, so a test for a negative result does not catch it. It stands both for a failed
// listing and for one in which some block numbers could not be read.
constexpr qint32 kNoBlockNumbers = 0xFF;

constexpr quint32 kAidObjectName = 0xE9;
constexpr quint32 kAidBlockNumber = 0x9D9;
constexpr quint32 kAidBlockLanguage = 0x11E2;
constexpr quint32 kAidOverallSignature = 0x1E37;
constexpr quint32 kAidChangeCounterPersistent = 0x1FFC;
constexpr quint32 kClassDataBlock = 0x0A0E;
constexpr quint32 kSdtMappingPlain = 0x274;
constexpr quint32 kSdtMappingString = 0x27F;
// Compared with the LID count of an address: an array of element type 2 or 3 is taken with its
// full length up to this many LIDs, while a longer address passes only if it holds a single
// element.
constexpr quint32 kMaxLidsForFixedStrings = 11;
// Keeps bits 27 to 30 and the low byte of a complete type and drops bit 31 and bits 8 to 26. For
// example 0x88000103 becomes 0x08000003.
constexpr quint32 kMaskedTypeBits = 0x780000FF;
// Must stay at least kSzlBlobOffset + kSzlBlobLength, here 28 + 16 = 44: it is the sole length
// check before the 16 bytes from offset 28 are taken out.
constexpr int kSzlBlobMinLength = 44;
constexpr int kSzlBlobOffset = 28;
constexpr int kSzlBlobLength = 16;

// Rows indexed by the area code of the address data.
struct BlockAreaRow
{
    // Equals the row's index, or -1 in the rows that just fill the gaps at 4 and 6, so that an
    // area code can index the table directly.
    qint32 areaCode;
    // Has two meanings: with fixedArea 1 it is the RID of the area itself, with fixedArea 0 it is
    // the class that a block lookup searches.
    quint32 rid;
    quint8 fixedArea;
    const char* name;
};

// The lookups index this table without a search and first refuse areas outside 1 to 9, so the rows
// must stay in order and without holes. Area 8 gives RID 0x50 with no request to the PLC; area 1
// gives class 0x0A0E, within which the block number still has to be looked up.
const BlockAreaRow blockAreaTable[10] = {
    {0, 0x09EA, 0, ""},    {1, 0x0A0E, 0, "DB"},  {2, 0x0A32, 0, "OB"}, {3, 0x0A12, 0, "FB"},
    {-1, 0, 0, ""},        {5, 0x0A13, 0, "FC"},  {-1, 0, 0, ""},       {7, 0x52, 1, "MArea"},
    {8, 0x50, 1, "IArea"}, {9, 0x51, 1, "QArea"},
};

void exploreStartMarker()
{
    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        // Static, so that the marker keeps its address beyond this call and is set up just once.
        static const KemlogMarker marker = {&ryKovVarFunctionsKemlog, ">>> explore -----S T A R T---- ",
                                            __LINE__};
        Kemlog(&marker, 0);
    }
}

void exploreEndMarker()
{
    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        static const KemlogMarker marker = {&ryKovVarFunctionsKemlog, "... explore -----E N D---- ",
                                            __LINE__};
        Kemlog(&marker, 0);
    }
}

// The two request items of a block lookup (selector 1, one block) or of the
// listing of all data blocks (selector 6, block numbers from 0 on).
void buildBlockExploreItems(ryKovVarExploreItem* items, quint32 classRid, quint32 selector, quint16 number)
{
    // Item 0 names the class to search and carries no LIDs. Item 1 sets the condition on the block
    // number: its m_ridWord holds the selector, not a RID, and its single LID is the attribute to
    // compare.
    items[0].m_ridWord = 8;
    items[0].m_lidCount = 0;
    items[0].m_value.set_value(KOV::Rid(classRid), false);
    items[1].m_ridWord = selector;
    items[1].m_lidCount = 1;
    items[1].m_lids[0] = kAidBlockNumber;
    // The number is handed over as a 16-bit value, the same width in which readBlockNumber reads
    // it back from the answer.
    items[1].m_value.set_value(static_cast<uint16_t>(number), false);
}

// The explore calls pass the length 3 as a separate argument just before this array; change both
// together. The block number must stay in the list, because readBlockNumber takes it from the
// explored objects.
const KOV::Aid kBlockExploreAids[3] = {KOV::Aid(kAidObjectName), KOV::Aid(kAidBlockNumber),
                                       KOV::Aid(kAidBlockLanguage)};

// Block number of an explored block object; false when it cannot be read.
bool readBlockNumber(const KOV::Object* pObject, quint16& number)
{
    const KOV::Aid aid(kAidBlockNumber);
    KOV::Value value;
    if (kovFailed(pObject->get_variable_subrange(1, &aid, value, 0, 0, true, nullptr, 0)))
        return false;
    uint16_t n = 0;
    if (kovFailed(value.get_value(n, false)))
        return false;
    // Written on success alone, so a caller's variable keeps its value when either step above
    // fails.
    number = n;
    return true;
}

KOV::String toKovString(const QByteArray& bytes)
{
    // The length is passed explicitly, in bytes of the encoded text: a name with non-ASCII letters
    // has more UTF-8 bytes than characters.
    return KOV::String(bytes.constData(), static_cast<uint32_t>(bytes.size()));
}

qint32 resolveOnPLC(ryKOVBase* pBase, ryKOVVarAccessData* pVarData, bool& byAreaFallback);

} // namespace

// ---------------------------------------------------------------------------
// Free functions over library results

qint32 kovResultCode(qint64 result)
{
    // Reduces a 64-bit library result to a short code. If any of bits 32 to 39 is set the answer
    // is -270, whatever the low half says; otherwise the low 16 bits are sign-extended. So
    // 0x100000005 gives -270, 0x5 gives 5 and 0xFFFF gives -1. Bits 16 to 31 and those above 39
    // play no part.
    const quint64 bits = static_cast<quint64>(result);
    if (((bits >> 32) & 0xFF) != 0)
        return -270;
    return static_cast<qint32>(static_cast<qint16>(bits & 0xFFFF));
}

QString kovErrorText(qint64 result)
{
    // Hexadecimal without prefix or padding: a result of 16 gives "KOV_ERROR err = 10".
    return QStringLiteral("KOV_ERROR err = %1").arg(static_cast<qlonglong>(result), 0, 16, QLatin1Char('0'));
}

KOV::Subscription* kovCastToSubscription(KOV::Object* pObject)
{
    if (pObject == nullptr)
        return nullptr;
    // The class is asked before the cast because static_cast checks nothing at run time. An object
    // without a class, or of another class, gives null, so the caller has one test for every case.
    const KOV::Class* pClass = pObject->get_class();
    if (pClass == nullptr || !pClass->is_class(KOV::ClassId_Subscription))
        return nullptr;
    return static_cast<KOV::Subscription*>(pObject);
}

// ---------------------------------------------------------------------------
// Construction and destruction

namespace {

// "cache_maxEntries" of the cache settings: the connect-id cache's bound.
// A value that is no whole number of 0 or more keeps the default.
int readCacheMaxEntries()
{
    // Stays a null string unless a setting was present and refused. A missing setting therefore
    // takes the default without a trace, while a refused one is reported.
    QString bad;
    const int n = ryKovVarFunctions::readNumberSetting(QString::fromLatin1(ryKovVarFunctions::CACHE_SECTION),
                                                       QStringLiteral("cache_maxEntries"), 0,
                                                       ryKOVVarConnectIdCache::DefaultMaxEntries, &bad);
    if (!bad.isNull())
        RYKOVVAR_TRACE(
            kTrcErrorL0,
            "%s ryKovVarFunctions::ryKovVarFunctions(): cache_maxEntries %s is no number of 0 or more, "
            "%d taken",
            RYKOVVAR_QS(bad), static_cast<int>(ryKOVVarConnectIdCache::DefaultMaxEntries));
    return n;
}

} // namespace

int ryKovVarFunctions::readNumberSetting(const QString& section, const QString& key, int minimum,
                                         int fallback, QString* badText)
{
    // Reads a whole decimal number of at least the minimum. With minimum 0, " 500 " gives 500
    // because the text is trimmed, while "-1", "5k" and a number too large for an int give the
    // fallback and are reported through badText. A missing entry gives the fallback too but leaves
    // badText untouched.
    RyHmiSettingsQt settings;
    QVariant value;
    if (settings.readConfigEntry(section, key, value) < 0)
        return fallback;
    bool ok = false;
    const int n = value.toString().trimmed().toInt(&ok, 10);
    if (ok && n >= minimum)
        return n;
    if (badText != nullptr)
        *badText = value.toString().isNull() ? QStringLiteral("") : value.toString();
    return fallback;
}

ryKovVarFunctions::ryKovVarFunctions(ryKOVBase* pBase)
    : m_pmybase(pBase), m_pSubscriptionDB(nullptr), m_doBrowsing(false), m_waitforMSecBrowsing(20),
      m_isCancelActive(false), m_saveOldPlcState(0), m_requestHandle(-1), m_pConnectIdCache(nullptr),
      m_nDeleteSubscriptionObjState(DELETE_SUB_OBJ_STATE_IDLE), m_cacheSafeVariableState(0),
      m_lastPlcProgramChangeCounter(0)
{
    // The database receives this object while the constructor is still running: the base is set by
    // then, but the cache pointer is still null and the settings are not yet read.
    m_pSubscriptionDB = new RyKovVarSubscriptionDB(this);

    // readCacheMode has a second effect, it also sets m_cacheSafeVariableState, so it has to run
    // even if the mode itself were not needed. Any mode other than 1 leaves the cache pointer
    // null, and every address is then asked from the PLC.
    if (readCacheMode() == 1) {
        m_pConnectIdCache = new ryKOVVarConnectIdCache(true);
        m_pConnectIdCache->setMaxEntries(readCacheMaxEntries());
    }

    RyHmiSettingsQt settings;
    QVariant value;
    // The default when the setting is missing; the initializer's false is not the effective one.
    // The waiting time likewise keeps its initial 20 without an entry.
    m_doBrowsing = true;
    if (settings.readConfigEntry(QString::fromLatin1(BROWSING_SECTION), QStringLiteral("doBrowsing"),
                                 value) >= 0)
        m_doBrowsing = value.toBool();
    if (settings.readConfigEntry(QString::fromLatin1(BROWSING_SECTION), QStringLiteral("waitforMSecBrowsing"),
                                 value) >= 0)
        m_waitforMSecBrowsing = value.toInt();

    RYKOVVAR_TRACE(
        kTrcPrio1L2,
        "%s ryKovVarFunctions::ryKovVarFunctions(): cache %p, cache_safevariableState %d, doBrowsing %d, "
        "waitforMSecBrowsing %d",
        static_cast<void*>(m_pConnectIdCache), static_cast<int>(m_cacheSafeVariableState),
        static_cast<int>(m_doBrowsing), static_cast<int>(m_waitforMSecBrowsing));
}

ryKovVarFunctions::~ryKovVarFunctions()
{
    m_requestHandle = -1;
    // First: it ends the subscriptions still registered, through this
    // object's base and cache.
    delete m_pSubscriptionDB;
    m_pSubscriptionDB = nullptr;
    delete m_pConnectIdCache;
    m_pConnectIdCache = nullptr;
    if (getBrowsingJobCount() > 0)
        stopBrowsing();
    // The base belongs to whoever passed it in: the pointer is dropped, not deleted. Unlike it,
    // the database and the cache are created here and freed here.
    m_pmybase = nullptr;
}

qint32 ryKovVarFunctions::readCacheMode()
{
    m_cacheSafeVariableState = 0;
    // Without an entry the cache is on. A text that is no number converts to 0 in QVariant::toInt,
    // which is not 1 and so turns the cache off.
    qint32 mode = 1;
    RyHmiSettingsQt settings;
    QVariant value;
    if (settings.readConfigEntry(QString::fromLatin1(CACHE_SECTION), QStringLiteral("cache_mode"), value) >=
        0)
        mode = value.toInt();
    if (settings.readConfigEntry(QString::fromLatin1(CACHE_SECTION),
                                 QStringLiteral("cache_safevariableState"), value) >= 0)
        m_cacheSafeVariableState = value.toInt();
    return mode;
}

// ---------------------------------------------------------------------------
// Address analysis

qint32 ryKovVarFunctions::analyseAddress(ryKOVVarAccessData* pVarData)
{
    // Order matters here: cache, parsing, PLC, LID check, store. A hit returns before the name is
    // parsed at all. A failure is not stored, so the next request for the same name asks the PLC
    // again.
    if (pVarData == nullptr)
        return RyKovVarSvcResult::BadArgument;

    // Nothing below renames the data: the name is read in place.
    const QString& name = *pVarData->getVarName();
    // One lookup that, on a hit, fills the data straight from the cached entry.
    if (m_pConnectIdCache != nullptr && m_pConnectIdCache->takeAddressInto(name, pVarData) == 0)
        return 0;
    // Read before the PLC is asked: a clearing while it answers (the PLC went
    // down, the program changed) makes the answer one of the old program,
    // which the store then drops.
    const quint64 generation = m_pConnectIdCache != nullptr ? m_pConnectIdCache->generation() : 0;

    // Decides which of the two roads below is taken: isAbsoluteAddress is asked after the parsing.
    // Data that was parsed before is not parsed a second time.
    if (!pVarData->isExtracted())
        pVarData->extractAddressString();

    KOV::_LIDAddress* pAddr = pVarData->getAddressBlock();
    qint32 result = 0;
    if (pVarData->isAbsoluteAddress()) {
        // The parser leaves this mark when the RID has yet to be looked up by block number; a RID
        // that is already known is used without a lookup.
        if (pAddr->words[0] == ryKOVVarAccessData::RID_UNRESOLVED) {
            KOV::Rid rid(0);
            const qint32 r = getRIDofBlockbyNumber(pVarData->getType(), pVarData->getDBNumber(), &rid);
            // A failed lookup is turned into RID 0, which the test below reports as BlockNotFound.
            // The lookup's own code r appears in the trace and nowhere else, so callers see the
            // same result for a missing session and a missing block.
            pAddr->words[0] = (r == 0) ? static_cast<quint32>(rid) : 0;
            RYKOVVAR_TRACE(
                kTrcPrio1L4,
                "ryKovVarFunctions::analyseAddress() variable %s getRIDofBlockbyNumber() returned 0x%x",
                RYKOVVAR_QS(name), static_cast<unsigned int>(r));
        }
        result = (pAddr->words[0] != 0) ? 0 : RyKovVarSvcResult::BlockNotFound;
    } else {
        result = checkSymbolOnline(pVarData);
    }

    // An address with more LIDs than a library address holds is never handed
    // on (and never cached): callers that go on regardless send no LIDs.
    if (result >= 0 && pAddr->words[1] > RYKOVVAR_MAX_LIDS) {
        RYKOVVAR_TRACE(kTrcErrorL0, "ryKovVarFunctions::analyseAddress() variable %s: LID count %u refused",
                       RYKOVVAR_QS(name), static_cast<unsigned int>(pAddr->words[1]));
        // The count is cleared besides returning the error, because the address block stays with
        // the caller and its LIDs could otherwise be read past the end of the record.
        pAddr->words[1] = 0;
        result = RyKovVarSvcResult::NotResolved;
    }

    // The store's result is ignored on purpose: a full cache or a clearing in between means that
    // the name is not remembered, while the caller's address data is filled all the same.
    if (m_pConnectIdCache != nullptr && result >= 0)
        m_pConnectIdCache->insertAddress(pVarData, generation);

    RYKOVVAR_TRACE(kTrcPrio1L4, "ryKovVarFunctions::analyseAddress() variable %s returned 0x%x",
                   RYKOVVAR_QS(name), static_cast<unsigned int>(result));
    return result;
}

qint32 ryKovVarFunctions::getRIDofBlockbyNumber(qint32 area, qint32 number, KOV::Rid* pRid)
{
    // Keeps the index into blockAreaTable within its rows; area 0 is refused too, although it has
    // a row.
    if (area < 1 || area > 9)
        return RyKovVarSvcResult::BadArgument;

    qint32 result = 0;
    if (area == ryKOVVarAccessData::AREA_DB) {
        if (m_pConnectIdCache != nullptr) {
            // The first lookup after the cache was filled or cleared fetches all data blocks in
            // one request, so later ones need none. The listing's result is not checked: if it
            // failed, the table stays empty, this call falls through to the single-block lookup
            // and the next call tries the listing again.
            if (m_pConnectIdCache->getRIDCount() == 0)
                setTypeInfoListForDB();
            result = m_pConnectIdCache->getRIDFromCache(static_cast<quint32>(number), pRid);
            RYKOVVAR_TRACE(
                kTrcPrio1L7,
                "ryKovVarFunctions::getRIDofBlockbyNumber() blockNumber=%d getRIDFromCache() returned 0x%x",
                static_cast<int>(number), static_cast<unsigned int>(result));
            // A miss in a filled table is not final, the PLC is asked for this one block. The RID
            // found that way is not entered in the RID table; the finished address, when
            // analyseAddress stores it, saves the next request for the same name.
            if (result != 0)
                result = exploreBlockRid(area, number, pRid);
        } else {
            result = exploreBlockRid(area, number, pRid);
        }
    } else if (blockAreaTable[area].fixedArea == 1) {
        if (pRid != nullptr)
            *pRid = KOV::Rid(blockAreaTable[area].rid);
        result = 0;
    } else {
        // Block areas other than data blocks, such as 2 or 3, and the gaps 4 and 6 end here: their
        // RIDs are not looked up by this method.
        result = RyKovVarSvcResult::NoFixedRid;
    }

    RYKOVVAR_TRACE(kTrcPrio1L6, "ryKovVarFunctions::getRIDofBlockbyNumber() returned 0x%x",
                   static_cast<unsigned int>(result));
    return result;
}

qint32 ryKovVarFunctions::exploreBlockRid(qint32 area, qint32 number, KOV::Rid* pRid)
{
    if (area < 1 || area > 9)
        return RyKovVarSvcResult::BadArgument;
    if (blockAreaTable[area].fixedArea == 1) {
        if (pRid != nullptr)
            *pRid = KOV::Rid(blockAreaTable[area].rid);
        return 0;
    }

    // Asks for one block by number and takes the RID from the object that comes back. A null pRid
    // turns the call into a mere test of whether the block exists.
    ryKovVarExploreItem items[2];
    // The number is cut to 16 bits for the request, while the answer is compared with the full
    // number. For 65537 the PLC is asked for block 1, and block 1 then does not match, so the
    // result is BlockNotFound and not a wrong block's RID.
    buildBlockExploreItems(items, blockAreaTable[area].rid, 1, static_cast<quint16>(number));

    KOV::ClientSession* pSession = (m_pmybase != nullptr) ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession == nullptr)
        return RyKovVarSvcResult::NoSession;

    KOV::Object* pHead = nullptr;
    int requestHandle = -1;
    exploreStartMarker();
    const qint64 r =
        pSession->explore(3, 0, 0, 2, items, 3, kBlockExploreAids, &pHead, &requestHandle, 1, 0, 0, 0, 0);
    exploreEndMarker();
    if (kovFailed(r)) {
        // A failed call may have left objects in the list; with a null head this does nothing.
        deleteExploreResult(pHead);
        return RyKovVarSvcResult::BlockNotFound;
    }

    bool found = false;
    KOV::Rid rid(0);
    for (KOV::Object* pObject = pHead; pObject != nullptr; pObject = pObject->get_sibling_Object()) {
        quint16 blockNumber = 0;
        if (!readBlockNumber(pObject, blockNumber))
            break;
        if (static_cast<quint32>(blockNumber) == static_cast<quint32>(number)) {
            found = true;
            // The RID is copied out before the list is deleted below; the object it comes from
            // does not outlive that.
            rid = pObject->get_rid();
            break;
        }
    }
    deleteExploreResult(pHead);

    if (!found)
        return RyKovVarSvcResult::BlockNotFound;
    if (pRid != nullptr)
        *pRid = rid;
    return 0;
}

qint32 ryKovVarFunctions::setTypeInfoListForDB()
{
    RYKOVVAR_TRACE(kTrcPrio1L6, "ryKovVarFunctions::setTypeInfoListForDB() -->");

    // Loads the RIDs of all data blocks into the cache with a single request: selector 6 with
    // start number 0, where a single-block lookup uses selector 1.
    ryKovVarExploreItem items[2];
    buildBlockExploreItems(items, kClassDataBlock, 6, 0);

    KOV::Object* pHead = nullptr;
    // Read before the listing, as in analyseAddress.
    const quint64 generation = m_pConnectIdCache != nullptr ? m_pConnectIdCache->generation() : 0;
    // Without a session no request is made, the list stays empty and the result is 0, so 0 does
    // not mean that any block was stored.
    KOV::ClientSession* pSession = (m_pmybase != nullptr) ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession != nullptr) {
        int requestHandle = -1;
        RYKOVVAR_TRACE(kTrcPrio1L6, "ryKovVarFunctions::setTypeInfoListForDB() start explore");
        exploreStartMarker();
        const qint64 r =
            pSession->explore(3, 0, 0, 2, items, 3, kBlockExploreAids, &pHead, &requestHandle, 1, 0, 0, 0, 0);
        exploreEndMarker();
        RYKOVVAR_TRACE(kTrcPrio1L6, "ryKovVarFunctions::setTypeInfoListForDB() end explore (returned 0x%llx)",
                       static_cast<unsigned long long>(r));
        if (kovFailed(r)) {
            RYKOVVAR_TRACE(kTrcPrio1L0,
                           "ryKovVarFunctions::setTypeInfoListForDB() <-- returned with KOV-error: 0x%llx",
                           static_cast<unsigned long long>(r));
            deleteExploreResult(pHead);
            return kNoBlockNumbers;
        }
    }

    qint32 result = 0;
    for (KOV::Object* pObject = pHead; pObject != nullptr; pObject = pObject->get_sibling_Object()) {
        quint16 blockNumber = 0;
        if (!readBlockNumber(pObject, blockNumber)) {
            result = kNoBlockNumbers;
            // One unreadable number does not stop the listing: the remaining blocks are still
            // stored and the result tells that some are missing. A block left out is found later
            // by the single-block lookup.
            continue;
        }
        if (m_pConnectIdCache != nullptr)
            m_pConnectIdCache->setRID(blockNumber, pObject->get_rid(), generation);
    }
    if (result == kNoBlockNumbers)
        RYKOVVAR_TRACE(
            kTrcErrorL2,
            "ryKOVVar-Service ryKovVarFunctions::SetTypeInfoListForDB   not all blocknumbers could be read");

    deleteExploreResult(pHead);
    RYKOVVAR_TRACE(kTrcPrio1L6, "ryKovVarFunctions::setTypeInfoListForDB() <-- returned 0x%lx",
                   static_cast<unsigned long>(result));
    return result;
}

qint32 ryKovVarFunctions::checkSymbolOnline(ryKOVVarAccessData* pVarData)
{
    if (pVarData == nullptr)
        return RyKovVarSvcResult::BadArgument;
    KOV::_LIDAddress* pAddr = pVarData->getAddressBlock();
    // Data that already has a type and a RID counts as resolved, and the PLC is not asked again.
    // That is why the refusal at the end of this method sets both back to 0.
    if (pVarData->getTargetType() != 0 && pAddr->words[0] != 0)
        return 0;

    // Has to come before resolveOnPLC, which sends the symbolic path built here.
    pVarData->buildSymbolicPath();
    bool byAreaFallback = false;
    if (resolveOnPLC(m_pmybase, pVarData, byAreaFallback) != 0)
        return RyKovVarSvcResult::NotResolved;

    KOV::ClientSession* pSession = (m_pmybase != nullptr) ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession == nullptr)
        return RyKovVarSvcResult::NoSessionSymbol;

    // Resolving gives an address but not the value's type, so the variable is read once. The type
    // and element count of the answer are used and the value itself is thrown away.
    KOV::Value probe;
    int requestHandle = -1;
    // The record is laid out as RID, LID count, then the LIDs from word 2 on. The words are those
    // resolveOnPLC has just stored.
    const qint64 r = pSession->get_variable_subrange_remote(
        pAddr->words[0], pAddr->words[1], pAddr->words + 2, &probe, &requestHandle, 0, 0, 0, 1);
    // Bits in the low half go back to the caller as they are. A failure that shows in the high
    // half alone would come out as 0 there, that is as success, so the second test turns it into
    // NotResolved.
    if (RyKovVarSvcResult::low32(r) != 0)
        return RyKovVarSvcResult::low32(r);
    if (kovFailed(r))
        return RyKovVarSvcResult::NotResolved;

    const quint32 vt = probe.complete_vt();
    const quint32 n = probe.get_element_count();
    // The top five bits of the type choose the array kind from the library's table: a type of
    // 0x10000002 looks up entry 2, and its element type is the low byte, 2.
    const quint32 kind = KOV::ValueType::s_vt_array[vt >> 27];
    RYKOVVAR_TRACE(
        kTrcBrowsingL2,
        "ryKovVarFunctions::checkSymbolOnline() VarName=%s, nrElem=%d, AddressCount=%d, complete_vt()=0x%x, "
        "array_vt()=0x%x, scalar_vt()=0x%x",
        RYKOVVAR_QS(*pVarData->getVarName()), static_cast<int>(n), static_cast<int>(pAddr->words[1]),
        static_cast<unsigned int>(vt), static_cast<unsigned int>(probe.array_vt()),
        static_cast<unsigned int>(probe.scalar_vt()));

    const quint32 element = vt & 0xFF;
    int taken = 0;
    // Four cases, in this order. A scalar is taken with length 1. An array of element type 2 or 3
    // with at most 11 LIDs keeps its length, so 254 elements at 4 LIDs are taken as 254. Otherwise
    // an array of exactly one element is taken as that element. Everything else is refused: the
    // same 254 elements at 12 LIDs give ArrayNotSupported.
    if (kind == 0) {
        taken = pVarData->setSymbolic(vt & kMaskedTypeBits, 1);
    } else if (kind == 1 && pAddr->words[1] <= kMaxLidsForFixedStrings && (element == 2 || element == 3)) {
        taken = pVarData->setSymbolic(vt & kMaskedTypeBits, static_cast<qint32>(n));
    } else if (n == 1) {
        taken = pVarData->setSymbolic(element, 0);
    } else {
        // Resolving has already filled the address. It is wiped so that the refused array cannot
        // pass as a resolved variable when the same data is analysed again.
        pAddr->words[1] = 0;
        pAddr->words[0] = 0;
        pVarData->setSymbolic(0, 0);
        return RyKovVarSvcResult::ArrayNotSupported;
    }
    // A tag, counter or timer found by its name in an area has no symbolic
    // path, so it is no symbol for the address data. When the PLC gave it the
    // address of an absolute access, it is that absolute address: read and
    // written as bytes, words and bits like MW10 or I0.0, and cached as one.
    // Anything else found there stays as found.
    if (taken != 0 && byAreaFallback)
        pVarData->setAbsoluteFromAddressBlock();
    return 0;
}

namespace {

// The address resolution of askPLCforAddress; byAreaFallback tells whether
// the address came only from one of the area fallbacks (the path itself
// found nothing).
qint32 resolveOnPLC(ryKOVBase* pBase, ryKOVVarAccessData* pVarData, bool& byAreaFallback)
{
    // Cleared first and set just before the successful return, so the flag is meaningful only
    // together with result 0.
    byAreaFallback = false;
    if (pVarData == nullptr || pBase == nullptr)
        return RyKovVarSvcResult::BadArgument;
    KOV::ClientSession* pSession = pBase->getSessionPtr();
    if (pSession == nullptr)
        return RyKovVarSvcResult::NoSessionResolve;

    KOV::AddressResolveList list;
    int requestHandle = -1;
    qint64 r = pSession->resolve_address(*pVarData->getSymbolicPath(), list, &requestHandle);

    // Area tags are looked for by their quoted name in the flag area, then
    // in the input and output areas, the counters and the timers.
    QByteArray fallback = QByteArrayLiteral("ASRoot.PLCProgram.MArea:ValueActual.\"") +
                          pVarData->getVarName()->toUtf8() + QByteArrayLiteral("\"");
    const bool fallbacksTried = list.getNumber() == 0;
    // What counts is the empty list, not the result: a path that fails with an error also leads to
    // the fallbacks, and its result is overwritten here.
    if (fallbacksTried) {
        list.cleanup();
        requestHandle = -1;
        r = pSession->resolve_address(toKovString(fallback), list, &requestHandle);
    }
    for (int step = 0; step < 4 && !kovFailed(r) && list.getNumber() == 0; ++step) {
        switch (step) {
        case 0:
            fallback[18] = 'I';
            break;
        case 1:
            fallback[18] = 'Q';
            break;
        case 2:
            fallback.replace(".QArea:", ".K4Counters:");
            break;
        default:
            fallback.replace(".K4Counters:", ".K4Timers:");
            break;
        }
        list.cleanup();
        requestHandle = -1;
        r = pSession->resolve_address(toKovString(fallback), list, &requestHandle);
    }

    // Exactly one address is accepted. Several matches are refused just as none is, for nothing
    // here could choose between them.
    if (kovFailed(r) || list.getNumber() != 1) {
        list.cleanup();
        return RyKovVarSvcResult::NotResolved;
    }

    KOV::_LIDAddress address;
    // Words that the library does not fill are then 0 and not leftovers of the stack when the
    // record is copied into the address data.
    std::memset(address.words, 0, sizeof(address.words));
    // The LID count is checked before the address data is touched, so an address that is too long
    // leaves the caller's record as it was.
    if (kovFailed(list.getAddress(0, address)) || address.words[1] > RYKOVVAR_MAX_LIDS) {
        list.cleanup();
        return RyKovVarSvcResult::NotResolved;
    }
    pVarData->setAddressBlock(&address);

    // Takes the declared type, and for strings the length, from the mapping that came with the
    // address. An address without a mapping, or with one of another id, is still valid; the soft
    // data type then keeps its earlier value.
    for (quint32 i = 0; i < list.getNumber(); ++i) {
        const KOV::StructValue* pMapping = list.getSdtMapping(i);
        if (pMapping == nullptr || pMapping->get_struct() == nullptr)
            continue;
        const auto* w = static_cast<const quint32*>(pMapping->get_element_ptr(0, nullptr));
        if (w == nullptr)
            continue;
        const quint32 id = pMapping->get_struct()->get_id();
        if (id == kSdtMappingPlain) {
            pVarData->setTargetSoftDataType(w[0]);
        } else if (id == kSdtMappingString) {
            pVarData->setTargetSoftDataType(w[0]);
            // Word 4 is read for the string mapping alone; the plain one supplies just word 0 for
            // the address data.
            pVarData->setTargetK4StrLen(static_cast<qint32>(w[4]));
        } else {
            continue;
        }
        RYKOVVAR_TRACE(
            kTrcPrio1L2,
            "ryKovVarFunctions::askPLCforAddress(): got from KOV now for variable %s: rid=%d, cvt=%d, "
            "element_size_padded=%d, targetK4StrLen=%d, targetSoftType=0x%x/%d",
            RYKOVVAR_QS(*pVarData->getVarName()), static_cast<int>(address.words[0]),
            static_cast<int>(w[1] & 0xFFFF), static_cast<int>(w[2]),
            static_cast<int>(pVarData->getTargetK4StrLen()),
            static_cast<unsigned int>(pVarData->getTargetSoftDataType()),
            static_cast<int>(pVarData->getTargetSoftDataType()));
    }

    // The mappings and the words w points to come from this list, so it is emptied after the last
    // use of them.
    list.cleanup();
    byAreaFallback = fallbacksTried;
    return 0;
}

} // namespace

qint32 ryKovVarFunctions::askPLCforAddress(ryKOVVarAccessData* pVarData)
{
    // The flag is dropped here: a caller of this method does not learn that a tag was found
    // through an area. Turning such a tag into an absolute address is done in checkSymbolOnline.
    bool byAreaFallback = false;
    return resolveOnPLC(m_pmybase, pVarData, byAreaFallback);
}

// ---------------------------------------------------------------------------
// Special reads

qint32 ryKovVarFunctions::readAttrSpecial(ryKOVVarAccessData* pVarData, KOV::Value& unused)
{
    Q_UNUSED(unused);
    if (pVarData == nullptr)
        return RyKovVarSvcResult::BadArgument;
    // A copy and not a reference, since the data is changed several times below while the name is
    // still in use.
    const QString name = *pVarData->getVarName();
    RYKOVVAR_TRACE(kTrcPrio1L2, "ryKovVarFunctions::readAttrSpecial(): do safety special: VarName=%s >>>>>",
                   RYKOVVAR_QS(name));

    // Tested before anything is written, so without a session the data keeps its old value and
    // result.
    if (m_pmybase == nullptr || m_pmybase->getSessionPtr() == nullptr)
        return -1;

    // Set to a defined failure first: on any return before the end, an unknown name included, the
    // item reads as 0 with result -1.
    pVarData->setValue(KOV::Value(static_cast<int32_t>(0)));
    pVarData->setItemResult(-1);

    const char* objectPath = nullptr;
    quint32 aid = 0;
    if (name == QLatin1String("FailsafeControl.OverAllSignature")) {
        objectPath = "ASRoot.PLCProgram.FailsafeControl";
        aid = kAidOverallSignature;
    } else if (name == QLatin1String("PLCProgramChange.ChangeCounterPersistent")) {
        objectPath = "ASRoot.PLCProgram.PLCProgramChange";
        aid = kAidChangeCounterPersistent;
    } else {
        return RyKovVarSvcResult::NotSpecial;
    }

    KOV::ClientSession* pSession = m_pmybase->getSessionPtr();
    if (pSession == nullptr)
        return RyKovVarSvcResult::NoSessionSymbol;

    KOV::AddressResolveList list;
    int requestHandle = -1;
    // Stays 0 if the path does not resolve. The read below is made in either case, and its result
    // alone decides whether the call succeeds.
    quint32 oid = 0;
    KOV::_LIDAddress address;
    std::memset(address.words, 0, sizeof(address.words));
    if (pSession->resolve_address(KOV::String(objectPath), list, &requestHandle) == 0 &&
        list.getAddress(0, address) == 0)
        oid = address.words[0];
    list.cleanup();

    KOV::Value value;
    requestHandle = -1;
    const qint64 r = pSession->get_variable_remote(KOV::Rid(oid), KOV::Aid(aid), value, &requestHandle, 0, 0);
    // Both tests are needed: the first catches an error code in the low half, the second a failure
    // marked elsewhere in the 64-bit result.
    if (RyKovVarSvcResult::low32(r) != 0 || kovFailed(r))
        return RyKovVarSvcResult::NotResolved;

    pVarData->setValue(value);
    pVarData->setItemResult(0);
    // The value was read by object and attribute, not through a declared variable: the type is the
    // low byte of what came back, with no array length and no soft data type.
    pVarData->setSymbolic(value.complete_vt() & 0xFF, 0);
    pVarData->setTargetSoftDataType(0);
    RYKOVVAR_TRACE(kTrcPrio1L2, "ryKovVarFunctions::readAttrSpecial(): VarName=%s, oid=0x%x, type=0x%x <<<<<",
                   RYKOVVAR_QS(name), static_cast<unsigned int>(oid),
                   static_cast<unsigned int>(value.complete_vt()));
    return 0;
}

qint32 ryKovVarFunctions::readSzlSpecial(QString varName, const KOV::Value* pIn, KOV::Value* pOut)
{
    // With a null pointer nothing is written to pOut, although the result is the same as for a
    // copied value.
    if (pIn == nullptr || pOut == nullptr)
        return kSzlCopied;

    if (varName == QLatin1String("szl[c284,8]") || varName == QLatin1String("szl.700.108")) {
        KOV::Blob blob;
        // Record data of at least 44 bytes is cut down to its bytes 28 to 43. A shorter one, say
        // of 43 bytes, or a value that is no blob goes on unchanged through the copy at the end.
        if (kovSucceeded(pIn->get_value(blob, true)) &&
            blob.get_length() >= static_cast<uint32_t>(kSzlBlobMinLength)) {
            pOut->set_value(KOV::Blob(blob.get_data_ptr(kSzlBlobOffset), kSzlBlobLength, nullptr), true);
            return 0;
        }
        // Not the identification record expected: hand it on as it came.
    } else if (varName == QLatin1String("szl.PLCProgram.ChangeCounter")) {
        uint32_t counter = 0;
        if (kovSucceeded(pIn->get_value(counter, false))) {
            // Reading this variable has a side effect: it is the way in which a program change is
            // noticed here and the cache emptied.
            checkPLCProgramChange(counter);
            pOut->set_value(counter, false);
            return 0;
        }
    }
    pOut->copy_value(*pIn, false);
    return kSzlCopied;
}

qint32 ryKovVarFunctions::checkPLCProgramChange(quint32 counter)
{
    // One exchange both compares and remembers, so that of several readers
    // of the same new counter exactly one empties the cache.
    const quint32 previous = m_lastPlcProgramChangeCounter.exchange(counter);
    // A previous 0 means that no counter is known yet, so the first one is just remembered. With
    // the readings 7, 7, 9 the cache is cleared once, at 9. Clearing also raises the cache's
    // generation, which makes analyses still waiting for the PLC drop their results.
    if (previous != 0 && previous != counter && m_pConnectIdCache != nullptr) {
        RYKOVVAR_TRACE(
            kTrcPrio1L2,
            "ryKovVarFunctions::checkPLCProgramChange(): PLC program changed (%u -> %u), cache cleared",
            static_cast<unsigned int>(previous), static_cast<unsigned int>(counter));
        m_pConnectIdCache->clearAllData(true);
    }
    return 0;
}

qint32 ryKovVarFunctions::setAddressState(QString varName, bool success)
{
    // With a non-zero cache_safevariableState the report is not passed on. As the cache ignores
    // the state, the result is 0 on both ways.
    if (m_pConnectIdCache != nullptr && m_cacheSafeVariableState == 0)
        return m_pConnectIdCache->setAddressState(varName, success ? 1 : 2);
    return 0;
}

qint32 ryKovVarFunctions::deleteExploreResult(KOV::Object* pHead)
{
    // Frees an explore result from the front. Each object is unlinked before it is deleted, and
    // the loop relies on the unlinking to move pHead to the next one. The first failure ends it
    // with -1; an empty list gives 0.
    while (pHead != nullptr) {
        KOV::Object* pObject = pHead;
        if (kovFailed(KOV::Object::s_remove_object_from_list(pHead, pObject)))
            return -1;
        if (kovFailed(pObject->delete_object()))
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// PLC state reaction (the communication base's report thread; two reports may
// overlap when the base is made to deliver so). No lock of its own: the
// clean-up state changes only by compare-and-exchange, so of two reports that
// race from READY exactly one runs the clean-up; the database and the cache
// lock themselves, the browsing control has its own mutexes, and the PLC state
// client is notified with no lock held.

namespace {

bool isPlcDown(qint32 state)
{
    // The two states that count as down. All others, unknown ones too, are treated as not down by
    // the clean-up and are passed to the client as numbers.
    return state == static_cast<qint32>(ryKOVBase::PlcState_Stopped) ||
           state == static_cast<qint32>(ryKOVBase::PlcState_SessionLost);
}

// Level 0, class 24: the clean-up state machine.
constexpr unsigned int kTrcPlcState = 0x01000000;
// Level 2, class 24 and "Service": the push to the PLC state client.
constexpr unsigned int kTrcPlcStatePush = 0x21000001;
// Level 0, "trace Errors": nobody ever held the PLC state subscription.
constexpr unsigned int kTrcPlcStateNoClient = 0x00000400;

} // namespace

bool ryKovVarFunctions::setDeleteSubscriptionObjState(qint32 expected, qint32 newState)
{
    // The strong form does not fail spuriously, so false means that the state really was another
    // one, changed by another report. The current value, which the exchange writes into expected,
    // ends with this call because expected is a copy.
    return m_nDeleteSubscriptionObjState.compare_exchange_strong(expected, newState);
}

void ryKovVarFunctions::onPLCStateNotify(long state)
{
    // States are 32-bit values; the base hands them in a long, zero-extended
    // (a stopped PLC's 0x80000118 comes as 2147483928): the traces print the
    // signed 32-bit state.
    const qint32 nState = static_cast<qint32>(state);
    const bool down = isPlcDown(nState);

    // Read once: the clean-up state machine below acts on these values.
    const qint32 activeCount = m_pSubscriptionDB != nullptr ? m_pSubscriptionDB->getActiveCount() : 0;
    const qint32 dataCount =
        m_pSubscriptionDB != nullptr ? m_pSubscriptionDB->getActiveCountWithoutPseudo() : 0;
    RYKOVVAR_TRACE(kTrcPlcState,
                   "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld m_nDeleteSubscriptionObjState = "
                   "%d Size = %d",
                   static_cast<long>(nState), static_cast<int>(m_nDeleteSubscriptionObjState.load()),
                   static_cast<int>(activeCount));

    // Done for each report, also when the state is the same as before; only the browsing part
    // below looks at whether it changed.
    notifyPLCStateToClient(state);

    // Browsing follows the changes of the state: up starts a job, down stops
    // every job.
    const qint32 oldState = m_saveOldPlcState.load();
    if (nState != oldState) {
        RYKOVVAR_TRACE(
            kTrcBrowsingL0,
            "%s ryKovVarFunctions::onPLCStateNotify(): nState=%ld/0x%8x - m_saveOldPlcState=%ld/0x%8x",
            static_cast<long>(nState), static_cast<unsigned int>(nState), static_cast<long>(oldState),
            static_cast<unsigned int>(oldState));
        if (down) {
            if (m_doBrowsing) {
                RYKOVVAR_TRACE(kTrcBrowsingL2,
                               "%s ryKovVarFunctions::onPLCStateNotify(): call stopBrowsing()");
                const int r = stopBrowsing();
                RYKOVVAR_TRACE(kTrcBrowsingL2,
                               "%s ryKovVarFunctions::onPLCStateNotify(): stopBrowsing() returned %d", r);
            } else {
                RYKOVVAR_TRACE(
                    kTrcBrowsingL0,
                    "%s ryKovVarFunctions::onPLCStateNotify(): PLC goes down, browsing not active");
            }
        } else if (nState == 8) {
            if (m_doBrowsing) {
                RYKOVVAR_TRACE(kTrcBrowsingL2,
                               "%s ryKovVarFunctions::onPLCStateNotify(): call startBrowsing()");
                const int r = startBrowsing(true, 20);
                RYKOVVAR_TRACE(kTrcBrowsingL2,
                               "%s ryKovVarFunctions::onPLCStateNotify(): "
                               "m_pKOVVarFunctions->startBrowsing() returned %d",
                               r);
            } else {
                RYKOVVAR_TRACE(kTrcBrowsingL0,
                               "%s ryKovVarFunctions::onPLCStateNotify(): PLC comes up, browsing not active");
            }
        }
        // Stored after the start or stop, whatever that returned: a start that failed is not tried
        // again while the same state keeps being reported.
        m_saveOldPlcState.store(nState);
    }

    // One report makes at most one move, except for BUSY to IDLE to READY. A usual run: an up
    // report gives READY; a down report gives BUSY and starts the clean-up; further down reports
    // wait while data subscriptions are left; the first report that counts none gives IDLE, and
    // the next up report READY again.
    switch (m_nDeleteSubscriptionObjState.load()) {
    case DELETE_SUB_OBJ_STATE_IDLE:
        if (down)
            RYKOVVAR_TRACE(
                kTrcPlcState,
                "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld DELETE_SUB_OBJ_STATE_IDLE "
                "nothing to do - not Connected",
                static_cast<long>(nState));
        else
            moveCleanUpStateToReady(nState);
        break;
    case DELETE_SUB_OBJ_STATE_READY:
        // While READY, up reports change nothing. The state is left by a down report alone.
        if (!down)
            break;
        // The switch looked at a value that another report may have changed since. The exchange
        // settles who does the clean-up; the loser leaves without touching the cache or the
        // subscriptions.
        if (!setDeleteSubscriptionObjState(DELETE_SUB_OBJ_STATE_READY, DELETE_SUB_OBJ_STATE_BUSY)) {
            RYKOVVAR_TRACE(kTrcPlcState, "%s ryKovVarFunctions::onPLCStateNotify "
                                         "setDeleteSubscriptionObjState READY -> BUSY is already "
                                         "BUSY");
            break;
        }
        RYKOVVAR_TRACE(
            kTrcPlcState,
            "%s ryKovVarFunctions::onPLCStateNotify setDeleteSubscriptionObjState READY -> BUSY succeed ");
        // The old addresses go before the subscriptions are ended. The predefined entries are
        // loaded again at once, and results still on their way from the PLC are refused by their
        // outdated generation.
        if (m_pConnectIdCache != nullptr)
            m_pConnectIdCache->clearAllData(true);
        if (m_pSubscriptionDB != nullptr) {
            // The session may already be gone when the PLC is down. The clean-up runs
            // nevertheless, and the second argument tells the database whether there is a session
            // to work with.
            KOV::ClientSession* pSession = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
            m_pSubscriptionDB->deleteAllSubscriptionObj(pSession, pSession != nullptr);
        }
        break;
    case DELETE_SUB_OBJ_STATE_BUSY:
        RYKOVVAR_TRACE(
            kTrcPlcState,
            "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld m_nDeleteSubscriptionObjState "
            "= %d Size = %d",
            static_cast<long>(nState), static_cast<int>(DELETE_SUB_OBJ_STATE_BUSY),
            static_cast<int>(activeCount));
        // Over once nothing but the PLC state subscription is counted, with
        // or without one: the subscriptions whose download was pending leave
        // as their last callback comes.
        if (dataCount > 0) {
            RYKOVVAR_TRACE(kTrcPlcState,
                           "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld "
                           "m_nDeleteSubscriptionObjState = %d Size = %d nothing to do ",
                           static_cast<long>(nState), static_cast<int>(DELETE_SUB_OBJ_STATE_BUSY),
                           static_cast<int>(activeCount));
            break;
        }
        if (!setDeleteSubscriptionObjState(DELETE_SUB_OBJ_STATE_BUSY, DELETE_SUB_OBJ_STATE_IDLE)) {
            RYKOVVAR_TRACE(kTrcPlcState,
                           "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld "
                           "setDeleteSubscriptionObjState BUSY -> IDLE is already IDLE",
                           static_cast<long>(nState));
            break;
        }
        RYKOVVAR_TRACE(
            kTrcPlcState,
            "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld setDeleteSubscriptionObjState "
            "BUSY -> IDLE succeed",
            static_cast<long>(nState));
        // This report is itself one of a PLC that is not down: a down report
        // right after it must find READY, or the subscriptions started
        // meanwhile would outlive the PLC without their last notification.
        if (!down)
            moveCleanUpStateToReady(nState);
        break;
    default:
        break;
    }
}

void ryKovVarFunctions::moveCleanUpStateToReady(qint32 state)
{
    // Moves from IDLE and from no other state, so a clean-up that is running cannot be reset by an
    // up report. Failing is normal here and is just traced.
    if (setDeleteSubscriptionObjState(DELETE_SUB_OBJ_STATE_IDLE, DELETE_SUB_OBJ_STATE_READY))
        RYKOVVAR_TRACE(
            kTrcPlcState,
            "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld setDeleteSubscriptionObjState "
            "IDLE -> READY",
            static_cast<long>(state));
    else
        RYKOVVAR_TRACE(
            kTrcPlcState,
            "%s ryKovVarFunctions::onPLCStateNotify -> PLCState = %ld setDeleteSubscriptionObjState "
            "IDLE -> READY (is already READY) ",
            static_cast<long>(state));
}

void ryKovVarFunctions::notifyPLCStateToClient(long state)
{
    const qint32 nState = static_cast<qint32>(state);
    // Both down states reach the client as the int -1, so it cannot tell them apart; any other
    // state goes out as a 64-bit number, for instance 8 as 8.
    const QVariant value =
        isPlcDown(nState) ? QVariant(static_cast<int>(-1)) : QVariant(static_cast<qint64>(nState));
    const QVector<RyKovVarDataChangeSubscribeResultType> results{
        RyKovVarDataChangeSubscribeResultType(value, 0, true, 0)};
    RYKOVVAR_TRACE(kTrcPlcStatePush,
                   "%s ryKovVarFunctions::onPLCStateNotify: type 0f varValueQVariant is %d, value = %d",
                   static_cast<int>(value.typeId()), value.toInt());

    QByteArray bytes;
    bool ok = false;
    {
        // The inner block ends the streamer before the bytes are handed to the client.
        RyKovVarDataQBAOutStreamer streamer(&bytes, &ok);
        if (ok)
            *streamer.getStream() << results;
    }

    // Without a PLC state subscription the report ends here, which is normal before a client has
    // asked for the state; the clean-up and the browsing do not depend on it.
    if (m_pSubscriptionDB == nullptr || !m_pSubscriptionDB->isPseudoSubscriptionSet()) {
        RYKOVVAR_TRACE(kTrcPlcStateNoClient,
                       "ryKovVarFunctions::onPLCStateNotify missing precondition: m_pmybase %p, "
                       "m_pSubscriptionDB %p, validState %d",
                       static_cast<void*>(m_pmybase), static_cast<void*>(m_pSubscriptionDB),
                       m_pSubscriptionDB != nullptr && m_pSubscriptionDB->isPseudoSubscriptionSet() ? 1 : 0);
        return;
    }
    // A copy: the client may stop its subscription while it is told.
    QSharedPointer<RyKovVarCallBackObj> client = m_pSubscriptionDB->getPseudoClient();
    // Tested in addition to the check above, because the client can stop its subscription between
    // the two calls.
    if (client.isNull()) {
        RYKOVVAR_TRACE(kTrcPlcStatePush,
                       "ryKovVarFunctions::onPLCStateNotify has no client to notify with new PLC-State");
        return;
    }
    const long r = client->onNotify(1, 5, &bytes);
    RYKOVVAR_TRACE(kTrcPlcStatePush,
                   "ryKovVarFunctions::onPLCStateNotify told client %p new PLC-State, ret=0x%lx",
                   static_cast<void*>(client.data()), r);
}
