// Values, strings, blobs and address records of the communication library.

#include "kov.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace KOV {

namespace {

Result typeMismatch()
{
    return make_error(genericErr_TypeMismatch, kovCode_TypeMismatch);
}
Result invalidArgument()
{
    return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
}
Result outOfRange()
{
    return make_error(genericErr_OutOfRange, kovCode_OutOfRange);
}

bool isByteContainer(uint32_t vt)
{
    return vt == vt_Blob || vt == vt_String;
}

template <class T> uint64_t toBits(T v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
}

template <class T> T fromBits(uint64_t bits)
{
    T v;
    std::memcpy(&v, &bits, sizeof(T));
    return v;
}

} // namespace

const uint32_t ValueType::s_vt_array[32] = {
    // index = bits 27..31 of the type word: bit 0 multi, bit 1 fixed, bit 2 dynamic, bit 3 sparse
    0, 2, 1, 5, 3, 5, 5, 5, 4, 5, 5, 5, 5, 5, 5, 5, //
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
};

// ---------------------------------------------------------------------------------------------

String::String(const char* text) : m_text(text ? text : "") {}

String::String(const char* text, uint32_t length)
{
    assign(text, length);
}

void String::assign(const char* text, uint32_t length)
{
    if (text == nullptr)
        m_text.clear();
    else
        m_text.assign(text, length);
}

// ---------------------------------------------------------------------------------------------

Blob::Blob(const void* data, uint32_t length, const void*)
{
    if (data == nullptr || length == 0)
        return;
    if (length <= kInline) {
        // A PLC byte, word or double word: a few bytes, no call.
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < length; ++i)
            m_inline[i] = p[i];
        m_length = length;
        return;
    }
    copy_data(data, length, 0, false);
}

Result Blob::copy_data(const void* data, uint32_t length, uint32_t offset, bool)
{
    if (data == nullptr && length > 0)
        return invalidArgument();
    if (uint64_t(offset) + length > 0xFFFFFFFFull)
        return outOfRange();
    const uint32_t end = offset + length;
    if (end > m_length) {
        if (end > kInline) {
            if (m_length <= kInline)
                m_heap.assign(m_inline, m_inline + m_length);
            m_heap.resize(end);
        }
        m_length = end;
    }
    if (length > 0)
        std::memcpy(bytes() + offset, data, length);
    return 0;
}

const uint8_t* Blob::get_data_ptr(uint32_t offset) const
{
    return offset < m_length ? bytes() + offset : nullptr;
}

uint8_t* Blob::get_data_ptr(uint32_t offset)
{
    return offset < m_length ? bytes() + offset : nullptr;
}

bool Blob::operator==(const Blob& o) const
{
    return m_length == o.m_length && (m_length == 0 || std::memcmp(bytes(), o.bytes(), m_length) == 0);
}

// ---------------------------------------------------------------------------------------------

Result CheckedArrayBuffer::check_construction(bool) const
{
    if (m_data == nullptr || m_count == 0)
        return invalidArgument();
    if ((m_vt & vt_form_Mask) != vt_form_Fixed || (m_vt & 0x07FFFF00u) != 0)
        return invalidArgument();
    if (Value::element_size(m_vt & 0xFF) == 0)
        return invalidArgument();
    return 0;
}

// ---------------------------------------------------------------------------------------------

uint32_t Value::element_size(uint32_t code)
{
    switch (code) {
    case vt_Bool:
    case vt_USInt:
    case vt_SInt:
    case vt_Bitset8:
        return 1;
    case vt_UInt:
    case vt_Int:
    case vt_Bitset16:
        return 2;
    case vt_UDInt:
    case vt_DInt:
    case vt_Bitset32:
    case vt_Real:
    case vt_Rid:
    case vt_Aid:
        return 4;
    case vt_ULInt:
    case vt_LInt:
    case vt_Bitset64:
    case vt_LReal:
    case vt_Timestamp:
    case vt_Timespan:
        return 8;
    default:
        return 0;
    }
}

Value::Value(int32_t v)
{
    setScalar(vt_DInt, toBits(v));
}

Value::Value(const Value& o)
{
    copy_value(o, false);
}

Value::Value(Value&& o) noexcept
    : m_vt(o.m_vt), m_count(o.m_count), m_bits(o.m_bits), m_data(o.m_data), m_size(o.m_size),
      m_capacity(o.m_capacity)
{
    o.m_vt = vt_None;
    o.m_count = 0;
    o.m_bits = 0;
    o.m_data = nullptr;
    o.m_size = 0;
    o.m_capacity = 0;
}

Value& Value::operator=(const Value& o)
{
    if (this != &o)
        copy_value(o, false);
    return *this;
}

Value& Value::operator=(Value&& o) noexcept
{
    if (this != &o) {
        release();
        std::swap(m_vt, o.m_vt);
        std::swap(m_count, o.m_count);
        std::swap(m_bits, o.m_bits);
        std::swap(m_data, o.m_data);
        std::swap(m_size, o.m_size);
        std::swap(m_capacity, o.m_capacity);
    }
    return *this;
}

Value::~Value()
{
    release();
}

void Value::release()
{
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_count = 0;
    m_bits = 0;
    m_vt = vt_None;
}

Result Value::set_empty_value()
{
    release();
    return 0;
}

Result Value::copy_value(const Value& src, bool)
{
    if (this == &src)
        return 0;
    if (src.m_size == 0) {
        // A scalar (or a value without bytes): its bits are all there is.
        setScalar(src.m_vt, src.m_bits);
        m_count = src.m_count;
        return 0;
    }
    setBytes(src.m_vt, src.m_count, src.bytes(), src.m_size);
    return 0;
}

void Value::setScalar(uint32_t vt, uint64_t bits)
{
    // A scalar holds no bytes; a buffer stays for the next value that needs one.
    m_vt = vt;
    m_count = 1;
    m_bits = bits;
    m_size = 0;
}

void Value::setBytes(uint32_t vt, uint32_t count, const void* data, uint32_t size)
{
    if (size <= kInline) {
        uint64_t inlineBytes = 0;
        if (data != nullptr) {
            const uint8_t* p = static_cast<const uint8_t*>(data);
            uint8_t* to = reinterpret_cast<uint8_t*>(&inlineBytes);
            for (uint32_t i = 0; i < size; ++i)
                to[i] = p[i];
        }
        m_vt = vt;
        m_count = count;
        m_size = size;
        m_bits = inlineBytes;
        return;
    }
    uint8_t* target = m_data;
    if (size > m_capacity) {
        target = static_cast<uint8_t*>(std::malloc(size));
        if (target == nullptr) {
            release();
            return;
        }
    }
    // memmove: the bytes may come from this value's own buffer.
    if (data != nullptr)
        std::memmove(target, data, size);
    else
        std::memset(target, 0, size);
    if (target != m_data) {
        std::free(m_data);
        m_data = target;
        m_capacity = size;
    }
    m_vt = vt;
    m_count = count;
    m_size = size;
    m_bits = 0;
}

uint32_t Value::get_element_count() const
{
    if (m_vt == vt_None)
        return 0;
    return m_count;
}

Result Value::get_element(uint32_t index, Value& element) const
{
    if ((m_vt & vt_form_Mask) == vt_form_Scalar)
        return typeMismatch();
    if (index >= m_count)
        return outOfRange();
    const uint32_t code = m_vt & 0xFF;
    const uint32_t size = element_size(code);
    if (size == 0)
        return typeMismatch();
    uint64_t bits = 0;
    std::memcpy(&bits, bytes() + size_t(index) * size, size);
    element.setScalar(code, bits);
    return 0;
}

const void* Value::get_data_ptr(uint32_t index) const
{
    return const_cast<Value*>(this)->get_data_ptr(index);
}

void* Value::get_data_ptr(uint32_t index)
{
    if (m_vt == vt_None)
        return nullptr;
    if ((m_vt & vt_form_Mask) == vt_form_Scalar && !isByteContainer(m_vt))
        return index == 0 ? static_cast<void*>(&m_bits) : nullptr;
    const uint32_t size = isByteContainer(m_vt) ? 1 : element_size(m_vt & 0xFF);
    if (index >= m_count || size == 0 || m_size == 0)
        return nullptr;
    return bytes() + size_t(index) * size;
}

// Typed reads: exactly one scalar type each.
#define KOV_GET_SCALAR(T, CODE)                                                                              \
    Result Value::get_value(T& out, bool) const                                                              \
    {                                                                                                        \
        if (!isScalar(CODE))                                                                                 \
            return typeMismatch();                                                                           \
        out = fromBits<T>(m_bits);                                                                           \
        return 0;                                                                                            \
    }                                                                                                        \
    Result Value::set_value(T v, bool)                                                                       \
    {                                                                                                        \
        setScalar(CODE, toBits(v));                                                                          \
        return 0;                                                                                            \
    }

KOV_GET_SCALAR(bool, vt_Bool)
KOV_GET_SCALAR(uint8_t, vt_USInt)
KOV_GET_SCALAR(uint16_t, vt_UInt)
KOV_GET_SCALAR(uint32_t, vt_UDInt)
KOV_GET_SCALAR(unsigned long, vt_ULInt)
KOV_GET_SCALAR(unsigned long long, vt_ULInt)
KOV_GET_SCALAR(int8_t, vt_SInt)
KOV_GET_SCALAR(int16_t, vt_Int)
KOV_GET_SCALAR(int32_t, vt_DInt)
KOV_GET_SCALAR(long, vt_LInt)
KOV_GET_SCALAR(long long, vt_LInt)
KOV_GET_SCALAR(float, vt_Real)
KOV_GET_SCALAR(double, vt_LReal)
#undef KOV_GET_SCALAR

#define KOV_GET_BITSET(T)                                                                                    \
    Result Value::get_value(T& out, bool) const                                                              \
    {                                                                                                        \
        if (!isScalar(T::type_code))                                                                         \
            return typeMismatch();                                                                           \
        out = T(static_cast<decltype(out.bits())>(m_bits));                                                  \
        return 0;                                                                                            \
    }                                                                                                        \
    Result Value::set_value(const T& v, bool)                                                                \
    {                                                                                                        \
        setScalar(T::type_code, uint64_t(v.bits()));                                                         \
        return 0;                                                                                            \
    }

KOV_GET_BITSET(Bitset8)
KOV_GET_BITSET(Bitset16)
KOV_GET_BITSET(Bitset32)
KOV_GET_BITSET(Bitset64)
#undef KOV_GET_BITSET

Result Value::get_value(Timestamp& out, bool) const
{
    if (!isScalar(vt_Timestamp))
        return typeMismatch();
    out = Timestamp(fromBits<int64_t>(m_bits));
    return 0;
}

Result Value::set_value(const Timestamp& v, bool)
{
    setScalar(vt_Timestamp, toBits(v.nanoseconds()));
    return 0;
}

Result Value::get_value(Timespan& out, bool) const
{
    if (!isScalar(vt_Timespan))
        return typeMismatch();
    out = Timespan(fromBits<int64_t>(m_bits));
    return 0;
}

Result Value::set_value(const Timespan& v, bool)
{
    setScalar(vt_Timespan, toBits(v.count()));
    return 0;
}

Result Value::get_value(Rid& out, bool) const
{
    if (!isScalar(vt_Rid))
        return typeMismatch();
    out = Rid(uint32_t(m_bits));
    return 0;
}

Result Value::set_value(const Rid& v, bool)
{
    setScalar(vt_Rid, uint32_t(v));
    return 0;
}

Result Value::get_value(Aid& out, bool) const
{
    if (!isScalar(vt_Aid))
        return typeMismatch();
    out = Aid(uint32_t(m_bits));
    return 0;
}

Result Value::set_value(const Aid& v, bool)
{
    setScalar(vt_Aid, uint32_t(v));
    return 0;
}

Result Value::get_value(Blob& out, bool) const
{
    if (m_vt != vt_Blob)
        return typeMismatch();
    out = Blob(bytes(), m_size, nullptr);
    return 0;
}

Result Value::set_value(const Blob& v, bool)
{
    setBytes(vt_Blob, v.get_length(), v.get_data_ptr(0), v.get_length());
    return 0;
}

Result Value::get_value(String& out, bool) const
{
    if (m_vt != vt_String)
        return typeMismatch();
    out = String(reinterpret_cast<const char*>(bytes()), m_size);
    return 0;
}

Result Value::set_value(const String& v, bool)
{
    setBytes(vt_String, v.length(), v.c_str(), v.length());
    return 0;
}

Result Value::get_value(Value& out, bool) const
{
    return out.copy_value(*this, false);
}

Result Value::set_value(const Value& v, bool)
{
    return copy_value(v, false);
}

Result Value::set_empty_array_value(uint32_t vt, uint32_t count, const void*, bool, uint32_t)
{
    if ((vt & vt_form_Mask) != vt_form_Fixed || (vt & 0x07FFFF00u) != 0)
        return invalidArgument();
    const uint32_t size = element_size(vt & 0xFF);
    if (size == 0 || count == 0 || uint64_t(count) * size > 0x10000000ull)
        return invalidArgument();
    setBytes(vt, count, nullptr, count * size);
    if (m_vt != vt)
        return make_error(genericErr_OutOfRange, kovCode_OutOfRange); // allocation failed
    return 0;
}

Result Value::set_value_array(const CheckedArrayBuffer& buffer, uint32_t start, bool, bool, bool)
{
    const Result ok = buffer.check_construction(false);
    if (ok != 0)
        return ok;
    if (buffer.vt() != m_vt)
        return typeMismatch();
    if (uint64_t(start) + buffer.count() > m_count)
        return outOfRange();
    const uint32_t size = element_size(m_vt & 0xFF);
    std::memcpy(bytes() + size_t(start) * size, buffer.data(), size_t(buffer.count()) * size);
    return 0;
}

bool Value::operator==(const Value& o) const
{
    if (m_vt != o.m_vt || m_count != o.m_count || m_bits != o.m_bits || m_size != o.m_size)
        return false;
    return m_size <= kInline || std::memcmp(m_data, o.m_data, m_size) == 0;
}

// ---------------------------------------------------------------------------------------------

StructValue::StructValue(uint32_t structId, std::vector<uint32_t> words)
    : m_struct(structId), m_words(std::move(words))
{
}

const void* StructValue::get_element_ptr(uint32_t index, const void*) const
{
    return index == 0 && !m_words.empty() ? m_words.data() : nullptr;
}

void* StructValue::get_element_ptr(uint32_t index, const void*)
{
    return index == 0 && !m_words.empty() ? m_words.data() : nullptr;
}

AddressResolveList::~AddressResolveList()
{
    cleanup();
}

Result AddressResolveList::getAddress(uint32_t index, _LIDAddress& out) const
{
    if (index >= m_entries.size())
        return outOfRange();
    out = m_entries[index].address;
    return 0;
}

StructValue* AddressResolveList::getSdtMapping(uint32_t index) const
{
    return index < m_entries.size() ? m_entries[index].mapping : nullptr;
}

void AddressResolveList::cleanup()
{
    for (Entry& e : m_entries)
        delete e.mapping;
    m_entries.clear();
}

void AddressResolveList::append(const _LIDAddress& address, StructValue* mapping)
{
    m_entries.push_back(Entry{address, mapping});
}

} // namespace KOV
