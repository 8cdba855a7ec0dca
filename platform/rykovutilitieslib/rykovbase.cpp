// Communication base: connection by settings name, session ownership, PLC state reports on a
// thread of its own.

#include "rykovbase.h"

#include "kovsim.h"
#include "ryhmisettingsqt.h"
#include "rytrc.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

RyTrcCachedInfo_ s_baseTrcInfo;
const char* const kBaseClassNames[RyTrc::ClassCount] = {"ryKOVBase"};
const char* const kBaseClassDescriptions[RyTrc::ClassCount] = {"communication base: connects and PLC states"};

RyTrc* baseTrcObj()
{
    static RyTrc* obj = [] {
        RyTrc* slot = nullptr;
        RyTrc::init("ryKOVBase", kBaseClassNames, kBaseClassDescriptions, &slot, 0x1, 0x1);
        return slot;
    }();
    return obj;
}

// level 0: failures; 2: connects and state reports.
#define RYKOVBASE_TRACE(level, ...)                                                                          \
    do {                                                                                                     \
        if (RyTrc::accurateIf((unsigned int)(level) << 28, 0x1, &s_baseTrcInfo, &baseTrcObj))                \
            baseTrcObj()->setLineFile(__LINE__, __FILE__, ((unsigned int)(level) << 28) | 0x1,               \
                                      false)(__VA_ARGS__);                                                   \
    } while (0)

// A connection name is a settings key only: no separators, nothing that could reach another
// section or a file.
bool isUsableName(const QString& name)
{
    if (name.isEmpty() || name.size() > 128)
        return false;
    for (QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                        u == '_' || u == '-' || u == '.';
        if (!ok)
            return false;
    }
    return true;
}

struct Report
{
    long state;
    IPLCState* only; // null: every observer
};

} // namespace

IPLCState::~IPLCState() = default;

ryKOVAccessData::ryKOVAccessData() = default;
ryKOVAccessData::~ryKOVAccessData() = default;

// What session listeners may reach; they hold it weakly.
struct BaseCore
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Report> queue;
    std::vector<IPLCState*> observers;
    IPLCState* delivering = nullptr;
    std::thread::id reportThread;
    bool stopping = false;
    int repeatMs = 5000;

    KOVSim::PlcPtr plc;
    // Changed under the mutex; read without it by isOnline and getSessionPtr,
    // which every request asks (a lost session stays allocated until the base
    // goes, so a pointer read stays usable).
    std::atomic<KOV::ClientSession*> session{nullptr};
    std::vector<KOV::ClientSession*> lostSessions;
    unsigned long generation = 0; // of the session in `session` (or being connected)
    unsigned long lostGeneration = 0;
    long lastState = 0;

    void pushLocked(long state, IPLCState* only)
    {
        queue.push_back(Report{state, only});
        if (only == nullptr)
            lastState = state;
        changed.notify_all();
    }

    // From the simulator, on the thread that caused the change, with none of its locks held.
    void onSessionState(unsigned long gen, long state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (gen != generation)
            return; // an earlier session, already lost
        if (state == KOVSim::StateSessionLost) {
            if (session != nullptr) {
                lostSessions.push_back(session);
                session = nullptr;
                plc.reset();
            } else {
                lostGeneration = gen; // lost before connect() finished
            }
        }
        pushLocked(state, nullptr);
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                if (session != nullptr && repeatMs > 0) {
                    if (!changed.wait_for(lock, std::chrono::milliseconds(repeatMs),
                                          [this] { return stopping || !queue.empty(); })) {
                        if (session != nullptr)
                            queue.push_back(Report{lastState, nullptr});
                    }
                } else {
                    changed.wait(lock);
                }
                continue;
            }
            const Report r = queue.front();
            queue.pop_front();
            std::vector<IPLCState*> targets;
            if (r.only == nullptr)
                targets = observers;
            else if (std::find(observers.begin(), observers.end(), r.only) != observers.end())
                targets.push_back(r.only);
            for (IPLCState* o : targets) {
                if (std::find(observers.begin(), observers.end(), o) == observers.end())
                    continue; // unregistered meanwhile
                delivering = o;
                lock.unlock();
                o->onPLCStateNotify(r.state);
                lock.lock();
                delivering = nullptr;
                changed.notify_all();
            }
        }
    }
};

struct ryKOVBase::Private
{
    QString name;
    std::mutex connectMutex;
    std::shared_ptr<BaseCore> core = std::make_shared<BaseCore>();
    std::thread thread;
};

ryKOVBase::ryKOVBase(const QString& name) : d(new Private)
{
    d->name = name;
    std::shared_ptr<BaseCore> core = d->core;
    d->thread = std::thread([core] { core->run(); });
    std::lock_guard<std::mutex> lock(core->mutex);
    core->reportThread = d->thread.get_id();
}

ryKOVBase::~ryKOVBase()
{
    {
        std::lock_guard<std::mutex> lock(d->core->mutex);
        d->core->stopping = true;
        d->core->changed.notify_all();
    }
    if (d->thread.joinable())
        d->thread.join();
    std::vector<KOV::ClientSession*> sessions;
    {
        std::lock_guard<std::mutex> connectLock(d->connectMutex);
        std::lock_guard<std::mutex> lock(d->core->mutex);
        sessions.swap(d->core->lostSessions);
        if (d->core->session != nullptr)
            sessions.push_back(d->core->session);
        d->core->session = nullptr;
        d->core->plc.reset();
        ++d->core->generation; // late state events of these sessions are ignored
    }
    for (KOV::ClientSession* s : sessions)
        delete s;
    delete d;
}

long ryKOVBase::connect(const char* name, int nameLength, const char* rest, int restLength,
                        const KOV::LoginData& login)
{
    std::lock_guard<std::mutex> connectLock(d->connectMutex);
    BaseCore& core = *d->core;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        if (core.session != nullptr) {
            core.pushLocked(core.plc && core.plc->isRunning() ? KOVSim::StateRunning : KOVSim::StateStopped,
                            nullptr);
            return Connect_Ok;
        }
    }
    const QString target =
        name != nullptr && nameLength > 0 ? QString::fromLatin1(name, nameLength) : QString();
    const QString restText =
        rest != nullptr && restLength > 0 ? QString::fromLatin1(rest, restLength) : QString();
    if (!isUsableName(target)) {
        RYKOVBASE_TRACE(
            0,
            "ryKOVBase::connect(): connection name \"%s\" refused: only letters, digits, '_', '-' "
            "and '.' are allowed",
            RyTrc::QString2cz(target));
        return Connect_BadName;
    }
    RyHmiSettingsQt settings;
    QVariant value;
    const QString settingsFile = RyHmiSettingsQt::settingsFilePath();
    if (settings.readConfigEntry(QStringLiteral("kov/targets"), target, value) < 0 ||
        value.toString().trimmed().isEmpty()) {
        RYKOVBASE_TRACE(0, "ryKOVBase::connect(): no connection target \"%s\" in section kov/targets of %s",
                        RyTrc::QString2cz(target), RyTrc::QString2cz(settingsFile));
        return Connect_UnknownTarget;
    }
    const QString programFile = QDir(QFileInfo(settingsFile).absolutePath())
                                    .filePath(QDir::fromNativeSeparators(value.toString().trimmed()));
    KOVSim::LoadError error;
    KOVSim::PlcPtr plc = KOVSim::attachTarget(target, programFile, &error);
    if (!plc) {
        RYKOVBASE_TRACE(0, "ryKOVBase::connect(): connection target \"%s\": PLC program not loaded: %s",
                        RyTrc::QString2cz(target), RyTrc::QString2cz(error.toString()));
        return Connect_BadProgram;
    }
    unsigned long gen = 0;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        gen = ++core.generation;
    }
    std::weak_ptr<BaseCore> weak = d->core;
    KOV::Result result = 0;
    KOV::ClientSession* session = plc->connect(
        login,
        [weak, gen](long state) {
            if (std::shared_ptr<BaseCore> c = weak.lock())
                c->onSessionState(gen, state);
        },
        &result);
    if (session == nullptr) {
        RYKOVBASE_TRACE(
            0, "ryKOVBase::connect(): connection target \"%s\": the PLC refused the session (0x%llx)",
            RyTrc::QString2cz(target), static_cast<unsigned long long>(result));
        return Connect_Refused;
    }
    std::lock_guard<std::mutex> lock(core.mutex);
    if (core.lostGeneration == gen) {
        core.lostSessions.push_back(session);
        RYKOVBASE_TRACE(0, "ryKOVBase::connect(): connection target \"%s\": session lost while connecting",
                        RyTrc::QString2cz(target));
        return Connect_Refused;
    }
    core.session = session;
    core.plc = plc;
    core.pushLocked(plc->isRunning() ? KOVSim::StateRunning : KOVSim::StateStopped, nullptr);
    RYKOVBASE_TRACE(2, "ryKOVBase::connect(): connected to \"%s\" (%s)%s%s", RyTrc::QString2cz(target),
                    RyTrc::QString2cz(programFile), restText.isEmpty() ? "" : ", rest ",
                    RyTrc::QString2cz(restText));
    return Connect_Ok;
}

bool ryKOVBase::isOnline() const
{
    return d->core->session.load() != nullptr;
}

KOV::ClientSession* ryKOVBase::getSessionPtr() const
{
    return d->core->session.load();
}

void ryKOVBase::registerToPLCState(IPLCState* observer)
{
    if (observer == nullptr)
        return;
    BaseCore& core = *d->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    if (std::find(core.observers.begin(), core.observers.end(), observer) != core.observers.end())
        return;
    core.observers.push_back(observer);
    // The newcomer hears the current state once, unless a report to everybody is on its way.
    const bool pending =
        std::any_of(core.queue.begin(), core.queue.end(), [](const Report& r) { return r.only == nullptr; });
    if (core.session != nullptr && !pending)
        core.pushLocked(core.lastState, observer);
}

void ryKOVBase::unregisterToPLCState(IPLCState* observer)
{
    BaseCore& core = *d->core;
    std::unique_lock<std::mutex> lock(core.mutex);
    core.observers.erase(std::remove(core.observers.begin(), core.observers.end(), observer),
                         core.observers.end());
    if (std::this_thread::get_id() == core.reportThread)
        return; // from inside a report: it ends when this call returns
    core.changed.wait(lock, [&] { return core.delivering != observer; });
}

const QString& ryKOVBase::name() const
{
    return d->name;
}

void ryKOVBase::setStateRepeatInterval(int milliseconds)
{
    std::lock_guard<std::mutex> lock(d->core->mutex);
    d->core->repeatMs = std::max(0, milliseconds);
    d->core->changed.notify_all();
}

int ryKOVBase::stateRepeatInterval() const
{
    std::lock_guard<std::mutex> lock(d->core->mutex);
    return d->core->repeatMs;
}
