// The communication library's explore and type-info road over the demo PLC,
// with the controls the browsing tests drive it by: a block whose description
// is no type info, attribute overrides, member type redirects, call hooks,
// and timeouts that honour injected faults but not a stopped PLC.

#include "kovtesthelpers.h"

#include <memory>
#include <string>
#include <vector>

using namespace kovtest;

namespace {

class TypeInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plc = loadDemo();
        ASSERT_TRUE(plc);
        KOV::Result r = -1;
        session.reset(plc->connect(
            KOV::LoginData(), [](long) {}, &r));
        ASSERT_TRUE(session);
        ASSERT_EQ(0, r);
    }

    KOV::Object* container()
    {
        KOV::Object* c = nullptr;
        EXPECT_EQ(0, session->get_proxy_object_root()->get_object_from_id(0x219, c, 0, 3, false));
        return c;
    }

    // The DB list as the browsing job asks for it, freed on destruction.
    struct BlockList
    {
        KOV::Object* head = nullptr;
        ~BlockList()
        {
            while (head != nullptr) {
                KOV::Object* o = head;
                KOV::Object::s_remove_object_from_list(head, o);
                o->delete_object();
            }
        }
    };
    KOV::Result exploreBlocks(BlockList& list)
    {
        KOV::ExploreItem item;
        item.m_ridWord = 8;
        item.m_value.set_value(KOV::Rid(0x0A0E));
        const KOV::Aid aids[] = {0xE9, 0x9D9, 0x1E99, 0x20D6};
        int io = -1;
        return session->explore(3, 0, 1, 1, &item, 4, aids, &list.head, &io, 1, 0, 0, 0, 0);
    }
    static KOV::Object* withRid(const BlockList& list, uint32_t rid)
    {
        for (KOV::Object* o = list.head; o != nullptr; o = o->get_sibling_Object()) {
            if (uint32_t(o->get_rid()) == rid)
                return o;
        }
        return nullptr;
    }

    KOVSim::PlcPtr plc;
    std::unique_ptr<KOV::ClientSession> session;
};

} // namespace

TEST_F(TypeInfoTest, ABlockWithoutTypeInfoExploresToAnObjectWithoutClassBelowTheConfiguredTypes)
{
    const int liveBefore = KOVSim::liveObjectCount();
    int io = -1;
    KOV::Object* archive = nullptr;
    ASSERT_EQ(0, session->explore(KOV::Rid(0x9200003C), &archive, &io, 0x40, 0, 0, 0, 0, 0, 0)); // DB60
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ(nullptr, archive->get_class());
    EXPECT_EQ(container(), archive->get_parent_Object());
    KOV::Object* again = nullptr;
    ASSERT_EQ(0, session->explore(KOV::Rid(0x9200003C), &again, &io, 0x40, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(archive, again);
    ASSERT_EQ(0, container()->delete_child_object(archive, nullptr, nullptr, 0));
    EXPECT_EQ(liveBefore, KOVSim::liveObjectCount());
}

TEST_F(TypeInfoTest, OverriddenAttributesReplaceOrLeaveOutThePlcsOwn)
{
    const KOV::Value udint(static_cast<int32_t>(5));
    plc->overrideBlockAttribute(10, KOV::Aid(KOV::Aid_ObjectName), nullptr);
    plc->overrideBlockAttribute(10, KOV::Aid(KOV::Aid_AccessProtection), nullptr);
    plc->overrideBlockAttribute(20, KOV::Aid(KOV::Aid_Description), &udint);
    BlockList list;
    ASSERT_EQ(0, exploreBlocks(list));
    KOV::Object* line = withRid(list, 0x8A0E000A);
    KOV::Object* motors = withRid(list, 0x8A0E0014);
    ASSERT_TRUE(line != nullptr && motors != nullptr);
    KOV::String name;
    EXPECT_TRUE(isProperFailure(line->get_name(name)));
    KOV::Value v;
    const KOV::Aid protection = 0x20D6, number = 0x9D9, description = 0x1E99;
    EXPECT_TRUE(isProperFailure(line->get_variable_subrange(1, &protection, v, 0, 0, true, nullptr, 0)));
    EXPECT_EQ(0, line->get_variable_subrange(1, &number, v, 0, 0, true, nullptr, 0)) << "untouched";
    ASSERT_EQ(0, motors->get_variable_subrange(1, &description, v, 0, 0, true, nullptr, 0));
    EXPECT_EQ(udint, v);
    EXPECT_EQ(0, motors->get_name(name));
    EXPECT_EQ(std::string("Motors"), name.c_str());

    plc->clearExploreControls();
    BlockList plain;
    ASSERT_EQ(0, exploreBlocks(plain));
    EXPECT_EQ(0, withRid(plain, 0x8A0E000A)->get_name(name));
}

TEST_F(TypeInfoTest, ARedirectedMemberNamesTheTypeInfoItWasGiven)
{
    int io = -1;
    KOV::Object* axes = nullptr;
    ASSERT_EQ(0, session->explore(KOV::Rid(0x92000032), &axes, &io, 0x40, 0, 0, 0, 0, 0, 0)); // DB50
    const KOV::Rid axis = static_cast<KOV::TypeInfo*>(axes)->get_first_member().get_typeinfo_rid();
    ASSERT_NE(0u, uint32_t(axis));
    plc->redirectMemberType(axis, 1, axis); // Axis.limits
    KOV::Object* axisType = nullptr;
    ASSERT_EQ(0, session->explore(axis, &axisType, &io, 0x40, 0, 0, 0, 0, 0, 0));
    auto member = static_cast<KOV::TypeInfo*>(axisType)->get_first_member();
    member.get_next();
    EXPECT_EQ(std::string("limits"), member.get_name());
    EXPECT_EQ(axis, member.get_typeinfo_rid());
    EXPECT_EQ(axisType, member.get_typeinfo_ptr(static_cast<KOV::TypeInfo*>(axisType)));
    while (KOV::Object* c = container()->get_firstchild_Object())
        ASSERT_EQ(0, container()->delete_child_object(c, nullptr, nullptr, 0));
}

TEST_F(TypeInfoTest, AHookRunsAtTheStartOfTheNthCallBeforeTheCallDoesAnything)
{
    std::vector<int> seen;
    KOV::ClientSession* s = session.get();
    plc->setCallHook(KOVSim::Op::ExploreRid, [&seen, this](int call) {
        seen.push_back(call);
        if (call == 2)
            plc->injectFault(KOVSim::Op::ExploreRid, KOV::genericErr_Refused, 1);
    });
    int io = -1;
    KOV::Object* o = nullptr;
    EXPECT_EQ(0, s->explore(KOV::Rid(0x9200000A), &o, &io, 0x40, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(isProperFailure(s->explore(KOV::Rid(0x92000014), &o, &io, 0x40, 0, 0, 0, 0, 0, 0)));
    EXPECT_EQ(0, s->explore(KOV::Rid(0x92000014), &o, &io, 0x40, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
    plc->setCallHook(KOVSim::Op::ExploreRid, {});
    EXPECT_EQ(0, s->explore(KOV::Rid(0x9300001E), &o, &io, 0x40, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(3u, seen.size());
    while (KOV::Object* c = container()->get_firstchild_Object())
        ASSERT_EQ(0, container()->delete_child_object(c, nullptr, nullptr, 0));
}

TEST_F(TypeInfoTest, TimeoutsAnswerInjectedFaultsAndALostSessionButNotAStoppedPlc)
{
    uint32_t seconds = 0;
    plc->injectFault(KOVSim::Op::GetTimeout, KOV::genericErr_Refused, 1);
    EXPECT_TRUE(isProperFailure(session->get_timeout(seconds, true)));
    plc->injectFault(KOVSim::Op::SetTimeout, KOV::genericErr_Refused, 1);
    EXPECT_TRUE(isProperFailure(session->set_timeout(30, true)));
    ASSERT_EQ(0, session->get_timeout(seconds, true));
    EXPECT_EQ(10u, seconds) << "the failed set changed nothing";

    plc->stop();
    EXPECT_EQ(0, session->set_timeout(30, true));
    ASSERT_EQ(0, session->get_timeout(seconds, true));
    EXPECT_EQ(30u, seconds);
    plc->start();

    KOVSim::dropSession(session.get());
    EXPECT_EQ(0x11u, KOV::error_category(session->get_timeout(seconds, true)));
    EXPECT_EQ(0x11u, KOV::error_category(session->set_timeout(10, true)));
}
