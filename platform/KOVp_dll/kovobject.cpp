// Objects, classes and the callback interface's default bodies.

#include "kov_p.h"

namespace KOV {
namespace detail {

std::atomic<int> g_liveObjects{0};

namespace {
const Class s_classTypeInfo(ClassId_TypeInfo);
const Class s_classSubscription(ClassId_Subscription);
const Class s_classProxyRoot(ClassId_ProxyRoot);
const Class s_classContainer(ClassId_Container);
const Class s_classDataBlock(ClassId_DataBlock);
const Class s_classOB(ClassId_OrganizationBlock);
const Class s_classFB(ClassId_FunctionBlock);
const Class s_classFC(ClassId_Function);
} // namespace

const Class* classOf(uint32_t id)
{
    switch (id) {
    case ClassId_TypeInfo:
        return &s_classTypeInfo;
    case ClassId_Subscription:
        return &s_classSubscription;
    case ClassId_ProxyRoot:
        return &s_classProxyRoot;
    case ClassId_Container:
        return &s_classContainer;
    case ClassId_DataBlock:
        return &s_classDataBlock;
    case ClassId_OrganizationBlock:
        return &s_classOB;
    case ClassId_FunctionBlock:
        return &s_classFB;
    case ClassId_Function:
        return &s_classFC;
    default:
        return nullptr;
    }
}

std::recursive_mutex& ObjectAccess::treeMutex()
{
    static std::recursive_mutex m;
    return m;
}

Object* ObjectAccess::newObject(Rid rid, const Class* cls, const std::string& name)
{
    auto* d = new ObjectPrivate;
    d->rid = rid;
    d->cls = cls;
    d->name = name;
    return new Object(d);
}

TypeInfo* ObjectAccess::newTypeInfo(Rid rid, const std::string& name)
{
    auto* d = new ObjectPrivate;
    d->rid = rid;
    d->cls = &s_classTypeInfo;
    d->name = name;
    return new TypeInfo(d);
}

Subscription* ObjectAccess::newSubscription(Rid rid)
{
    auto* d = new ObjectPrivate;
    d->rid = rid;
    d->cls = &s_classSubscription;
    return new Subscription(d);
}

void ObjectAccess::appendChild(Object* parent, Object* child)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    child->d->parent = parent;
    child->d->nextSibling = nullptr;
    Object** slot = &parent->d->firstChild;
    while (*slot != nullptr)
        slot = &(*slot)->d->nextSibling;
    *slot = child;
}

void ObjectAccess::unlinkFromParent(Object* o)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    Object* parent = o->d->parent;
    if (parent == nullptr)
        return;
    Object** slot = &parent->d->firstChild;
    while (*slot != nullptr && *slot != o)
        slot = &(*slot)->d->nextSibling;
    if (*slot == o)
        *slot = o->d->nextSibling;
    o->d->parent = nullptr;
    o->d->nextSibling = nullptr;
}

void ObjectAccess::destroy(Object* o)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    while (o->d->firstChild != nullptr) {
        Object* child = o->d->firstChild;
        o->d->firstChild = child->d->nextSibling;
        child->d->parent = nullptr;
        child->d->nextSibling = nullptr;
        destroy(child);
    }
    delete o;
}

} // namespace detail

using detail::ObjectAccess;

Object::Object(detail::ObjectPrivate* dd) : d(dd)
{
    ++detail::g_liveObjects;
}

Object::~Object()
{
    delete d;
    --detail::g_liveObjects;
}

const Class* Object::get_class() const
{
    return d->cls;
}

Rid Object::get_rid() const
{
    return d->rid;
}

Result Object::get_name(String& name) const
{
    if (d->nameUnreadable)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    name = String(d->name);
    return 0;
}

Object* Object::get_sibling_Object() const
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    return d->nextSibling;
}

Object* Object::get_firstchild_Object() const
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    return d->firstChild;
}

Object* Object::get_parent_Object() const
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    return d->parent;
}

Result Object::s_remove_object_from_list(Object*& head, Object* object)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    if (object == nullptr || head == nullptr)
        return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
    Object** slot = &head;
    while (*slot != nullptr && *slot != object)
        slot = &(*slot)->d->nextSibling;
    if (*slot == nullptr)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    *slot = object->d->nextSibling;
    object->d->nextSibling = nullptr;
    return 0;
}

Result Object::delete_object()
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    ObjectAccess::unlinkFromParent(this);
    ObjectAccess::destroy(this);
    return 0;
}

Result Object::delete_child_object(Object* child, void*, void*, uint32_t)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    if (child == nullptr || child->d->parent != this)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    ObjectAccess::unlinkFromParent(child);
    ObjectAccess::destroy(child);
    return 0;
}

Result Object::get_variable_subrange(uint32_t aidCount, const Aid* aids, Value& out, uint32_t, uint32_t, bool,
                                     const void*, uint32_t) const
{
    if (aidCount != 1 || aids == nullptr)
        return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
    auto it = d->attributes.find(uint32_t(aids[0]));
    if (it == d->attributes.end())
        return make_error(genericErr_NotFound, kovCode_NotFound);
    return out.copy_value(it->second, false);
}

Result Object::get_object_from_id(Rid rid, Object*& out, uint32_t, uint32_t searchMode, bool) const
{
    std::lock_guard<std::recursive_mutex> lock(ObjectAccess::treeMutex());
    // Breadth-first over the descendants; search mode 1 looks at direct children only.
    std::vector<const Object*> level{this};
    while (!level.empty()) {
        std::vector<const Object*> next;
        for (const Object* o : level) {
            for (Object* c = o->d->firstChild; c != nullptr; c = c->d->nextSibling) {
                if (c->d->rid == rid) {
                    out = c;
                    return 0;
                }
                next.push_back(c);
            }
        }
        if (searchMode == 1)
            break;
        level.swap(next);
    }
    return make_error(genericErr_NotFound, kovCode_NotFound);
}

// ---------------------------------------------------------------------------------------------

IServiceCallback::~IServiceCallback() = default;
void IServiceCallback::callback_login(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_logout(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_explore(const ServiceCBData&, Object*, uint32_t) {}
void IServiceCallback::callback_download_object(const ServiceCBData&, Object*, uint32_t, uint32_t) {}
void IServiceCallback::callback_delete_object_remote(const ServiceCBData&, Rid) {}
void IServiceCallback::callback_delete_objects_remote(const ServiceCBData&, uint32_t, const Rid*) {}
void IServiceCallback::callback_get_variable_remote(const ServiceCBData&, const Value*) {}
void IServiceCallback::callback_set_variable_remote(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_get_variable_subrange_remote(const ServiceCBData&, const Value*) {}
void IServiceCallback::callback_set_variable_subrange_remote(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_get_link_remote(const ServiceCBData&, Rid) {}
void IServiceCallback::callback_add_link_remote(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_remove_link_remote(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_configure_subscription(const ServiceCBData&, Object*) {}
void IServiceCallback::callback_notice(const ServiceCBData&, Object*, uint32_t) {}
void IServiceCallback::callback_begin_sequence(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_end_sequence(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_get_multi_variables_remote(const ServiceCBData&, uint32_t, MultiItem*) {}
void IServiceCallback::callback_set_multi_variables_remote(const ServiceCBData&, uint32_t, MultiItem*) {}
void IServiceCallback::callback_set_variables_remote(const ServiceCBData&, uint32_t, MultiItem*) {}
void IServiceCallback::callback_get_variables_remote(const ServiceCBData&, uint32_t, MultiItem*) {}
void IServiceCallback::callback_resolve_address(const ServiceCBData&, AddressResolveList*) {}
void IServiceCallback::callback_invoke_remote_method(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_download_progress(uint32_t, uint32_t) {}
void IServiceCallback::callback_start_transaction(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_end_transaction(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_legitimate(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_delegitimate(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_legitimate_tls(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_delegitimate_tls(const ServiceCBData&, uint32_t) {}
void IServiceCallback::callback_check_support_for_tls(const ServiceCBData&, uint32_t) {}

} // namespace KOV
