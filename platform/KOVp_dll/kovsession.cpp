// Client sessions on the simulated PLC, and the type infos they load.

#include "kovsim_p.h"
#include "kovtrace_p.h"

namespace KOV {
namespace detail {

// One entry per member, filled by memberInfos while a type info is loaded. The entry's position in
// TypeInfoData::members is the member index that iterations and redirects use.
struct TypeMemberInfo
{
    std::string name;
    uint32_t cvt = 0;
    uint32_t sdt = 0;
    // 1 for an array, 0 otherwise. Strings need this to tell them from real arrays, because their
    // cvt has the fixed form either way.
    uint32_t arrayVt = 0;
    uint32_t count = 0;
    int32_t low = 0;
    bool accessible = true;
    bool readOnly = false;
    bool visible = true;
    // 0 means the member has no type info of its own; get_typeinfo_ptr then returns null.
    uint32_t typeRid = 0;
};

// Hangs on a TypeInfo object as its `extra`. ClientSession::explore fills it completely before
// attaching it, and the readers get it as const.
struct TypeInfoData
{
    // 0 for an optimized block; otherwise the same number as size.
    uint32_t classicSize = 0;
    uint32_t size = 0;
    std::vector<TypeMemberInfo> members;
    // Weak, so a type info does not keep its session's state alive. get_typeinfo_ptr has to lock
    // it and copes with a state that is gone.
    std::weak_ptr<KOVSim::detail::SessionState> session;
};

ClientSession* SessionAccess::create(std::shared_ptr<KOVSim::detail::SessionState> state)
{
    auto* d = new SessionPrivate;
    d->state = std::move(state);
    return new ClientSession(d);
}

namespace {

// The cast is unchecked: `ti` must be non-null and its `extra` must be a TypeInfoData, as explore
// sets it. An object with no `extra` gives null.
const TypeInfoData* typeData(const TypeInfo* ti)
{
    return static_cast<const TypeInfoData*>(ObjectAccess::data(ti)->extra.get());
}

// Null for a missing owner, missing data or an index past the end. The end of an iteration and the
// fallbacks of the accessors rest on this: with 3 members, index 2 gives the last one and index 3
// gives null.
const TypeMemberInfo* memberInfo(const TypeInfo* ti, uint32_t index)
{
    const TypeInfoData* data = ti ? typeData(ti) : nullptr;
    return data && index < data->members.size() ? &data->members[index] : nullptr;
}

} // namespace
} // namespace detail

using detail::ObjectAccess;
using KOVSim::Op;
using KOVSim::detail::PlcShared;
using KOVSim::detail::SessionState;

namespace {

Result invalidArgument()
{
    return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
}

void stamp(SessionState& s, int* requestHandle)
{
    // Stored before the call does its work, so another thread can pick up the handle while the
    // call is still running. Relaxed order covers just the number itself. A caller that passes
    // null uses up no number.
    if (requestHandle != nullptr)
        __atomic_store_n(requestHandle, ++s.requestCounter, __ATOMIC_RELAXED);
}

// Asked by every call: read without the session's mutex (it is set under it,
// once).
bool isLost(SessionState& s)
{
    return s.lost.load();
}

Result enter(SessionState& s, Op op, int* requestHandle, uint32_t oid = 0,
             const std::string& path = std::string())
{
    // The hook runs first, with no lock held, and isLost is read after it, so a hook that drops
    // the session makes this same call fail. runCallHook and the callers' later steps lock the
    // PLC's mutex themselves, so enter must not be called with it held.
    s.plc->runCallHook(op);
    stamp(s, requestHandle);
    return s.plc->enterCall(op, isLost(s), oid, path);
}

Object* configuredTypes(SessionState& s)
{
    // Callers must not hold the session's mutex, since it is taken here. The result is null once
    // the destructor has taken the proxy root away.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.proxyRoot == nullptr)
        return nullptr;
    Object* c = nullptr;
    return s.proxyRoot->get_object_from_id(Rid_ConfiguredTypes, c, 0, 1, false) == 0 ? c : nullptr;
}

// Members of the type info `typeRid`, with the redirects a test installed applied.
std::vector<detail::TypeMemberInfo> memberInfos(const PlcShared& plc, uint32_t typeRid,
                                                const std::vector<KOVSim::detail::Member>& members)
{
    // Reads the program and the redirects, so the caller holds the PLC's mutex, as explore does.
    const KOVSim::detail::Program& p = *plc.program;
    using KOVSim::detail::Kind;
    std::vector<detail::TypeMemberInfo> out;
    for (const KOVSim::detail::Member& m : members) {
        detail::TypeMemberInfo i;
        i.name = m.name;
        i.arrayVt = m.isArray ? 1 : 0;
        i.count = m.count;
        i.low = m.low;
        i.accessible = m.hmiAccessible;
        i.readOnly = m.hmiReadOnly;
        i.visible = m.hmiVisible;
        switch (m.kind) {
        case Kind::Elementary:
            // The form bits are combined with the element's type code, so an array of some type
            // differs from a single value of it just in those bits.
            i.cvt = (m.isArray ? uint32_t(vt_form_Fixed) : 0u) | m.code;
            break;
        case Kind::String:
            // A string is described as a fixed-form run of characters even when it is a single
            // member; the sdt says which kind of string it is.
            i.cvt = vt_form_Fixed | vt_USInt;
            i.sdt = sdt_K4String;
            break;
        case Kind::WString:
            i.cvt = vt_form_Fixed | vt_UInt;
            i.sdt = sdt_WString;
            break;
        case Kind::DateAndTime:
            i.cvt = vt_form_Fixed | vt_USInt;
            i.sdt = sdt_DateAndTime;
            break;
        case Kind::Struct:
            i.cvt = (m.isArray ? uint32_t(vt_form_Fixed) : 0u) | vt_Struct;
            // The RID leads back to the struct type: explore finds types[0] under 0x94000001,
            // types[1] under 0x94000002 and so on.
            i.typeRid = p.types[size_t(m.structIndex)].rid;
            break;
        }
        // A single member reports 0 elements whatever the program's entry holds, strings included.
        if (!m.isArray)
            i.count = 0;
        // out.size() is the index of the member being built, so the lookup must come before
        // push_back: for the third member it is 2. A redirect applies to any kind of member, even
        // one that had no type RID.
        auto redirect = plc.memberTypeRedirects.find({typeRid, uint32_t(out.size())});
        if (redirect != plc.memberTypeRedirects.end())
            i.typeRid = redirect->second;
        out.push_back(i);
    }
    return out;
}

} // namespace

// Takes ownership of `dd`; the destructor deletes it.
ClientSession::ClientSession(detail::SessionPrivate* dd) : d(dd) {}

// The order matters: leave the PLC's session list, stop the callback thread, free the
// subscriptions that thread serves, then delete the proxy tree. `d` goes last because `s` is
// reached through it.
ClientSession::~ClientSession()
{
    SessionState& s = *d->state;
    {
        std::lock_guard<std::mutex> lock(s.plc->sessionsMutex);
        auto& v = s.plc->sessions;
        for (auto it = v.begin(); it != v.end();) {
            auto p = it->lock();
            // Entries of sessions that no longer exist are swept out along with this one.
            if (!p || p.get() == &s)
                it = v.erase(it);
            else
                ++it;
        }
    }
    KOVSim::detail::stopDispatcher(s);
    KOVSim::detail::freeSubscriptions(s);
    Object* root = nullptr;
    {
        // The root is taken out under the mutex but deleted after it is released, so delete_object
        // does not run with the lock held. From here on configuredTypes finds nothing.
        std::lock_guard<std::mutex> lock(s.mutex);
        root = s.proxyRoot;
        s.proxyRoot = nullptr;
        s.listener = nullptr;
    }
    if (root != nullptr)
        root->delete_object();
    delete d;
}

Result ClientSession::get_variable_subrange_remote(Rid oid, uint32_t lidCount, const uint32_t* lids,
                                                   Value* value, int* requestHandle, uint32_t, uint32_t,
                                                   uint32_t, uint32_t)
{
    SessionState& s = *d->state;
    stamp(s, requestHandle);
    const bool lost = isLost(s);
    // One lock spans the entry check, the object's fault and the read, so nothing guarded by it
    // changes in between.
    std::lock_guard<std::mutex> lock(s.plc->mutex);
    if (const Result r = s.plc->enterCallLocked(Op::GetVariableSubrange, lost, oid))
        return r;
    // Checked after the entry, so an error from there wins over a bad argument. 32 lids pass and
    // 33 are refused; lids may be null when lidCount is 0.
    if (value == nullptr || lidCount > 32 || (lidCount > 0 && lids == nullptr))
        return invalidArgument();
    if (const Result r = s.plc->oidFaultLocked(oid))
        return r;
    // Brings generated values up to the PLC's present running time before they are read.
    s.plc->applyGeneratorsLocked();
    return s.plc->readLocked(oid, lidCount, lids, *value);
}

Result ClientSession::set_variable_subrange_remote(Rid oid, uint32_t lidCount, const uint32_t* lids,
                                                   const Value* value, uint32_t, int* requestHandle, uint32_t,
                                                   uint32_t, uint32_t, uint32_t)
{
    SessionState& s = *d->state;
    stamp(s, requestHandle);
    const bool lost = isLost(s);
    std::lock_guard<std::mutex> lock(s.plc->mutex);
    if (const Result r = s.plc->enterCallLocked(Op::SetVariableSubrange, lost, oid))
        return r;
    if (value == nullptr || lidCount > 32 || (lidCount > 0 && lids == nullptr))
        return invalidArgument();
    if (const Result r = s.plc->oidFaultLocked(oid))
        return r;
    // Generators catch up before the write, so the steps due until now do not land on top of the
    // new value afterwards.
    s.plc->applyGeneratorsLocked();
    return s.plc->writeLocked(oid, lidCount, lids, *value);
}

// Two levels of result: the return value speaks for the whole call, m_result for each item. A
// return of 0 therefore does not mean that every item was read.
Result ClientSession::get_variables_remote(uint32_t count, MultiItem* items, int* requestHandle, uint32_t)
{
    SessionState& s = *d->state;
    // Unlike in the subrange calls, this check precedes the entry: a null list takes no request
    // handle and runs no hook.
    if (count > 0 && items == nullptr)
        return invalidArgument();
    Result r = enter(s, Op::GetVariables, requestHandle);
    if (r != 0) {
        // Every item gets the call's error too, so a caller that looks just at the items does not
        // take an old m_result for a new one.
        for (uint32_t i = 0; i < count; ++i)
            items[i].m_result = r;
        return r;
    }
    std::lock_guard<std::mutex> lock(s.plc->mutex);
    // Once for the batch and under one lock, so all items see the same generator step.
    s.plc->applyGeneratorsLocked();
    for (uint32_t i = 0; i < count; ++i) {
        MultiItem& it = items[i];
        // An item with too many lids fails alone. With 33 lids in the second of three items, the
        // first and third are still read and the call returns 0.
        if (it.m_lidCount > 32) {
            it.m_result = invalidArgument();
            continue;
        }
        // Straight into the caller's record: a read that fails leaves its
        // value as it was.
        it.m_result = s.plc->oidFaultLocked(it.m_oid);
        if (it.m_result == 0)
            it.m_result = s.plc->readLocked(it.m_oid, it.m_lidCount, it.m_lids, it.m_value);
    }
    return 0;
}

Result ClientSession::set_variables_remote(uint32_t count, MultiItem* items, uint32_t, int* requestHandle,
                                           uint32_t, uint32_t)
{
    SessionState& s = *d->state;
    if (count > 0 && items == nullptr)
        return invalidArgument();
    Result r = enter(s, Op::SetVariables, requestHandle);
    if (r != 0) {
        for (uint32_t i = 0; i < count; ++i)
            items[i].m_result = r;
        return r;
    }
    std::lock_guard<std::mutex> lock(s.plc->mutex);
    s.plc->applyGeneratorsLocked();
    // Items are written in list order, and nothing is rolled back: when the third fails, the first
    // two keep their new values.
    for (uint32_t i = 0; i < count; ++i) {
        MultiItem& it = items[i];
        // An item over the limit does not reach oidFaultLocked, so it meets no fault set for its
        // object.
        it.m_result = it.m_lidCount > 32 ? invalidArgument() : s.plc->oidFaultLocked(it.m_oid);
        if (it.m_result == 0)
            it.m_result = s.plc->writeLocked(it.m_oid, it.m_lidCount, it.m_lids, it.m_value);
    }
    return 0;
}

Result ClientSession::get_variable_remote(Rid oid, Aid aid, Value& value, int* requestHandle, uint32_t,
                                          uint32_t)
{
    SessionState& s = *d->state;
    if (const Result r = enter(s, Op::GetVariable, requestHandle, oid))
        return r;
    std::lock_guard<std::mutex> lock(s.plc->mutex);
    if (const Result r = s.plc->oidFaultLocked(oid))
        return r;
    return s.plc->readAttributeLocked(oid, aid, value);
}

Result ClientSession::resolve_address(const String& path, AddressResolveList& list, int* requestHandle)
{
    SessionState& s = *d->state;
    // Emptied before anything can fail and again when resolving fails, so the caller finds neither
    // old nor partial addresses after an error.
    list.cleanup();
    if (const Result r = enter(s, Op::ResolveAddress, requestHandle, 0, path.str()))
        return r;
    std::lock_guard<std::mutex> lock(s.plc->mutex);
    const Result r = s.plc->resolveLocked(path.str(), list);
    if (r != 0)
        list.cleanup();
    return r;
}

Result ClientSession::explore(uint32_t, uint32_t, uint32_t scope, uint32_t itemCount,
                              const ExploreItem* items, uint32_t aidCount, const Aid* aids, Object** head,
                              int* requestHandle, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    SessionState& s = *d->state;
    // Cleared before the entry, so an early error leaves no stale pointer with the caller.
    if (head != nullptr)
        *head = nullptr;
    if (const Result r = enter(s, Op::Explore, requestHandle))
        return r;
    if (scope > 1)
        return invalidArgument();
    std::lock_guard<std::mutex> lock(s.plc->mutex);
    return s.plc->exploreLocked(items, itemCount, aids, aidCount, head);
}

// Loads the type info of `rid` once per session and keeps it in the ConfiguredTypes container,
// which is where get_typeinfo_ptr looks. The returned object is a child in the session's proxy
// tree, not a separate object for the caller.
Result ClientSession::explore(Rid rid, Object** out, int* requestHandle, uint64_t, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint32_t)
{
    SessionState& s = *d->state;
    if (out != nullptr)
        *out = nullptr;
    if (const Result r = enter(s, Op::ExploreRid, requestHandle, rid))
        return r;
    if (out == nullptr)
        return invalidArgument();
    Object* container = configuredTypes(s);
    if (container == nullptr)
        return make_error(genericErr_Disconnected, kovCode_Disconnected);
    Object* loaded = nullptr;
    // A RID loaded before gives the same object again, so redirects installed since then do not
    // show in it.
    if (container->get_object_from_id(rid, loaded, 0, 1, false) == 0) {
        *out = loaded;
        return 0;
    }
    auto data = std::make_shared<detail::TypeInfoData>();
    std::string name;
    bool isTypeInfo = true;
    {
        std::lock_guard<std::mutex> lock(s.plc->mutex);
        const KOVSim::detail::Program& p = *s.plc->program;
        const uint32_t top = uint32_t(rid) >> 24;
        // Block descriptions. The low 16 bits are the block number, but the full RID must match as
        // well: 0x91000005 and 0x92000005 both lead to block 5, and just the one equal to its
        // descriptionRid is accepted.
        if (top >= 0x91 && top <= 0x93) {
            auto it = p.blockByNumber.find(int(uint32_t(rid) & 0xFFFF));
            if (it == p.blockByNumber.end() || p.blocks[size_t(it->second)].descriptionRid != rid)
                return make_error(genericErr_NotFound, kovCode_NotFound);
            const KOVSim::detail::Block& b = p.blocks[size_t(it->second)];
            name = b.name;
            isTypeInfo = b.hasTypeInfo;
            data->classicSize = b.optimized ? 0 : b.sizeBytes;
            data->size = b.sizeBytes;
            data->members = memberInfos(*s.plc, rid, b.members);
        } else if (top == 0x94 && (uint32_t(rid) & 0xFFFFFF) >= 1 &&
                   (uint32_t(rid) & 0xFFFFFF) <= p.types.size()) {
            // The low 24 bits count from 1: 0x94000001 is types[0]. With 3 types, 0x94000003 is
            // the last, and 0x94000000 and 0x94000004 end in NotFound.
            const KOVSim::detail::StructType& t = p.types[(uint32_t(rid) & 0xFFFFFF) - 1];
            name = t.name;
            data->classicSize = t.sizeBytes;
            data->size = t.sizeBytes;
            data->members = memberInfos(*s.plc, rid, t.members);
        } else {
            return make_error(genericErr_NotFound, kovCode_NotFound);
        }
    }
    if (!isTypeInfo) {
        // The block's description exists but is no type info: an object without class.
        Object* o = ObjectAccess::newObject(rid, nullptr, name);
        // Kept in the container too, so the next explore of this RID returns it from there.
        // get_typeinfo_ptr has to reject it by its class.
        ObjectAccess::appendChild(container, o);
        *out = o;
        return 0;
    }
    data->session = d->state;
    TypeInfo* ti = ObjectAccess::newTypeInfo(rid, name);
    // Attached before the object joins the container, so a lookup there does not meet a type info
    // without its data.
    ObjectAccess::data(ti)->extra = data;
    ObjectAccess::appendChild(container, ti);
    *out = ti;
    return 0;
}

Result ClientSession::get_timeout(uint32_t& seconds, bool)
{
    SessionState& s = *d->state;
    s.plc->runCallHook(Op::GetTimeout);
    if (const Result r = s.plc->enterLocalCall(Op::GetTimeout, isLost(s)))
        return r;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Asked again under the mutex, since the session may have been lost after the entry check.
    // `seconds` stays untouched on every error.
    if (s.lost)
        return make_error(genericErr_Disconnected, kovCode_Disconnected);
    seconds = s.timeoutSeconds;
    return 0;
}

Result ClientSession::set_timeout(uint32_t seconds, bool)
{
    SessionState& s = *d->state;
    s.plc->runCallHook(Op::SetTimeout);
    if (const Result r = s.plc->enterLocalCall(Op::SetTimeout, isLost(s)))
        return r;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.lost)
        return make_error(genericErr_Disconnected, kovCode_Disconnected);
    // Zero is refused and the earlier timeout stays in force.
    if (seconds == 0)
        return invalidArgument();
    s.timeoutSeconds = seconds;
    return 0;
}

// The session keeps ownership: the destructor deletes this tree, so the caller must not. A lost
// session gives null even though the tree still exists.
Object* ClientSession::get_proxy_object_root()
{
    SessionState& s = *d->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lost ? nullptr : s.proxyRoot;
}

// ---------------------------------------------------------------------------------------------
// Type infos

Result TypeInfo::get_size_with_reserve(uint32_t& a, uint32_t& b, uint32_t& c) const
{
    // Gives the classic size, the size and the number of members, in that order. On failure none
    // of the three is written.
    const detail::TypeInfoData* data = detail::typeData(this);
    if (data == nullptr)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    a = data->classicSize;
    b = data->size;
    c = uint32_t(data->members.size());
    return 0;
}

VT_micro_description_iteration TypeInfo::get_first_member() const
{
    return VT_micro_description_iteration(this, 0);
}

// This is the end test of a walk: the index has run past the last member. For a type without
// members it is false straight away.
bool VT_micro_description_iteration::is_valid() const
{
    return detail::memberInfo(m_owner, m_index) != nullptr;
}

// Defines one accessor that reads a field of the current member, or gives the fallback when the
// position is not valid. `fn` carries its own parentheses, and type(...) turns the stored number
// into the return type, as for Rid.
#define KOV_MEMBER_FIELD(type, fn, field, fallback)                                                          \
    type VT_micro_description::fn const                                                                      \
    {                                                                                                        \
        const detail::TypeMemberInfo* i = detail::memberInfo(m_owner, m_index);                              \
        return i ? type(i->field) : type(fallback);                                                          \
    }

// The text belongs to the type info's data, so the pointer must not be used after the type info is
// gone.
const char* VT_micro_description::get_name() const
{
    const detail::TypeMemberInfo* i = detail::memberInfo(m_owner, m_index);
    return i ? i->name.c_str() : "";
}
KOV_MEMBER_FIELD(uint32_t, get_cvt(), cvt, 0)
KOV_MEMBER_FIELD(uint32_t, get_sdt(), sdt, 0)
KOV_MEMBER_FIELD(uint32_t, get_array_vt(), arrayVt, 0)
KOV_MEMBER_FIELD(bool, get_Flag_HmiAccessible(), accessible, false)
KOV_MEMBER_FIELD(bool, get_Flag_HmiReadOnly(), readOnly, false)
KOV_MEMBER_FIELD(bool, get_Flag_HmiVisible(), visible, false)
KOV_MEMBER_FIELD(Rid, get_typeinfo_rid(), typeRid, Rid(0))
#undef KOV_MEMBER_FIELD

uint32_t VT_micro_description::get_count(uint32_t dimension) const
{
    const detail::TypeMemberInfo* i = detail::memberInfo(m_owner, m_index);
    // Just dimension 0 exists. An array with count 5 and low 3 answers 5 and 3 for dimension 0,
    // and 0 and 0 for dimension 1.
    return i && dimension == 0 ? i->count : 0;
}

int32_t VT_micro_description::get_lower_bound(uint32_t dimension) const
{
    const detail::TypeMemberInfo* i = detail::memberInfo(m_owner, m_index);
    return i && dimension == 0 ? i->low : 0;
}

// Finds but never loads: the member's type info must already have been fetched with explore(rid),
// otherwise the result is null. A walk therefore explores get_typeinfo_rid() first and then asks
// here.
const TypeInfo* VT_micro_description::get_typeinfo_ptr(const TypeInfo* walked) const
{
    const detail::TypeMemberInfo* i = detail::memberInfo(m_owner, m_index);
    if (i == nullptr || i->typeRid == 0)
        return nullptr;
    // `walked` just supplies the session; the member itself still comes from m_owner. When given,
    // it must be a type info that explore filled.
    const TypeInfo* owner = walked ? walked : m_owner;
    std::shared_ptr<SessionState> s = detail::typeData(owner)->session.lock();
    if (!s)
        return nullptr;
    Object* container = configuredTypes(*s);
    Object* found = nullptr;
    if (container == nullptr || container->get_object_from_id(i->typeRid, found, 0, 1, false) != 0)
        return nullptr;
    // A block description without type info sits in the same container as an object without class;
    // this check keeps it from being cast to TypeInfo.
    const Class* cls = found->get_class();
    return cls && cls->is_class(ClassId_TypeInfo) ? static_cast<const TypeInfo*>(found) : nullptr;
}

} // namespace KOV

// ---------------------------------------------------------------------------------------------

namespace KOVSim {

KOV::ClientSession* Plc::connect(const KOV::LoginData&, StateListener listener, KOV::Result* result)
{
    // The session state holds this shared part, so the PLC's data lives on for the session even if
    // the last Plc handle goes away.
    std::shared_ptr<detail::PlcShared> plc = d->shared;
    {
        std::lock_guard<std::mutex> lock(plc->mutex);
        if (plc->refuseConnects) {
            if (result)
                *result = KOV::make_error(KOV::genericErr_Refused, KOV::kovCode_Refused);
            return nullptr;
        }
    }
    auto state = std::make_shared<detail::SessionState>();
    state->plc = plc;
    state->listener = std::move(listener);
    // The tree is complete before the session is listed or its dispatcher starts, so explore finds
    // its container from the first call on.
    KOV::Object* root = KOV::detail::ObjectAccess::newObject(
        0x0200, KOV::detail::classOf(KOV::ClassId_ProxyRoot), "ProxyRoot");
    KOV::Object* container = KOV::detail::ObjectAccess::newObject(
        KOV::Rid_ConfiguredTypes, KOV::detail::classOf(KOV::ClassId_Container), "ConfiguredTypes");
    KOV::detail::ObjectAccess::appendChild(root, container);
    state->proxyRoot = root;
    {
        // The list has its own mutex, apart from the one that guards the PLC's values. Its entries
        // are weak, so it does not keep a session alive.
        std::lock_guard<std::mutex> lock(plc->sessionsMutex);
        plc->sessions.push_back(state);
    }
    detail::startDispatcher(state);
    if (result)
        *result = 0;
    return KOV::detail::SessionAccess::create(state);
}

// ---------------------------------------------------------------------------------------------
// Explore and type infos: test controls

namespace detail {

KOV::Result PlcShared::enterLocalCall(Op op, bool lost)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++calls[size_t(op)];
    logCallLocked(op, 0, std::string());
    if (lost)
        return KOV::make_error(KOV::genericErr_Disconnected, KOV::kovCode_Disconnected);
    Fault& f = faults[size_t(op)];
    if (f.remaining > 0) {
        --f.remaining;
        return KOV::make_error(f.category, f.code);
    }
    return 0;
}

void PlcShared::runCallHook(Op op)
{
    std::function<void(int)> hook;
    int call = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        CallHook& h = callHooks[size_t(op)];
        if (!h.hook)
            return;
        // Copied and numbered under the lock, run without it. The hook may thus use the Plc
        // controls, even replace itself, without a deadlock, and parallel calls get different
        // numbers.
        hook = h.hook;
        call = ++h.calls;
    }
    hook(call);
}

} // namespace detail

void Plc::overrideBlockAttribute(uint16_t number, KOV::Aid aid, const KOV::Value* value)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    // Creates the entry or changes the one already there, so the last override for a block and
    // attribute holds.
    detail::PlcShared::AttributeOverride& o = d->shared->attributeOverrides[{number, uint32_t(aid)}];
    o.unreadable = value == nullptr;
    if (value != nullptr)
        o.value = *value;
}

void Plc::redirectMemberType(KOV::Rid typeRid, uint32_t memberIndex, KOV::Rid target)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    // memberInfos looks this up while loading. Pointing member 1 of 0x94000001 at 0x94000001 gives
    // a type that contains itself. The target is not checked here.
    d->shared->memberTypeRedirects[{uint32_t(typeRid), memberIndex}] = uint32_t(target);
}

void Plc::setCallHook(Op op, std::function<void(int call)> hook)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    // The count starts over, so the next call of this operation gets 1. An empty hook is skipped
    // by runCallHook and counts nothing.
    d->shared->callHooks[size_t(op)] = detail::PlcShared::CallHook{std::move(hook), 0};
}

void Plc::clearExploreControls()
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    // Type infos already loaded keep the redirects they were built with; just later loads see the
    // program's own types.
    d->shared->attributeOverrides.clear();
    d->shared->memberTypeRedirects.clear();
    d->shared->callHooks = {};
}

PlcPtr plcOf(KOV::ClientSession* session)
{
    if (session == nullptr)
        return nullptr;
    std::shared_ptr<detail::PlcShared> shared = KOV::detail::SessionAccess::state(session)->plc;
    std::lock_guard<std::mutex> lock(shared->mutex);
    // Reuses the living handle, or makes a new one when all earlier handles are gone. Doing both
    // under the mutex keeps two threads from making two handles for one PLC.
    if (PlcPtr p = shared->handle.lock())
        return p;
    auto* priv = new Plc::Private;
    priv->shared = shared;
    PlcPtr p = std::make_shared<Plc>(priv);
    shared->handle = p;
    return p;
}

void dropSession(KOV::ClientSession* session)
{
    if (session == nullptr)
        return;
    detail::SessionState* s = KOV::detail::SessionAccess::state(session);
    // Passing `s` limits the report to this session. The ClientSession object itself stays and
    // still has to be deleted by its owner.
    s->plc->notifySessions(StateSessionLost, true, s);
}

} // namespace KOVSim
