// Library values: typed access that fails on every mismatch, arrays, blobs, bit sets, results.

#include "kovtesthelpers.h"

#include <cstring>
#include <functional>

using namespace kovtest;

namespace {

TEST(Results, FailuresCarryTheirCategoryAndANonZeroLowWord)
{
    const KOV::Result r = KOV::make_error(KOV::genericErr_Disconnected, 0x80000023);
    EXPECT_EQ(int64_t(0x8000110080000023ull), r);
    EXPECT_EQ(0x11u, KOV::error_category(r));
    EXPECT_EQ(0x15u, KOV::error_category(KOV::make_error(KOV::genericErr_ServiceNotConnected, 1)));
    EXPECT_TRUE(isProperFailure(KOV::make_error(0x03, 1))) << "bit 31 is forced";
    for (uint32_t code : {uint32_t(KOV::kovCode_InvalidArgument), uint32_t(KOV::kovCode_NotFound),
                          uint32_t(KOV::kovCode_TypeMismatch), uint32_t(KOV::kovCode_OutOfRange),
                          uint32_t(KOV::kovCode_AccessDenied), uint32_t(KOV::kovCode_NotSupported),
                          uint32_t(KOV::kovCode_Refused), uint32_t(KOV::kovCode_Disconnected),
                          uint32_t(KOV::kovCode_ServiceNotConnected), uint32_t(KOV::kovCode_Injected)}) {
        EXPECT_NE(6, int16_t(code & 0xFFFF)) << "no failure may read as an accepted download";
        EXPECT_LT(int16_t(code & 0xFFFF), 0);
    }
}

TEST(Values, TypedReadsFailOnAnyMismatchAndLeaveTheTargetAlone)
{
    KOV::Value v;
    v.set_value(uint16_t(0x1234));
    uint16_t u16 = 0;
    EXPECT_EQ(0, v.get_value(u16, false));
    EXPECT_EQ(0x1234, u16);
    uint32_t u32 = 77;
    int16_t i16 = 77;
    KOV::Bitset16 bits(7);
    KOV::Blob blob;
    KOV::Rid rid = 77;
    EXPECT_TRUE(isProperFailure(v.get_value(u32)));
    EXPECT_TRUE(isProperFailure(v.get_value(i16)));
    EXPECT_TRUE(isProperFailure(v.get_value(bits)));
    EXPECT_TRUE(isProperFailure(v.get_value(blob, true)));
    EXPECT_TRUE(isProperFailure(v.get_value(rid)));
    EXPECT_EQ(77u, u32);
    EXPECT_EQ(77, i16);
    EXPECT_EQ(7, bits.bits());
    EXPECT_EQ(77u, uint32_t(rid));
    KOV::Value empty;
    EXPECT_TRUE(isProperFailure(empty.get_value(u16)));
    EXPECT_EQ(0u, empty.get_element_count());
}

TEST(Values, EveryScalarTypeKeepsItsTypeWordAndValue)
{
    KOV::Value v;
    struct Case
    {
        std::function<void(KOV::Value&)> set;
        uint32_t vt;
    } cases[] = {
        {[](KOV::Value& x) { x.set_value(true); }, KOV::vt_Bool},
        {[](KOV::Value& x) { x.set_value(uint8_t(1)); }, KOV::vt_USInt},
        {[](KOV::Value& x) { x.set_value(uint16_t(1)); }, KOV::vt_UInt},
        {[](KOV::Value& x) { x.set_value(uint32_t(1)); }, KOV::vt_UDInt},
        {[](KOV::Value& x) { x.set_value(static_cast<unsigned long long>(1)); }, KOV::vt_ULInt},
        {[](KOV::Value& x) { x.set_value(uint64_t(1)); }, KOV::vt_ULInt},
        {[](KOV::Value& x) { x.set_value(int8_t(1)); }, KOV::vt_SInt},
        {[](KOV::Value& x) { x.set_value(int16_t(1)); }, KOV::vt_Int},
        {[](KOV::Value& x) { x.set_value(int32_t(1)); }, KOV::vt_DInt},
        {[](KOV::Value& x) { x.set_value(static_cast<long long>(1)); }, KOV::vt_LInt},
        {[](KOV::Value& x) { x.set_value(int64_t(1)); }, KOV::vt_LInt},
        {[](KOV::Value& x) { x.set_value(KOV::Bitset8(1)); }, KOV::vt_Bitset8},
        {[](KOV::Value& x) { x.set_value(KOV::Bitset16(1)); }, KOV::vt_Bitset16},
        {[](KOV::Value& x) { x.set_value(KOV::Bitset32(1)); }, KOV::vt_Bitset32},
        {[](KOV::Value& x) { x.set_value(KOV::Bitset64(1)); }, KOV::vt_Bitset64},
        {[](KOV::Value& x) { x.set_value(1.5f); }, KOV::vt_Real},
        {[](KOV::Value& x) { x.set_value(1.5); }, KOV::vt_LReal},
        {[](KOV::Value& x) { x.set_value(KOV::Timestamp(1)); }, KOV::vt_Timestamp},
        {[](KOV::Value& x) { x.set_value(KOV::Timespan(1)); }, KOV::vt_Timespan},
        {[](KOV::Value& x) { x.set_value(KOV::Rid(1)); }, KOV::vt_Rid},
        {[](KOV::Value& x) { x.set_value(KOV::Aid(1)); }, KOV::vt_Aid},
        {[](KOV::Value& x) { x.set_value(KOV::String("ab")); }, KOV::vt_String},
        {[](KOV::Value& x) { x.set_value(KOV::Blob("ab", 2), true); }, KOV::vt_Blob},
    };
    for (const Case& c : cases) {
        c.set(v);
        EXPECT_EQ(c.vt, v.complete_vt());
        EXPECT_EQ(0u, v.array_vt());
        KOV::Value copy;
        ASSERT_EQ(0, copy.copy_value(v, false));
        EXPECT_EQ(v, copy);
    }
    KOV::Value reset(-1);
    int32_t i = 0;
    ASSERT_EQ(0, reset.get_value(i));
    EXPECT_EQ(-1, i);
    qint64 q = 0;
    KOV::Value l;
    l.set_value(qint64(-5));
    ASSERT_EQ(0, l.get_value(q));
    EXPECT_EQ(-5, q);
}

TEST(Values, FixedArraysFromCheckedBuffersAndTheirElements)
{
    const uint16_t units[] = {4, 2, 'a', 'b', 0, 0};
    KOV::Value w;
    ASSERT_EQ(0, w.set_empty_array_value(0x10000003, 6, nullptr, false, 0));
    EXPECT_EQ(1u, KOV::ValueType::s_vt_array[w.complete_vt() >> 27]);
    EXPECT_EQ(1u, w.array_vt());
    KOV::CheckedArrayBuffer buf(units, 2, 0x10000003, 6);
    ASSERT_EQ(0, buf.check_construction(false));
    ASSERT_EQ(0, w.set_value_array(buf, 0, true, false, false));
    EXPECT_EQ(0, std::memcmp(units, w.get_data_ptr(0), sizeof units));
    KOV::Value e;
    ASSERT_EQ(0, w.get_element(2, e));
    EXPECT_EQ(uint32_t(KOV::vt_UInt), e.complete_vt());
    uint16_t c = 0;
    ASSERT_EQ(0, e.get_value(c));
    EXPECT_EQ('a', c);
    EXPECT_TRUE(isProperFailure(w.get_element(6, e)));
    // Buffers of the wrong type or size and bad type words are refused.
    KOV::CheckedArrayBuffer bytes(units, 4, 0x10000002, 6);
    EXPECT_TRUE(isProperFailure(w.set_value_array(bytes, 0, true, false, false)));
    EXPECT_TRUE(isProperFailure(w.set_value_array(buf, 1, true, false, false)));
    EXPECT_TRUE(
        isProperFailure(KOV::CheckedArrayBuffer(nullptr, 2, 0x10000003, 6).check_construction(false)));
    EXPECT_TRUE(isProperFailure(KOV::CheckedArrayBuffer(units, 2, 0x00000003, 6).check_construction(false)));
    EXPECT_TRUE(isProperFailure(w.set_empty_array_value(0x00000003, 6)));
    EXPECT_TRUE(isProperFailure(w.set_empty_array_value(0x10000014, 6))) << "no fixed arrays of blobs";
    uint16_t scalar = 0;
    EXPECT_TRUE(isProperFailure(w.get_value(scalar))) << "an array is no scalar";
    KOV::Value s(5);
    EXPECT_TRUE(isProperFailure(s.get_element(0, e)));
}

TEST(Values, ArrayKindTableByTypeWord)
{
    EXPECT_EQ(0u, KOV::ValueType::s_vt_array[0x00000007u >> 27]);
    EXPECT_EQ(1u, KOV::ValueType::s_vt_array[0x10000002u >> 27]);
    EXPECT_EQ(2u, KOV::ValueType::s_vt_array[0x08000002u >> 27]);
    EXPECT_EQ(3u, KOV::ValueType::s_vt_array[0x20000002u >> 27]);
    EXPECT_EQ(4u, KOV::ValueType::s_vt_array[0x40000002u >> 27]);
}

TEST(Values, BlobsCopyTheirBytes)
{
    uint8_t data[] = {1, 2, 3};
    KOV::Blob b(data, 3, nullptr);
    data[0] = 9;
    EXPECT_EQ(1, b.get_data_ptr(0)[0]);
    ASSERT_EQ(0, b.copy_data(data, 3, 2, false));
    EXPECT_EQ(5u, b.get_length());
    EXPECT_EQ(9, b.get_data_ptr(2)[0]);
    EXPECT_EQ(nullptr, b.get_data_ptr(5));
    KOV::Value v;
    v.set_value(b, true);
    data[1] = 0;
    KOV::Blob back;
    ASSERT_EQ(0, v.get_value(back, true));
    EXPECT_TRUE(back == b);
}

// Values of up to 8 bytes live in the value itself; a larger value keeps its
// buffer for the next one that fits. Copies, moves and comparisons see the
// same bytes either way.
TEST(Values, SmallBytesLiveInTheValueAndLargerOnesReuseTheirBuffer)
{
    auto inside = [](const KOV::Value& v) {
        const auto* p = static_cast<const uint8_t*>(v.get_data_ptr(0));
        const auto* begin = reinterpret_cast<const uint8_t*>(&v);
        return p >= begin && p < begin + sizeof v;
    };
    const uint8_t word[] = {0x12, 0x34};
    uint8_t twelve[12] = {};
    for (uint8_t i = 0; i < 12; ++i)
        twelve[i] = uint8_t(i + 1);

    KOV::Value v;
    v.set_value(KOV::Blob(word, 2, nullptr), true);
    EXPECT_TRUE(inside(v));
    EXPECT_EQ(2u, v.get_element_count());
    KOV::Value copy(v);
    KOV::Value moved(std::move(copy));
    EXPECT_TRUE(inside(moved));
    EXPECT_EQ(v, moved);
    EXPECT_EQ(0x34, static_cast<const uint8_t*>(moved.get_data_ptr(1))[0]);

    v.set_value(KOV::Blob(twelve, 12, nullptr), true);
    EXPECT_FALSE(inside(v));
    const void* buffer = v.get_data_ptr(0);
    v.set_value(uint16_t(7));
    v.set_value(KOV::Blob(twelve, 10, nullptr), true);
    EXPECT_EQ(buffer, v.get_data_ptr(0));
    KOV::Blob back;
    ASSERT_EQ(0, v.get_value(back, true));
    EXPECT_TRUE(back == KOV::Blob(twelve, 10, nullptr));
    v.set_value(KOV::Blob(word, 2, nullptr), true);
    EXPECT_TRUE(inside(v));
    EXPECT_EQ(KOV::Value(moved), v);

    // A fixed array of 4 u16 elements (8 bytes) in place, its elements intact.
    KOV::Value a;
    ASSERT_EQ(0, a.set_empty_array_value(0x10000003, 4, nullptr, false, 0));
    const uint16_t elements[] = {1, 2, 3, 0xFFFF};
    ASSERT_EQ(0,
              a.set_value_array(KOV::CheckedArrayBuffer(elements, 2, 0x10000003, 4), 0, true, false, false));
    EXPECT_TRUE(inside(a));
    KOV::Value e;
    ASSERT_EQ(0, a.get_element(3, e));
    uint16_t last = 0;
    ASSERT_EQ(0, e.get_value(last));
    EXPECT_EQ(0xFFFF, last);

    // Small blobs hold their bytes themselves as well, and grow past that.
    KOV::Blob b(word, 2, nullptr);
    ASSERT_EQ(0, b.copy_data(twelve, 12, 2, false));
    EXPECT_EQ(14u, b.get_length());
    EXPECT_EQ(0x12, b.get_data_ptr(0)[0]);
    EXPECT_EQ(12, b.get_data_ptr(13)[0]);
}

TEST(Values, BitSetsTakeNumbersThatFit)
{
    KOV::Bitset8 b;
    EXPECT_EQ(0, b.set_value(255u, 0, nullptr));
    unsigned long long n = 0;
    EXPECT_EQ(0, b.get_value(n, 0, nullptr));
    EXPECT_EQ(255u, n);
    EXPECT_TRUE(isProperFailure(b.set_value(256u, 0, nullptr)));
    EXPECT_TRUE(isProperFailure(b.set_value(-1, 0, nullptr)));
    EXPECT_EQ(255, b.bits());
    KOV::Bitset64 big;
    EXPECT_EQ(0, big.set_value(~0ull, 0, nullptr));
    EXPECT_EQ(~0ull, big.bits());
}

} // namespace
