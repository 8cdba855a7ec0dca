// The ORB manager activates servants under their names, makes them reachable
// by corbaloc, binds them in a naming service when one is configured, and on
// deactivation waits for calls in progress before the servant may be deleted.
#include <gtest/gtest.h>

#include "ryzefhmiservice.h"
#include "ryzeforbmanager.h"
#include "ryzeftestcontrol.h"
#include "ryzeftesthelpers.h"

#include <omniORB4/Naming.hh>

#include <future>
#include <map>
#include <thread>

using ryzeftest::Args;
using ryzeftest::BlockingSyncServant;
using Op = RyZefTestControl::Op;
using Fault = RyZefTestControl::Fault;

namespace {

constexpr std::chrono::seconds kGenerous(30);

class OrbManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RyZefTestControl::reset();
        Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
        ASSERT_EQ(0, m_service.init(args.argc(), args.argv()));
        m_manager = m_service.getOrbManager();
    }
    void TearDown() override
    {
        m_service.fini();
        RyZefTestControl::reset();
    }

    std::string corbaloc(CORBA::Object_ptr ref, const std::string& name)
    {
        return "corbaloc::127.0.0.1:" + std::to_string(RyZefTestControl::iiopPortOf(ref)) + "/" + name;
    }

    RyZefHmiService m_service;
    RyZefOrbManager* m_manager = nullptr;
};

TEST_F(OrbManagerTest, ActivatedServantIsReachableByCorbalocUnderItsName)
{
    BlockingSyncServant servant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(&servant, "RyKovVarISvcSync", ref.out()));
    ASSERT_FALSE(CORBA::is_nil(ref));
    EXPECT_TRUE(m_manager->isActive("RyKovVarISvcSync"));
    EXPECT_EQ(0, m_manager->bindObjectToName(ref, "RyKovVarISvcSync"));
    EXPECT_TRUE(m_manager->isBound("RyKovVarISvcSync"));

    EXPECT_EQ(6, ryzeftest::callSync(m_manager->orb(), corbaloc(ref, "RyKovVarISvcSync"), 6));
    RyKovVarISvcSync_var typed = RyKovVarISvcSync::_narrow(ref);
    EXPECT_FALSE(CORBA::is_nil(typed));

    EXPECT_EQ(0, m_manager->unbindObject("RyKovVarISvcSync"));
    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref));
}

TEST_F(OrbManagerTest, RefusedActivations)
{
    BlockingSyncServant servant;
    BlockingSyncServant other;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(&servant, "A", ref.out()));

    CORBA::Object_ptr out = CORBA::Object::_nil();
    EXPECT_EQ(-1, m_manager->activatePersistentObject(&other, "A", out)) << "name already active";
    EXPECT_EQ(-1, m_manager->activatePersistentObject(&servant, "B", out)) << "servant already active";
    EXPECT_EQ(-1, m_manager->activatePersistentObject(nullptr, "C", out));
    EXPECT_EQ(-1, m_manager->activatePersistentObject(&other, "", out));
    EXPECT_EQ(-1, m_manager->activatePersistentObject(&other, nullptr, out));
    EXPECT_TRUE(CORBA::is_nil(out));
    EXPECT_FALSE(m_manager->isActive("B"));
    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref));
}

TEST_F(OrbManagerTest, BindAndUnbindWithoutNamingService)
{
    BlockingSyncServant servant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(&servant, "A", ref.out()));
    EXPECT_FALSE(m_manager->hasNamingService());
    EXPECT_EQ(-1, m_manager->bindObjectToName(ref, "NotActivatedHere"));
    EXPECT_EQ(-1, m_manager->bindObjectToName(CORBA::Object::_nil(), "A"));
    EXPECT_EQ(-1, m_manager->unbindObject("A")) << "never bound";
    EXPECT_EQ(0, m_manager->bindObjectToName(ref, "A"));
    EXPECT_EQ(0, m_manager->unbindObject("A"));
    EXPECT_FALSE(m_manager->isBound("A"));
    EXPECT_EQ(-1, m_manager->unbindObject("A"));
    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref));
}

TEST_F(OrbManagerTest, DeactivationEndsReachabilityAndGivesTheServantBack)
{
    auto* servant = new BlockingSyncServant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(servant, "A", ref.out()));
    const std::string address = corbaloc(ref, "A");
    EXPECT_EQ(1, ryzeftest::callSync(m_manager->orb(), address, 1));

    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref));
    EXPECT_FALSE(m_manager->isActive("A"));
    EXPECT_EQ(1u, servant->_refcount_value()) << "the POA still holds the servant";
    EXPECT_THROW(ryzeftest::callSync(m_manager->orb(), address, 1), CORBA::OBJECT_NOT_EXIST);
    EXPECT_EQ(-1, m_manager->deactivatePersistentObject(ref)) << "already deactivated";
    delete servant;

    // The name is free again.
    BlockingSyncServant again;
    CORBA::Object_var ref2;
    EXPECT_EQ(0, m_manager->activatePersistentObject(&again, "A", ref2.out()));
    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref2));
}

TEST_F(OrbManagerTest, DeactivationRefusesNilAndForeignReferences)
{
    EXPECT_EQ(-1, m_manager->deactivatePersistentObject(CORBA::Object::_nil()));
    CORBA::Object_var foreign = m_manager->orb()->string_to_object("corbaloc::127.0.0.1:1/Elsewhere");
    EXPECT_EQ(-1, m_manager->deactivatePersistentObject(foreign));
}

TEST_F(OrbManagerTest, DeactivationWaitsForTheCallInProgress)
{
    BlockingSyncServant servant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(&servant, "A", ref.out()));
    const std::string address = corbaloc(ref, "A");
    CORBA::ORB_ptr orb = m_manager->orb();
    auto call = std::async(std::launch::async, [&] { return ryzeftest::callSync(orb, address, 99); });
    ASSERT_TRUE(servant.waitBlocked(kGenerous));

    auto deactivation =
        std::async(std::launch::async, [&] { return m_manager->deactivatePersistentObject(ref); });
    // While the call is held, deactivation must not come back.
    EXPECT_EQ(std::future_status::timeout, deactivation.wait_for(std::chrono::milliseconds(300)));
    servant.release();
    EXPECT_EQ(0, deactivation.get());
    EXPECT_TRUE(servant.finished());
    EXPECT_EQ(1u, servant._refcount_value());
    EXPECT_EQ(99, call.get());
}

// A deactivation that gave up leaves the object deactivating under its name;
// repeated once the call has ended, it completes.
TEST_F(OrbManagerTest, DeactivationGivesUpWhenTheCallDoesNotEndAndCanBeRepeated)
{
    auto* servant = new BlockingSyncServant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(servant, "A", ref.out()));
    const std::string address = corbaloc(ref, "A");
    CORBA::ORB_ptr orb = m_manager->orb();
    auto call = std::async(std::launch::async, [&] { return ryzeftest::callSync(orb, address, 99); });
    ASSERT_TRUE(servant->waitBlocked(kGenerous));

    RyZefTestControl::setDeactivationTimeoutMs(50);
    EXPECT_EQ(-1, m_manager->deactivatePersistentObject(ref));
    EXPECT_GT(servant->_refcount_value(), 1u) << "the servant must not be deleted yet";
    EXPECT_TRUE(m_manager->isActive("A")) << "the deactivation has not completed";
    EXPECT_EQ(-1, m_manager->deactivatePersistentObject(ref)) << "the call still runs";
    BlockingSyncServant other;
    CORBA::Object_ptr out = CORBA::Object::_nil();
    EXPECT_EQ(-1, m_manager->activatePersistentObject(&other, "A", out)) << "the name is still taken";

    servant->release();
    EXPECT_EQ(99, call.get());
    // The POA lets go of the servant once the call has ended; the repeated
    // deactivation waits for that.
    RyZefTestControl::setDeactivationTimeoutMs(30000);
    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref));
    EXPECT_EQ(1u, servant->_refcount_value());
    EXPECT_FALSE(m_manager->isActive("A"));
    EXPECT_EQ(-1, m_manager->deactivatePersistentObject(ref)) << "already deactivated";
    delete servant;

    // The name is free again.
    CORBA::Object_var ref2;
    ASSERT_EQ(0, m_manager->activatePersistentObject(&other, "A", ref2.out()));
    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref2));
}

// The framework's stop tries each object once and then ends the ORB, whose
// destruction waits for the call that outlived the deactivation.
TEST_F(OrbManagerTest, FrameworkStopEndsAnObjectWhoseDeactivationGaveUp)
{
    BlockingSyncServant servant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(&servant, "A", ref.out()));
    const std::string address = corbaloc(ref, "A");
    CORBA::ORB_ptr orb = m_manager->orb();
    auto call = std::async(std::launch::async, [&] { return ryzeftest::callSync(orb, address, 99); });
    ASSERT_TRUE(servant.waitBlocked(kGenerous));
    RyZefTestControl::setDeactivationTimeoutMs(50);
    ASSERT_EQ(-1, m_manager->deactivatePersistentObject(ref));

    auto stop = std::async(std::launch::async, [&] { return m_service.fini(); });
    EXPECT_EQ(std::future_status::timeout, stop.wait_for(std::chrono::milliseconds(300)))
        << "the stop must not end the ORB under a running call";
    servant.release();
    EXPECT_EQ(0, stop.get());
    EXPECT_FALSE(m_manager->isActive("A"));
    EXPECT_EQ(99, call.get());
    EXPECT_EQ(1u, servant._refcount_value());
}

TEST_F(OrbManagerTest, FrameworkStopDeactivatesWhatIsStillActive)
{
    BlockingSyncServant servant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, m_manager->activatePersistentObject(&servant, "A", ref.out()));
    ASSERT_EQ(0, m_manager->bindObjectToName(ref, "A"));
    EXPECT_EQ(0, m_service.fini());
    EXPECT_EQ(1u, servant._refcount_value());
    EXPECT_FALSE(m_manager->isActive("A"));
    EXPECT_FALSE(m_manager->isBound("A"));
}

TEST_F(OrbManagerTest, InjectedFaults)
{
    BlockingSyncServant servant;
    CORBA::Object_var ref;

    RyZefTestControl::setFault(Op::Activate, "A", Fault::Fail);
    CORBA::Object_ptr out = CORBA::Object::_nil();
    EXPECT_EQ(-1, m_manager->activatePersistentObject(&servant, "A", out));
    EXPECT_FALSE(m_manager->isActive("A"));
    RyZefTestControl::setFault(Op::Activate, "A", Fault::ThrowCorba);
    EXPECT_THROW(m_manager->activatePersistentObject(&servant, "A", out), CORBA::INTERNAL);
    RyZefTestControl::setFault(Op::Activate, "A", Fault::None);
    ASSERT_EQ(0, m_manager->activatePersistentObject(&servant, "A", ref.out()));

    struct Case
    {
        Op op;
        Fault fault;
    };
    for (const Case& c : {Case{Op::Bind, Fault::Fail}, Case{Op::Bind, Fault::ThrowCorba}}) {
        RyZefTestControl::setFault(c.op, "A", c.fault);
        if (c.fault == Fault::Fail)
            EXPECT_EQ(-1, m_manager->bindObjectToName(ref, "A"));
        else
            EXPECT_THROW(m_manager->bindObjectToName(ref, "A"), CORBA::INTERNAL);
        EXPECT_FALSE(m_manager->isBound("A"));
    }
    RyZefTestControl::setFault(Op::Bind, "A", Fault::None);
    ASSERT_EQ(0, m_manager->bindObjectToName(ref, "A"));

    RyZefTestControl::setFault(Op::Unbind, "A", Fault::Fail);
    EXPECT_EQ(-1, m_manager->unbindObject("A"));
    EXPECT_TRUE(m_manager->isBound("A"));
    RyZefTestControl::setFault(Op::Unbind, "A", Fault::ThrowCorba);
    EXPECT_THROW(m_manager->unbindObject("A"), CORBA::INTERNAL);
    EXPECT_TRUE(m_manager->isBound("A"));

    RyZefTestControl::setFault(Op::Deactivate, "A", Fault::Fail);
    EXPECT_EQ(-1, m_manager->deactivatePersistentObject(ref));
    EXPECT_TRUE(m_manager->isActive("A"));
    RyZefTestControl::setFault(Op::Deactivate, "A", Fault::ThrowCorba);
    EXPECT_THROW(m_manager->deactivatePersistentObject(ref), CORBA::INTERNAL);
    EXPECT_TRUE(m_manager->isActive("A"));

    RyZefTestControl::reset();
    EXPECT_EQ(0, m_manager->unbindObject("A"));
    EXPECT_EQ(0, m_manager->deactivatePersistentObject(ref));
}

// A naming service in the framework's own ORB: one flat context.
class FakeNamingContext : public POA_CosNaming::NamingContext
{
public:
    void bind(const CosNaming::Name& n, CORBA::Object_ptr obj) override { rebind(n, obj); }
    void rebind(const CosNaming::Name& n, CORBA::Object_ptr obj) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refuse)
            throw CORBA::NO_PERMISSION();
        m_bindings[key(n)] = CORBA::Object::_duplicate(obj);
    }
    void bind_context(const CosNaming::Name&, CosNaming::NamingContext_ptr) override
    {
        throw CORBA::NO_IMPLEMENT();
    }
    void rebind_context(const CosNaming::Name&, CosNaming::NamingContext_ptr) override
    {
        throw CORBA::NO_IMPLEMENT();
    }
    CORBA::Object_ptr resolve(const CosNaming::Name& n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_bindings.find(key(n));
        if (it == m_bindings.end())
            throw CosNaming::NamingContext::NotFound(CosNaming::NamingContext::missing_node, n);
        return CORBA::Object::_duplicate(it->second);
    }
    void unbind(const CosNaming::Name& n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bindings.erase(key(n)) == 0)
            throw CosNaming::NamingContext::NotFound(CosNaming::NamingContext::missing_node, n);
    }
    CosNaming::NamingContext_ptr new_context() override { throw CORBA::NO_IMPLEMENT(); }
    CosNaming::NamingContext_ptr bind_new_context(const CosNaming::Name&) override
    {
        throw CORBA::NO_IMPLEMENT();
    }
    void destroy() override {}
    void list(CORBA::ULong, CosNaming::BindingList_out, CosNaming::BindingIterator_out) override
    {
        throw CORBA::NO_IMPLEMENT();
    }

    bool has(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bindings.count(name + "/") != 0;
    }
    void refuse(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refuse = on;
    }

private:
    static std::string key(const CosNaming::Name& n)
    {
        std::string k;
        for (CORBA::ULong i = 0; i < n.length(); ++i)
            k += std::string(n[i].id.in()) + "/" + n[i].kind.in();
        return k;
    }
    std::mutex m_mutex;
    bool m_refuse = false;
    std::map<std::string, CORBA::Object_var> m_bindings;
};

TEST(OrbManagerNamingServiceTest, BindsAndUnbindsInTheConfiguredNamingService)
{
    RyZefTestControl::reset();
    const std::string port = std::to_string(ryzeftest::freeLoopbackPort());
    RyZefHmiService service;
    Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:" + port, "-ORBInitRef",
               "NameService=corbaloc::127.0.0.1:" + port + "/NameService"});
    ASSERT_EQ(0, service.init(args.argc(), args.argv()));
    RyZefOrbManager* manager = service.getOrbManager();
    EXPECT_TRUE(manager->hasNamingService());

    FakeNamingContext names;
    CORBA::Object_var namesRef;
    ASSERT_EQ(0, manager->activatePersistentObject(&names, "NameService", namesRef.out()));

    BlockingSyncServant servant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, manager->activatePersistentObject(&servant, "RyKovVarISvcSync", ref.out()));
    ASSERT_EQ(0, manager->bindObjectToName(ref, "RyKovVarISvcSync"));
    EXPECT_TRUE(names.has("RyKovVarISvcSync"));
    EXPECT_EQ(0, manager->bindObjectToName(ref, "RyKovVarISvcSync")) << "a stale binding is replaced";

    // A name that was removed from the naming service meanwhile is gone either way.
    EXPECT_EQ(0, manager->unbindObject("RyKovVarISvcSync"));
    EXPECT_FALSE(names.has("RyKovVarISvcSync"));
    ASSERT_EQ(0, manager->bindObjectToName(ref, "RyKovVarISvcSync"));
    CosNaming::Name n;
    n.length(1);
    n[0].id = CORBA::string_dup("RyKovVarISvcSync");
    n[0].kind = CORBA::string_dup("");
    names.unbind(n);
    EXPECT_EQ(0, manager->unbindObject("RyKovVarISvcSync"));

    names.refuse(true);
    EXPECT_EQ(-1, manager->bindObjectToName(ref, "RyKovVarISvcSync"));
    EXPECT_FALSE(manager->isBound("RyKovVarISvcSync"));
    names.refuse(false);

    // The framework's stop unbinds what is still bound.
    ASSERT_EQ(0, manager->bindObjectToName(ref, "Other"));
    EXPECT_TRUE(names.has("Other"));
    EXPECT_EQ(0, manager->deactivatePersistentObject(ref));
    EXPECT_EQ(0, service.fini());
    EXPECT_FALSE(names.has("Other"));
}

} // namespace
