// Inside of the simulated PLC: the loaded program, its memory and the sessions on it.

#pragma once

#include "kov_p.h"
#include "kovsim.h"

#include <QJsonValue>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KOVSim {
namespace detail {

enum class Kind
{
    Elementary,
    String,
    WString,
    DateAndTime,
    Struct,
};

struct Generator
{
    enum Type
    {
        Ramp,
        Toggle,
        Counter,
    };
    Type type = Ramp;
    int64_t periodMs = 1000;
    double min = 0;
    double max = 100;
    double step = 1;
};

struct StructType;

struct Member
{
    std::string name; // UTF-8
    Kind kind = Kind::Elementary;
    uint32_t code = 0;   // element type code (Elementary), vt_USInt/vt_UInt for strings and DT
    uint32_t strLen = 0; // declared length of STRING / WSTRING
    int structIndex = -1;
    bool isArray = false;
    int32_t low = 0;
    uint32_t count = 1;
    uint32_t bitOffset = 0; // within the enclosing block or struct
    uint32_t elemBits = 0;
    uint32_t totalBits = 0;
    bool hmiAccessible = true;
    bool hmiReadOnly = false;
    bool hmiVisible = true;
    bool hasGenerator = false;
    Generator generator;
};

struct StructType
{
    std::string name;
    std::vector<Member> members;
    uint32_t sizeBytes = 0;
    KOV::Rid rid = 0; // its type info
};

struct Block
{
    uint16_t number = 0;
    std::string name;
    int kind = 0; // 0 global, 1 instance, 2 derived
    bool optimized = false;
    uint16_t protection = 0;
    bool hasTypeInfo = true; // false: the description RID explores to an object without class
    std::vector<Member> members;
    uint32_t sizeBytes = 0;
    KOV::Rid rid = 0;
    KOV::Rid descriptionRid = 0;
};

// Flag, input, output, counter and timer areas.
enum AreaIndex
{
    AreaM = 0,
    AreaI = 1,
    AreaQ = 2,
    AreaC = 3,
    AreaT = 4,
    AreaCount = 5,
};

struct Tag
{
    std::string name;
    int area = AreaM;
    uint32_t offset = 0;
    int bit = -1; // -1: byte, word or double word tag
    uint32_t bytes = 1;
    uint32_t code = KOV::vt_USInt;
    bool hasGenerator = false;
    Generator generator;
};

// Where a typed value lives: image (-1 - area for areas, else block index) and bit offset.
struct Location
{
    int image = 0;
    uint32_t bitOffset = 0;
};

// A resolved target of a typed access.
struct Target
{
    Location loc;
    const Member* member = nullptr; // the member (for arrays: the array member)
    bool element = false;           // one element of an array member
    uint32_t vt = 0;                // type word of a read
    uint32_t count = 1;             // element count of a read
};

struct GeneratorSlot
{
    Location loc;
    uint32_t code = 0; // elementary type of the target
    uint32_t bits = 0; // width in bits (1 for bools)
    Generator gen;
    int64_t lastTick = 0;
};

struct Program
{
    std::vector<StructType> types;
    std::vector<Block> blocks;
    std::map<std::string, int> blockByName;
    std::map<int, int> blockByNumber;
    std::array<uint32_t, AreaCount> areaSize{};
    std::vector<Tag> tags; // M/I/Q tags, counters (area C) and timers (area T)
    std::map<std::string, int> tagByName[AreaCount];
    std::string identification;
    std::map<uint32_t, uint32_t> changeCounters; // by object RID
    bool hasSafety = false;
    uint32_t overallSignature = 0;
    uint32_t changeCounterPersistent = 0;
    int64_t clockOffsetMs = 0;
    bool running = true;

    // Initial memory.
    std::vector<std::vector<uint8_t>> dbImages;
    std::array<std::vector<uint8_t>, AreaCount> areaImages;
    std::vector<GeneratorSlot> generators;
};

// Bits a target's value takes in its image (at least one byte's worth for the change index).
inline uint32_t targetBits(const Target& t)
{
    if (t.member == nullptr)
        return 8;
    return std::max<uint32_t>(1, t.element ? t.member->elemBits
                                           : std::max(t.member->totalBits, t.member->elemBits));
}

std::shared_ptr<Program> loadProgram(const QByteArray& json, const QString& source, LoadError* error);

// Byte codec of typed values (big-endian images).
uint32_t elementBits(const Member& m);
KOV::Result readTyped(const Program& p, const std::vector<uint8_t>& image, const Target& t, KOV::Value& out);
KOV::Result writeTyped(const Program& p, std::vector<uint8_t>& image, const Target& t, const KOV::Value& in);
uint64_t readBits(const std::vector<uint8_t>& image, uint32_t bitOffset, uint32_t bits);
void writeBits(std::vector<uint8_t>& image, uint32_t bitOffset, uint32_t bits, uint64_t value);

struct SessionState;

struct PathSeg
{
    std::string name;
    bool hasIndex = false;
    int32_t index = 0;
};

// Member path as a client writes it: segments split by dots, quoted segments, [i] indexes.
bool parseMemberPath(const std::string& s, std::vector<PathSeg>& out);
bool resolveMember(const Program& p, int blockIndex, const std::vector<PathSeg>& segs, Target& t,
                   std::vector<uint32_t>& lids);
KOV::Result decodeSymbolic(const Program& p, int blockIndex, const uint32_t* lids, uint32_t n, Target& t);

// What an address (object id and LIDs) names.
struct Located
{
    enum Kind
    {
        Attribute,
        Absolute,
        Symbolic,
    };
    Kind kind = Attribute;
    uint32_t oid = 0;
    uint32_t aid = 0;
    Location loc; // absolute: image and byte offset * 8
    uint32_t bytes = 0;
    int bit = -1;
    Target target; // symbolic
};

struct SubState;

struct PlcShared : std::enable_shared_from_this<PlcShared>
{
    // Program, memory, clock, faults, counters. A session's mutex may be held while this one is
    // taken, never the reverse.
    mutable std::mutex mutex;
    std::shared_ptr<Program> program;
    std::vector<std::vector<uint8_t>> dbImages;
    std::array<std::vector<uint8_t>, AreaCount> areaImages;
    std::vector<GeneratorSlot> generators;
    std::map<uint32_t, uint32_t> changeCounters;
    uint32_t changeCounterPersistent = 0;
    QString sourceFile;
    std::weak_ptr<Plc> handle; // the Plc object handed out for this PLC

    bool running = true;
    std::chrono::steady_clock::time_point runSince;
    int64_t runMsBefore = 0; // running time before runSince
    int64_t manualMs = 0;

    struct Fault
    {
        uint32_t category = 0;
        uint32_t code = 0;
        int remaining = 0;
    };
    std::array<Fault, size_t(Op::Count_)> faults{};
    std::array<int, size_t(Op::Count_)> calls{};
    bool refuseConnects = false;
    bool duplicateResolutions = false;
    int64_t confirmDelayMs = 0;
    bool holdConfirmations = false;
    KOV::Result downloadAnswer = KOV::kovDownloadAccepted;
    struct Anomaly
    {
        NoticeAnomaly kind;
        int remaining;
    };
    std::deque<Anomaly> anomalies;
    std::map<uint32_t, Fault> oidFaults;
    // The data block of the last access and its image (0: none); reset with
    // every program installed.
    uint32_t lastBlockOid = 0;
    int lastBlockImage = -1;
    int noticesDelivered = 0;
    std::condition_variable noticeDelivered; // with `mutex`
    std::vector<CallRecord> callLog;
    size_t callLogBytes = 0; // what callLog holds, counted as logCallLocked counts it

    // Explore and type infos: attribute overrides by (block number, aid) (unreadable when
    // `unreadable`), member type redirects by (type RID, member index), call hooks by operation.
    struct AttributeOverride
    {
        bool unreadable = true;
        KOV::Value value;
    };
    std::map<std::pair<uint16_t, uint32_t>, AttributeOverride> attributeOverrides;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> memberTypeRedirects;
    struct CallHook
    {
        std::function<void(int)> hook;
        int calls = 0;
    };
    std::array<CallHook, size_t(Op::Count_)> callHooks{};

    // The change index: which subscriptions watch which 8-byte pieces of which image, by
    // changeKey(image, piece). A write or a generator step marks the subscriptions that watch
    // what it changed (markChangedLocked), so that the dispatchers read only those.
    std::unordered_map<uint64_t, std::vector<std::weak_ptr<SubState>>> watchers;

    mutable std::mutex sessionsMutex; // never held together with `mutex`
    std::vector<std::weak_ptr<SessionState>> sessions;

    // Appends a call to the log while it stays within its bounds (CallLogRecords, CallLogBytes).
    void logCallLocked(Op op, uint32_t oid, const std::string& path);
    int64_t runningMsLocked() const;
    void applyGeneratorsLocked();
    // Running time of the next generator step (-1: none, or the PLC is stopped).
    int64_t nextGeneratorMsLocked() const;
    // The change index (kovsubscription.cpp): bits [bitOffset, bitOffset + bits) of an image
    // changed; every image changed (restored, reloaded: the index is built anew); a subscription
    // watches the pieces its items read.
    void markChangedLocked(int image, uint32_t bitOffset, uint32_t bits);
    void markAllChangedLocked();
    void watchLocked(const std::shared_ptr<SubState>& sub);
    void installProgramLocked(const std::shared_ptr<Program>& p);
    std::vector<uint8_t>* imageLocked(int image);

    // Start of a remote call: counts it, then answers a lost session (0x11), an injected fault,
    // a stopped PLC (0x15; not for resolutions and the explore of blocks), or 0.
    KOV::Result enterCall(Op op, bool lost, uint32_t oid = 0, const std::string& path = std::string());
    // The same for calls on the session's own settings (timeouts): a stopped PLC does not refuse
    // them; a lost session and injected faults do.
    KOV::Result enterLocalCall(Op op, bool lost);
    // Runs the hook installed for `op`, if any, on the calling thread with no lock held.
    void runCallHook(Op op);
    // The same with the mutex held: the reads and writes of values count and
    // do their access under one hold of it.
    KOV::Result enterCallLocked(Op op, bool lost, uint32_t oid = 0, const std::string& path = std::string());
    // An injected fault for accesses to this object (consumed), or 0.
    KOV::Result oidFaultLocked(uint32_t oid);
    std::vector<std::shared_ptr<SessionState>> liveSessions();
    // Calls the listeners of the sessions (all, or `only`) with no lock held. markLost marks them
    // lost first; a session is reported lost once, and lost sessions get nothing else.
    void notifySessions(long state, bool markLost, SessionState* only);

    KOV::Result locateLocked(uint32_t oid, uint32_t n, const uint32_t* lids, Located& out);
    KOV::Result readLocked(uint32_t oid, uint32_t n, const uint32_t* lids, KOV::Value& out);
    KOV::Result writeLocked(uint32_t oid, uint32_t n, const uint32_t* lids, const KOV::Value& in);
    // A typed write of a resolved target, marked in the change index.
    KOV::Result writeTargetLocked(const Target& t, const KOV::Value& in);
    KOV::Result readAttributeLocked(uint32_t oid, uint32_t aid, KOV::Value& out);
    static KOV::Result blockAttribute(const Block& b, uint32_t aid, KOV::Value& out);
    int findBlockLocked(const std::string& name) const;
    KOV::Result resolveLocked(const std::string& path, KOV::AddressResolveList& list);
    KOV::Result exploreLocked(const KOV::ExploreItem* items, uint32_t itemCount, const KOV::Aid* aids,
                              uint32_t aidCount, KOV::Object** head);
    KOV::Result controlTargetLocked(const QString& path, Target& t, Member& scratch);
    static KOV::Result tagTarget(const Tag& tag, Target& t, Member& scratch);
};

struct SubState;

// One callback for the session's dispatcher thread.
struct Task
{
    std::chrono::steady_clock::time_point due;
    std::function<void()> run;
};

struct SessionState
{
    std::shared_ptr<PlcShared> plc;
    StateListener listener;
    std::mutex mutex; // everything below (lost is also read without it); taken before the PLC's mutex
                      // when both are held
    std::atomic<bool> lost{false};
    uint32_t timeoutSeconds = 10;
    KOV::Object* proxyRoot = nullptr; // owned
    std::atomic<int> requestCounter{0};

    // Subscriptions and the dispatcher thread that delivers their callbacks.
    std::vector<std::shared_ptr<SubState>> subscriptions;
    // Active subscriptions with something to read, by RID (their order of creation): only these
    // are looked at when notices are due. changed (guarded by the PLC's mutex, not this one)
    // takes what the change index marked until the dispatcher moves it here.
    std::map<uint32_t, std::shared_ptr<SubState>> pending;
    std::vector<std::shared_ptr<SubState>> changed;
    uint32_t pollMs = 0; // the shortest update rate confirmed so far (0: none): the dispatcher
                         // looks for changes at least that often
    std::vector<std::shared_ptr<SubState>> freeing; // deleted, object freed by a dispatcher task
    uint32_t nextSubscriptionRid = 1;
    std::deque<Task> tasks;
    std::vector<Task> heldConfirmations;
    std::condition_variable wake;
    std::condition_variable idle;
    bool busy = false;
    bool stopping = false;
    std::thread dispatcher;
};

void startDispatcher(const std::shared_ptr<SessionState>& s);
void stopDispatcher(SessionState& s);
// Subscriptions of a session whose PLC stopped or whose connection was lost are gone: they cannot
// be disabled or deleted remotely, and each downloaded one gets one last
// callback_delete_object_remote whose error carries `category` (0x15 stopped, 0x11 lost).
void discardSubscriptions(SessionState& s, uint32_t category);
void freeSubscriptions(SessionState& s); // at session end, after the dispatcher stopped

} // namespace detail

struct Plc::Private
{
    std::shared_ptr<detail::PlcShared> shared;
};

} // namespace KOVSim

namespace KOV {
namespace detail {

struct SessionPrivate
{
    std::shared_ptr<KOVSim::detail::SessionState> state;
};

struct SessionAccess
{
    static ClientSession* create(std::shared_ptr<KOVSim::detail::SessionState> state);
    static KOVSim::detail::SessionState* state(ClientSession* s) { return s->d->state.get(); }
};

} // namespace detail
} // namespace KOV
