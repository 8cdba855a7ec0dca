// Loading PLC program files: refused programs name file, element and reason; layouts of classic
// blocks; initial values.

#include "kovtesthelpers.h"

#include <QDateTime>
#include <QFile>

using namespace kovtest;

namespace {

// Builds a minimal program document: blocks becomes the content of the "blocks" array, and extra
// is pasted between the closing bracket and the closing brace. Therefore extra has to bring its
// own leading comma. For example, an empty blocks with the "counters" text gives an empty block
// list followed by the counters key.
QByteArray program(const char* blocks, const char* extra = "")
{
    return QByteArray("{ \"blocks\": [") + blocks + "]" + extra + "}";
}

TEST(ProgramLoad, TheDemoProgramLoads)
{
    KOVSim::LoadError err;
    EXPECT_TRUE(KOVSim::loadProgramFile(demoProgramPath(), &err)) << err.toString().toStdString();
}

// Table-driven check of the loader's error reports. Each row differs from a loadable program in
// one respect, and the row names both the path of the offending element and a part of the reason.
// A new loading rule can be covered by adding a row; the loop below needs no change.
TEST(ProgramLoad, RefusedProgramsNameTheElementAndTheReason)
{
    // The rows rely on small sizes that can be checked by hand. An INT at offset 0 covers bytes 0
    // and 1, so a BYTE at 1 collides; a DINT placed automatically covers 0 to 3, so an explicit
    // offset of 2 collides; a WORD at offset 3 needs byte 4 of a 4-byte area; a SINT ends at 127,
    // so 128 is refused.
    struct Case
    {
        const char* what;
        QByteArray json;
        const char* element;
        // Only a fragment of the reason, so the wording around it may change. The two timestamp
        // rows lie outside what signed 64-bit nanoseconds since 1970 can hold, roughly 1677 to
        // 2262; unchecked arithmetic would wrap them to some other date instead of refusing them.
        const char* reason;
    } cases[] = {
        {"syntax error", "{ \"blocks\": [ { \"number\": 1, } ] }", "line 1", "syntax error"},
        {"unknown type",
         program(R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "FLOATY"}]})"),
         "blocks[0](A).members[0](x).type", "unknown type"},
        {"overlapping classic offsets",
         program(R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "INT", "offset": 0},
                                                            {"name": "y", "type": "BYTE", "offset": 1}]})"),
         "blocks[0](A).members[1](y)", "overlaps member \"x\""},
        {"overlapping bits",
         program(
             R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "BOOL", "offset": 4, "bit": 3},
                                                            {"name": "y", "type": "BOOL", "offset": 4, "bit": 3}]})"),
         "blocks[0](A).members[1](y)", "overlaps"},
        {"automatic member after an explicit one",
         program(R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "DINT"},
                                                            {"name": "y", "type": "INT", "offset": 2}]})"),
         "blocks[0](A).members[1](y)", "overlaps"},
        {"duplicate block number", program(R"({"number": 7, "name": "A"}, {"number": 7, "name": "B"})"),
         "blocks[1](B).number", "duplicate block number 7"},
        {"duplicate block name", program(R"({"number": 7, "name": "A"}, {"number": 8, "name": "A"})"),
         "blocks[1](A).name", "duplicate block name"},
        {"duplicate member name",
         program(
             R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "INT"}, {"name": "x", "type": "INT"}]})"),
         "blocks[0](A).members[1](x).name", "duplicate member name"},
        {"misspelt key",
         program(R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "INT", "ofset": 2}]})"),
         "blocks[0](A).members[0](x).ofset", "unknown element"},
        {"name hiding another number", program(R"({"number": 6, "name": "DB5"})"), "blocks[0](DB5).name",
         "would hide"},
        {"offset in an optimized block",
         program(
             R"({"number": 1, "name": "A", "optimized": true, "members": [{"name": "x", "type": "INT", "offset": 0}]})"),
         "blocks[0](A).members[0](x).offset", "classic"},
        {"text too long",
         program(
             R"({"number": 1, "name": "A", "members": [{"name": "s", "type": "STRING", "length": 3, "initial": "abcd"}]})"),
         "blocks[0](A).members[0](s).initial", "longer than the declared length"},
        {"value out of range",
         program(R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "SINT", "initial": 128}]})"),
         "blocks[0](A).members[0](x).initial", "out of range"},
        {"timestamp text before 1677",
         program(
             R"({"number": 1, "name": "A", "members": [{"name": "t", "type": "TIMESTAMP", "initial": "1012-03-01T00:00:00Z"}]})"),
         "blocks[0](A).members[0](t).initial", "out of range"},
        {"timestamp text after 2262",
         program(
             R"({"number": 1, "name": "A", "members": [{"name": "t", "type": "TIMESTAMP", "initial": "2263-01-01T00:00:00"}]})"),
         "blocks[0](A).members[0](t).initial", "out of range"},
        {"struct containing itself",
         program(R"({"number": 1, "name": "A"})",
                 R"(, "types": {"T": {"members": [{"name": "t", "type": "T"}]}})"),
         "types.T", "contains itself"},
        {"tag outside its area",
         program("",
                 R"(, "areas": {"M": {"size": 4, "tags": [{"name": "W", "offset": 3, "type": "WORD"}]}})"),
         "areas.M.tags[0](W).offset", "outside the area"},
        {"generator on a string",
         program(
             R"({"number": 1, "name": "A", "members": [{"name": "s", "type": "STRING", "generator": {"kind": "ramp", "period": 10}}]})"),
         "blocks[0](A).members[0](s).generator", "elementary scalar"},
        {"generator without a period",
         program(
             R"({"number": 1, "name": "A", "members": [{"name": "x", "type": "INT", "generator": {"kind": "ramp"}}]})"),
         "blocks[0](A).members[0](x).generator.period", "milliseconds"},
        {"duplicate counter number",
         program("", R"(, "counters": [{"name": "a", "number": 1}, {"name": "b", "number": 1}])"),
         "counters[1](b).number", "duplicate number"},
        {"not an object", "[1, 2]", "(document)", "JSON object"},
        {"typeInfo that is no flag", program(R"({"number": 1, "name": "A", "typeInfo": "no"})"),
         "blocks[0](A).typeInfo", "true or false"},
    };
    for (const Case& c : cases) {
        // A fresh error per row, so nothing left by the previous row can satisfy the checks of
        // this one.
        KOVSim::LoadError err;
        // The second argument is only a label here, since the text comes from memory. It has to
        // come back in err.file, which is how a message can be traced to its source.
        EXPECT_FALSE(KOVSim::loadProgramText(c.json, QStringLiteral("case.json"), &err)) << c.what;
        const std::string text = err.toString().toStdString();
        EXPECT_EQ("case.json", err.file.toStdString()) << c.what;
        EXPECT_NE(std::string::npos, text.find(c.element)) << c.what << ": " << text;
        // The reason is searched in its own field and not in the full text. Otherwise a word that
        // also occurs in the element path could pass for the reason.
        EXPECT_NE(std::string::npos, err.reason.toStdString().find(c.reason)) << c.what << ": " << text;
    }
}

TEST(ProgramLoad, AFileThatCannotBeReadNamesTheFile)
{
    KOVSim::LoadError err;
    // A read failure takes the same route as a parse failure: no PLC is returned, the path comes
    // back exactly as it was passed, and the reason says that reading failed.
    EXPECT_FALSE(KOVSim::loadProgramFile(QStringLiteral("/nonexistent/plc.json"), &err));
    EXPECT_EQ("/nonexistent/plc.json", err.file.toStdString());
    EXPECT_NE(std::string::npos, err.reason.toStdString().find("cannot read"));
}

TEST(ProgramLoad, ClassicMembersWithoutOffsetsArePackedAfterTheirPredecessor)
{
    // a, b share byte 0; c is word-aligned; d takes one byte; e is word-aligned again; the
    // STRING[4] takes 6 bytes; g starts a new byte; the block rounds up to an even size.
    KOVSim::LoadError err;
    // The resulting offsets are a at 0.0, b at 0.1, c at 2, d at 4, e at 6, f at 10 and g at 16.0.
    // Byte 17 is the padding that brings the block to 18 bytes.
    KOVSim::PlcPtr plc = KOVSim::loadProgramText(program(R"({"number": 3, "name": "L", "members": [
            {"name": "a", "type": "BOOL", "initial": true},
            {"name": "b", "type": "BOOL", "initial": true},
            {"name": "c", "type": "INT", "initial": 258},
            {"name": "d", "type": "BYTE", "initial": 255},
            {"name": "e", "type": "REAL", "initial": 1.0},
            {"name": "f", "type": "STRING", "length": 4, "initial": "ab"},
            {"name": "g", "type": "BOOL", "initial": true}]})"),
                                                 QStringLiteral("layout"), &err);
    ASSERT_TRUE(plc) << err.toString().toStdString();
    QByteArray raw;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 3, 0, 18, raw));
    // The length is given explicitly because the image contains zero bytes, which would end a
    // plain C string. The literal is split before "ab" because a and b are hex digits and would be
    // absorbed into the escape \x02.
    const QByteArray expected("\x03\x00\x01\x02\xFF\x00\x3F\x80\x00\x00\x04\x02"
                              "ab\x00\x00\x01\x00",
                              18);
    // Comparing hex text makes a mismatch readable in the test output, zero bytes included.
    EXPECT_EQ(expected.toHex().toStdString(), raw.toHex().toStdString());
    // One byte more than the block holds has to fail as a whole; this also pins the size to
    // exactly 18.
    EXPECT_TRUE(isProperFailure(plc->readBytes(KOVSim::Area::DataBlock, 3, 0, 19, raw)));
}

TEST(ProgramLoad, InitialValuesOfStructsArraysDatesAndTimestamps)
{
    KOVSim::PlcPtr plc = loadDemo();
    ASSERT_TRUE(plc);
    KOV::Value v;
    ASSERT_EQ(0, plc->getValue("Motors.main.name", v));
    // A STRING value is its whole image: 16 declared characters plus two header bytes make 18
    // elements. Byte 0 holds the declared length, byte 1 the current length, and the text starts
    // at byte 2.
    ASSERT_EQ(18u, v.get_element_count());
    const uint8_t* p = static_cast<const uint8_t*>(v.get_data_ptr(0));
    EXPECT_EQ(16, p[0]);
    EXPECT_EQ(10, p[1]);
    EXPECT_EQ("Main drive", std::string(reinterpret_cast<const char*>(p + 2), 10));
    ASSERT_EQ(0, plc->getValue("Line.levels", v));
    int16_t third = 0;
    KOV::Value e;
    // Index 2 counts from zero, so this is the third element of the array.
    ASSERT_EQ(0, v.get_element(2, e));
    ASSERT_EQ(0, e.get_value(third));
    EXPECT_EQ(30, third);
    ASSERT_EQ(0, plc->getValue("Line.lastChange", v));
    // The date is stored as binary-coded decimal, so each hex digit reads as a decimal one: 0x24
    // is the year 24, 0x15 is minute 15 and 0x25 is the first two digits of 250 ms.
    const uint8_t* dt = static_cast<const uint8_t*>(v.get_data_ptr(0));
    // 2024-03-01 08:15:30.250, a Friday
    EXPECT_EQ((std::vector<uint8_t>{0x24, 0x03, 0x01, 0x08, 0x15, 0x30, 0x25, 0x05}),
              std::vector<uint8_t>(dt, dt + 8));
    ASSERT_EQ(0, plc->getValue("Line.operator", v));
    // A wide string has the same two-part header in 16-bit units: w[0] is the declared length,
    // w[1] the current one, and characters begin at w[2]. Hence w[3] is the second character.
    const uint16_t* w = static_cast<const uint16_t*>(v.get_data_ptr(0));
    EXPECT_EQ(10, w[0]);
    EXPECT_EQ(6, w[1]);
    EXPECT_EQ(0x00FC, w[3]); // u umlaut as one UTF-16 unit
    ASSERT_EQ(0, plc->getValue("Motors.started", v));
    KOV::Timestamp ts;
    ASSERT_EQ(0, v.get_value(ts));
    // Qt counts milliseconds and the timestamp nanoseconds, hence the factor of one million.
    EXPECT_EQ(QDateTime::fromString("2024-03-01T06:00:00Z", Qt::ISODate).toMSecsSinceEpoch() * 1000000,
              ts.nanoseconds());
    QByteArray raw;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 30, 2, 2, raw));
    EXPECT_EQ(QByteArray("\xFF\xFB", 2), raw); // INT -5, big-endian
}

} // namespace

namespace {

// The complete example of docs/plc-program-format.md loads and means what the text says.
TEST(ProgramLoad, TheDocumentedExampleLoadsAsDescribed)
{
    QFile doc(QStringLiteral(RYKOVVAR_SOURCE_DIR "/docs/plc-program-format.md"));
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(doc.readAll());
    // Takes the last JSON fence in the document whose content starts with a brace. A further
    // complete JSON example placed after it in the document would become the one tested here.
    const int start = text.lastIndexOf(QStringLiteral("```json\n{"));
    ASSERT_GE(start, 0);
    const int end = text.indexOf(QStringLiteral("\n```"), start + 8);
    // The 8 skipped characters are the fence itself: three backticks, "json" and the line break.
    // The opening brace that was part of the search text stays in the extracted JSON.
    const QByteArray json = text.mid(start + 8, end - start - 8).toUtf8();
    KOVSim::LoadError err;
    KOVSim::PlcPtr plc = KOVSim::loadProgramText(json, QStringLiteral("doc example"), &err);
    ASSERT_TRUE(plc) << err.toString().toStdString();
    QByteArray raw;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 5, 0, 2, raw));
    EXPECT_EQ(QByteArray("\x00\x28", 2), raw); // Tank.level 40 at DB5.DBW0
    KOV::Value v;
    ASSERT_EQ(0, plc->getValue(QStringLiteral("Pumps.p[1].flow"), v));
    float flow = 0;
    ASSERT_EQ(0, v.get_value(flow));
    EXPECT_FLOAT_EQ(2.5f, flow);
    KOV::Value on;
    on.set_value(true);
    // Written by tag name and read back as raw flag bytes, so the check covers the mapping of the
    // name to bit 0 of byte 0 as well as the write. Comparing the whole byte also shows that its
    // other bits are clear.
    ASSERT_EQ(0, plc->setValue(QStringLiteral("Start"), on));
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::Flags, 0, 0, 1, raw));
    EXPECT_EQ(QByteArray("\x01", 1), raw);
    ASSERT_EQ(0, plc->setValue(QStringLiteral("Tank.alarm"), on));
    // The alarm member has to land in bit 0 of byte 2, directly behind the two bytes of the level.
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 5, 2, 1, raw));
    EXPECT_EQ(QByteArray("\x01", 1), raw);
}

} // namespace
