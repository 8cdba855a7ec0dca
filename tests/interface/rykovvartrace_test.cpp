// The trace module: the inline test before any argument is evaluated, the
// module-name form, the source-file text, and the default trace object.
#include <gtest/gtest.h>

#include "rykovvartrace.h"

#include <string>

// Drives the trace macros under different configurations and checks the captured entries. The top
// four bits of a configuration word or trace code hold a level, the lower 28 bits a set of
// classes. setModuleConfig passes a word on to a cached record, and the inline test reads that
// record before any argument of a trace is evaluated. A trace that passes is formatted and reaches
// the capture with its module, level, classes, file and line. The configuration is shared by the
// whole process, so the fixture sets it before each test and clears it afterwards.
RYKOVVAR_TRACE_FILE("rykovvartrace_test");

namespace {

int g_evaluations = 0;

// Counts its own calls, so a test can tell whether a macro evaluated its arguments.
unsigned countedArgument()
{
    ++g_evaluations;
    return 0x80000022u;
}

// Every test starts from a known configuration of both trace objects and
// captures the output.
class TraceModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Level 7 and all 28 classes are enabled for both modules, so a test needs to name only
        // what it restricts.
        RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x7FFFFFFFu);
        RyTrc::setModuleConfig("default", 0x7FFFFFFFu);
        g_evaluations = 0;
    }
    void TearDown() override
    {
        RyTrc::clearModuleConfig(ryKovVarSvcTrcModuleName);
        RyTrc::clearModuleConfig("default");
    }
    // Collects what is written during one test. A test that checks several configurations in a row
    // has to clear it between them.
    RyTrcCapture m_capture;
};

// A trace is active when bit 0 of the flags is clear, its level is not above the enabled level,
// and every class it asks for is enabled. For example, code 0x00000401 asks for bits 0 and 10; the
// cached word 0x70000400 has only bit 10, so the trace is refused although its level is 0.
TEST(TraceFastTest, LevelClassAndFlagsWord)
{
    struct Case
    {
        const char* name;
        unsigned cached;
        unsigned flags;
        unsigned code;
        bool active;
    };
    // In the last row level 8 is compared with level 7. As a signed number the code's level would
    // be negative and would wrongly pass.
    const Case cases[] = {
        {"start value passes everything", 0x7FFFFFFF, 0, 0x70000401, true},
        {"enabled level 1 refuses level 2", 0x1FFFFFFF, 0, 0x20000401, false},
        {"enabled level 2 takes level 2", 0x2FFFFFFF, 0, 0x20000401, true},
        {"level 0 passes at enabled level 0", 0x0FFFFFFF, 0, 0x00000401, true},
        {"class outside the enabled ones, even at level 0", 0x7FFFFBFF, 0, 0x00000401, false},
        {"one of two requested classes missing", 0x70000400, 0, 0x00000401, false},
        {"exactly the requested classes", 0x20000401, 0, 0x20000401, true},
        {"off switch at level 0", 0x7FFFFFFF, 1, 0x00000401, false},
        {"off switch at level 7", 0x7FFFFFFF, 1, 0x70000001, false},
        {"other flag bits do not switch off", 0x7FFFFFFF, 0xFFFFFFFE, 0x20000401, true},
        {"highest level, bit 31 compared unsigned", 0x7FFFFFFF, 0, 0x80000001, false},
    };
    for (const auto& c : cases) {
        // A local record keeps this test independent of the configured modules, so it needs no
        // fixture.
        RyTrcCachedInfo_ info;
        info.levelClasses = c.cached;
        info.flags = c.flags;
        EXPECT_EQ(c.active,
                  ryKovVarTrc::fastTest(info, ryKovVarTrc::levelOf(c.code), ryKovVarTrc::maskOf(c.code)))
            << c.name;
    }
}

TEST_F(TraceModule, WrittenOnlyWhenTheConfiguredWordAllowsIt)
{
    struct Case
    {
        unsigned configured;
        bool off;
        bool written;
    };
    // The third row enables level 2 but lacks bit 10, which code 0x20000401 asks for. The fourth
    // enables everything yet is switched off, and the last enables exactly what is asked.
    const Case cases[] = {
        {0x1FFFFFFF, false, false}, {0x2FFFFFFF, false, true}, {0x2FFFFBFF, false, false},
        {0x7FFFFFFF, true, false},  {0x20000401, false, true},
    };
    for (const auto& c : cases) {
        RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, c.configured, c.off);
        m_capture.clear();
        // The leading %s stands for the module name and is filled in by the macro; the caller
        // passes only the arguments after it.
        RYKOVVAR_TRACE(0x20000401, "%s case 0x%08x", c.configured);
        EXPECT_EQ(c.written ? 1u : 0u, m_capture.entries().size()) << std::hex << c.configured;
        // The function form takes level and classes separately, here the two halves of 0x20000401,
        // and must agree with the macro.
        EXPECT_EQ(c.written, ryKovVarSvcTrcIsActive(0x20000000u, 0x401u)) << std::hex << c.configured;
    }
}

TEST_F(TraceModule, DisabledTraceEvaluatesNoArgument)
{
    RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x1FFFFFFF);
    RYKOVVAR_TRACE(0x20000401, "%s result 0x%08x", countedArgument());
    // The first trace is level 2 against an enabled level of 1 and leaves the counter alone. This
    // one is level 0 and passes, which accounts for the single evaluation.
    RYKOVVAR_TRACE(0x00000801, "%s result 0x%08x", countedArgument()); // class 11 enabled, level 0
    EXPECT_EQ(1, g_evaluations);
    // All levels and classes are enabled again, so only the off switch can hold back the next
    // trace.
    RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x7FFFFFFF, true);
    RYKOVVAR_TRACE(0x00000001, "%s result 0x%08x", countedArgument());
    EXPECT_EQ(1, g_evaluations);
    EXPECT_EQ(1u, m_capture.entries().size());
}

TEST_F(TraceModule, ConfigurationChangeRewritesTheCachedWords)
{
    RYKOVVAR_TRACE(0x20000001, "registers the record");
    RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x1FFFFFFF);
    // No trace call lies in between: the change itself has to update the cached words, otherwise
    // the inline test would go on using the old ones.
    EXPECT_EQ(0x1FFFFFFFu, ryKovVarSvcTrcCachedInfo.levelClasses.load());
    EXPECT_EQ(0u, ryKovVarSvcTrcCachedInfo.flags.load());
    RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x3FFFFFFF, true);
    EXPECT_EQ(0x3FFFFFFFu, ryKovVarSvcTrcCachedInfo.levelClasses.load());
    // Only the off bit is compared, so other bits in the flags word do not matter.
    EXPECT_EQ(1u, ryKovVarSvcTrcCachedInfo.flags.load() & RyTrcFlagOff);
}

TEST_F(TraceModule, ModuleNameFormAndSourceFileText)
{
    const long long r = 0x80000022LL;
    // The trace call must stay on the line directly below, since the captured line number is
    // compared with this value.
    const int line = __LINE__ + 1;
    RYKOVVAR_TRACE(0x20000401, "%s ryKovVarFunctions::readVarSync: result 0x%08x", static_cast<unsigned>(r));
    RYKOVVAR_TRACE(0x20000101, "ryKovVarFunctions::plain %d", -5);
    RYKOVVAR_TRACE(0x20000101, "%s entry >>>>>");
    const auto entries = m_capture.entries();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("RyKovVarService ryKovVarFunctions::readVarSync: result 0x80000022", entries[0].text);
    // The file text is a fixed source path followed by the name given to RYKOVVAR_TRACE_FILE.
    EXPECT_EQ("\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/rykovvartrace_test", entries[0].file);
    EXPECT_EQ(line, entries[0].sourceLine);
    EXPECT_EQ("RyKovVarService", entries[0].module);
    EXPECT_EQ(2u, entries[0].level);
    EXPECT_EQ(0x401u, entries[0].classes);
    // Without a leading %s the module name is left out of the text, although the entry still
    // carries it as a separate field.
    EXPECT_EQ("ryKovVarFunctions::plain -5", entries[1].text);
    EXPECT_EQ("RyKovVarService entry >>>>>", entries[2].text);
}

TEST_F(TraceModule, ClientTextIsOnlyAnArgument)
{
    // Contains conversion specifiers, quotes, non-ASCII characters and a line break. Used as a
    // format string, the %s and %n would access arguments that do not exist.
    const QString client = QString::fromUtf8("DB1.%s%n\"Grüße\"\nnext");
    RYKOVVAR_TRACE(0x00000401, "%s address %s", RYKOVVAR_QS(client));
    const auto entries = m_capture.entries();
    ASSERT_EQ(1u, entries.size());
    // Printed as it stands; its line break cannot start a line of its own.
    EXPECT_EQ("RyKovVarService address DB1.%s%n\"Grüße\"\\nnext", entries[0].text);
}

TEST_F(TraceModule, DefaultObjectDecidesForTheDefaultForm)
{
    // The word ends in D, so bit 1 is clear, and the default trace below asks for exactly that
    // class, 0x2.
    RyTrc::setModuleConfig("default", 0x0FFFFFFD); // class 1 not enabled
    EXPECT_FALSE(defaultTrcIsActive(0x00000000u, 0x2u));
    RYKOVVAR_TRACE_DEFAULT(0x2, "%s not written");
    EXPECT_TRUE(m_capture.entries().empty());

    RyTrc::setModuleConfig("default", 0x0FFFFFFF);
    // Switching the module off shows that it has no say in the default form: the default object
    // decides, while the entry is still written under the module's name.
    RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x7FFFFFFF, true);
    EXPECT_TRUE(defaultTrcIsActive(0x00000000u, 0x2u));
    RYKOVVAR_TRACE_DEFAULT(0x2, "%s written through the module object");
    const auto entries = m_capture.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("RyKovVarService", entries[0].module);
    EXPECT_EQ("RyKovVarService written through the module object", entries[0].text);
}

TEST(TraceModuleObject, CreatedOnceWithTheClassTables)
{
    RyTrc* obj = ryKovVarSvcTrcObj();
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(obj, ryKovVarSvcTrcObj());
    EXPECT_EQ("RyKovVarService", obj->moduleName());
    struct Entry
    {
        int bit;
        const char* name;
        const char* description;
    };
    // Bits without a class of their own answer with a question mark and an empty description. Bits
    // 0 and 10 are the two classes behind the 0x401 used in the tests above.
    const Entry entries[] = {
        {0, "Service", "The Rykovservice itself"},
        {3, "?", ""},
        {7, "ryKOVBase", "Module used in ryKovVar und ryKovDom"},
        {10, "trace Errors", "used for all errormessages in the ryKovservice modules"},
        {15, "browsing", "all informations and data of browsing internal only!"},
        {17, "?", ""},
        {23, "request admin", "trace request administration"},
        {27, "?", ""},
    };
    for (const auto& e : entries) {
        EXPECT_EQ(e.name, obj->className(e.bit)) << e.bit;
        EXPECT_EQ(e.description, obj->classDescription(e.bit)) << e.bit;
    }
}

} // namespace
