// The browsing job against the simulated PLC: the data-model file of the demo
// program element by element, the placeholders for unreadable attributes,
// every way a job ends early (with the session timeout, the library objects
// and the previous file given back), the depth limit of the member walk, and
// the file handling with its writer.
#include "browsingfixture.h"

#include <QDateTime>
#include <QDir>
#include <QRecursiveMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <sys/resource.h>

#include "rykovbase.h"
#include "rykovvaraccessdata.h"

using namespace browsingtest;
using KOVSim::Op;

namespace {

// The expected file as outline() renders it: one element per line, one space deeper per level,
// attributes in alphabetical order, and an asterisk for the start time and the durations, which
// change from run to run. First is an unsigned 32-bit number, so 4294967291 (2^32 - 5) is the
// lower bound -5, and with Size=10 the array runs from -5 to 4. Archive has neither OptType nor a
// VarList. The text ends without a newline because it is compared as a whole.
const char kDemoOutline[] = R"(BrowsingResult
 DateTime Start=*
 Duration msec=* sec=*
 PLC
  PLCProgram
   DBList
    <!--OptType: 0=classic, 1=optimized; DbType: 0=global, 1=instance, 2=derived;-->
    DB AccessBlocked=false BlockNumber=10 DbType=0 Name=Line OptType=0
     VarList
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=state
       Attributes DataType=1311
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=speed
       Attributes DataType=1307
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=total
       Attributes DataType=1308
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=temperature
       Attributes DataType=1314
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=running
       Attributes DataType=1301
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=fault
       Attributes DataType=1301
      Variable DataClass=Array_fix HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=recipe
       Attributes DataType=1302
      Variable DataClass=Array_fix HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=operator
       Attributes DataType=1303
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=lastChange
       Attributes DataType=1327
      Variable DataClass=Array_fix First=0 HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=levels Size=10
       Attributes DataType=1307
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=cycles
       Attributes DataType=1304
    DB AccessBlocked=false BlockNumber=20 DbType=0 Name=Motors OptType=1
     VarList
      Variable DataClass=Struct HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=main
       Attributes DataType=1323
       VarList
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=speed
         Attributes DataType=1314
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=current
         Attributes DataType=1314
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=on
         Attributes DataType=1301
        Variable DataClass=Array_fix HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=name
         Attributes DataType=1302
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=true HmiVisible=true Name=hours
         Attributes DataType=1304
      Variable DataClass=Array_fix First=1 HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=aux Size=3
       Attributes DataType=1323
       VarList
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=speed
         Attributes DataType=1314
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=current
         Attributes DataType=1314
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=on
         Attributes DataType=1301
        Variable DataClass=Array_fix HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=name
         Attributes DataType=1302
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=true HmiVisible=true Name=hours
         Attributes DataType=1304
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=mode
       Attributes DataType=1302
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=setpoint
       Attributes DataType=1315
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=started
       Attributes DataType=1316
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=runtime
       Attributes DataType=1317
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=mask
       Attributes DataType=1313
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=pieces
       Attributes DataType=1305
      Variable DataClass=Scalar HmiAccessible=false HmiReadOnly=false HmiVisible=false Name=internal
       Attributes DataType=1308
    DB AccessBlocked=false BlockNumber=30 DbType=1 Name=Conveyor_DB OptType=0
     VarList
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=enable
       Attributes DataType=1301
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=belt
       Attributes DataType=1307
    DB AccessBlocked=true BlockNumber=31 DbType=2 Name=Recipes OptType=1
     VarList
      Variable DataClass=Array_fix First=1 HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=names Size=4
       Attributes DataType=1302
    DB AccessBlocked=false BlockNumber=50 DbType=0 Name=Axes OptType=1
     VarList
      Variable DataClass=Struct HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=x
       Attributes DataType=1323
       VarList
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=position
         Attributes DataType=1315
        Variable DataClass=Struct HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=limits
         Attributes DataType=1323
         VarList
          Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=low
           Attributes DataType=1314
          Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=high
           Attributes DataType=1314
        Variable DataClass=Array_fix First=4294967291 HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=trail Size=10
         Attributes DataType=1307
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=true HmiVisible=true Name=homed
         Attributes DataType=1301
      Variable DataClass=Array_fix First=1 HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=pair Size=2
       Attributes DataType=1323
       VarList
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=position
         Attributes DataType=1315
        Variable DataClass=Struct HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=limits
         Attributes DataType=1323
         VarList
          Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=low
           Attributes DataType=1314
          Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=high
           Attributes DataType=1314
        Variable DataClass=Array_fix First=4294967291 HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=trail Size=10
         Attributes DataType=1307
        Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=true HmiVisible=true Name=homed
         Attributes DataType=1301
      Variable DataClass=Array_fix First=4294967291 HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=offsets Size=10
       Attributes DataType=1308
      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=calibrated
       Attributes DataType=1327
      Variable DataClass=Array_fix HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=label
       Attributes DataType=1303
    DB AccessBlocked=false BlockNumber=60 DbType=0 Name=Archive)";

// Kept as an array, not a pointer: sizeof then gives the text length plus one for the closing
// null, which the demo file test uses to skip the declaration.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

class BrowsingJob : public SimPlcTest
{
protected:
    // The fixed numbers in the tests, such as 9 explores or member type call 3, follow from this
    // program. A change to its blocks, types or their order needs new numbers and a new
    // kDemoOutline.
    QByteArray programJson() const override { return demoProgram(); }

    void SetUp() override
    {
        // The base class goes first, so that objects it leaves alive are part of the baseline and
        // are not taken for leftovers of a job.
        SimPlcTest::SetUp();
        m_liveBefore = KOVSim::liveObjectCount();
    }

    // A job on this PLC's base without pauses, run on the test's thread.
    std::unique_ptr<RyKovVarBrowsing> job(bool withArrayDetails = true)
    {
        // The job gets a pointer to the fixture's mutex. The tests hold the job in a local
        // variable, so it is destroyed before the fixture and its mutex are.
        return std::make_unique<RyKovVarBrowsing>(base(), &m_mutex, withArrayDetails, 0);
    }

    // The type infos, the explored objects and the session timeout are all
    // back as they were before the job.
    void expectEverythingGivenBack()
    {
        // 10 is the session's timeout when no job has changed it. The checks are EXPECTs, so a
        // wrong timeout does not hide a type info or object left behind.
        EXPECT_EQ(10u, sessionTimeout(session()));
        EXPECT_EQ(0, configuredTypeCount(session()));
        EXPECT_EQ(m_liveBefore, KOVSim::liveObjectCount());
    }

    QRecursiveMutex m_mutex;
    int m_liveBefore = 0;
};

// Member types of the demo program, found through the type infos.
KOV::Rid memberTypeRid(KOV::ClientSession* session, KOV::Rid owner, const char* member)
{
    // Explores the owner's type info, goes through its members and copies the type RID of the one
    // with the given name. RID 0 means that the explore failed, that the result is no type info or
    // that no member has that name; callers have to test for it. The cast is tried only after a
    // successful explore, because obj is still null otherwise.
    KOV::Object* obj = nullptr;
    int io = -1;
    if (session->explore(owner, &obj, &io, 0x40, 0, 0, 0, 0, 0, 0) != 0 || kovCastToTypeInfo(obj) == nullptr)
        return KOV::Rid(0);
    KOV::Rid rid(0);
    for (auto m = kovCastToTypeInfo(obj)->get_first_member(); m.is_valid(); m.get_next()) {
        if (std::string(m.get_name()) == member)
            rid = m.get_typeinfo_rid();
    }
    // The explored object has to go before the caller runs a job: one object left here would make
    // the live count differ from m_liveBefore and fail expectEverythingGivenBack().
    obj->get_parent_Object()->delete_child_object(obj, nullptr, nullptr, 0);
    return rid;
}

} // namespace

// ---------------------------------------------------------------------------
// The data-model file of the demo program

TEST_F(BrowsingJob, TheDemoProgramsFileHoldsEveryBlockAndMemberAsTheProgramDefinesThem)
{
    // Starts the counting at the job, so that the explore count further down holds nothing from
    // setting up the connection.
    plc().resetCallCounts();
    auto j = job();
    ASSERT_EQ(0, j->doBrowsingForPlcData());

    const QByteArray text = readFile(dataModelFile());
    QString error;
    EXPECT_EQ(QString::fromUtf8(kDemoOutline), outline(text, &error)) << error.toStdString();
    // A complete run leaves one file only: the rising file has been renamed to the data-model
    // file, and there was no earlier file to keep.
    EXPECT_FALSE(QFile::exists(outdatedFile()));
    EXPECT_FALSE(QFile::exists(risingFile()));

    // The text itself: the declaration line, no byte-order mark, each element
    // on a line of its own, one space of indentation per level.
    ASSERT_TRUE(text.startsWith(kDeclaration));
    ASSERT_TRUE(text.endsWith("</BrowsingResult>\n"));
    // The part after the declaration starts with the second line of the file, which is why the
    // message below adds 2 to the zero-based index. As the text ends with a newline, split() gives
    // one empty piece at the end, and the loop stops before it.
    const QList<QByteArray> lines = text.mid(int(sizeof kDeclaration) - 1).split('\n');
    int depth = 0;
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const QByteArray body = line.trimmed();
        // A closing tag stands at the indentation of its opening tag, so the depth drops before
        // the comparison, while an opening tag raises it only afterwards.
        if (body.startsWith("</"))
            --depth;
        int indent = 0;
        while (indent < line.size() && line[indent] == ' ')
            ++indent;
        ASSERT_EQ(depth, indent) << "line " << i + 2 << ": " << line.toStdString();
        // Comments and self-closed elements such as <DBList/> open no level. This works because
        // the file has no elements with text, where opening and closing tag would share a line.
        if (!body.startsWith("</") && !body.startsWith("<!--") && !body.endsWith("/>"))
            ++depth;
    }
    // Back at 0 means that each opened element was closed again.
    EXPECT_EQ(0, depth);

    // Start in Qt's text date format, when the job ran; the duration in ms and s.
    QXmlStreamReader reader(text);
    QString start, msec, sec;
    // readNextStartElement() also returns false at an end element, for example right after the
    // empty DateTime, so only atEnd() may stop the loop. The body therefore runs on end elements
    // too, and each test in it asks for isStartElement() first.
    while (reader.readNextStartElement() || !reader.atEnd()) {
        if (reader.isStartElement() && reader.name() == QLatin1String("DateTime"))
            start = reader.attributes().value(QLatin1String("Start")).toString();
        if (reader.isStartElement() && reader.name() == QLatin1String("Duration")) {
            msec = reader.attributes().value(QLatin1String("msec")).toString();
            sec = reader.attributes().value(QLatin1String("sec")).toString();
        }
        // DateTime and Duration come before PLC, so the large block list need not be read.
        if (reader.isStartElement() && reader.name() == QLatin1String("PLC"))
            break;
    }
    const QDateTime started = QDateTime::fromString(start, Qt::TextDate);
    ASSERT_TRUE(started.isValid()) << start.toStdString();
    // The text date has a resolution of one second and the job has already ended, so the
    // difference cannot be exactly 0; a minute leaves room for a slow machine.
    EXPECT_LE(qAbs(started.secsTo(QDateTime::currentDateTime())), 60);
    bool ok = false;
    const qint64 ms = msec.toLongLong(&ok);
    ASSERT_TRUE(ok) << msec.toStdString();
    // The seconds are the milliseconds cut down, not rounded: 1999 ms gives sec=1.
    EXPECT_EQ(QString::number(ms / 1000), sec);

    // Each block's description and each member type once; a type the session
    // already held is walked again without a new explore.
    EXPECT_EQ(9, plc().callCount(Op::ExploreRid));
    // The 9 explores are 6 block descriptions and 3 struct types. The new types are those of
    // Motors.main, Axes.x and x.limits. The 3 old ones are the same types met again in Motors.aux,
    // Axes.pair and pair.limits.
    EXPECT_EQ(3, RyKovVarBrowsing::numOfTypeInfoPtrs.load());
    EXPECT_EQ(3, RyKovVarBrowsing::numOfOldTypeInfoPtrs.load());
    // The trailing space makes the count match Variable elements only. The outline has 50 of them,
    // and members of a type that is walked twice count twice. The counters belong to the class and
    // not to j, so they are read before another job runs.
    EXPECT_EQ(static_cast<int>(QString::fromUtf8(kDemoOutline).count(QStringLiteral("Variable "))),
              RyKovVarBrowsing::numOfNodeVars.load());
    expectEverythingGivenBack();
}

TEST_F(BrowsingJob, WithoutArrayDetailsArraysHaveNoAttributesAndStructArraysStillNestTheirMembers)
{
    // The expected pieces run across line ends on purpose: they prove that no Attributes line
    // stands between an array and what follows it, which a search for single lines could not show.
    auto j = job(false);
    ASSERT_EQ(0, j->doBrowsingForPlcData());
    const QString text = outline(readFile(dataModelFile()));
    EXPECT_TRUE(text.contains(QStringLiteral("      Variable DataClass=Array_fix First=1 HmiAccessible=true "
                                             "HmiReadOnly=false HmiVisible=true Name=aux Size=3\n"
                                             "       VarList\n"
                                             "        Variable DataClass=Scalar")));
    EXPECT_TRUE(text.contains(QStringLiteral("Name=levels Size=10\n      Variable")));
    // Scalars are not affected by the switch and keep their data type.
    EXPECT_TRUE(text.contains(QStringLiteral("Name=cycles\n       Attributes DataType=1304")));
}

TEST(BrowsingJobPrograms, AProgramWithoutBlocksGivesAnEmptyListWithoutComment)
{
    // A PLC of its own is needed here, because the fixture would load the demo program.
    SimPlc sim;
    ASSERT_TRUE(sim.start(R"({"format": "kovsim-plc-program/1", "blocks": []})"))
        << sim.error().toStdString();
    QRecursiveMutex mutex;
    RyKovVarBrowsing j(sim.base(), &mutex, true, 0);
    ASSERT_EQ(0, j.doBrowsingForPlcData());
    const QByteArray text = readFile(dataModelFile());
    EXPECT_EQ(QStringLiteral("BrowsingResult\n DateTime Start=*\n Duration msec=* sec=*\n PLC\n  PLCProgram\n"
                             "   DBList"),
              outline(text));
    // The outline shows an empty element and an opened and closed one alike, so the raw text is
    // checked for the self-closed form and for the missing comment inside it.
    EXPECT_TRUE(text.contains("<DBList/>"));
    EXPECT_EQ(10u, sessionTimeout(sim.session()));
}

TEST_F(BrowsingJob, UnreadableNameNumberAndProtectionGiveTheirPlaceholdersAndTheBlockIsStillWalked)
{
    plc().overrideBlockAttribute(10, KOV::Aid(KOV::Aid_ObjectName), nullptr);
    plc().overrideBlockAttribute(20, KOV::Aid(KOV::Aid_BlockNumber), nullptr);
    plc().overrideBlockAttribute(30, KOV::Aid(KOV::Aid_AccessProtection), nullptr);
    auto j = job();
    ASSERT_EQ(0, j->doBrowsingForPlcData());
    const QString text = outline(readFile(dataModelFile()));
    EXPECT_TRUE(text.contains(
        QStringLiteral("    DB AccessBlocked=false BlockNumber=10 DbType=0 Name=???? OptType=0\n"
                       "     VarList\n"
                       "      Variable DataClass=Scalar HmiAccessible=true "
                       "HmiReadOnly=false HmiVisible=true Name=state")));
    EXPECT_TRUE(text.contains(
        QStringLiteral("    DB AccessBlocked=false BlockNumber=0 DbType=0 Name=Motors OptType=1\n"
                       "     VarList\n")));
    EXPECT_TRUE(
        text.contains(QStringLiteral("    DB AccessBlocked=?? BlockNumber=30 DbType=1 Name=Conveyor_DB "
                                     "OptType=0\n     VarList\n")));
    expectEverythingGivenBack();
}

// ---------------------------------------------------------------------------
// Every way a job ends early

namespace {

// One row of the table below. arrange is called when the job exists but has not started, because
// the cancel cases need the job itself and a cancel given at once would stop it before it reads
// anything.
struct EarlyEnd
{
    const char* what;
    // Arranges the failure; gets the PLC, the job and the SimPlc.
    std::function<void(KOVSim::Plc&, RyKovVarBrowsing&, SimPlc&)> arrange;
    const char* trace; // the text that names the cause
    unsigned int code; // its call code
};

const char kP[] = "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because ";

// Gives the whole trace text for a tail, since the traces are counted by their full text and not
// by a part of it.
std::string p(const char* tail)
{
    return std::string(kP) + tail;
}

} // namespace

TEST_F(BrowsingJob, EveryEarlyEndGivesBackTimeoutAndObjectsAndKeepsThePreviousFile)
{
    // A readable value of the wrong type: get_variable() succeeds with it, and only the conversion
    // to a RID fails, so the case reaches a later step than the unreadable description. The cases
    // hold a reference to it, so it has to live as long as the table.
    const KOV::Value notARid(static_cast<int32_t>(7));
    const auto onExploreRid = [](KOVSim::Plc& plc, int n, std::function<void()> action) {
        // n and action are captured by value because the hook stays installed after this helper
        // and the arrange function have returned.
        plc.setCallHook(Op::ExploreRid, [n, action](int call) {
            if (call == n)
                action();
        });
    };
    // The rows follow the job's steps from the DB list to the member walk, with the cancels last.
    // Failures are traced with code 0x00000401 and cancels with 0x00008001, so a cancel reported
    // as an error would not be counted.
    const EarlyEnd cases[] = {
        {"DB list not explored",
         [](KOVSim::Plc& plc, RyKovVarBrowsing&, SimPlc&) {
             plc.injectFault(Op::Explore, KOV::genericErr_Refused, 1);
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because explore() -> -2147434241 ",
         0x00000401},
        {"timeout not readable",
         [](KOVSim::Plc& plc, RyKovVarBrowsing&, SimPlc&) {
             plc.injectFault(Op::GetTimeout, KOV::genericErr_Refused, 1);
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because "
         "pMySession->get_timeout(secondsSaved) -> "
         "-2147434241 ",
         0x00000401},
        {"timeout not set",
         [](KOVSim::Plc& plc, RyKovVarBrowsing&, SimPlc&) {
             plc.injectFault(Op::SetTimeout, KOV::genericErr_Refused, 1);
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because pMySession->set_timeout() -> "
         "-2147434241 ",
         0x00000401},
        {"description unreadable",
         [](KOVSim::Plc& plc, RyKovVarBrowsing&, SimPlc&) {
             plc.overrideBlockAttribute(20, KOV::Aid(KOV::Aid_Description), nullptr);
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because get_variable() for Motors -> "
         "-2147434494 ",
         0x00000401},
        {"description no RID",
         [&notARid](KOVSim::Plc& plc, RyKovVarBrowsing&, SimPlc&) {
             plc.overrideBlockAttribute(20, KOV::Aid(KOV::Aid_Description), &notARid);
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because valDescriptionRidRef.get_value() "
         "for "
         "Motors -> -2147434493 ",
         0x00000401},
        {"description not explored",
         [](KOVSim::Plc& plc, RyKovVarBrowsing&, SimPlc&) {
             // The first explore by RID is the description of the first block, hence Line in the
             // text.
             plc.injectFault(Op::ExploreRid, KOV::genericErr_Refused, 1);
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because explore() for Line -> -2147434241 ",
         0x00000401},
        {"member type not explored (the walk fails)",
         [&](KOVSim::Plc& plc, RyKovVarBrowsing&, SimPlc&) {
             // Call 3 is the first member type, MotorData of Motors.main.
             KOVSim::Plc* pPlc = &plc;
             // The fault is armed inside the hook of call 3 and has to hit that same call. If it
             // hit call 4, the description of Conveyor_DB, the trace would name explore() for that
             // block and not the walk of Motors.
             onExploreRid(plc, 3, [pPlc] { pPlc->injectFault(Op::ExploreRid, KOV::genericErr_Refused, 1); });
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because exploreParseRekursiv() for Motors "
         "-> -1 ",
         0x00000401},
        {"cancel during the walk",
         [&](KOVSim::Plc& plc, RyKovVarBrowsing& job, SimPlc&) {
             RyKovVarBrowsing* pJob = &job;
             // The expected text belongs to the session check before a description is explored,
             // not to the walk: the member type already being explored is finished, and the cancel
             // takes effect at the following check.
             onExploreRid(plc, 3, [pJob] { pJob->orderCancel(); });
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram() returns -1, because checkForResetAndGetSessionPtr() "
         "'for "
         "explore((descriptionRidRef,...)' returned invalid",
         0x00008001},
        {"cancel after the DB list",
         [&](KOVSim::Plc& plc, RyKovVarBrowsing& job, SimPlc&) {
             RyKovVarBrowsing* pJob = &job;
             plc.setCallHook(Op::Explore, [pJob](int) { pJob->orderCancel(); });
         },
         "RyKovVarBrowsing::doBrowsingForPlcProgram(): cancel is ordered, explore for DBs done!", 0x00008001},
    };
    for (const EarlyEnd& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts with a previous file and no outdated one, so the content found under
        // the outdated name afterwards can only come from this round's start step.
        ASSERT_TRUE(writeFile(dataModelFile(), "<previous/>\n"));
        QFile::remove(outdatedFile());
        // Takes back what the former round set up in the simulator. Without this the overridden
        // description of Motors, for example, would also end the later cases, with the wrong
        // trace.
        plc().clearFaults();
        plc().clearExploreControls();
        AllTraces traces;
        auto j = job();
        c.arrange(plc(), *j, sim());
        EXPECT_EQ(-1, j->doBrowsingForPlcData());
        // Done while j still exists, because the cancel hooks hold a plain pointer to it. It also
        // lets the checks below read the session without disturbance.
        plc().clearExploreControls();
        EXPECT_EQ(1, traces.count(c.trace, c.code));
        // The start step had already moved the previous file away and the end step was not
        // reached, so a reader finds no data model rather than a stale or partial one.
        EXPECT_FALSE(QFile::exists(dataModelFile()));
        EXPECT_EQ(QByteArray("<previous/>\n"), readFile(outdatedFile()));
        EXPECT_FALSE(QFile::exists(risingFile()));
        expectEverythingGivenBack();
    }
}

// A run on the pool leaves its result in the file only: the finished job holds
// no document, whether the run wrote the file or ended early.
TEST_F(BrowsingJob, ARunOnThePoolKeepsNoDocumentOnceItHasEnded)
{
    // The good run comes first and leaves its file behind, so the failing run starts with a
    // previous file to move away.
    for (bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "ended early" : "file written");
        if (fault)
            plc().injectFault(Op::Explore, KOV::genericErr_Refused, 1);
        auto j = job();
        j->asyncCallofBrowsing();
        // The run works on another thread; the file, the document and the session may be looked at
        // only once it has ended.
        j->waitForFinished();
        EXPECT_TRUE(j->isFinished());
        // In the second round this also shows that the file of the first round is no longer under
        // its name, although the run wrote nothing.
        EXPECT_EQ(!fault, QFile::exists(dataModelFile()));
        EXPECT_TRUE(j->document().isNull());
        plc().clearFaults();
        expectEverythingGivenBack();
    }
}

TEST_F(BrowsingJob, ACancelBeforeTheStartTouchesNeitherFileNorPlc)
{
    ASSERT_TRUE(writeFile(dataModelFile(), "<previous/>\n"));
    AllTraces traces;
    auto j = job();
    j->orderCancel();
    // Comes after the job is built, so the total of 0 covers just the run.
    plc().resetCallCounts();
    EXPECT_EQ(-1, j->doBrowsingForPlcData());
    EXPECT_EQ(1, traces.count("RyKovVarBrowsing::doBrowsingForPlcData(): cancel is ordered, don't start with "
                              "reading data!",
                              0x00008001));
    EXPECT_EQ(0, sim().totalCalls());
    // The cancel is seen before the start step, so the file is not even renamed. A cancel during
    // the run, by contrast, leaves it under the outdated name.
    EXPECT_EQ(QByteArray("<previous/>\n"), readFile(dataModelFile()));
    EXPECT_FALSE(QFile::exists(outdatedFile()));
}

TEST_F(BrowsingJob, ALostOrReplacedSessionEndsTheJob)
{
    const struct
    {
        const char* what;
        bool reconnect;
    } cases[] = {{"session lost", false}, {"session replaced", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case drops its session, so it gets a PLC of its own and leaves the fixture's
        // connection alone.
        SimPlc local;
        ASSERT_TRUE(local.start(demoProgram())) << local.error().toStdString();
        ASSERT_TRUE(writeFile(dataModelFile(), "<previous/>\n"));
        KOV::ClientSession* first = local.session();
        ryKOVBase* b = local.base();
        // The name is copied into the lambda below, because connect() takes a bare pointer and a
        // length, and the bytes have to exist when the hook runs.
        const QByteArray name = local.connectionName().toLatin1();
        const auto reconnect = [b, name] {
            KOV::LoginData login;
            return b->connect(name.constData(), name.size(), "", 0, login);
        };
        // Lost while the second block's description is being explored.
        local.plc().setCallHook(Op::ExploreRid, [first, reconnect, &c](int call) {
            // Call 1 explores Line and call 2 Motors, so the job has already changed the timeout
            // and finished one block when the session goes.
            if (call != 2)
                return;
            // The new connection is made inside the same call. When explore() returns with its
            // error, the base already holds another session, and the job's clean-up must not
            // mistake that one for its own.
            KOVSim::dropSession(first);
            if (c.reconnect)
                reconnect();
        });
        AllTraces traces;
        QRecursiveMutex mutex;
        RyKovVarBrowsing j(b, &mutex, true, 0);
        EXPECT_EQ(-1, j.doBrowsingForPlcData());
        // The hook refers to c and to other locals of this round, so it is removed before they go.
        local.plc().setCallHook(Op::ExploreRid, {});
        // Both cases end with the same trace, since the explore was running on the dropped session
        // either way. Only the session check further down tells lost from replaced.
        EXPECT_EQ(1, traces.count(p("explore() for Motors -> -2147434479 "), 0x00000401));
        EXPECT_FALSE(QFile::exists(dataModelFile()));
        EXPECT_EQ(QByteArray("<previous/>\n"), readFile(outdatedFile()));
        if (c.reconnect) {
            ASSERT_NE(first, local.session());
            EXPECT_EQ(10u, sessionTimeout(local.session())) << "the new session's timeout was never touched";
            EXPECT_EQ(0, configuredTypeCount(local.session()));
        }

        // From now on every session check of this job fails and says why.
        const std::string why =
            c.reconnect ? "RyKovVarBrowsing::checkForResetAndGetSessionPtr() ERROR!! newSessionPtr="
                        : "RyKovVarBrowsing::checkForResetAndGetSessionPtr() ERROR!! newSessionPtr is "
                          "NULL, savedSessionPtr=";
        KOV::ClientSession* checked = nullptr;
        EXPECT_FALSE(j.checkForResetAndGetSessionPtr(checked));
        bool traced = false;
        // The texts end with pointer values that differ from run to run, so only the beginning is
        // compared. The level sits in the top four bits of the code: 0x20000401 is level 2 with
        // classes 0x401.
        for (const RyTrcEntry& e : traces.capture.entries())
            traced = traced ||
                     (e.text.compare(0, why.size(), why) == 0 && ((e.level << 28) | e.classes) == 0x20000401);
        EXPECT_TRUE(traced) << why;
    }
}

// Names the library gives that XML 1.0 cannot carry (a control character
// other than tab, line feed and carriage return, U+FFFE, U+FFFF, a lone
// surrogate) have each such character replaced by U+FFFD: the file stays
// well-formed for a strict reader, and the replacement is traced once per job.
// The simulated PLC's program format refuses control characters in names, so
// U+FFFE and U+FFFF stand for them; a pair of surrogates is one character
// and stays.
TEST(BrowsingJobPrograms, NamesWithCharactersXmlCannotCarryAreWrittenWithReplacements)
{
    SimPlc sim;
    ASSERT_TRUE(sim.start(R"({"format": "kovsim-plc-program/1", "blocks": [
        {"number": 5, "name": "Ta\uFFFEnk \uD83D\uDE00", "members": [
            {"name": "a\uFFFEb", "type": "INT"}, {"name": "c\uFFFFd\u00e9\u007f", "type": "INT"}]},
        {"number": 6, "name": "Pump", "members": [{"name": "x\uFFFF", "type": "INT"}]}]})"))
        << sim.error().toStdString();
    AllTraces traces;
    QRecursiveMutex mutex;
    RyKovVarBrowsing j(sim.base(), &mutex, false, 0);
    ASSERT_EQ(0, j.doBrowsingForPlcData());
    const QByteArray text = readFile(dataModelFile());
    QString error;
    const QString tree = outline(text, &error);
    ASSERT_FALSE(tree.isEmpty()) << error.toStdString() << "\n" << text.toStdString();
    for (const QString& name : {QStringLiteral("Ta\uFFFDnk \U0001F600"), QStringLiteral("a\uFFFDb"),
                                QStringLiteral("c\uFFFDd\u00e9\u007f"), QStringLiteral("x\uFFFD")})
        EXPECT_TRUE(tree.contains(QStringLiteral("Name=") + name + QLatin1Char('\n')) ||
                    tree.contains(QStringLiteral("Name=") + name + QLatin1Char(' ')))
            << name.toStdString() << "\n"
            << tree.toStdString();
    int traced = 0;
    for (const RyTrcEntry& e : traces.capture.entries())
        traced += e.text.find("characters that XML cannot carry") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, traced);
}

// Instance blocks of one function block share one description (the program
// format gives each block its own, so the PLC's description attribute of the
// second block names the first one's). Both get the full member list; the
// shared description stays loaded until its last block has been walked, and
// one that no later block shares goes at once.
TEST(BrowsingJobPrograms, BlocksThatShareADescriptionGetTheirFullMemberListsFromOneLoad)
{
    SimPlc sim;
    ASSERT_TRUE(sim.start(R"({"format": "kovsim-plc-program/1", "blocks": [
        {"number": 31, "name": "Valve1", "kind": "instance", "optimized": true, "members": [
            {"name": "open", "type": "BOOL"}, {"name": "position", "type": "REAL"}]},
        {"number": 32, "name": "Valve2", "kind": "instance", "optimized": true, "members": [
            {"name": "other", "type": "INT"}]},
        {"number": 33, "name": "Tank", "members": [{"name": "level", "type": "INT"}]}]})"))
        << sim.error().toStdString();
    KOV::Value shared;
    ASSERT_EQ(0, shared.set_value(KOV::Rid(0x9300001F)));
    sim.plc().overrideBlockAttribute(32, KOV::Aid(KOV::Aid_Description), &shared);
    // The type infos loaded when each description is explored.
    std::vector<int> loadedAtExplore;
    KOV::ClientSession* session = sim.session();
    sim.plc().setCallHook(Op::ExploreRid,
                          [&](int) { loadedAtExplore.push_back(configuredTypeCount(session)); });
    QRecursiveMutex mutex;
    RyKovVarBrowsing j(sim.base(), &mutex, true, 0);
    ASSERT_EQ(0, j.doBrowsingForPlcData());
    sim.plc().setCallHook(Op::ExploreRid, {});

    const QString valveMembers = QStringLiteral(
        "     VarList\n"
        "      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=open\n"
        "       Attributes DataType=1301\n"
        "      Variable DataClass=Scalar HmiAccessible=true HmiReadOnly=false HmiVisible=true Name=position\n"
        "       Attributes DataType=1314\n");
    const QString tree = outline(readFile(dataModelFile()));
    for (const char* block : {"BlockNumber=31 DbType=1 Name=Valve1", "BlockNumber=32 DbType=1 Name=Valve2"})
        EXPECT_TRUE(tree.contains(QStringLiteral("    DB AccessBlocked=false ") + QLatin1String(block) +
                                  QStringLiteral(" OptType=1\n") + valveMembers))
            << block << "\n"
            << tree.toStdString();
    EXPECT_EQ((std::vector<int>{0, 1, 0}), loadedAtExplore) << "Valve1's, Valve2's (the same), Tank's";
    EXPECT_EQ(0, configuredTypeCount(session));
}

// ---------------------------------------------------------------------------
// The depth limit of the member walk

TEST_F(BrowsingJob, ATypeThatContainsItselfEndsTheJobAtTheDepthLimit)
{
    // 0x32 is 50, the block number of Axes. The RID is looked up before the redirection, while the
    // type graph is still the one of the demo program.
    const KOV::Rid axis = memberTypeRid(session(), KOV::Rid(0x92000032), "x");
    ASSERT_NE(0u, uint32_t(axis));
    // Members count from 0, so position is 0 and limits is 1. From here x.limits.limits and so on
    // never ends.
    plc().redirectMemberType(axis, 1, axis); // Axis.limits is an Axis again
    AllTraces traces;
    auto j = job();
    EXPECT_EQ(-1, j->doBrowsingForPlcData());
    // Exactly one such trace: the 64 levels above the refused one pass the -1 up without repeating
    // the text, and the block then reports it once more in its own words.
    EXPECT_EQ(1, traces.count("RyKovVarBrowsing::exploreParseRekursivIntoXml() returns -1, because "
                              "levelOfBrowsing=65 is deeper than 64 (cyclic or broken type graph)",
                              0x00000401));
    EXPECT_EQ(1, traces.count(p("exploreParseRekursiv() for Axes -> -1 "), 0x00000401));
    EXPECT_FALSE(QFile::exists(dataModelFile()));
    expectEverythingGivenBack();
}

TEST(BrowsingJobPrograms, TypesNestedUpToTheLimitAreWalkedAndOneLevelMoreIsRefused)
{
    // A chain of struct types T1 > T2 > ... > Tn, the last with one INT; the
    // block's members are level 1, so Tn's members are level n + 1.
    const auto chain = [](int n) {
        // For n = 2 this gives T1 with a member of type T2, and T2 with an INT. A type is named
        // before it is defined, and the comma is left out after the last one to keep the JSON
        // valid.
        QByteArray types;
        for (int i = 1; i <= n; ++i) {
            types += QStringLiteral(R"("T%1": {"members": [{"name": "m", "type": "%2"}]})")
                         .arg(i)
                         .arg(i < n ? QStringLiteral("T%1").arg(i + 1) : QStringLiteral("INT"))
                         .toUtf8();
            if (i < n)
                types += ",";
        }
        return R"({"format": "kovsim-plc-program/1", "types": {)" + types +
               R"(}, "blocks": [{"number": 1, "name": "Deep", "optimized": true,
                    "members": [{"name": "t", "type": "T1"}]}]})";
    };
    // With the limit of 64, 63 types put the innermost members on level 64, which is still walked;
    // 64 types put them on level 65, which is refused.
    const struct
    {
        int types;
        int result;
    } cases[] = {{RyKovVarBrowsing::MAX_BROWSING_DEPTH - 1, 0}, {RyKovVarBrowsing::MAX_BROWSING_DEPTH, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.types);
        SimPlc sim;
        ASSERT_TRUE(sim.start(chain(c.types))) << sim.error().toStdString();
        QRecursiveMutex mutex;
        RyKovVarBrowsing j(sim.base(), &mutex, true, 0);
        EXPECT_EQ(c.result, j.doBrowsingForPlcData());
        EXPECT_EQ(c.result == 0, QFile::exists(dataModelFile()));
        if (c.result == 0) {
            // One list for the block's own members and one for each struct type: 63 types give 64.
            EXPECT_EQ(c.types + 1, outline(readFile(dataModelFile())).count(QStringLiteral("VarList")));
        }
        EXPECT_EQ(0, configuredTypeCount(sim.session()));
    }
}

// ---------------------------------------------------------------------------
// The file handling and the writer

TEST_F(BrowsingJob, TheStartStepKeepsThePreviousFileAndTheEndStepReplacesItThroughTheRisingFile)
{
    auto j = job();
    // Nothing there: the start step does nothing.
    EXPECT_EQ(0, j->doFileHandlingXmlOutput(1));
    EXPECT_FALSE(QFile::exists(dataModelFile()) || QFile::exists(outdatedFile()) ||
                 QFile::exists(risingFile()));

    // The previous file waits under the outdated name; an outdated file left
    // from a failed job goes first.
    ASSERT_TRUE(writeFile(outdatedFile(), "<older/>\n"));
    ASSERT_TRUE(writeFile(dataModelFile(), "<previous/>\n"));
    EXPECT_EQ(0, j->doFileHandlingXmlOutput(1));
    EXPECT_FALSE(QFile::exists(dataModelFile()));
    EXPECT_EQ(QByteArray("<previous/>\n"), readFile(outdatedFile()));

    // A rising file left from a failed end step is replaced by the new text,
    // which becomes the data-model file; the outdated one goes.
    ASSERT_TRUE(writeFile(risingFile(), "<torn"));
    // This job has never run, so its document is empty and the file gets just the declaration,
    // which therefore comes from the writer and not from the document.
    EXPECT_EQ(0, j->doFileHandlingXmlOutput(2));
    EXPECT_EQ(QByteArray(kDeclaration), readFile(dataModelFile())) << "an empty document";
    EXPECT_FALSE(QFile::exists(outdatedFile()));
    EXPECT_FALSE(QFile::exists(risingFile()));

    // Other actions do nothing.
    for (int action : {0, 3, -1})
        EXPECT_EQ(-1, j->doFileHandlingXmlOutput(action)) << action;
    // Shows that the refused actions left the file of the end step alone.
    EXPECT_EQ(QByteArray(kDeclaration), readFile(dataModelFile()));
}

TEST_F(BrowsingJob, AnEndStepThatCannotWriteCompletelyLeavesNoDataModelFile)
{
    ASSERT_EQ(0, job()->doBrowsingForPlcData());
    const QByteArray complete = readFile(dataModelFile());
    // Makes sure that the limit of 1024 bytes below really cuts the file, with a wide margin.
    ASSERT_GT(complete.size(), 4096);

    // A file size limit cuts the write short (the kernel's refusal, like a
    // full disk): the rising file is not renamed.
    auto cut = job();
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the writer can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays, so that a process without root rights
    // can raise the limit again.
    small.rlim_cur = 1024;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // The limit holds for the whole process, including a log file the test output may go to, so
    // the result is stored and checked only after the limit is restored.
    const int result = cut->doBrowsingForPlcData();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Restored after the limit: in the other order, a write in between could still raise the
    // signal and end the test program.
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(QFile::exists(dataModelFile()));
    // The first job's file was moved aside by the start step and is still whole, so the last good
    // data are not lost.
    EXPECT_EQ(complete, readFile(outdatedFile()));
    EXPECT_LT(readFile(risingFile()).size(), complete.size());
    expectEverythingGivenBack();

    // A name that is there already (a device that would take nothing) is
    // not opened, and no name at all either.
    EXPECT_EQ(-1, cut->writeXmlOutputIntoFile(QStringLiteral("/dev/full")));
    // An empty name cannot be opened, so this fails before any write, while /dev/full opens and
    // then refuses the data.
    EXPECT_EQ(-1, cut->writeXmlOutputIntoFile(QString()));

    // The next run removes the partial text and writes the whole file.
    ASSERT_EQ(0, job()->doBrowsingForPlcData());
    QString error;
    EXPECT_EQ(QString::fromUtf8(kDemoOutline), outline(readFile(dataModelFile()), &error))
        << error.toStdString();
    EXPECT_FALSE(QFile::exists(risingFile()));
    EXPECT_FALSE(QFile::exists(outdatedFile()));
}

TEST_F(BrowsingJob, ACacheDirectoryThatCannotBeWrittenFailsTheEndStep)
{
    auto j = job();
    ASSERT_EQ(0, j->doBrowsingForPlcData());
    const QString dir = QFileInfo(dataModelFile()).absolutePath();
    // The directory is replaced by a plain file: nothing can be made in it
    // (permissions would not stop the root user the tests may run as).
    ASSERT_TRUE(QDir(dir).removeRecursively());
    ASSERT_TRUE(writeFile(dir, "not a directory"));
    // The demo's level 0 shows why there is no file, as for a short write.
    RyTrc::setModuleConfig("RyKovVarService", 0x0FFFFFFFu);
    RyTrcCapture capture;
    EXPECT_EQ(-1, j->doFileHandlingXmlOutput(2));
    RyTrc::clearModuleConfig("RyKovVarService");
    EXPECT_FALSE(QFileInfo(dataModelFile()).isFile());
    QFile::remove(dir);
    const std::string why = "RyKovVarBrowsing::writeXmlOutputIntoFile(" + risingFile().toStdString() +
                            ") ERROR!! File not written (open: ";
    int traced = 0;
    for (const RyTrcEntry& e : capture.entries())
        traced += e.text.compare(0, why.size(), why) == 0 && e.level == 0 && e.classes == 0x401 ? 1 : 0;
    EXPECT_EQ(1, traced);
}

// The rising name is opened only as a new regular file: a symbolic link made
// there (between the end step's removal and the open, or left where the
// removal does not see it, dangling) is never followed, and the end step
// fails. The files the links point at lie outside the cache directory.
TEST_F(BrowsingJob, ASymbolicLinkAtTheRisingNameIsNotFollowed)
{
    auto j = job();
    ASSERT_EQ(0, j->doBrowsingForPlcData());
    const QByteArray previous = readFile(dataModelFile());
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());

    // A link to a file that exists, as if made just after the removal.
    const QString target = outside.filePath(QStringLiteral("precious"));
    ASSERT_TRUE(writeFile(target, "precious\n"));
    ASSERT_TRUE(QFile::link(target, risingFile()));
    EXPECT_EQ(-1, j->writeXmlOutputIntoFile(risingFile()));
    EXPECT_EQ(QByteArray("precious\n"), readFile(target));
    EXPECT_TRUE(QFileInfo(risingFile()).isSymLink());
    ASSERT_TRUE(QFile::remove(risingFile()));

    // A dangling link: the end step does not find a file to remove under the
    // name, and the open does not make one at the far end.
    const QString absent = outside.filePath(QStringLiteral("absent"));
    ASSERT_TRUE(QFile::link(absent, risingFile()));
    EXPECT_EQ(-1, j->doFileHandlingXmlOutput(2));
    EXPECT_FALSE(QFileInfo::exists(absent));
    EXPECT_TRUE(QFileInfo(risingFile()).isSymLink());
    EXPECT_EQ(previous, readFile(dataModelFile())) << "the previous file stays";
    ASSERT_TRUE(QFile::remove(risingFile()));

    // With the name free again the end step writes the file.
    EXPECT_EQ(0, j->doFileHandlingXmlOutput(2));
    EXPECT_FALSE(QFileInfo(risingFile()).exists() || QFileInfo(risingFile()).isSymLink());
}

TEST_F(BrowsingJob, AStartStepThatCannotMoveTheFilesEndsTheJobBeforeItExplores)
{
    // A directory under the outdated name cannot be removed as a file.
    ASSERT_TRUE(QDir().mkpath(outdatedFile()));
    // The start step has to clear the outdated name before it can move this file there. As that
    // fails, the file keeps its name and content.
    ASSERT_TRUE(writeFile(dataModelFile(), "<previous/>\n"));
    AllTraces traces;
    plc().resetCallCounts();
    auto j = job();
    EXPECT_EQ(-1, j->doBrowsingForPlcData());
    EXPECT_EQ(1,
              traces.count("RyKovVarBrowsing::doBrowsingForPlcData(): error with file handling, don't start "
                           "with reading data!",
                           0x00000401));
    // The file step comes before the first request, so a job that could not keep its files puts no
    // load on the PLC.
    EXPECT_EQ(0, sim().totalCalls());
    EXPECT_EQ(QByteArray("<previous/>\n"), readFile(dataModelFile()));
    // QFile::remove(), as used in the other tests, cannot delete a directory, so it has to be
    // cleared here.
    QDir(outdatedFile()).removeRecursively();
}
