// The generated skeletons answer _is_a for their own interface and for
// CORBA::Object only.
#include <gtest/gtest.h>

#include "rykovvarsvc.hh"

namespace {

// Gives the generated skeletons small concrete servants, so that their inherited _is_a can be
// called directly as an ordinary member function, without activating an object or going through a
// reference. The operations only fill their out parameters and return 0, because the tests never
// call them. One table drives the _is_a answers of all three servants. The remaining tests look at
// the repository ids, the type codes and the octet sequence carried in an Any.
class SyncServant : public POA_RyKovVarISvcSync
{
public:
    CORBA::Long allSync(CORBA::Long, CORBA::Long, const RyKovVarCorbaBinarySeq&, CORBA::Long& out,
                        RyKovVarCorbaBinarySeq_out data, CORBA::Long, CORBA::Long) override
    {
        out = 0;
        // A variable-length out parameter is allocated by the servant and then belongs to the
        // caller, so it needs a fresh sequence even when there is no data to return.
        data = new RyKovVarCorbaBinarySeq;
        return 0;
    }
    CORBA::Long registerClient(RyKovVarISvcAsyncSink_ptr, CORBA::Long& id) override
    {
        id = 0;
        return 0;
    }
    CORBA::Long unregisterClient(CORBA::Long) override { return 0; }
};

class AsyncServant : public POA_RyKovVarISvcAsync
{
public:
    CORBA::Long allAsync(CORBA::Long, CORBA::Long, const RyKovVarCorbaBinarySeq&, CORBA::Long,
                         CORBA::Long& req, CORBA::Long) override
    {
        req = 0;
        return 0;
    }
};

class SinkServant : public POA_RyKovVarISvcAsyncSink
{
public:
    void notifyAllAsync(CORBA::Long, CORBA::Long, CORBA::Long, const RyKovVarCorbaBinarySeq&,
                        CORBA::Long) override
    {
    }
};

struct IsACase
{
    const char* repoId;
    bool sync;
    bool async;
    bool sink;
};

// Each row gives the expected answer per servant. The Async and AsyncSink ids share their
// beginning, so a comparison by prefix would fail the second or third row.
const IsACase kCases[] = {
    {"IDL:RyKovVarISvcSync:1.0", true, false, false},
    {"IDL:RyKovVarISvcAsync:1.0", false, true, false},
    {"IDL:RyKovVarISvcAsyncSink:1.0", false, false, true},
    {"IDL:omg.org/CORBA/Object:1.0", true, true, true},
    {"IDL:Unknown:1.0", false, false, false},
};

TEST(RemoteInterface, IsAAnswersOwnIdAndObjectOnly)
{
    SyncServant sync;
    AsyncServant async;
    SinkServant sink;
    for (const auto& c : kCases) {
        EXPECT_EQ(c.sync, static_cast<bool>(sync._is_a(c.repoId))) << c.repoId;
        EXPECT_EQ(c.async, static_cast<bool>(async._is_a(c.repoId))) << c.repoId;
        EXPECT_EQ(c.sink, static_cast<bool>(sink._is_a(c.repoId))) << c.repoId;
    }
}

TEST(RemoteInterface, RepositoryIdsAndTypeCodes)
{
    EXPECT_STREQ("IDL:RyKovVarISvcSync:1.0", RyKovVarISvcSync::_PD_repoId);
    EXPECT_STREQ("IDL:RyKovVarISvcAsync:1.0", RyKovVarISvcAsync::_PD_repoId);
    EXPECT_STREQ("IDL:RyKovVarISvcAsyncSink:1.0", RyKovVarISvcAsyncSink::_PD_repoId);
    EXPECT_STREQ("RyKovVarCorbaBinarySeq", _tc_RyKovVarCorbaBinarySeq->name());
    EXPECT_EQ(CORBA::tk_alias, _tc_RyKovVarCorbaBinarySeq->kind());
    CORBA::TypeCode_var content = _tc_RyKovVarCorbaBinarySeq->content_type();
    EXPECT_EQ(CORBA::tk_sequence, content->kind());
    // A length of 0 in a sequence type code means unbounded, not empty.
    EXPECT_EQ(0u, content->length());
    EXPECT_STREQ("RyKovVarISvcSync", _tc_RyKovVarISvcSync->name());
    EXPECT_STREQ("RyKovVarISvcAsync", _tc_RyKovVarISvcAsync->name());
    EXPECT_STREQ("RyKovVarISvcAsyncSink", _tc_RyKovVarISvcAsyncSink->name());
}

TEST(RemoteInterface, SequenceThroughAny)
{
    RyKovVarCorbaBinarySeq seq;
    seq.length(3);
    seq[0] = 1;
    seq[1] = 2;
    seq[2] = 0xFF;
    CORBA::Any any;
    // Insertion by reference copies the sequence. The pointer extracted below still belongs to the
    // Any: it must not be deleted and is valid only while the Any lives.
    any <<= seq;
    const RyKovVarCorbaBinarySeq* back = nullptr;
    ASSERT_TRUE(any >>= back);
    ASSERT_EQ(3u, back->length());
    EXPECT_EQ(0xFF, (*back)[2]);
}

} // namespace
