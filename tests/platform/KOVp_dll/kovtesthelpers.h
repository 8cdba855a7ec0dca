// Shared helpers of the communication library tests.

#pragma once

#include "kov.h"
#include "kovsim.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstdio>
#include <ostream>

#include <vector>

namespace KOV {
// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os)
{
    char head[64];
    std::snprintf(head, sizeof head, "Value(vt 0x%x, %u elements", v.complete_vt(), v.get_element_count());
    *os << head;
    const uint8_t* p = static_cast<const uint8_t*>(v.get_data_ptr(0));
    const uint32_t n = p == nullptr                                                   ? 0
                       : (v.complete_vt() == vt_Blob || v.complete_vt() == vt_String) ? v.get_element_count()
                       : (v.complete_vt() & vt_form_Mask) != 0
                           ? v.get_element_count() * Value::element_size(v.scalar_vt())
                           : Value::element_size(v.scalar_vt());
    for (uint32_t i = 0; i < n && i < 64; ++i) {
        std::snprintf(head, sizeof head, "%s%02x", i == 0 ? ": " : " ", p[i]);
        *os << head;
    }
    *os << ")";
}
} // namespace KOV

namespace kovtest {

inline QString demoProgramPath()
{
    return QStringLiteral(RYKOVVAR_SOURCE_DIR "/examples/demo-plc.json");
}

inline KOVSim::PlcPtr loadDemo()
{
    KOVSim::LoadError err;
    KOVSim::PlcPtr plc = KOVSim::loadProgramFile(demoProgramPath(), &err);
    EXPECT_TRUE(plc) << err.toString().toStdString();
    return plc;
}

inline bool failed(KOV::Result r)
{
    return (uint64_t(r) >> 63) != 0;
}

// A failure as the module sees it: bit 63, and low 32 bits non-zero with bit 31 set.
inline bool isProperFailure(KOV::Result r)
{
    const uint32_t low = uint32_t(uint64_t(r));
    return failed(r) && low != 0 && (low & 0x80000000u) != 0;
}

inline std::vector<uint8_t> blobBytes(const KOV::Value& v)
{
    KOV::Blob b;
    if (v.get_value(b, true) != 0)
        return {};
    return std::vector<uint8_t>(b.get_data_ptr(0), b.get_data_ptr(0) + b.get_length());
}

// One resolved address of a path (fails the test when there is not exactly one).
inline KOV::_LIDAddress resolveOne(KOV::ClientSession& s, const char* path,
                                   KOV::StructValue** mapping = nullptr)
{
    KOV::AddressResolveList list;
    int handle = -1;
    const KOV::Result r = s.resolve_address(KOV::String(path), list, &handle);
    KOV::_LIDAddress a{};
    EXPECT_EQ(0, r) << path;
    EXPECT_EQ(1u, list.getNumber()) << path;
    if (list.getNumber() == 1) {
        EXPECT_EQ(0, list.getAddress(0, a));
    }
    if (mapping) {
        KOV::StructValue* m = list.getSdtMapping(0);
        *mapping = m ? new KOV::StructValue(*m) : nullptr;
    }
    return a;
}

} // namespace kovtest
