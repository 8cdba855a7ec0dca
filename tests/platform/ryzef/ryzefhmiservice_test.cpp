// The framework base starts and ends the process's ORB, reports failures of
// the start, and offers the test hooks that services rely on in their tests.
#include <gtest/gtest.h>

#include "ryzefhmiservice.h"
#include "ryzeforbmanager.h"
#include "ryzeftestcontrol.h"
#include "ryzeftesthelpers.h"

#include <ace/ACE.h>

#include <cstring>

using ryzeftest::Args;

namespace {

class HmiServiceTest : public ::testing::Test
{
protected:
    void SetUp() override { RyZefTestControl::reset(); }
    void TearDown() override { RyZefTestControl::reset(); }
};

TEST_F(HmiServiceTest, InitStartsTheOrbAndFiniEndsIt)
{
    for (int round = 0; round < 2; ++round) {
        RyZefHmiService service;
        Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
        ASSERT_EQ(0, service.init(args.argc(), args.argv()));
        EXPECT_TRUE(service.isStarted());
        EXPECT_FALSE(CORBA::is_nil(service.getOrbManager()->orb()));
        EXPECT_EQ(0, service.fini());
        EXPECT_FALSE(service.isStarted());
        EXPECT_TRUE(CORBA::is_nil(service.getOrbManager()->orb()));
    }
    EXPECT_EQ(2, RyZefTestControl::initCalls());
    EXPECT_EQ(2, RyZefTestControl::finiCalls());
}

// The framework's ORB carries a batch of 100,000 items each way unless the
// service's arguments set another limit.
TEST_F(HmiServiceTest, MessageSizeLimitIsThirtyTwoMegabytesUnlessSet)
{
    struct Case
    {
        std::vector<std::string> extra;
        CORBA::ULong limit;
    };
    const Case cases[] = {
        {{}, 33554432u},
        {{"-ORBgiopMaxMsgSize", "4194304"}, 4194304u},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all = {"-ORBendPoint", "giop:tcp:127.0.0.1:"};
        all.insert(all.end(), c.extra.begin(), c.extra.end());
        RyZefHmiService service;
        Args args(all);
        ASSERT_EQ(0, service.init(args.argc(), args.argv()));
        EXPECT_EQ(c.limit, omniORB::giopMaxMsgSize());
        EXPECT_EQ(0, service.fini());
    }
}

TEST_F(HmiServiceTest, BadOrbOptionsFailTheStart)
{
    RyZefHmiService service;
    Args args({"-ORBendPoint"});
    EXPECT_EQ(-1, service.init(args.argc(), args.argv()));
    EXPECT_FALSE(service.isStarted());
    EXPECT_EQ(0, service.fini());
}

TEST_F(HmiServiceTest, EndpointInUseFailsTheStart)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(fd, 1));
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    RyZefHmiService service;
    Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
    EXPECT_EQ(-1, service.init(args.argc(), args.argv()));
    EXPECT_FALSE(service.isStarted());
    ::close(fd);
}

TEST_F(HmiServiceTest, OnlyOneServiceRunsTheProcesssOrb)
{
    RyZefHmiService first;
    Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    ASSERT_EQ(0, first.init(args.argc(), args.argv()));
    RyZefHmiService second;
    EXPECT_EQ(-1, second.init(args.argc(), args.argv()));
    EXPECT_FALSE(second.isStarted());
    EXPECT_EQ(-1, first.init(args.argc(), args.argv()));
    EXPECT_EQ(0, second.fini());
    EXPECT_TRUE(first.isStarted()) << "the second service's stop must leave the first one's ORB alone";
    EXPECT_EQ(0, first.fini());
    // Once the first has stopped, another may start.
    EXPECT_EQ(0, second.init(args.argc(), args.argv()));
    EXPECT_EQ(0, second.fini());
}

TEST_F(HmiServiceTest, ForcedInitResults)
{
    struct Case
    {
        int forced;
        int expected;
        bool started;
    };
    for (const Case& c : {Case{-1, -1, false}, Case{-2, -2, true}, Case{3, 3, true}}) {
        SCOPED_TRACE(c.forced);
        RyZefTestControl::forceInitResult(c.forced);
        RyZefHmiService service;
        Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
        EXPECT_EQ(c.expected, service.init(args.argc(), args.argv()));
        EXPECT_EQ(c.started, service.isStarted());
        EXPECT_EQ(0, service.fini());
    }
    RyZefTestControl::clearInitResult();
    RyZefHmiService service;
    Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    EXPECT_EQ(0, service.init(args.argc(), args.argv()));
    EXPECT_EQ(0, service.fini());
}

TEST_F(HmiServiceTest, ManagerRefusesEverythingBeforeTheStart)
{
    RyZefHmiService service;
    RyZefOrbManager* manager = service.getOrbManager();
    ASSERT_NE(nullptr, manager);
    ryzeftest::BlockingSyncServant servant;
    CORBA::Object_ptr ref = CORBA::Object::_nil();
    EXPECT_EQ(-1, manager->activatePersistentObject(&servant, "RyKovVarISvcSync", ref));
    EXPECT_TRUE(CORBA::is_nil(ref));
    EXPECT_EQ(-1, manager->unbindObject("RyKovVarISvcSync"));
    EXPECT_EQ(-1, manager->deactivatePersistentObject(ref));
}

TEST_F(HmiServiceTest, InfoCopiesIntoTheCallersBufferOrAllocates)
{
    RyZefHmiService service;
    char* text = nullptr;
    EXPECT_EQ(15, service.info(&text, 0));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("RyZefHmiService", text);
    delete[] text;

    char big[64];
    std::memset(big, 'x', sizeof big);
    char* p = big;
    EXPECT_EQ(15, service.info(&p, sizeof big));
    EXPECT_STREQ("RyZefHmiService", big);

    char small[6];
    std::memset(small, 'x', sizeof small);
    p = small;
    EXPECT_EQ(5, service.info(&p, sizeof small));
    EXPECT_STREQ("RyZef", small);
}

TEST_F(HmiServiceTest, DefaultHostOperations)
{
    RyZefHmiService service;
    EXPECT_EQ(0, service.suspend());
    EXPECT_EQ(0, service.resume());
    bool ready = false;
    service.isReadyToStop(0, &ready);
    EXPECT_TRUE(ready);
    service.isReadyToStop(0, nullptr);
    EXPECT_EQ(0, service.onMessage(1, "host", "text"));
}

TEST_F(HmiServiceTest, PrintExceptionNamesTheException)
{
    ::testing::internal::CaptureStdout();
    ryZefPrintException(CORBA::INTERNAL(7, CORBA::COMPLETED_NO), "ANY EXCEPTION");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ANY EXCEPTION"));
    EXPECT_NE(std::string::npos, out.find("INTERNAL"));
    EXPECT_NE(std::string::npos, out.find("0x7"));
}

} // namespace
