// The browsing job: start on the global thread pool, cancel and session
// checks, the exploration of the data blocks and the member walk into the DOM
// document. Ownership and locks: see rykovvarbrowsing.h.
#include "rykovvarbrowsing.h"

#include <QDateTime>
#include <QDomComment>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QtConcurrent/QtConcurrentRun>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

#include "rykovbase.h"
#include "rykovvaraccessdata.h"
#include "rykovvarlockers.h"
#include "rykovvarresults.h"
#include "rykovvartrace.h"

// Reads the list of data blocks with their members from a connected controller session and turns
// it into one XML tree, which a file step writes at the end. A pool thread enters through
// doBrowsingWrapper, takes the process-wide run mutex, builds the document frame and hands over to
// the exploration, which walks each block's type recursively. The methods share m_currentParent,
// the element under which the next node is appended, so each one must leave it where its caller
// expects it. Session calls of the exploration follow a check that no cancel came and the session
// pointer is still the saved one.
RYKOVVAR_TRACE_FILE("rykovvarbrowsing");

// Process-wide counters shared by all job objects. They are atomic because jobs on different pool
// threads change them without a common lock.
std::atomic<int> RyKovVarBrowsing::numOfActJobs{0};
std::atomic<int> RyKovVarBrowsing::numOfTypeInfoPtrs{0};
std::atomic<int> RyKovVarBrowsing::numOfOldTypeInfoPtrs{0};
std::atomic<int> RyKovVarBrowsing::numOfNodeVars{0};

namespace {

// Call codes: level * 0x10000000 + classes ("Service" 0x1, "trace Errors"
// 0x400, "browsing" 0x8000).
constexpr unsigned int kTrcBrowsing = 0x00008001; // level 0, browsing
constexpr unsigned int kTrcErrorL0 = 0x00000401;  // level 0, errors
constexpr unsigned int kTrcErrorL2 = 0x20000401;  // level 2, errors
// The value is put together as 2 * 0x10000000 + 0x8000 + 0x1, that is level 2 with the classes
// browsing and Service.
constexpr unsigned int kTrcInfo = 0x20008001;     // level 2, browsing
constexpr unsigned int kTrcResult = 0x40008001;   // level 4, browsing
constexpr unsigned int kTrcTimeout = 0x50008001;  // level 5, browsing

constexpr quint32 kRidDataBlockClass = 0x0A0E;
// The next four attributes are requested together with the DB list and then read from each
// returned object. A further attribute needs its id in the request array and a higher count in the
// explore call.
constexpr quint32 kAidObjectName = 0x00E9;
constexpr quint32 kAidBlockNumber = 0x09D9;
constexpr quint32 kAidDescription = 0x1E99;
constexpr quint32 kAidAccessProtection = 0x20D6;
constexpr quint32 kClassTypeInfo = 511;
constexpr quint32 kConfiguredTypesContainer = 0x219;
constexpr quint64 kExploreRidFlag = 0x40;
constexpr quint32 kExplorationTimeout = 30;
constexpr quint32 kSdtDateAndTime = 0x0E;
constexpr quint32 kCvtStruct = 0x17;

// A library result as its "%ld" traces print it: the low 32 bits, signed.
// Every job of the process runs its exploration and file steps under this
// mutex, one after the other (see the header).
QMutex& browsingRunMutex()
{
    // A function-local static is created at the first call, and the language makes that creation
    // thread-safe, so two jobs that start together get the same mutex.
    static QMutex mutex;
    return mutex;
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Maps the type codes of a member to the DataClass text. The order of the tests matters: date and
// time without an array is a scalar whatever cvt says, and only a plain structure equals
// kCvtStruct exactly.
QString dataClassOf(quint32 cvt, quint32 sdt, quint32 arrayVt)
{
    if (sdt == kSdtDateAndTime && arrayVt == 0)
        return QStringLiteral("Scalar");
    if (cvt == kCvtStruct)
        return QStringLiteral("Struct");
    switch (cvt & 0x78000000u) {
    case 0x00000000u:
        return QStringLiteral("Scalar");
    case 0x10000000u:
        return QStringLiteral("Array_fix");
    case 0x08000000u:
        return QStringLiteral("Array_mul");
    case 0x20000000u:
        return QStringLiteral("Array_dyn");
    case 0x40000000u:
        return QStringLiteral("Array_sp");
    default:
        return QStringLiteral("??");
    }
}

QString dbTypeOf(quint32 descriptionRid)
{
    // The top byte of the description RID tells the kind of block: 0x92000005 >> 24 is 0x92 and
    // gives "0". The digits are explained to readers of the XML by the comment node placed in
    // DBList.
    switch (descriptionRid >> 24) {
    case 0x92:
        return QStringLiteral("0");
    case 0x93:
        return QStringLiteral("1");
    case 0x91:
        return QStringLiteral("2");
    default:
        return QStringLiteral("?");
    }
}

// XML 1.0 carries tab, line feed, carriage return, U+0020..U+D7FF,
// U+E000..U+FFFD and, as a surrogate pair, everything above U+FFFF. The DOM
// writer writes any other unit of a name as it is, and the whole file would be
// ill-formed: each such unit becomes U+FFFD. The number of units replaced.
int replaceCharactersXmlCannotCarry(QString& text)
{
    int replaced = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        if (u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD))
            continue;
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        text[i] = QChar(QChar::ReplacementCharacter);
        ++replaced;
    }
    return replaced;
}

// A local read of one attribute that came with an explored object.
qint64 readExploredAttribute(const KOV::Object* pObject, quint32 aid, KOV::Value& value)
{
    const KOV::Aid id(aid);
    return pObject->get_variable_subrange(1, &id, value, 0, 0, true, nullptr, 0);
}

} // namespace

// Returns the object as type info, or null when there is no object, no class or a different class.
// The class test has to come first because static_cast checks nothing at run time.
KOV::TypeInfo* kovCastToTypeInfo(KOV::Object* pObject)
{
    if (pObject == nullptr)
        return nullptr;
    const KOV::Class* pClass = pObject->get_class();
    if (pClass == nullptr || !pClass->is_class(kClassTypeInfo))
        return nullptr;
    return static_cast<KOV::TypeInfo*>(pObject);
}

// What an exploration holds that has to go on every way out of it.
struct RyKovVarBrowsing::Exploration
{
    KOV::Object* pHead = nullptr;        // DB objects not yet processed (the job's)
    KOV::Object* pCurrent = nullptr;     // the unlinked DB object being processed (the job's)
    KOV::Object* pDescription = nullptr; // its explored description (the session's)
    // True only between a successful change of the session timeout and the attempt to set it back.
    // While it is true, secondsSaved holds the value to restore.
    bool timeoutChanged = false;
    quint32 secondsSaved = 0;
    // Set once deletion of the configured types was attempted, even when that attempt failed, so
    // the cleanup does not try a second time.
    bool typesDeleted = false;
};

// Ties the cleanup to the scope of the exploration, so a new early return needs no cleanup code of
// its own. It holds only references, so both the job and the state must outlive it.
struct RyKovVarBrowsing::ExplorationGuard
{
    RyKovVarBrowsing& job;
    Exploration& state;
    ~ExplorationGuard() { job.releaseExploration(state); }
};

// ---------------------------------------------------------------------------
// Construction, start, cancel

RyKovVarBrowsing::RyKovVarBrowsing(ryKOVBase* pKovBase, QRecursiveMutex* pBrowsingRMutex,
                                   bool withArrayDetails, int waitForMsec)
    : m_pKovBase(pKovBase), m_withArrayDetails(withArrayDetails), m_rBrowsingRMutex(pBrowsingRMutex),
      m_isCancelOrdered(false), m_waitForMsec(waitForMsec), m_savedSessionPtr(nullptr),
      m_nameReplacementTraced(false)
{
}

RyKovVarBrowsing::~RyKovVarBrowsing()
{
    {
        // The inner braces end the lock before the document handles are cleared. The flag is set
        // under the same mutex that isCancelOrdered() takes to read it.
        RyKovVarQMutexLocker locker(
            m_rBrowsingRMutex,
            QStringLiteral(
                "RyKovVarBrowsing::~RyKovVarBrowsing: m_rBrowsingRMutex, 'm_isCancelOrdered -> true'"));
        m_isCancelOrdered = true;
    }
    m_currentParent.clear();
    m_nodeDateTime.clear();
    m_nodeDuration.clear();
    m_domDocument.clear();
    m_pKovBase = nullptr;
}

// The file holds the result once a run on the pool has ended, however it
// ended: a finished job keeps no document, which for a large program is
// hundreds of megabytes (about 6.6 KB per member). The document was built on
// a pool thread's heap; its freed pages are handed back to the system at
// once, or a host would keep the largest document it ever built for good.
void RyKovVarBrowsing::releaseDocument()
{
    // QDom objects are reference-counted handles, so the three element members are cleared along
    // with the document; a handle left here would keep its node in memory.
    m_currentParent.clear();
    m_nodeDateTime.clear();
    m_nodeDuration.clear();
    m_domDocument.clear();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

QString RyKovVarBrowsing::xmlName(QString name)
{
    const QString original = name;
    if (replaceCharactersXmlCannotCarry(name) != 0 && !m_nameReplacementTraced) {
        m_nameReplacementTraced = true;
        RYKOVVAR_TRACE(kTrcBrowsing,
                       "RyKovVarBrowsing::doBrowsingForPlcProgram(): the name %s holds characters that XML "
                       "cannot carry, each is written as U+FFFD (traced once per job)",
                       RYKOVVAR_QS(original));
    }
    return name;
}

int RyKovVarBrowsing::asyncCallofBrowsing()
{
    // The pool run receives the bare this pointer, so the object must stay alive until the run has
    // ended. The future is kept for isFinished() and waitForFinished(). The 0 returned below says
    // only that the run was handed over, not that browsing succeeded.
    m_future = QtConcurrent::run(&RyKovVarBrowsing::doBrowsingWrapper, this);
    return 0;
}

bool RyKovVarBrowsing::isFinished() const
{
    // Tells that the run has ended, not how: doBrowsingWrapper drops the result code, so a
    // cancelled or failed job reports finished as well.
    return m_future.isFinished();
}

void RyKovVarBrowsing::waitForFinished()
{
    // Call this without holding m_rBrowsingRMutex. The job takes that mutex at every cancel check,
    // so a caller that waits here with the mutex locked would block the job and itself.
    m_future.waitForFinished();
}

// Only raises the flag and returns. The job sees it at its next check; a library call already
// under way is not interrupted by it. Use waitForFinished() afterwards where the end of the run
// matters.
void RyKovVarBrowsing::orderCancel()
{
    RyKovVarQMutexLocker locker(
        m_rBrowsingRMutex,
        QStringLiteral("RyKovVarBrowsing::orderCancel(): m_rBrowsingRMutex, 'm_isCancelOrdered -> true'"));
    m_isCancelOrdered = true;
}

// Reads the flag under the mutex passed to the constructor, since the order comes from a different
// thread. The mutex is recursive, so a thread that already holds it can ask too.
bool RyKovVarBrowsing::isCancelOrdered() const
{
    RyKovVarQMutexLocker locker(
        m_rBrowsingRMutex,
        QStringLiteral(
            "RyKovVarBrowsing::waitAndCheckForCancel(): m_rBrowsingRMutex, 'get m_isCancelOrdered'"));
    return m_isCancelOrdered;
}

bool RyKovVarBrowsing::waitAndCheckForCancel()
{
    // The pause comes before the check, so a cancel ordered during the pause is still noticed. It
    // runs once at the start, once after the DB list and once before each block's walk: with 50 ms
    // and 200 blocks that adds 202 * 50 ms, about 10 seconds. Zero or a negative value skips the
    // pause.
    if (m_waitForMsec > 0) {
        ACE_Time_Value pause;
        pause.msec(static_cast<long>(m_waitForMsec));
        ACE_OS::sleep(pause);
    }
    return isCancelOrdered();
}

bool RyKovVarBrowsing::checkForResetAndGetSessionPtr(KOV::ClientSession*& pSession)
{
    pSession = nullptr;
    if (isCancelOrdered())
        return false;
    pSession = m_pKovBase != nullptr ? m_pKovBase->getSessionPtr() : nullptr;
    if (pSession == nullptr) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "RyKovVarBrowsing::checkForResetAndGetSessionPtr() ERROR!! newSessionPtr is NULL, "
                       "savedSessionPtr=%p",
                       static_cast<void*>(m_savedSessionPtr));
        return false;
    }
    if (pSession != m_savedSessionPtr) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "RyKovVarBrowsing::checkForResetAndGetSessionPtr() ERROR!! newSessionPtr=%p, "
                       "savedSessionPtr=%p",
                       static_cast<void*>(pSession), static_cast<void*>(m_savedSessionPtr));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// One job

void RyKovVarBrowsing::doBrowsingWrapper(RyKovVarBrowsing* pJob)
{
    // Entry point on the pool thread. The document is released here after every kind of return,
    // and by then the run mutex has been given back, so a waiting job can already go on.
    RYKOVVAR_TRACE(kTrcInfo, "doBrowsingWrapper() startet by QtConcurrent::run >>>>>");
    if (pJob != nullptr) {
        pJob->doBrowsingForPlcData();
        pJob->releaseDocument();
    }
}

int RyKovVarBrowsing::doBrowsingForPlcData()
{
    ++numOfActJobs;
    numOfTypeInfoPtrs = 0;
    numOfOldTypeInfoPtrs = 0;
    numOfNodeVars = 0;
    m_nameReplacementTraced = false;

    int result = -1;
    if (waitAndCheckForCancel()) {
        RYKOVVAR_TRACE(
            kTrcBrowsing,
            "RyKovVarBrowsing::doBrowsingForPlcData(): cancel is ordered, don't start with reading data!");
    } else {
        QMutex& runMutex = browsingRunMutex();
        if (runMutex.tryLock())
            runMutex.unlock();
        else
            RYKOVVAR_TRACE(kTrcInfo,
                           "RyKovVarBrowsing::doBrowsingForPlcData(): waits until an older job has ended");
        RyKovVarQMutexLocker runLocker(
            &runMutex,
            QStringLiteral("RyKovVarBrowsing::doBrowsingForPlcData(): run mutex, 'one job at a time'"));
        // A newer start or a stop may have cancelled this job while it waited:
        // then it leaves the files and the session to the others.
        if (isCancelOrdered()) {
            RYKOVVAR_TRACE(kTrcBrowsing, "RyKovVarBrowsing::doBrowsingForPlcData(): cancel is ordered, don't "
                                         "start with reading data!");
        } else if (doFileHandlingXmlOutput(1) != 0) {
            RYKOVVAR_TRACE(kTrcErrorL0, "RyKovVarBrowsing::doBrowsingForPlcData(): error with file handling, "
                                        "don't start with reading data!");
        } else {
            QDomElement root = m_domDocument.createElement(QStringLiteral("BrowsingResult"));
            m_domDocument.appendChild(root);
            m_nodeDateTime = m_domDocument.createElement(QStringLiteral("DateTime"));
            root.appendChild(m_nodeDateTime);
            m_nodeDuration = m_domDocument.createElement(QStringLiteral("Duration"));
            root.appendChild(m_nodeDuration);
            QDomElement plc = m_domDocument.createElement(QStringLiteral("PLC"));
            root.appendChild(plc);
            m_currentParent = plc;
            result = doBrowsingForPlcProgram();
        }
    }

    const int active = --numOfActJobs;
    RYKOVVAR_TRACE(
        kTrcInfo,
        "RyKovVarBrowsing::doBrowsingForPlcData() returns %d, numOfActJobs=%d, numOfTypeInfoPtrs=%d, "
        "numOfOldTypeInfoPtrs=%d, numOfNodeVars=%d <<<<<",
        result, active, numOfTypeInfoPtrs.load(), numOfOldTypeInfoPtrs.load(), numOfNodeVars.load());
    return result;
}

// ---------------------------------------------------------------------------
// The exploration

namespace {

// A failed library call of the exploration, traced; the exploration ends.
bool libraryFailed(qint64 r, const char* call)
{
    if (!kovFailed(r))
        return false;
    RYKOVVAR_TRACE(kTrcErrorL0, "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because %s -> %ld ",
                   call, static_cast<long>(RyKovVarSvcResult::low32(r)));
    return true;
}

// The same for a call on one DB of the list.
bool libraryFailedFor(qint64 r, const char* call, const QString& objName)
{
    if (!kovFailed(r))
        return false;
    RYKOVVAR_TRACE(kTrcErrorL0,
                   "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because %s for %s -> %ld ", call,
                   RYKOVVAR_QS(objName), static_cast<long>(RyKovVarSvcResult::low32(r)));
    return true;
}

// The attributes of a DB that the file can do without: a failed read is
// traced and leaves a placeholder.
QString exploredObjectName(const KOV::Object* pObject)
{
    KOV::String kovName;
    const qint64 r = pObject->get_name(kovName);
    if (kovFailed(r)) {
        RYKOVVAR_TRACE(
            kTrcErrorL2,
            "RyKovVarBrowsing::doBrowsingForPlcProgram() objName is ????, because get_name() -> %ld ",
            static_cast<long>(RyKovVarSvcResult::low32(r)));
        return QStringLiteral("????");
    }
    return QString::fromUtf8(kovName.c_str(), static_cast<int>(kovName.length()));
}

uint16_t exploredBlockNumber(const KOV::Object* pObject)
{
    uint16_t blockNo = 0;
    KOV::Value valBlockNo;
    const qint64 r = readExploredAttribute(pObject, kAidBlockNumber, valBlockNo);
    if (kovFailed(r))
        RYKOVVAR_TRACE(
            kTrcErrorL2,
            "RyKovVarBrowsing::doBrowsingForPlcProgram() blockNo is 0, because get_variable() -> %ld ",
            static_cast<long>(RyKovVarSvcResult::low32(r)));
    else
        valBlockNo.get_value(blockNo, false);
    return blockNo;
}

QString exploredAccessBlocked(const KOV::Object* pObject)
{
    KOV::Value valProtection;
    const qint64 r = readExploredAttribute(pObject, kAidAccessProtection, valProtection);
    if (kovFailed(r)) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "RyKovVarBrowsing::doBrowsingForPlcProgram()'AccessBlocked' undefined, because "
                       "get_variable() -> %ld ",
                       static_cast<long>(RyKovVarSvcResult::low32(r)));
        return QStringLiteral("??");
    }
    KOV::Bitset16 protection(0);
    valProtection.get_value(protection, false);
    return boolText(protection.bits() != 0);
}

// Instance blocks of one function block, and blocks derived from one type,
// share one description: per description, the blocks of the list that still
// have to be walked with it.
QHash<quint32, int> countDescriptionUses(const KOV::Object* pHead)
{
    QHash<quint32, int> descriptionUses;
    for (const KOV::Object* pBlock = pHead; pBlock != nullptr; pBlock = pBlock->get_sibling_Object()) {
        KOV::Value value;
        KOV::Rid rid(0);
        if (kovSucceeded(readExploredAttribute(pBlock, kAidDescription, value)) &&
            kovSucceeded(value.get_value(rid, false)))
            ++descriptionUses[static_cast<quint32>(rid)];
    }
    return descriptionUses;
}

} // namespace

bool RyKovVarBrowsing::explorationSession(KOV::ClientSession*& pSession, const char* purpose)
{
    if (checkForResetAndGetSessionPtr(pSession))
        return true;
    RYKOVVAR_TRACE(kTrcBrowsing,
                   "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because "
                   "checkForResetAndGetSessionPtr() %s returned invalid",
                   purpose);
    return false;
}

int RyKovVarBrowsing::doBrowsingForPlcProgram()
{
    QDomElement plcProgram = m_domDocument.createElement(QStringLiteral("PLCProgram"));
    m_currentParent.appendChild(plcProgram);
    m_currentParent = plcProgram;
    QDomElement dbList = m_domDocument.createElement(QStringLiteral("DBList"));
    plcProgram.appendChild(dbList);

    m_savedSessionPtr = m_pKovBase != nullptr ? m_pKovBase->getSessionPtr() : nullptr;
    if (m_savedSessionPtr == nullptr) {
        RYKOVVAR_TRACE(kTrcBrowsing, "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because first "
                                     "m_pKovBase->getSessionPtr() returned NULL");
        return -1;
    }

    // From here on every return gives back the DB objects, the type infos and
    // the session timeout (releaseExploration).
    Exploration e;
    ExplorationGuard guard{*this, e};
    if (setExplorationTimeout(e) != 0)
        return -1;

    m_nodeDateTime.setAttribute(QStringLiteral("Start"), QDateTime::currentDateTime().toString(Qt::TextDate));
    QElapsedTimer exploreClock;
    exploreClock.start();
    QElapsedTimer completeClock;
    completeClock.start();

    int requestHandle = -1;
    if (exploreDataBlocks(e, dbList, requestHandle) != 0)
        return -1;
    QHash<quint32, int> descriptionUses = countDescriptionUses(e.pHead);
    while (e.pHead != nullptr) {
        if (browseNextDataBlock(e, dbList, descriptionUses, requestHandle) != 0)
            return -1;
    }
    if (restoreSessionAfterExploration(e) != 0)
        return -1;
    return writeExplorationResult(exploreClock, completeClock);
}

// The exploration's own session timeout, saved for the way back.
int RyKovVarBrowsing::setExplorationTimeout(Exploration& e)
{
    KOV::ClientSession* pMySession = nullptr;
    if (!explorationSession(pMySession, "for 'get_timeout'"))
        return -1;
    uint32_t secondsSaved = 0;
    if (libraryFailed(pMySession->get_timeout(secondsSaved, true), "pMySession->get_timeout(secondsSaved)"))
        return -1;
    if (!explorationSession(pMySession, "for 'set_timeout'"))
        return -1;
    if (libraryFailed(pMySession->set_timeout(kExplorationTimeout, true), "pMySession->set_timeout()"))
        return -1;
    e.timeoutChanged = true;
    e.secondsSaved = secondsSaved;
    if (!explorationSession(pMySession, "for 'get_timeout'"))
        return -1;
    uint32_t secondsCurrent = 0;
    if (libraryFailed(pMySession->get_timeout(secondsCurrent, true), "pMySession->get_timeout(secondsCurr)"))
        return -1;
    RYKOVVAR_TRACE(kTrcTimeout,
                   "RyKovVarBrowsing::doBrowsingForPlcProgram(): timeout secondsSaved=%u, now %u",
                   static_cast<unsigned int>(secondsSaved), static_cast<unsigned int>(secondsCurrent));
    return 0;
}

// The DB list: every object of the class of data blocks, with its name, block
// number, description and access protection.
int RyKovVarBrowsing::exploreDataBlocks(Exploration& e, QDomElement& dbList, int& requestHandle)
{
    ryKovVarExploreItem item;
    item.m_ridWord = 8;
    item.m_lidCount = 0;
    item.m_value.set_value(KOV::Rid(kRidDataBlockClass), false);
    const KOV::Aid aids[4] = {KOV::Aid(kAidObjectName), KOV::Aid(kAidBlockNumber), KOV::Aid(kAidDescription),
                              KOV::Aid(kAidAccessProtection)};
    KOV::ClientSession* pMySession = nullptr;
    if (!explorationSession(pMySession, "'for explore(ridPLCProgram, ...)'"))
        return -1;
    const qint64 r = pMySession->explore(3, 0, 1, 1, &item, 4, aids, &e.pHead, &requestHandle, 1, 0, 0, 0, 0);
    RYKOVVAR_TRACE(kTrcResult, "RyKovVarBrowsing::doBrowsingForPlcProgram(): explore returned 0x%lx",
                   static_cast<unsigned long>(static_cast<quint32>(static_cast<quint64>(r))));
    if (libraryFailed(r, "explore()"))
        return -1;
    if (waitAndCheckForCancel()) {
        RYKOVVAR_TRACE(
            kTrcBrowsing,
            "RyKovVarBrowsing::doBrowsingForPlcProgram(): cancel is ordered, explore for DBs done!");
        return -1;
    }
    if (e.pHead != nullptr)
        dbList.appendChild(m_domDocument.createComment(
            QStringLiteral("OptType") + QStringLiteral(": 0=classic, 1=optimized; ") +
            QStringLiteral("DbType") + QStringLiteral(": 0=global, 1=instance, 2=derived;")));
    return 0;
}

// The first DB of the list: taken off it, written as a DB element, its
// description explored and walked, then both given back.
int RyKovVarBrowsing::browseNextDataBlock(Exploration& e, QDomElement& dbList,
                                          QHash<quint32, int>& descriptionUses, int& requestHandle)
{
    KOV::Object* pObject = e.pHead;
    if (libraryFailed(KOV::Object::s_remove_object_from_list(e.pHead, pObject),
                      "s_remove_object_from_list()"))
        return -1;
    e.pCurrent = pObject;

    const QString objName = exploredObjectName(pObject);
    const uint16_t blockNo = exploredBlockNumber(pObject);
    const QString accessBlocked = exploredAccessBlocked(pObject);
    KOV::Value valDescriptionRidRef;
    if (libraryFailedFor(readExploredAttribute(pObject, kAidDescription, valDescriptionRidRef),
                         "get_variable()", objName))
        return -1;

    m_currentParent = dbList;
    QDomElement db = m_domDocument.createElement(QStringLiteral("DB"));
    m_currentParent.appendChild(db);
    m_currentParent = db;
    db.setAttribute(QStringLiteral("Name"), xmlName(objName));
    db.setAttribute(QStringLiteral("BlockNumber"), QString::number(blockNo));
    db.setAttribute(QStringLiteral("AccessBlocked"), accessBlocked);

    KOV::Rid descriptionRidRef(0);
    if (libraryFailedFor(valDescriptionRidRef.get_value(descriptionRidRef, false),
                         "valDescriptionRidRef.get_value()", objName))
        return -1;
    db.setAttribute(QStringLiteral("DbType"), dbTypeOf(static_cast<quint32>(descriptionRidRef)));

    if (walkDescription(e, descriptionRidRef, objName, requestHandle) != 0)
        return -1;
    return releaseDataBlock(e, pObject, descriptionUses[static_cast<quint32>(descriptionRidRef)], objName);
}

// The DB's description explored and, when it is a type info, its members
// walked into the DB element.
int RyKovVarBrowsing::walkDescription(Exploration& e, KOV::Rid descriptionRidRef, const QString& objName,
                                      int& requestHandle)
{
    KOV::ClientSession* pMySession = nullptr;
    if (!explorationSession(pMySession, "'for explore((descriptionRidRef,...)'"))
        return -1;
    KOV::Object* pDescription = nullptr;
    if (libraryFailedFor(pMySession->explore(descriptionRidRef, &pDescription, &requestHandle,
                                             kExploreRidFlag, 0, 0, 0, 0, 0, 0),
                         "explore()", objName))
        return -1;
    e.pDescription = pDescription;

    const KOV::TypeInfo* pTypeInfo = kovCastToTypeInfo(pDescription);
    if (pTypeInfo == nullptr)
        return 0;
    if (waitAndCheckForCancel()) {
        RYKOVVAR_TRACE(kTrcBrowsing, "RyKovVarBrowsing::doBrowsingForPlcProgram(): cancel is ordered, "
                                     "before next exploreParseRekursivIntoXml()!");
        return -1;
    }
    const int walk = exploreParseRekursivIntoXml(1, pMySession, pTypeInfo);
    if (walk != 0) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because "
                       "exploreParseRekursiv() for %s -> %d ",
                       RYKOVVAR_QS(objName), walk);
        return -1;
    }
    return 0;
}

// The walked DB and, unless a later DB shares it, its description go.
// usesLeft counts the DBs of the list still to be walked with the description.
int RyKovVarBrowsing::releaseDataBlock(Exploration& e, KOV::Object* pObject, int& usesLeft,
                                       const QString& objName)
{
    // A description no later DB of the list shares goes now, so that the
    // loaded type infos do not pile up with the number of DBs; a shared
    // one stays for the later DBs until its last one (or the clean-up at
    // the job's end). Member types stay for the walks of later DBs.
    const bool laterBlockShares = --usesLeft > 0;
    KOV::Object* pDescription = e.pDescription;
    if (KOV::Object* pContainer =
            pDescription != nullptr && !laterBlockShares ? pDescription->get_parent_Object() : nullptr) {
        const qint64 r = pContainer->delete_child_object(pDescription, nullptr, nullptr, 0);
        if (kovFailed(r))
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "RyKovVarBrowsing::doBrowsingForPlcProgram() delete_child_object() for the "
                           "description of %s -> %ld ",
                           RYKOVVAR_QS(objName), static_cast<long>(RyKovVarSvcResult::low32(r)));
    }
    e.pDescription = nullptr;

    e.pCurrent = nullptr;
    return libraryFailedFor(pObject->delete_object(), "delete_object()", objName) ? -1 : 0;
}

// The configured types the walks loaded and the session's own timeout, given
// back at the end of a complete exploration.
int RyKovVarBrowsing::restoreSessionAfterExploration(Exploration& e)
{
    KOV::ClientSession* pMySession = nullptr;
    if (!explorationSession(pMySession, "'for explore((descriptionRidRef,...)'"))
        return -1;
    deleteConfiguredTypes(pMySession, false);
    e.typesDeleted = true;

    RYKOVVAR_TRACE(
        kTrcTimeout,
        "RyKovVarBrowsing::doBrowsingForPlcProgram(): explore is ready, so set timeout to original "
        "value: secondsSaved=%d ",
        static_cast<int>(e.secondsSaved));
    if (!explorationSession(pMySession, "for 'set_timeout(secondsSaved)'"))
        return -1;
    const qint64 r = pMySession->set_timeout(e.secondsSaved, true);
    e.timeoutChanged = false;
    RYKOVVAR_TRACE(kTrcTimeout,
                   "RyKovVarBrowsing::doBrowsingForPlcProgram(): pMySession->set_timeout() -> err=%ld ",
                   static_cast<long>(RyKovVarSvcResult::low32(r)));
    return 0;
}

// The durations into the document, the document into the file, the times
// traced; the file step's 0 or -1.
int RyKovVarBrowsing::writeExplorationResult(const QElapsedTimer& exploreClock,
                                             const QElapsedTimer& completeClock)
{
    const qint64 exploreMSec = exploreClock.elapsed();
    m_nodeDuration.setAttribute(QStringLiteral("msec"), QString::number(exploreMSec));
    m_nodeDuration.setAttribute(QStringLiteral("sec"), QString::number(exploreMSec / 1000));

    const int result = doFileHandlingXmlOutput(2);
    RYKOVVAR_TRACE(kTrcResult,
                   "RyKovVarBrowsing::doBrowsingForPlcProgram(): doFileHandlingXmlOutput(end) returned %d",
                   result);
    const qint64 completeMSec = completeClock.elapsed();
    const QString withFile = QStringLiteral("elapsedMSec/sec complete (with file) = %1 / %2")
                                 .arg(completeMSec)
                                 .arg(completeMSec / 1000);
    RYKOVVAR_TRACE(kTrcInfo, "RyKovVarBrowsing::doBrowsingForPlcProgram(): TIME: %s ", RYKOVVAR_QS(withFile));
    const QString withoutFile =
        QStringLiteral("elapsedMSec/sec for complete explore and formatting (without file) = %1 / %2")
            .arg(exploreMSec)
            .arg(exploreMSec / 1000);
    RYKOVVAR_TRACE(kTrcInfo, "RyKovVarBrowsing::doBrowsingForPlcProgram(): TIME: %s ",
                   RYKOVVAR_QS(withoutFile));
    return result;
}

int RyKovVarBrowsing::deleteConfiguredTypes(KOV::ClientSession* pSession, bool asCleanUp)
{
    KOV::Object* pRoot = pSession != nullptr ? pSession->get_proxy_object_root() : nullptr;
    KOV::Object* pContainer = nullptr;
    if (pRoot != nullptr)
        pRoot->get_object_from_id(KOV::Rid(kConfiguredTypesContainer), pContainer, 0, 3, false);
    int deleted = 0;
    bool wasDeleteWithError = false;
    KOV::Object* pLast = nullptr;
    if (pContainer != nullptr) {
        while (KOV::Object* pChild = pContainer->get_firstchild_Object()) {
            pLast = pChild;
            const qint64 r = pContainer->delete_child_object(pChild, nullptr, nullptr, 0);
            if (kovFailed(r)) {
                RYKOVVAR_TRACE(
                    kTrcErrorL0,
                    "RyKovVarBrowsing::doBrowsingForPlcProgram() delete_child_object() -> %ld after %d "
                    "childs deleted",
                    static_cast<long>(RyKovVarSvcResult::low32(r)), deleted);
                wasDeleteWithError = true;
                break;
            }
            ++deleted;
        }
    }
    if (wasDeleteWithError || pContainer == nullptr)
        RYKOVVAR_TRACE(
            kTrcErrorL0,
            "RyKovVarBrowsing::doBrowsingForPlcProgram() wasDeleteWithError=%d, last ti_obj_ptr=%p, "
            "configuredTypesContainer=%p, %d childs deleted",
            static_cast<int>(wasDeleteWithError), static_cast<void*>(pLast), static_cast<void*>(pContainer),
            deleted);
    else if (asCleanUp)
        RYKOVVAR_TRACE(
            kTrcInfo,
            "RyKovVarBrowsing::doBrowsingForPlcProgram() after the failure: wasDeleteWithError=%d, last "
            "ti_obj_ptr=%p, configuredTypesContainer=%p, %d childs deleted",
            static_cast<int>(wasDeleteWithError), static_cast<void*>(pLast), static_cast<void*>(pContainer),
            deleted);
    else
        RYKOVVAR_TRACE(
            kTrcInfo,
            "RyKovVarBrowsing::doBrowsingForPlcProgram() wasDeleteWithError=%d, last ti_obj_ptr=%p, "
            "configuredTypesContainer=%p, %d childs deleted",
            static_cast<int>(wasDeleteWithError), static_cast<void*>(pLast), static_cast<void*>(pContainer),
            deleted);
    return (wasDeleteWithError || pContainer == nullptr) ? -1 : 0;
}

void RyKovVarBrowsing::freeExploreList(KOV::Object*& pHead)
{
    while (pHead != nullptr) {
        KOV::Object* pObject = pHead;
        // The head is passed by reference and moves on with each removal, so it must be unlinked
        // before the object is deleted. If unlinking fails the loop stops, because the head might
        // not change any more.
        if (kovFailed(KOV::Object::s_remove_object_from_list(pHead, pObject)))
            return;
        pObject->delete_object();
    }
}

// On every way out of an exploration: the DB objects are the job's and always
// go; the type infos and the timeout are the session's, so they are given
// back only while the session is the one the exploration began with (a lost
// or replaced session keeps them with itself). A cancel does not stop this.
void RyKovVarBrowsing::releaseExploration(Exploration& e)
{
    if (e.pCurrent != nullptr) {
        e.pCurrent->delete_object();
        e.pCurrent = nullptr;
    }
    freeExploreList(e.pHead);
    if (e.typesDeleted && !e.timeoutChanged)
        return;
    KOV::ClientSession* pSession = m_pKovBase != nullptr ? m_pKovBase->getSessionPtr() : nullptr;
    if (pSession == nullptr || pSession != m_savedSessionPtr) {
        RYKOVVAR_TRACE(
            kTrcInfo,
            "RyKovVarBrowsing::doBrowsingForPlcProgram(): session %p is not the explored one %p: type "
            "infos and timeout stay with that session",
            static_cast<void*>(pSession), static_cast<void*>(m_savedSessionPtr));
        return;
    }
    if (!e.typesDeleted) {
        deleteConfiguredTypes(pSession, true);
        e.typesDeleted = true;
        e.pDescription = nullptr;
    }
    if (e.timeoutChanged) {
        const qint64 r = pSession->set_timeout(e.secondsSaved, true);
        e.timeoutChanged = false;
        RYKOVVAR_TRACE(
            kTrcTimeout,
            "RyKovVarBrowsing::doBrowsingForPlcProgram(): after the failure: set timeout to original "
            "value: secondsSaved=%d -> err=%ld ",
            static_cast<int>(e.secondsSaved), static_cast<long>(RyKovVarSvcResult::low32(r)));
    }
}

// ---------------------------------------------------------------------------
// The member walk

int RyKovVarBrowsing::exploreParseRekursivIntoXml(int levelOfBrowsing, KOV::ClientSession* pSession,
                                                  const KOV::TypeInfo* pTypeInfo)
{
    if (pTypeInfo == nullptr)
        return -1;
    // A type graph that loops (or nests beyond any real program) would walk
    // until the stack ends.
    if (levelOfBrowsing > MAX_BROWSING_DEPTH) {
        RYKOVVAR_TRACE(
            kTrcErrorL0,
            "RyKovVarBrowsing::exploreParseRekursivIntoXml() returns -1, because levelOfBrowsing=%d is "
            "deeper than %d (cyclic or broken type graph)",
            levelOfBrowsing, MAX_BROWSING_DEPTH);
        return -1;
    }

    if (levelOfBrowsing == 1) {
        uint32_t a = 0, b = 0, c = 0;
        if (kovSucceeded(pTypeInfo->get_size_with_reserve(a, b, c)))
            m_currentParent.setAttribute(QStringLiteral("OptType"),
                                         a == 0 ? QStringLiteral("1") : QStringLiteral("0"));
    }

    const QDomElement entry = m_currentParent;
    QDomElement varList = m_domDocument.createElement(QStringLiteral("VarList"));
    m_currentParent.appendChild(varList);
    m_currentParent = varList;

    for (KOV::VT_micro_description_iteration member = pTypeInfo->get_first_member(); member.is_valid();
         member.get_next()) {
        putMemberDataIntoXmlFormat(levelOfBrowsing, member);
        const KOV::Rid typeRid = member.get_typeinfo_rid();
        if (static_cast<quint32>(typeRid) == 0)
            continue;

        const KOV::TypeInfo* pMemberType = member.get_typeinfo_ptr(pTypeInfo);
        if (pMemberType != nullptr) {
            ++numOfOldTypeInfoPtrs;
        } else {
            KOV::ClientSession* pMySession = nullptr;
            if (!checkForResetAndGetSessionPtr(pMySession)) {
                RYKOVVAR_TRACE(
                    kTrcBrowsing,
                    "RyKovVarBrowsing::exploreParseRekursivIntoXml() returns -1, because "
                    "checkForResetAndGetSessionPtr() 'for explore(explore(vtudi.get...)' returned invalid");
                return -1;
            }
            KOV::Object* pLoaded = nullptr;
            int requestHandle = -1;
            const qint64 r =
                pMySession->explore(typeRid, &pLoaded, &requestHandle, kExploreRidFlag, 0, 0, 0, 0, 0, 0);
            ++numOfTypeInfoPtrs;
            if (kovFailed(r))
                return -1;
            pMemberType = member.get_typeinfo_ptr(pTypeInfo);
            if (pMemberType == nullptr)
                return -1;
        }

        const int r = exploreParseRekursivIntoXml(levelOfBrowsing + 1, pSession, pMemberType);
        m_currentParent = varList;
        if (r != 0)
            return r;
    }
    m_currentParent = entry;
    return 0;
}

int RyKovVarBrowsing::putMemberDataIntoXmlFormat(int levelOfBrowsing, const KOV::VT_micro_description& member)
{
    Q_UNUSED(levelOfBrowsing);
    const quint32 cvt = member.get_cvt();
    const quint32 sdt = member.get_sdt();
    const quint32 arrayVt = member.get_array_vt();

    QDomElement variable = m_domDocument.createElement(QStringLiteral("Variable"));
    m_currentParent.appendChild(variable);
    ++numOfNodeVars;
    variable.setAttribute(QStringLiteral("Name"), xmlName(QString::fromUtf8(member.get_name())));
    variable.setAttribute(QStringLiteral("DataClass"), dataClassOf(cvt, sdt, arrayVt));
    variable.setAttribute(QStringLiteral("HmiAccessible"), boolText(member.get_Flag_HmiAccessible()));
    variable.setAttribute(QStringLiteral("HmiReadOnly"), boolText(member.get_Flag_HmiReadOnly()));
    variable.setAttribute(QStringLiteral("HmiVisible"), boolText(member.get_Flag_HmiVisible()));
    if (arrayVt == 1) {
        variable.setAttribute(QStringLiteral("Size"), QString::number(member.get_count(0)));
        // The bound is signed; the file holds its unsigned 32-bit reading.
        variable.setAttribute(QStringLiteral("First"),
                              QString::number(static_cast<quint32>(member.get_lower_bound(0))));
    }
    if (arrayVt == 0 || m_withArrayDetails) {
        QDomElement attributes = m_domDocument.createElement(QStringLiteral("Attributes"));
        variable.appendChild(attributes);
        const quint32 dataType = sdt == kSdtDateAndTime ? 1327u : 1300u + (cvt & 0xFFu);
        attributes.setAttribute(QStringLiteral("DataType"), QString::number(dataType));
        if (sdt == kSdtDateAndTime && arrayVt == 0)
            variable.setAttribute(QStringLiteral("DataClass"), QStringLiteral("Scalar"));
    }
    // Members with a type of their own get its VarList inside their Variable,
    // with or without array details.
    if (static_cast<quint32>(member.get_typeinfo_rid()) != 0)
        m_currentParent = variable;
    return 0;
}
