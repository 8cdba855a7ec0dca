// Subscription operations that the simulated PLC does not serve yet.

#include "kov_p.h"

namespace KOV {

namespace {
// Stands in for the subscription, cursor and reference calls with fixed answers: those returning a
// Result fail through notSupported(), the others give null or false or do nothing.
Result notSupported()
{
    return make_error(genericErr_NotSupported, kovCode_NotSupported);
}
} // namespace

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
// Null here and false from next() agree, so a loop over a cursor visits no reference.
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
// The output argument is left untouched, here and in get_value(), so callers must check the Result
// before using it.
Result AttributeReference::get_handle(uint32_t&) const
{
    return notSupported();
}
Result AttributeReference::get_value(Value&) const
{
    return notSupported();
}

} // namespace KOV
