// Inside of the communication library: object data and session internals. Not installed, not
// included by the module.

#pragma once

#include "kov.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace KOV {
namespace detail {

// Live objects handed out by the library, for leak checks in tests.
extern std::atomic<int> g_liveObjects;

struct ObjectPrivate
{
    Rid rid = 0;
    const Class* cls = nullptr;
    std::string name;
    bool nameUnreadable = false; // get_name fails (a test control of the simulated PLC)
    std::map<uint32_t, Value> attributes;
    Object* parent = nullptr;
    Object* firstChild = nullptr;
    Object* nextSibling = nullptr;
    // Extra data of derived kinds (type info members, subscription state), owned.
    std::shared_ptr<void> extra;
};

struct ObjectAccess
{
    // Guards the links of every object tree and list (parents, children, siblings).
    static std::recursive_mutex& treeMutex();
    static Object* newObject(Rid rid, const Class* cls, const std::string& name);
    static TypeInfo* newTypeInfo(Rid rid, const std::string& name);
    static Subscription* newSubscription(Rid rid);
    static ObjectPrivate* data(const Object* o) { return o->d; }
    // Appends child as the last child of parent.
    static void appendChild(Object* parent, Object* child);
    // Unlinks from the parent's child list (no-op without a parent).
    static void unlinkFromParent(Object* o);
    static void destroy(Object* o);
};

const Class* classOf(uint32_t id);

// The library's own writes into a value: raw bytes straight into a blob,
// without a Blob in between.
struct ValueAccess
{
    static void setBlob(Value& value, const void* data, uint32_t length)
    {
        value.setBytes(vt_Blob, length, data, length);
    }
};

} // namespace detail
} // namespace KOV
