// One browsing job: a background exploration of the PLC program's data model
// (its data blocks, their member types with data classes, HMI flags, array
// bounds and data types) through the communication session, built as a DOM
// document and written as the data-model file "quendarisdatamodel.xml" in the
// HMI system cache.
//
// The file pair is split by topic:
//   rykovvarbrowsing.cpp      the job: start, cancel, the exploration and the
//                             member walk
//   rykovvarbrowsingfile.cpp  the data-model file: its three names, the file
//                             handling at the start and the end of a job, the
//                             writer
//
// Ownership: the browsing control of ryKovVarFunctions creates each job, starts
// it once on Qt's global thread pool (asyncCallofBrowsing), orders it to
// cancel, waits for it and deletes it only after it has finished. The document,
// its elements and the saved session pointer belong to the job and are used
// only on its pool thread (tests and the benchmark run the steps in-line
// instead). The DB objects of the explore list belong to the job until it
// deletes them; explored type infos belong to the session (children of its
// configured-types container) and the job deletes them before it ends.
//
// Locks:
// - m_isCancelOrdered is written and read only under the control's browsing
//   mutex (m_rBrowsingRMutex, recursive), held for that one access, never
//   across a library call, a sleep or another lock.
// - One process-wide run mutex is held by a job from the moment it passes its
//   first cancel check to its end: jobs of the process never explore or act on
//   the three files at the same time, so they cannot save each other's session
//   timeout, delete type infos another job is walking, or interleave their file
//   steps. A newer start orders older jobs to cancel (see the control), so the
//   wait is one library call and one check at most. A job that finds the cancel
//   order after the wait touches nothing.
// - Lock order: run mutex, then browsing mutex. The control never takes the
//   run mutex and never holds the browsing mutex while it waits for a job.
// - The four counters are class-wide atomics, used only in traces.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QFuture>
#include <QHash>
#include <QRecursiveMutex>
#include <QString>
#include <QtGlobal>

#include <atomic>

#include "kov.h"

class QElapsedTimer;
class ryKOVBase;

// The object as type info when it is one (class 511), else null.
KOV::TypeInfo* kovCastToTypeInfo(KOV::Object* pObject);

class RyKovVarBrowsing
{
public:
    RyKovVarBrowsing(ryKOVBase* pKovBase, QRecursiveMutex* pBrowsingRMutex, bool withArrayDetails,
                     int waitForMsec);
    virtual ~RyKovVarBrowsing();

    RyKovVarBrowsing(const RyKovVarBrowsing&) = delete;
    RyKovVarBrowsing& operator=(const RyKovVarBrowsing&) = delete;

    // --- used by the browsing control -------------------------------------------
    // Runs the job on Qt's global thread pool; once per object. 0.
    int asyncCallofBrowsing();
    bool isFinished() const;
    void waitForFinished();
    void orderCancel();

    // --- the job's steps (the pool thread; tests run them in-line) --------------
    static void doBrowsingWrapper(RyKovVarBrowsing* pJob);
    // One job from start to end: 0, or -1 after a cancel or a failure.
    int doBrowsingForPlcData();
    int doBrowsingForPlcProgram();
    // Level 1 are the members of a DB; deeper than MAX_BROWSING_DEPTH fails.
    int exploreParseRekursivIntoXml(int levelOfBrowsing, KOV::ClientSession* pSession,
                                    const KOV::TypeInfo* pTypeInfo);
    int putMemberDataIntoXmlFormat(int levelOfBrowsing, const KOV::VT_micro_description& member);
    // Pause of m_waitForMsec, then the cancel order.
    bool waitAndCheckForCancel();
    // false when cancelled, without session, or when the session is not the
    // one the exploration began with.
    bool checkForResetAndGetSessionPtr(KOV::ClientSession*& pSession);

    // --- the data-model file (rykovvarbrowsingfile.cpp) -------------------------
    // 1: start of a job, 2: end of a successful exploration; 0 or -1.
    int doFileHandlingXmlOutput(int typeOfAction);
    // The declaration line and the document into the named file; 0, or -1 when
    // the file could not be written completely and made durable.
    int writeXmlOutputIntoFile(const QString& fileName);

    enum FileRole
    {
        FILE_DATA_MODEL,
        FILE_OUTDATED,
        FILE_RISING
    };
    // Full path of one of the three files in the HMI system cache; empty when
    // the cache has no usable place.
    static QString fileName(FileRole role);

    // The document of the run; empty once a run started by asyncCallofBrowsing
    // has ended (a run called in-line keeps it, for tests and the benchmark).
    const QDomDocument& document() const { return m_domDocument; }
    bool isCancelOrdered() const;

    static const char* const DATA_MODEL_FILE_NAME; // "quendarisdatamodel.xml"
    static const char* const DATA_MODEL_CATEGORY;  // "quendarisdatamodel"
    // Deeper type nesting than this is taken for a broken (cyclic) type graph.
    static constexpr int MAX_BROWSING_DEPTH = 64;

    // Class-wide counters, for the traces only.
    static std::atomic<int> numOfActJobs;
    static std::atomic<int> numOfTypeInfoPtrs;
    static std::atomic<int> numOfOldTypeInfoPtrs;
    static std::atomic<int> numOfNodeVars;

private:
    struct Exploration;
    struct ExplorationGuard;
    void releaseExploration(Exploration& exploration);
    // The steps of doBrowsingForPlcProgram, in their order; each 0, or -1
    // (traced) when the exploration ends there.
    int setExplorationTimeout(Exploration& exploration);
    int exploreDataBlocks(Exploration& exploration, QDomElement& dbList, int& requestHandle);
    int browseNextDataBlock(Exploration& exploration, QDomElement& dbList,
                            QHash<quint32, int>& descriptionUses, int& requestHandle);
    int walkDescription(Exploration& exploration, KOV::Rid descriptionRidRef, const QString& objName,
                        int& requestHandle);
    int releaseDataBlock(Exploration& exploration, KOV::Object* pObject, int& usesLeft,
                         const QString& objName);
    int restoreSessionAfterExploration(Exploration& exploration);
    int writeExplorationResult(const QElapsedTimer& exploreClock, const QElapsedTimer& completeClock);
    // checkForResetAndGetSessionPtr before a library call of the exploration;
    // false is traced with the purpose of the call.
    bool explorationSession(KOV::ClientSession*& pSession, const char* purpose);
    // Deletes every child of the session's configured-types container; -1
    // when a deletion failed or there is no container.
    int deleteConfiguredTypes(KOV::ClientSession* pSession, bool asCleanUp);
    static void freeExploreList(KOV::Object*& pHead);
    // Frees the document and its element handles once the run has ended.
    void releaseDocument();
    // The name with each character XML 1.0 cannot carry replaced by U+FFFD;
    // the first name of a job that needed it is traced.
    QString xmlName(QString name);

    ryKOVBase* m_pKovBase;
    QDomDocument m_domDocument;
    QDomElement m_currentParent;
    QDomElement m_nodeDateTime;
    QDomElement m_nodeDuration;
    bool m_withArrayDetails;
    QFuture<void> m_future;
    QRecursiveMutex* m_rBrowsingRMutex;
    bool m_isCancelOrdered;
    qint32 m_waitForMsec;
    KOV::ClientSession* m_savedSessionPtr;
    bool m_nameReplacementTraced;
};
