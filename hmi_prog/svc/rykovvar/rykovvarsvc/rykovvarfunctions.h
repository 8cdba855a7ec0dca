// The variable-access object: the one object through which the service
// reaches the PLC. It resolves addresses (with the connect-id cache),
// converts between library values and Qt variants, reads and writes single
// variables and batches, starts and stops data-change subscriptions, reacts
// to PLC state reports of the communication base and controls browsing.
//
// Its methods are spread over several source files by topic:
//   rykovvarfunctions.cpp       construction, settings, result codes, address
//                               analysis, special reads, PLC state reaction
//   rykovvarfunctionsconv.cpp   value conversions in both directions
//   rykovvarfunctionsrw.cpp     single reads and writes
//   rykovvarfunctionsmulti.cpp  batch reads and writes
//   rykovvarfunctionsbrowsing.cpp  browsing control: starting, cancelling and
//                               deleting browsing jobs
//   rykovvarfunctionssub.cpp    starting and stopping subscriptions
//
// Threads: ORB threads (commands), the communication base's thread (PLC
// state reports), the library's callback thread (callback service) and
// browsing jobs use the object at once. It guards nothing of its own beyond
// the browsing members (m_BrowsingListMutex over the job list, m_BrowsingMutex
// over m_isCancelActive and the jobs' cancel flags; see
// rykovvarfunctionsbrowsing.cpp); the cache and the subscription database
// lock themselves. The clean-up state and the last PLC state are atomics that
// only the PLC state reaction changes (the clean-up state by exchange).
// Lock order: the subscription database's map mutex may be held while the
// cache's mutex is taken, never the reverse.
//
// Request handles: the library writes a request handle into an int that the
// caller passes by address. Nothing reads it back, and a shared integer would
// be written by several threads at once, so every library call passes the
// address of its own local int preset to -1. m_requestHandle stays as the
// object's record of "no request" (-1).
#pragma once

#include <QByteArray>
#include <QList>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QtGlobal>
#include <atomic>

#include "kov.h"
#include "rykovbase.h"
#include "rykovvaraccessdata.h"
#include "rykovvarresults.h"

class ryKOVVarConnectIdCache;
class ryKovVarBatch;
class ryKovVarBatchVisitor;
struct ryKovVarBatchItem;
class RyKovVarSubscriptionDB;
class RyKovVarBrowsing;
class RyKovVarCallBackObj;
struct KemlogModule;

// Marker module of the access layer (level byte from the settings, section
// "kemlog", key "rykovvarfunctions"); its markers pass the object id.
extern KemlogModule ryKovVarFunctionsKemlog;

// Short code of a library result: the low 16 bits sign-extended when bits 32
// to 39 are clear, else -270.
qint32 kovResultCode(qint64 result);
// "KOV_ERROR err = <result in base 16>".
QString kovErrorText(qint64 result);
// The object as subscription when it is one (class 1001), else null.
KOV::Subscription* kovCastToSubscription(KOV::Object* pObject);

// Error category of a failed library result (bits 40 to 46).
inline quint32 kovErrorCategory(qint64 result)
{
    return static_cast<quint32>((static_cast<quint64>(result) >> 40) & 0x7F);
}

// Error categories of a failed library result (kovErrorCategory) that the
// access layer tells apart.
enum ryKovVarKovCategory : quint32
{
    RYKOVVAR_KOV_CAT_DISCONNECTED = 0x11,         // genericErr_Disconnected
    RYKOVVAR_KOV_CAT_SERVICE_NOT_CONNECTED = 0x15 // genericErr_ServiceNotConnected
};

// Clean-up state of the PLC state reaction.
enum ryKovVarDeleteSubObjState : qint32
{
    DELETE_SUB_OBJ_STATE_IDLE = 0,
    DELETE_SUB_OBJ_STATE_READY = 1,
    DELETE_SUB_OBJ_STATE_BUSY = 2
};

class ryKovVarFunctions : public IPLCState
{
public:
    explicit ryKovVarFunctions(ryKOVBase* pBase);
    ~ryKovVarFunctions() override;

    ryKovVarFunctions(const ryKovVarFunctions&) = delete;
    ryKovVarFunctions& operator=(const ryKovVarFunctions&) = delete;

    // PLC state reaction (communication base's thread).
    void onPLCStateNotify(long state) override;
    void notifyPLCStateToClient(long state);
    // Atomic compare-and-exchange of the clean-up state.
    bool setDeleteSubscriptionObjState(qint32 expected, qint32 newState);
    qint32 getDeleteSubscriptionObjState() const { return m_nDeleteSubscriptionObjState.load(); }

    ryKOVBase* getKovBase() const { return m_pmybase; }
    ryKOVVarConnectIdCache* getConnectIdCache() const { return m_pConnectIdCache; }
    RyKovVarSubscriptionDB* getSubscriptionDB() const { return m_pSubscriptionDB; }
    bool isBrowsingOn() const { return m_doBrowsing; }
    qint32 getWaitforMSecBrowsing() const { return m_waitforMSecBrowsing; }
    qint32 getCacheSafeVariableState() const { return m_cacheSafeVariableState; }

    // --- address resolution -------------------------------------------------
    // 0 when the address data carries a complete library address, else a code.
    qint32 analyseAddress(ryKOVVarAccessData* pVarData);
    qint32 getRIDofBlockbyNumber(qint32 area, qint32 number, KOV::Rid* pRid);
    qint32 exploreBlockRid(qint32 area, qint32 number, KOV::Rid* pRid);
    qint32 setTypeInfoListForDB();
    qint32 checkSymbolOnline(ryKOVVarAccessData* pVarData);
    qint32 askPLCforAddress(ryKOVVarAccessData* pVarData);
    // The two safety attributes of a batch read of one variable.
    qint32 readAttrSpecial(ryKOVVarAccessData* pVarData, KOV::Value& unused);
    // Post-processing of a value read from an szl pseudo variable.
    qint32 readSzlSpecial(QString varName, const KOV::Value* pIn, KOV::Value* pOut);
    qint32 checkPLCProgramChange(quint32 counter);
    // Reports an access outcome to the connect-id cache.
    qint32 setAddressState(QString varName, bool success);
    qint32 deleteExploreResult(KOV::Object* pHead);
    // "cache_mode" (1 when not read); stores "cache_safevariableState".
    qint32 readCacheMode();

    // --- library values to variants (rykovvarfunctionsconv.cpp) -------------
    // 0, or 0x8350100E when the value has no conversion.
    static qint32 KovVariant2QVariant(const KOV::Value& kovValue, QVariant& variant,
                                      const ryKOVVarAccessData* pVarData);
    // Big-endian bytes of an absolute byte/word/double word to an unsigned
    // value. 0, or -1 when the input holds no blob.
    static qint32 KovValue_Swap_Bytes(const KOV::Value& in, KOV::Value& out,
                                      const ryKOVVarAccessData* pVarData);
    // DATE_AND_TIME bytes to a date-time variant; false only for a null pointer.
    static bool convertByteArrToQVariantDateTime(const QByteArray& bytes, QVariant* pVariant);

    // --- variants to library values (rykovvarfunctionsconv.cpp) -------------
    static qint32 QVariant2KOVVariant(const QVariant& variant, KOV::Value& kovValue,
                                      const ryKOVVarAccessData* pVarData);
    static qint32 ConvertQVariant2SymbolType(const QVariant& variant, KOV::Value& kovValue,
                                             const ryKOVVarAccessData* pVarData);
    static qint32 KovVariant2KovBlobAsVariant(const KOV::Value& in, qint64& kovResult, KOV::Value& out);
    static bool parseNumberString(const QString& text, qint64& signedValue, quint64& unsignedValue,
                                  bool wantUnsigned);
    static bool convertQVariantDateTimeToByteArr(const QVariant& variant, QByteArray& bytes);

    // --- single reads and writes (rykovvarfunctionsrw.cpp) ------------------
    qint32 readVarSync(ryKOVVarAccessData* pVarData, KOV::Value* pValue);
    qint32 writeVarSync(ryKOVVarAccessData* pVarData, KOV::Value* pValue);

    // --- batch reads and writes (rykovvarfunctionsmulti.cpp) ----------------
    // Thin wrappers around the batch road for callers that hold address data.
    qint32 readMultiVarSync(QVector<ryKOVVarAccessData>& items);
    qint32 writeMultiVarSync(QVector<ryKOVVarAccessData>& items, QVector<qint64>& results);
    // The batch road (rykovvarbatch.h), for items named by request bytes:
    // resolveBatch resolves every item (the cached ones under one hold of the
    // cache's mutex); readBatch resolves and reads, as readMultiVarSync,
    // telling <pVisitor> of each item whose outcome is final (not all when
    // the batch ends early); writeBatch writes the items its caller resolved
    // and prepared, as writeMultiVarSync after its preparation. resolveBatch
    // returns how many items the cache did not know (only those can carry an
    // analysis code).
    int resolveBatch(ryKovVarBatch& batch);
    qint32 readBatch(ryKovVarBatch& batch, ryKovVarBatchVisitor* pVisitor = nullptr);
    qint32 writeBatch(ryKovVarBatch& batch);
    // setAddressState for a batch item.
    qint32 reportAddressState(const ryKovVarBatchItem& item, bool success);

    // --- subscriptions --------------------------------------------------------
    qint32 startSubscription(QVector<ryKOVVarAccessData*> items,
                             const QSharedPointer<RyKovVarCallBackObj>& client, quint32 updateRate);
    qint32 startPseudoSubscription(QString varName, const QSharedPointer<RyKovVarCallBackObj>& client);
    qint32 stopSubscription(qint32 svcRequestId);
    qint32 deleteSubscription(qint32 svcRequestId);
    // Disables and deletes a downloaded subscription through its stored
    // session and proxy root, while that session is the current one. No lock
    // may be held. 0, 0x8000011B, 0x800007FF (no subscription under that
    // rid) or the low 32 bits of the first failed library call.
    qint32 deleteRemoteSubscription(qint32 svcRequestId, KOV::Rid rid, KOV::ClientSession* pSession,
                                    KOV::Object* pProxyRoot);
    // Frees the library object of a subscription that the library has ended
    // itself (PLC stopped) or never confirmed, through its stored session,
    // while that session is the current one: nothing is left to delete
    // remotely, but the object stays below the proxy root until its owner
    // deletes it. No lock may be held. 0, 0x8000011B or the low 32 bits of the
    // failed library call.
    qint32 deleteEndedSubscription(qint32 svcRequestId, KOV::Subscription* pSubscription,
                                   KOV::ClientSession* pSession);

    // --- browsing control (rykovvarfunctionsbrowsing.cpp) ---------------------
    // 0, or -1 while a stop is in progress. Does not wait for the job; orders
    // older jobs that still run to cancel. waitForMsec 20 selects the setting.
    int startBrowsing(bool withArrayDetails, int waitForMsec);
    // Cancels, waits for and deletes every job; 0.
    int stopBrowsing();
    void cleanUpBrowsingList(bool isCancel);
    int getBrowsingJobCount();

    // Settings sections and keys.
    static const char* const CACHE_SECTION;         // "rykovvar/CACHE_MODE"
    static const char* const BROWSING_SECTION;      // "systemconfiguration/miscellaneous"
    static const char* const PLC_CONNECT_STATE_VAR; // "RY_KOVP_PLC_CONNECT_STATE"

    // A whole number of at least <minimum> under <key> of <section>. A missing
    // key answers <fallback>; a value that is no such number answers
    // <fallback> too and leaves its text in <badText> for the caller's trace.
    static int readNumberSetting(const QString& section, const QString& key, int minimum, int fallback,
                                 QString* badText);

private:
    // IDLE -> READY by exchange, traced either way.
    void moveCleanUpStateToReady(qint32 state);

    ryKOVBase* m_pmybase;
    RyKovVarSubscriptionDB* m_pSubscriptionDB;
    bool m_doBrowsing;
    qint32 m_waitforMSecBrowsing;
    QList<RyKovVarBrowsing*> m_BrowsingList;
    QRecursiveMutex m_BrowsingListMutex; // guards m_BrowsingList
    QRecursiveMutex m_BrowsingMutex;
    bool m_isCancelActive;
    // Only the PLC state reaction uses it; atomic for reports that overlap.
    std::atomic<qint32> m_saveOldPlcState;
    qint32 m_requestHandle;
    ryKOVVarConnectIdCache* m_pConnectIdCache;
    std::atomic<qint32> m_nDeleteSubscriptionObjState;
    qint32 m_cacheSafeVariableState;
    std::atomic<quint32> m_lastPlcProgramChangeCounter;
};
