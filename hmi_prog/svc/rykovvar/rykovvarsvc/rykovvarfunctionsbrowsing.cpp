// The browsing control of the variable-access object: starts browsing jobs on
// Qt's global thread pool, cancels and waits for them, and deletes them once
// they have finished.
//
// Locks (members of ryKovVarFunctions):
// - m_BrowsingListMutex (recursive) guards m_BrowsingList in every operation,
//   so that PLC state reports on several threads and the destructor cannot
//   change the list at once. It is held while the control waits for jobs.
// - m_BrowsingMutex (recursive) guards m_isCancelActive and, inside the jobs,
//   each job's cancel flag. It is held only for one such access and never
//   while the control waits for a job, so a job always reaches its next check.
// - Order: m_BrowsingListMutex, then m_BrowsingMutex. The jobs never take the
//   list mutex.
//
// A new start orders every older job that still runs to cancel: the jobs of
// the process run one after the other (see rykovvarbrowsing.h), and the
// newest data model is the only one worth finishing. The older jobs stay
// listed until they have finished and a later start or stop deletes them.
#include "rykovvarfunctions.h"

#include "rykovvarbrowsing.h"
#include "rykovvarlockers.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarfunctions");

namespace {

constexpr unsigned int kTrcControl = 0x00008001;     // level 0, browsing
constexpr unsigned int kTrcControlInfo = 0x20008001; // level 2, browsing
constexpr int kSelectSetting = 20;

} // namespace

int ryKovVarFunctions::startBrowsing(bool withArrayDetails, int waitForMsec)
{
    // A stop in progress refuses the start (traced).
    auto stopInProgress = [this]() {
        RyKovVarQMutexLocker locker(
            &m_BrowsingMutex,
            QStringLiteral("ryKovVarFunctions::startBrowsing(): m_BrowsingMutex, 'get m_isCancelActive'"));
        if (m_isCancelActive) {
            RYKOVVAR_TRACE(
                kTrcControl,
                "ryKovVarFunctions::startBrowsing(): m_isCancelActive=%d -> return, no start possible "
                "<<<<<",
                static_cast<int>(m_isCancelActive));
        }
        return m_isCancelActive;
    };
    if (stopInProgress())
        return -1;

    RyKovVarQMutexLocker listLocker(
        &m_BrowsingListMutex, QStringLiteral("ryKovVarFunctions::startBrowsing(): m_BrowsingListMutex"));
    // A stop on another thread may have begun while this start waited for the
    // list: it is not undone by a job started behind its back.
    if (stopInProgress())
        return -1;

    cleanUpBrowsingList(false);
    for (int i = 0; i < m_BrowsingList.size(); ++i) {
        RyKovVarBrowsing* pOlder = m_BrowsingList.at(i);
        if (pOlder != nullptr && !pOlder->isFinished()) {
            RYKOVVAR_TRACE(
                kTrcControlInfo,
                "ryKovVarFunctions::startBrowsing(): old Browsing (item %d) is not finished: cancel is "
                "ordered",
                i);
            pOlder->orderCancel();
        }
    }

    const int pause = waitForMsec == kSelectSetting ? m_waitforMSecBrowsing : waitForMsec;
    RyKovVarBrowsing* pJob = new RyKovVarBrowsing(m_pmybase, &m_BrowsingMutex, withArrayDetails, pause);
    pJob->asyncCallofBrowsing();
    m_BrowsingList.append(pJob);
    RYKOVVAR_TRACE(kTrcControlInfo,
                   "ryKovVarFunctions::startBrowsing(): new Browsing (item %d) started, withArrayDetails=%d, "
                   "waitForMsec=%d",
                   static_cast<int>(m_BrowsingList.size() - 1), static_cast<int>(withArrayDetails), pause);
    return 0;
}

int ryKovVarFunctions::stopBrowsing()
{
    {
        RyKovVarQMutexLocker locker(
            &m_BrowsingMutex,
            QStringLiteral("ryKovVarFunctions::stopBrowsing(): m_BrowsingMutex, 'm_isCancelActive -> true'"));
        m_isCancelActive = true;
    }
    cleanUpBrowsingList(true);
    {
        RyKovVarQMutexLocker locker(
            &m_BrowsingMutex,
            QStringLiteral(
                "ryKovVarFunctions::stopBrowsing(): m_BrowsingMutex, 'm_isCancelActive -> false'"));
        m_isCancelActive = false;
    }
    return 0;
}

void ryKovVarFunctions::cleanUpBrowsingList(bool isCancel)
{
    RyKovVarQMutexLocker listLocker(
        &m_BrowsingListMutex,
        QStringLiteral("ryKovVarFunctions::cleanUpBrowsingList(): m_BrowsingListMutex"));
    RYKOVVAR_TRACE(kTrcControlInfo,
                   "ryKovVarFunctions::cleanUpBrowsingList(): isCancel=%d, listCount=%d >>>>>",
                   static_cast<int>(isCancel), static_cast<int>(m_BrowsingList.size()));
    int index = 0;
    while (index < m_BrowsingList.size()) {
        RyKovVarBrowsing* pJob = m_BrowsingList.at(index);
        if (pJob == nullptr) {
            m_BrowsingList.removeAt(index);
            continue;
        }
        if (isCancel && !pJob->isFinished()) {
            RYKOVVAR_TRACE(
                kTrcControlInfo,
                "ryKovVarFunctions::cleanUpBrowsingList(): cancel is ordered and old Browsing (item %d) "
                "is not finished",
                index);
            pJob->orderCancel();
            pJob->waitForFinished();
        }
        if (pJob->isFinished()) {
            delete pJob;
            m_BrowsingList.removeAt(index);
            continue;
        }
        ++index;
    }
    RYKOVVAR_TRACE(kTrcControlInfo, "ryKovVarFunctions::cleanUpBrowsingList(): listCount=%d <<<<<",
                   static_cast<int>(m_BrowsingList.size()));
}

int ryKovVarFunctions::getBrowsingJobCount()
{
    RyKovVarQMutexLocker listLocker(
        &m_BrowsingListMutex,
        QStringLiteral("ryKovVarFunctions::getBrowsingJobCount(): m_BrowsingListMutex"));
    return static_cast<int>(m_BrowsingList.size());
}
