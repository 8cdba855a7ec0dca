// Control of the simulated PLC behind the communication library. For the communication base and
// for tests only; the service module never includes this header.
//
// Loading a program (format: docs/plc-program-format.md):
//     KOVSim::LoadError err;
//     KOVSim::PlcPtr plc = KOVSim::loadProgramFile("examples/demo-plc.json", &err);
//     if (!plc) qFatal("%s", qPrintable(err.toString()));      // file, element and reason
//     KOVSim::loadProgramText(jsonBytes, "inline", &err);       // same from memory
// A program that fails to load is never used, not even in part.
//
// Connection targets: the communication base connects a name through attachTarget(name, file),
// which keeps one PLC per name: a reconnect finds the same PLC with its values. A PLC loaded from
// another file than the one registered replaces it. A test that wants its own PLC behind a name
// installs it with setTarget(name, plc); attachTarget then returns it whatever file the settings
// name (the settings must still hold the name). clearTargets() between tests.
// plcOf(session) gives the Plc handle of a session (the same object as target(name)).
//
// Values from any thread: paths are "<block>.<member...>" (block name or DB<n>; members as a
// client writes them: dots, quotes, [i]), "<tag>" for a flag/input/output tag, counter or timer,
// or a full library path "ASRoot.PLCProgram.<block>:ValueActual.<member>". setValue takes the
// value as a read would give it (same type word); raw bytes address the byte images directly.
//
// Faults: injectFault(op, category, n) makes the next n calls of that operation (on any session
// of this PLC) fail with make_error(category, code). Calls are counted per operation
// (callCount). stop()/start() report 0x80000118 / 8 to every session's listener; while stopped,
// remote calls answer category 0x15, except address resolutions and the explore of blocks, which a
// stopped PLC serves from its program as before; dropSessions() reports 255 and makes the sessions
// answer category 0x11 from then on. Listeners run on the calling thread with no simulator lock
// held.
//
// Explore and type infos: a block whose program says "typeInfo": false explores its description
// RID to an object without class. overrideBlockAttribute, redirectMemberType and setCallHook let
// tests make attributes unreadable, build type graphs the program format cannot express (a type
// that contains itself) and act at an exact point of a walk (order a cancel, drop the session).
//
// Time: value generators step with the PLC's running time (real time while running, plus
// whatever advanceClock adds), so tests can step them without sleeping.
//
// Subscriptions: create_subscription / add_subscription_item / download_subscription_cb as the
// module calls them. An accepted download (answer 6) is confirmed by callback_download_object on
// the session's own callback thread, followed by one notice with every item, then at most one
// notice per update period with only the items whose value changed. set_disabled_remote(1) stops
// notices; delete_subscription_cb is confirmed by callback_delete_object_remote, after which
// nothing more comes and the object is freed. A subscription deleted before its download, or
// whose download was refused, gets no callback. A PLC stop or a lost session ends every
// subscription of the session: each one that was downloaded (confirmed or not) gets one last
// callback_delete_object_remote whose error carries category 0x15 (stopped) or 0x11 (lost), and
// nothing after it. So every accepted download ends with exactly one such callback, and its
// receiver knows when the library is done with it. Controls: setDownloadAnswer,
// setDownloadConfirmDelay, holdDownloadConfirmations, injectNoticeAnomaly; noticeCount /
// waitForNotices and drainCallbacks(session) let tests wait instead of sleeping.

#pragma once

#include "kov.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace KOVSim {

struct LoadError
{
    QString file;    // the program file (or the source name given to loadProgramText)
    QString element; // JSON path of the offending element, e.g. blocks[1].members[2].offset
    QString reason;
    QString toString() const;
};

enum class Op
{
    ResolveAddress,
    GetVariableSubrange,
    SetVariableSubrange,
    GetVariables,
    SetVariables,
    GetVariable,
    Explore,
    ExploreRid,
    GetTimeout,
    SetTimeout,
    CreateSubscription,
    DownloadSubscription,
    DeleteSubscription,
    Count_
};

enum class Area
{
    DataBlock,
    Flags,   // M
    Inputs,  // I
    Outputs, // Q
    Counters,
    Timers,
};

// State values reported to session listeners.
constexpr long StateRunning = 8;
constexpr long StateStopped = 0x80000118L;
constexpr long StateSessionLost = 255;

using StateListener = std::function<void(long state)>;

// Abnormal notices for testing the notice handling.
enum class NoticeAnomaly
{
    CallbackError,         // ServiceCBData::error is a failure
    FailingFirstReference, // an extra first reference whose test() fails
    UnknownHandle,         // the second reference (else the first) carries a handle never handed out
    UnreadableValue,       // the first reference's get_value fails
};

struct CallRecord
{
    Op op;
    uint32_t oid; // object id of reads, writes and attribute reads
    QString path; // path of resolutions
};

// Bounds of a PLC's call log (Plc::callLog).
constexpr size_t CallLogRecords = 100000;
constexpr size_t CallLogBytes = size_t(4) << 20;

class Plc;
using PlcPtr = std::shared_ptr<Plc>;

PlcPtr loadProgramFile(const QString& path, LoadError* error);
PlcPtr loadProgramText(const QByteArray& json, const QString& sourceName, LoadError* error);

// Connection targets.
PlcPtr attachTarget(const QString& connectionName, const QString& programFile, LoadError* error);
void setTarget(const QString& connectionName, PlcPtr plc);
PlcPtr target(const QString& connectionName);
void removeTarget(const QString& connectionName);
void clearTargets();

PlcPtr plcOf(KOV::ClientSession* session);
// Session loss of one session (report 255 to its listener, then category 0x11).
void dropSession(KOV::ClientSession* session);
// Live objects handed out by the library (explore results, type infos, subscriptions, proxy trees).
int liveObjectCount();
// Waits until the session's callback thread has delivered everything queued (not held) so far.
bool drainCallbacks(KOV::ClientSession* session, int timeoutMilliseconds = 10000);

class Plc
{
public:
    struct Private;
    explicit Plc(Private* d);
    ~Plc();
    Plc(const Plc&) = delete;
    Plc& operator=(const Plc&) = delete;

    // A new session, or null with *result set when connects are refused. The listener gets the
    // session's state reports (see top of file). The caller deletes the session.
    KOV::ClientSession* connect(const KOV::LoginData& login, StateListener listener, KOV::Result* result);

    QString sourceFile() const; // empty for programs loaded from text

    // Values.
    KOV::Result setValue(const QString& path, const KOV::Value& value);
    KOV::Result getValue(const QString& path, KOV::Value& value);
    KOV::Result writeBytes(Area area, int dbNumber, uint32_t offset, const QByteArray& bytes);
    KOV::Result readBytes(Area area, int dbNumber, uint32_t offset, uint32_t length, QByteArray& bytes);
    // The byte images of every block (optimized ones too) and area, and putting such a set back:
    // a PLC that many runs share (fuzz targets) starts each run with the same values. A set taken
    // before the program was replaced is ignored.
    using ImageSet = std::vector<std::vector<uint8_t>>;
    ImageSet saveImages() const;
    void restoreImages(const ImageSet& images);

    // Running state.
    void stop();
    void start();
    bool isRunning() const;
    // Reports any state value to every session's listener (nothing else changes).
    void reportState(long state);
    void dropSessions();
    void setRefuseConnects(bool refuse);
    int sessionCount() const;

    // Replaces the program (values back to their initial ones) and bumps the program change
    // counters (szl PLCProgram change counter and the persistent one). false, and nothing
    // changed, when the program does not load.
    bool reload(const QByteArray& json, LoadError* error);
    bool reloadFile(const QString& path, LoadError* error);

    // Status values.
    void setChangeCounter(KOV::Rid object, uint32_t value); // objects 1, 2, 3, 0x72
    uint32_t changeCounter(KOV::Rid object) const;

    // Faults and counters.
    void injectFault(Op op, uint32_t category, int count, uint32_t code = KOV::kovCode_Injected);
    void clearFaults();
    int callCount(Op op) const;
    void resetCallCounts();

    // Accesses to this object (single, batch items, attribute reads) fail the next `count` times;
    // in a batch only the item fails.
    void injectFaultForObject(KOV::Rid oid, uint32_t category, int count,
                              uint32_t code = KOV::kovCode_Injected);
    // Every call with its object id or path, oldest first, up to CallLogRecords records and
    // CallLogBytes bytes (records and their paths' characters): later calls are counted, not
    // logged. resetCallCounts empties it.
    std::vector<CallRecord> callLog() const;
    // Every resolution that finds an address finds it twice.
    void setDuplicateResolutions(bool duplicate);

    // Adds running time (steps value generators as if that much time had passed while running).
    void advanceClock(int64_t milliseconds);

    // Explore and type infos. Explore results of block `number` carry `value` for attribute
    // `aid` instead of the PLC's own; a null value leaves the attribute out (for Aid_ObjectName
    // get_name fails as well).
    void overrideBlockAttribute(uint16_t number, KOV::Aid aid, const KOV::Value* value);
    // Type infos of `typeRid` loaded from now on give member `memberIndex` the type info RID
    // `target`.
    void redirectMemberType(KOV::Rid typeRid, uint32_t memberIndex, KOV::Rid target);
    // Runs hook(n) at the start of the n-th call of `op` from now on (any session of this PLC),
    // on the calling thread with no lock held, before the call does anything; an empty hook
    // removes it. Timeouts (GetTimeout, SetTimeout) are the session's own settings: a stopped
    // PLC does not refuse them, injected faults and a lost session do.
    void setCallHook(Op op, std::function<void(int call)> hook);
    // Removes the overrides, redirects and hooks.
    void clearExploreControls();

    // Subscriptions. A download answers downloadAnswer (default 6 = accepted); an accepted one is
    // confirmed on the session's callback thread after confirmDelay ms (or when released while
    // confirmations are held), followed by one notice with every item and then at most one notice
    // per update period with the changed items.
    void setDownloadAnswer(KOV::Result answer);
    void setDownloadConfirmDelay(int64_t milliseconds);
    void holdDownloadConfirmations(bool hold); // false releases the held ones
    void injectNoticeAnomaly(NoticeAnomaly kind, int count = 1);
    int noticeCount() const; // notices delivered (callback_notice returned)
    bool waitForNotices(int total, int timeoutMilliseconds = 10000) const;

    Private* d;
};

} // namespace KOVSim
