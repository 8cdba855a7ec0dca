// The absolute-address parser: which names are absolute PLC addresses and
// the library address record built for them.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "rykovvaraccessdata.h"

namespace {

constexpr int kMalformed = static_cast<int>(0x80000121u);

struct ParseCase
{
    const char* name;
    int result;
    bool absolute;
    int area;
    int db;
    int offset;
    int bit;
    int width;
    std::vector<quint32> lids; // words 2.. as counted by the LID count
    int arrayLength;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c)
{
    return os << c.name;
}

class ParserTable : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParserTable, ParsesAsTabled)
{
    const ParseCase& c = GetParam();
    ryKOVVarAccessData d;
    d.setVarName(QString::fromLatin1(c.name));
    EXPECT_EQ(d.extractAddressString(), c.result);
    EXPECT_EQ(d.getAddressState(), 1);
    EXPECT_EQ(d.isAbsoluteAddress(), c.absolute);
    if (!c.absolute) {
        EXPECT_EQ(d.getType(), -1);
        EXPECT_EQ(d.getAddressBlock()->words[0], 0xFFFFFFFFu) << "object id is left to the analysis";
        if (c.result == kMalformed) {
            EXPECT_FALSE(d.isExtracted());
        }
        return;
    }
    EXPECT_TRUE(d.isExtracted());
    EXPECT_EQ(d.getType(), c.area);
    EXPECT_EQ(d.getDBNumber(), c.db);
    EXPECT_EQ(d.getOffset(), c.offset);
    EXPECT_EQ(d.getBit(), c.bit);
    EXPECT_EQ(d.getSizeInBits(), c.width);
    EXPECT_EQ(d.getArrayLength(), c.arrayLength);
    const KOV::_LIDAddress* a = d.getAddressBlock();
    EXPECT_EQ(a->words[0], 0xFFFFFFFFu) << "object id is left to the analysis";
    ASSERT_EQ(a->words[1], c.lids.size());
    for (size_t i = 0; i < c.lids.size(); ++i)
        EXPECT_EQ(a->words[2 + i], c.lids[i]) << "LID " << i;
}

// Every row of the parser's documented table.
const ParseCase kTable[] = {
    {"DB10.DBW4", 0, true, 1, 10, 4, -1, 16, {0x9F6, 3, 4, 2}, -1},
    {"db10.dbx4.3", 0, true, 1, 10, 4, 3, 1, {0x9F6, 3, 4, 1, 3}, -1},
    {"DB10.DB4", 0, true, 1, 10, 4, -1, 8, {0x9F6, 3, 4, 1}, -1},
    {"DB10.DB4.3", 0, true, 1, 10, 4, 3, 1, {0x9F6, 3, 4, 1, 3}, -1},
    {"DB10.DBBX4.3", 0, true, 1, 10, 4, 3, 1, {0x9F6, 3, 4, 1, 3}, -1},
    {"DB10.DBWX4.3", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"MW10", 0, true, 7, -1, 10, -1, 16, {0xE98, 3, 10, 2}, -1},
    {"MB4.1", 0, true, 7, -1, 4, 1, 1, {0xE98, 3, 4, 1, 1}, -1},
    {"E2.0", 0, true, 8, -1, 2, 0, 1, {0xE98, 3, 2, 1, 0}, -1},
    {"I2.0", 0, true, 8, -1, 2, 0, 1, {0xE98, 3, 2, 1, 0}, -1},
    {"IX2.0", 0, true, 8, -1, 2, 0, 1, {0xE98, 3, 2, 1, 0}, -1},
    {"AW2", 0, true, 9, -1, 2, -1, 16, {0xE98, 3, 2, 2}, -1},
    {"QW2", 0, true, 9, -1, 2, -1, 16, {0xE98, 3, 2, 2}, -1},
    {"M4", 0, true, 7, -1, 4, -1, 8, {0xE98, 3, 4, 1}, -1},
    {"DB10.DBB0[40]", 0, true, 1, 10, 0, -1, 320, {0x9F6, 3, 0, 40}, 40},
    {"MB0[0]", 0, true, 7, -1, 0, -1, 8, {0xE98, 3, 0, 1}, -1},
    {"MB0[x]", 0, true, 7, -1, 0, -1, 8, {0xE98, 3, 0, 1}, -1},
    {"[3]DB1.DBB0", kMalformed, false, -1, -1, 0, -1, 0, {}, -1},
    {"M[]", kMalformed, false, -1, -1, 0, -1, 0, {}, -1},
    {"MB0[[2]]", kMalformed, false, -1, -1, 0, -1, 0, {}, -1},
    {"X.Y.Z.W", kMalformed, false, -1, -1, 0, -1, 0, {}, -1},
    {"MotorOn", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"Tank.level", 0, false, -1, -1, 0, -1, 0, {}, -1},
    {"\"Tank.level", 0, false, -1, -1, 0, -1, 0, {}, -1},
};
INSTANTIATE_TEST_SUITE_P(Documented, ParserTable, ::testing::ValuesIn(kTable));

// Names that must not become addresses: a negative offset or a bit outside
// the byte would put 0xFFFFFFFF-like words into the LIDs; an array whose
// width overflows an int would wrap the size LID.
const ParseCase kMended[] = {
    {"MX4.-1", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"MB-5", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"M-4", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"M4.8", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"DB1.DBX0.9", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"I-1.0", -1, false, -1, -1, 0, -1, 0, {}, -1},
    {"MB0[300000000]", kMalformed, false, -1, -1, 0, -1, 0, {}, -1},
    {"DB1.DBD0[67108864]", kMalformed, false, -1, -1, 0, -1, 0, {}, -1},
    {"M99999999999", -1, false, -1, -1, 0, -1, 0, {}, -1},
    // still fine
    {"M4.7", 0, true, 7, -1, 4, 7, 1, {0xE98, 3, 4, 1, 7}, -1},
    {"DB1.DBD0[67108863]", 0, true, 1, 1, 0, -1, INT_MAX - 31, {0x9F6, 3, 0, 4u * 67108863u}, 67108863},
    {"QD0[2]", 0, true, 9, -1, 0, -1, 64, {0xE98, 3, 0, 8}, 2},
};
INSTANTIATE_TEST_SUITE_P(Mended, ParserTable, ::testing::ValuesIn(kMended));

TEST(ParserBrackets, MalformedNamesChangeOnlyTheAddressState)
{
    ryKOVVarAccessData d;
    d.setVarName(QStringLiteral("MB0]2["));
    EXPECT_EQ(d.extractAddressString(), kMalformed);
    EXPECT_EQ(d.getAddressState(), 1);
    EXPECT_EQ(d.getOffset(), -1);
    EXPECT_EQ(d.getSizeInBits(), 0);
    EXPECT_EQ(d.getAddressBlock()->words[1], 0u);
}

TEST(ParserOffsetPart, InvalidPartResetsTheWidth)
{
    ryKOVVarAccessData d;
    d.setVarName(QStringLiteral("x"));
    ASSERT_EQ(d.parseOffsetPart(QStringLiteral("W4")), 0);
    EXPECT_EQ(d.getSizeInBits(), 16);
    EXPECT_TRUE(d.isExtracted());
    EXPECT_EQ(d.parseOffsetPart(QStringLiteral("WX4.3")), -1);
    EXPECT_EQ(d.getSizeInBits(), 0);
    EXPECT_EQ(d.getOffset(), 0);
    EXPECT_EQ(d.getBit(), -1);
    EXPECT_FALSE(d.isExtracted());
}

} // namespace
