// Typed values in the PLC's big-endian byte images.

#include "kovsim_p.h"

#include <cstring>

namespace KOVSim {
namespace detail {

using namespace KOV;

// Bit offsets count from the start of the image. Single bits are numbered from the least
// significant bit of their byte, so offset 10 is bit 2 of byte 1. The image size is not checked
// here, so the caller must pass an offset and width that lie inside it.
uint64_t readBits(const std::vector<uint8_t>& image, uint32_t bitOffset, uint32_t bits)
{
    if (bits == 1)
        return (image[bitOffset / 8] >> (bitOffset % 8)) & 1u;
    uint64_t v = 0;
    // Wider values must start on a byte boundary, because the division drops any remainder. Widths
    // are whole bytes up to 64 bits.
    const uint32_t byte = bitOffset / 8;
    for (uint32_t i = 0; i < bits / 8; ++i)
        v = (v << 8) | image[byte + i];
    return v;
}

// Mirror of readBits with the same addressing rules. Bits of value above the given width are
// ignored.
void writeBits(std::vector<uint8_t>& image, uint32_t bitOffset, uint32_t bits, uint64_t value)
{
    if (bits == 1) {
        uint8_t& b = image[bitOffset / 8];
        const uint8_t mask = uint8_t(1u << (bitOffset % 8));
        // Only the addressed bit changes; the other seven belong to neighbouring members and must
        // survive.
        b = (value & 1u) ? uint8_t(b | mask) : uint8_t(b & ~mask);
        return;
    }
    const uint32_t byte = bitOffset / 8;
    const uint32_t n = bits / 8;
    for (uint32_t i = 0; i < n; ++i)
        image[byte + i] = uint8_t(value >> (8 * (n - 1 - i)));
}

namespace {

// A scalar of type `code` from its raw bits (integers zero-extended, floats as bit patterns).
void setScalar(Value& v, uint32_t code, uint64_t bits)
{
    // The type of each cast decides which type the value takes on, so the casts matter even where
    // the number would not change.
    switch (code) {
    case vt_Bool:
        v.set_value(bits != 0);
        break;
    case vt_USInt:
        v.set_value(uint8_t(bits));
        break;
    case vt_UInt:
        v.set_value(uint16_t(bits));
        break;
    case vt_UDInt:
        v.set_value(uint32_t(bits));
        break;
    case vt_ULInt:
        v.set_value(static_cast<unsigned long long>(bits));
        break;
    case vt_SInt:
        // Narrowing to the unsigned type of the same width first and then reinterpreting restores
        // the sign: 0xFE becomes -2.
        v.set_value(int8_t(uint8_t(bits)));
        break;
    case vt_Int:
        v.set_value(int16_t(uint16_t(bits)));
        break;
    case vt_DInt:
        v.set_value(int32_t(uint32_t(bits)));
        break;
    case vt_LInt:
        v.set_value(static_cast<long long>(bits));
        break;
    case vt_Bitset8:
        v.set_value(Bitset8(uint8_t(bits)));
        break;
    case vt_Bitset16:
        v.set_value(Bitset16(uint16_t(bits)));
        break;
    case vt_Bitset32:
        v.set_value(Bitset32(uint32_t(bits)));
        break;
    case vt_Bitset64:
        v.set_value(Bitset64(bits));
        break;
    case vt_Real: {
        // Narrowing before the copy picks the low 32 bits whatever the host byte order; 0x3F800000
        // becomes 1.0f.
        const uint32_t b = uint32_t(bits);
        float f;
        std::memcpy(&f, &b, 4);
        v.set_value(f);
        break;
    }
    case vt_LReal: {
        double d;
        std::memcpy(&d, &bits, 8);
        v.set_value(d);
        break;
    }
    case vt_Timestamp:
        v.set_value(Timestamp(int64_t(bits)));
        break;
    case vt_Timespan:
        v.set_value(Timespan(int64_t(bits)));
        break;
    default:
        v.set_empty_value();
        break;
    }
}

// Raw bits of element `index` of a value of element type `code` (host order in the value).
uint64_t elementRaw(const Value& v, uint32_t index, uint32_t code)
{
    // The zero start clears the bytes that a narrower element does not fill. The copy lands in the
    // low bytes only on a little-endian host, which this function relies on.
    uint64_t bits = 0;
    std::memcpy(&bits, v.get_data_ptr(index), Value::element_size(code));
    return bits;
}

uint32_t memberBits(const Member& m)
{
    return m.elemBits;
}

} // namespace

Result readTyped(const Program&, const std::vector<uint8_t>& image, const Target& t, Value& out)
{
    const Member& m = *t.member;
    // When a single array element is addressed, this offset must already point at that element,
    // since no index is added below.
    const uint32_t bit = t.loc.bitOffset;
    const bool whole = m.isArray && !t.element;
    switch (m.kind) {
    case Kind::Elementary:
        if (!whole) {
            setScalar(out, m.code, readBits(image, bit, memberBits(m)));
            return 0;
        } else {
            // Arrays and strings are built in a local value and moved at the end, so a failed
            // allocation of the array leaves out untouched.
            Value v;
            const Result r = v.set_empty_array_value(vt_form_Fixed | m.code, m.count);
            if (r != 0)
                return r;
            const uint32_t size = Value::element_size(m.code);
            for (uint32_t i = 0; i < m.count; ++i) {
                // Elements are packed at elemBits intervals: with 16 bits, element 3 starts 48
                // bits after the first.
                const uint64_t bits = readBits(image, bit + i * m.elemBits, m.elemBits);
                std::memcpy(v.get_data_ptr(i), &bits, size);
            }
            out = std::move(v);
            return 0;
        }
    case Kind::String:
    case Kind::DateAndTime:
        if (whole)
            break;
        {
            // A string travels as raw bytes including its two header bytes, declared length and
            // current length, so strLen 10 gives 12 elements.
            const uint32_t n = m.kind == Kind::String ? m.strLen + 2 : 8;
            Value v;
            const Result r = v.set_empty_array_value(vt_form_Fixed | vt_USInt, n);
            if (r != 0)
                return r;
            std::memcpy(v.get_data_ptr(0), image.data() + bit / 8, n);
            out = std::move(v);
            return 0;
        }
    case Kind::WString:
        if (whole)
            break;
        {
            const uint32_t n = m.strLen + 2;
            Value v;
            const Result r = v.set_empty_array_value(vt_form_Fixed | vt_UInt, n);
            if (r != 0)
                return r;
            for (uint32_t i = 0; i < n; ++i) {
                // Unlike byte strings, each 16-bit unit needs converting from big-endian to host
                // order, header words included.
                const uint16_t u = uint16_t(readBits(image, bit + i * 16, 16));
                std::memcpy(v.get_data_ptr(i), &u, 2);
            }
            out = std::move(v);
            return 0;
        }
    case Kind::Struct:
        break;
    }
    // Structs and whole arrays of strings or date-and-time members end here; their elements must
    // be read one at a time.
    return make_error(genericErr_NotSupported, kovCode_NotSupported);
}

Result writeTyped(const Program&, std::vector<uint8_t>& image, const Target& t, const Value& in)
{
    const Member& m = *t.member;
    const uint32_t bit = t.loc.bitOffset;
    const bool whole = m.isArray && !t.element;
    const Result mismatch = make_error(genericErr_TypeMismatch, kovCode_TypeMismatch);
    switch (m.kind) {
    case Kind::Elementary:
        if (!whole) {
            // The type must match exactly and nothing is converted, so an Int value is refused for
            // a UInt member even if the number would fit.
            if (in.complete_vt() != m.code)
                return mismatch;
            writeBits(image, bit, m.elemBits, elementRaw(in, 0, m.code));
            return 0;
        }
        // A whole array is written only with exactly the declared number of elements. The check
        // precedes the first write, so a refusal leaves the image unchanged.
        if (in.complete_vt() != (vt_form_Fixed | m.code) || in.get_element_count() != m.count)
            return mismatch;
        for (uint32_t i = 0; i < m.count; ++i)
            writeBits(image, bit + i * m.elemBits, m.elemBits, elementRaw(in, i, m.code));
        return 0;
    case Kind::String:
    case Kind::DateAndTime: {
        if (whole)
            break;
        const uint32_t n = m.kind == Kind::String ? m.strLen + 2 : 8;
        if (in.complete_vt() != (vt_form_Fixed | vt_USInt) || in.get_element_count() != n)
            return mismatch;
        const uint8_t* p = static_cast<const uint8_t*>(in.get_data_ptr(0));
        if (m.kind == Kind::String) {
            // The PLC keeps its declared length; a current length beyond it is refused.
            if (p[1] > m.strLen)
                return make_error(genericErr_OutOfRange, kovCode_OutOfRange);
            // The caller's first byte is ignored and the declared length is written instead;
            // copying then resumes at the current length byte. With strLen 10, a current length of
            // 12 has already been refused.
            image[bit / 8] = uint8_t(m.strLen);
            std::memcpy(image.data() + bit / 8 + 1, p + 1, n - 1);
        } else {
            std::memcpy(image.data() + bit / 8, p, n);
        }
        return 0;
    }
    case Kind::WString: {
        if (whole)
            break;
        const uint32_t n = m.strLen + 2;
        if (in.complete_vt() != (vt_form_Fixed | vt_UInt) || in.get_element_count() != n)
            return mismatch;
        const uint16_t* p = static_cast<const uint16_t*>(in.get_data_ptr(0));
        if (p[1] > m.strLen)
            return make_error(genericErr_OutOfRange, kovCode_OutOfRange);
        writeBits(image, bit, 16, m.strLen);
        // Starts at 1 because word 0, the declared length, was written above from the member and
        // not from the caller's value.
        for (uint32_t i = 1; i < n; ++i)
            writeBits(image, bit + i * 16, 16, p[i]);
        return 0;
    }
    case Kind::Struct:
        break;
    }
    return make_error(genericErr_NotSupported, kovCode_NotSupported);
}

} // namespace detail
} // namespace KOVSim
