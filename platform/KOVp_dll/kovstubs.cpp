// Operations that the simulated PLC does not serve yet.

#include "kov_p.h"

namespace KOV {

namespace {
Result notSupported()
{
    return make_error(genericErr_NotSupported, kovCode_NotSupported);
}
} // namespace

struct detail::SessionPrivate
{
};

ClientSession::ClientSession(detail::SessionPrivate* dd) : d(dd) {}
ClientSession::~ClientSession()
{
    delete d;
}

Result ClientSession::get_variable_subrange_remote(Rid, uint32_t, const uint32_t*, Value*, int*, uint32_t,
                                                   uint32_t, uint32_t, uint32_t)
{
    return notSupported();
}
Result ClientSession::set_variable_subrange_remote(Rid, uint32_t, const uint32_t*, const Value*, uint32_t,
                                                   int*, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return notSupported();
}
Result ClientSession::get_variables_remote(uint32_t, MultiItem*, int*, uint32_t)
{
    return notSupported();
}
Result ClientSession::set_variables_remote(uint32_t, MultiItem*, uint32_t, int*, uint32_t, uint32_t)
{
    return notSupported();
}
Result ClientSession::get_variable_remote(Rid, Aid, Value&, int*, uint32_t, uint32_t)
{
    return notSupported();
}
Result ClientSession::resolve_address(const String&, AddressResolveList&, int*)
{
    return notSupported();
}
Result ClientSession::explore(uint32_t, uint32_t, uint32_t, uint32_t, const ExploreItem*, uint32_t,
                              const Aid*, Object**, int*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return notSupported();
}
Result ClientSession::explore(Rid, Object**, int*, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t)
{
    return notSupported();
}
Result ClientSession::get_timeout(uint32_t&, bool)
{
    return notSupported();
}
Result ClientSession::set_timeout(uint32_t, bool)
{
    return notSupported();
}
Object* ClientSession::get_proxy_object_root()
{
    return nullptr;
}
Result ClientSession::create_subscription(Subscription**, uint32_t, IServiceCallback*, uint32_t, uint32_t)
{
    return notSupported();
}
Result ClientSession::download_subscription_cb(Subscription*, uint32_t, IServiceCallback*, uint32_t)
{
    return notSupported();
}
Result ClientSession::delete_subscription_cb(Rid, uint32_t)
{
    return notSupported();
}

Result TypeInfo::get_size_with_reserve(uint32_t&, uint32_t&, uint32_t&) const
{
    return notSupported();
}
VT_micro_description_iteration TypeInfo::get_first_member() const
{
    return VT_micro_description_iteration(this, 0);
}
bool VT_micro_description_iteration::is_valid() const
{
    return false;
}
const char* VT_micro_description::get_name() const
{
    return "";
}
uint32_t VT_micro_description::get_cvt() const
{
    return 0;
}
uint32_t VT_micro_description::get_sdt() const
{
    return 0;
}
uint32_t VT_micro_description::get_array_vt() const
{
    return 0;
}
uint32_t VT_micro_description::get_count(uint32_t) const
{
    return 0;
}
int32_t VT_micro_description::get_lower_bound(uint32_t) const
{
    return 0;
}
bool VT_micro_description::get_Flag_HmiAccessible() const
{
    return false;
}
bool VT_micro_description::get_Flag_HmiReadOnly() const
{
    return false;
}
bool VT_micro_description::get_Flag_HmiVisible() const
{
    return false;
}
Rid VT_micro_description::get_typeinfo_rid() const
{
    return 0;
}
const TypeInfo* VT_micro_description::get_typeinfo_ptr(const TypeInfo*) const
{
    return nullptr;
}

Result Subscription::set_update_rate(uint32_t)
{
    return notSupported();
}
Result Subscription::add_subscription_item(uint32_t*, Rid, uint32_t, const uint32_t*, uint32_t, uint32_t,
                                           void*, uint32_t)
{
    return notSupported();
}
Result Subscription::set_disabled_remote(uint32_t)
{
    return notSupported();
}
Result Subscription::get_notice_cursor(NoticeCursor&)
{
    return notSupported();
}

NoticeCursor::NoticeCursor() = default;
NoticeCursor::~NoticeCursor() = default;
AttributeReference* NoticeCursor::get_current()
{
    return nullptr;
}
bool NoticeCursor::next()
{
    return false;
}
void NoticeCursor::end() {}
bool AttributeReference::test() const
{
    return false;
}
Result AttributeReference::reset(uint32_t)
{
    return notSupported();
}
void* AttributeReference::get_user_data() const
{
    return nullptr;
}
Result AttributeReference::get_handle(uint32_t&) const
{
    return notSupported();
}
Result AttributeReference::get_value(Value&) const
{
    return notSupported();
}

} // namespace KOV
