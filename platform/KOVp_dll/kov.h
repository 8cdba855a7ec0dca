// Communication library KOV: sessions to a PLC, values with 32-bit type words, objects and
// classes, address resolution, explore, single and batch reads and writes, subscriptions.
//
// This build talks to an in-process simulated PLC (see kovsim.h, which only the communication
// base and tests include). Nothing in this header depends on the simulator.
//
// Conventions a caller must know
// ------------------------------
// * Results are signed 64-bit (`KOV::Result`). 0 is success. A failure has bit 63 set, its error
//   category in bits 40..46 (`KOV::error_category`) and a non-zero code with bit 31 set in its
//   low 32 bits (0x8000C0xx, see `KOV::ErrorCode`); bits 32..39 are always 0. Example: a call on
//   a lost session answers make_error(genericErr_Disconnected, kovCode_Disconnected) =
//   0x800011008000C011. The library does not define the bit-63 test itself; callers do.
//   A few successes are positive: download_subscription_cb answers 6 when it accepted a download.
// * Values (`KOV::Value`) carry a type word: low byte the element type (`KOV::TypeCode`), bits
//   27..30 the array form (`KOV::ArrayForm`). `ValueType::s_vt_array[word >> 27]` gives the array
//   kind: 0 none, 1 fixed. Typed get_value(T&, flag) fails with genericErr_TypeMismatch unless the
//   value is a scalar of exactly that type (a failed get leaves T unchanged). The bool flag of
//   get_value/set_value is accepted for every type; the stand-in always copies (true is the usual
//   argument for blobs only).
//   Constructing values:
//       KOV::Value v;                       // empty (type word 0)
//       KOV::Value r(-1);                   // an INT32 (DINT) -1
//       v.set_value(uint16_t(7), false);    // UINT
//       v.set_value(KOV::Rid(0x0A0E));      // Rid, a type of its own (code 18)
//       v.set_value(KOV::Timestamp(ns));    // ns since 1970 UTC
//       KOV::Blob b(bytes, 4, nullptr); v.set_value(b, true);
//       v.set_empty_array_value(0x10000002, n, nullptr, false, 0);
//       v.set_value_array(KOV::CheckedArrayBuffer(data, 4, 0x10000002, n), 0, true, false, false);
//   Reading a blob's bytes:
//       KOV::Blob b; if (v.get_value(b, true) == 0) { const uint8_t* p = b.get_data_ptr(0); b.get_length(); }
//   Array values (fixed arrays) keep their elements in host byte order (u16 elements as uint16_t);
//   get_data_ptr(i) points at element i. Blobs are raw bytes exactly as the PLC holds them: the
//   library never swaps them (absolute addresses are big-endian, most significant byte first).
// * Item records `ExploreItem` and `MultiItem` have a fixed layout (static_asserts below). A caller
//   may derive its own records from them without adding members and pass arrays of those. The
//   batch reads copy each value into its record's m_value; values of up to 8 bytes (scalars,
//   bytes, words, double words) need no allocation, and a larger value reuses the record's buffer
//   when it fits, so records kept from one batch to the next cost no allocation per item.
// * Objects returned by explore are owned by the caller: unlink each with
//   Object::s_remove_object_from_list and free it with delete_object(). Objects below the proxy
//   root belong to the session.
// * Every ClientSession operation may be called from any thread; sessions lock themselves.
//   Callbacks (IServiceCallback) run on the session's own dispatcher thread, never inside the
//   caller's call. A session whose connection was lost stays usable as an object and answers
//   every call with category genericErr_Disconnected (0x11); while the PLC is stopped, reads,
//   writes and subscription calls answer genericErr_ServiceNotConnected (0x15), while address
//   resolution and the explore of blocks still answer from the PLC's program.
// * Request-handle arguments (int*) receive a fresh request number (written atomically); callers
//   need not read it.
// * Type infos: explore(Rid, &obj, ...) loads the type info of a block's description RID
//   (attribute 0x1E99) or of a member's get_typeinfo_rid() as a child of the configured-types
//   container 0x219 below the proxy root; the caller deletes them there with delete_child_object.
// * Subscriptions: create_subscription, set_update_rate, add_subscription_item (the user data
//   pointer comes back with every notice of that item), download_subscription_cb (6 = accepted;
//   callback_download_object follows), delete_subscription_cb(rid) (callback_delete_object_remote
//   follows when the subscription was downloaded; the object is freed after that callback). When
//   the library ends a downloaded subscription itself (PLC stopped, session lost), it sends that
//   callback too, with the reason's category in ServiceCBData::error. Either way it is the last
//   callback the subscription's receiver gets; a subscription never downloaded gets none. Such an
//   ended subscription stays the caller's object until it calls delete_subscription_cb(rid),
//   which then frees it without a callback, also while the PLC is stopped. A
//   downloaded subscription hangs below the proxy root under its RID. Inside callback_notice:
//       KOV::NoticeCursor c; sub->get_notice_cursor(c);
//       for (AttributeReference* r = c.get_current(); r; r = c.next() ? c.get_current() : nullptr)
//           { r->get_user_data(); r->get_handle(h); r->get_value(v); }
//       c.end();
//   A notice holds only the items that changed (the first one after the download: all items).

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace KOV {

// ---------------------------------------------------------------------------------------------
// Results

using Result = int64_t;

enum ErrorCategory : uint32_t
{
    genericErr_None = 0x00,
    genericErr_InvalidArgument = 0x01,
    genericErr_NotFound = 0x02,
    genericErr_TypeMismatch = 0x03,
    genericErr_OutOfRange = 0x04,
    genericErr_AccessDenied = 0x05,
    genericErr_NotSupported = 0x06,
    genericErr_Refused = 0x07,
    genericErr_Disconnected = 0x11,
    genericErr_ServiceNotConnected = 0x15,
};

// Low 32 bits of failures (bit 31 set; the low 16 bits never read as 6).
enum ErrorCode : uint32_t
{
    kovCode_InvalidArgument = 0x8000C001,
    kovCode_NotFound = 0x8000C002,
    kovCode_TypeMismatch = 0x8000C003,
    kovCode_OutOfRange = 0x8000C004,
    kovCode_AccessDenied = 0x8000C005,
    kovCode_NotSupported = 0x8000C006,
    kovCode_Refused = 0x8000C007,
    kovCode_Disconnected = 0x8000C011,
    kovCode_ServiceNotConnected = 0x8000C015,
    kovCode_Injected = 0x8000C0FF,
};

constexpr Result make_error(uint32_t category, uint32_t code)
{
    return static_cast<Result>(0x8000000000000000ull | (uint64_t(category & 0x7F) << 40) |
                               uint64_t(code | 0x80000000u));
}
constexpr uint32_t error_category(Result r)
{
    return uint32_t((uint64_t(r) >> 40) & 0x7F);
}

// Short code 6 of a download answer: the download was accepted, its confirmation follows.
constexpr Result kovDownloadAccepted = 6;

// ---------------------------------------------------------------------------------------------
// Ids

// Object id (RID). A type of its own so that a Value can tell a RID from a UDINT; converts
// implicitly from and to uint32_t.
struct Rid
{
    uint32_t m_id;
    constexpr Rid(uint32_t id = 0) : m_id(id) {}
    constexpr operator uint32_t() const { return m_id; }
};

// Attribute id (AID); converts implicitly from and to uint32_t.
struct Aid
{
    uint32_t m_id;
    constexpr Aid(uint32_t id = 0) : m_id(id) {}
    constexpr operator uint32_t() const { return m_id; }
};

// Class ids tested with Class::is_class.
enum ClassId : uint32_t
{
    ClassId_TypeInfo = 511,
    ClassId_Subscription = 1001,
    ClassId_ProxyRoot = 0x0200,
    ClassId_Container = 0x0201,
    ClassId_DataBlock = 0x0A0E,
    ClassId_OrganizationBlock = 0x0A32,
    ClassId_FunctionBlock = 0x0A12,
    ClassId_Function = 0x0A13,
};

// Fixed RIDs of the simulated PLC's objects.
enum FixedRid : uint32_t
{
    Rid_ASRoot = 0x0001,
    Rid_HWConfiguration = 0x0002,
    Rid_PLCProgram = 0x0003,
    Rid_Clock = 0x0032,
    Rid_ModuleIdentification = 0x0033,
    Rid_IArea = 0x0050,
    Rid_QArea = 0x0051,
    Rid_MArea = 0x0052,
    Rid_K4Counters = 0x0053,
    Rid_K4Timers = 0x0054,
    Rid_TextContainer = 0x0072,
    Rid_ConfiguredTypes = 0x0219,
    Rid_FailsafeControl = 0x0A70,
    Rid_PLCProgramChange = 0x0A71,
};

// Attribute ids.
enum AttributeId : uint32_t
{
    Aid_ObjectName = 0x00E9,
    Aid_Clock = 0x0975,
    Aid_BlockNumber = 0x09D9,             // u16
    Aid_ChangeCounter = 0x09AF,           // u32
    Aid_ModuleIdentification = 0x0EA9,    // Blob (44 bytes)
    Aid_BlockLanguage = 0x11E2,           // u16
    Aid_OverallSignature = 0x1E37,        // u32
    Aid_Description = 0x1E99,             // Rid: top byte 0x92 global, 0x93 instance, 0x91 derived
    Aid_ChangeCounterPersistent = 0x1FFC, // u32
    Aid_AccessProtection = 0x20D6,        // Bitset16
};

// LIDs of absolute addresses: {LID_Absolute(DB)|LID_AreaAbsolute, 3, offset, bytes [, bit]}.
enum AbsoluteLid : uint32_t
{
    Lid_DBAbsolute = 0x09F6,
    Lid_AreaAbsolute = 0x0E98,
    Lid_AbsoluteAccess = 3,
    Lid_ValueActual = 0x000A, // first LID of a symbolic member address
};

// ---------------------------------------------------------------------------------------------
// Type words

enum TypeCode : uint32_t
{
    vt_None = 0,
    vt_Bool = 1,
    vt_USInt = 2,
    vt_UInt = 3,
    vt_UDInt = 4,
    vt_ULInt = 5,
    vt_SInt = 6,
    vt_Int = 7,
    vt_DInt = 8,
    vt_LInt = 9,
    vt_Bitset8 = 10,
    vt_Bitset16 = 11,
    vt_Bitset32 = 12,
    vt_Bitset64 = 13,
    vt_Real = 14,
    vt_LReal = 15,
    vt_Timestamp = 16,
    vt_Timespan = 17,
    vt_Rid = 18,
    vt_Aid = 19,
    vt_Blob = 20,
    vt_String = 21,
    vt_Struct = 0x17,
};

enum ArrayForm : uint32_t
{
    vt_form_Scalar = 0x00000000,
    vt_form_Multi = 0x08000000,
    vt_form_Fixed = 0x10000000,
    vt_form_Dynamic = 0x20000000,
    vt_form_Sparse = 0x40000000,
    vt_form_Mask = 0x78000000,
};

// Soft data types reported by address resolution mappings.
enum SoftDataType : uint32_t
{
    sdt_DateAndTime = 0x0E,
    sdt_K4String = 0x13,
    sdt_WString = 0x3E,
};

struct ValueType
{
    // Array kind by type word >> 27: 0 none, 1 fixed, 2 multi, 3 dynamic, 4 sparse, 5 invalid.
    static const uint32_t s_vt_array[32];
};

// ---------------------------------------------------------------------------------------------
// Small value types

// 8-bit text (UTF-8 or Latin-1 as the creator wrote it).
class String
{
public:
    String() = default;
    String(const char* text);
    String(const char* text, uint32_t length);
    String(const std::string& text) : m_text(text) {}

    const char* c_str() const { return m_text.c_str(); }
    uint32_t length() const { return uint32_t(m_text.size()); }
    bool is_empty() const { return m_text.empty(); }
    void assign(const char* text, uint32_t length);
    const std::string& str() const { return m_text; }

    bool operator==(const String& o) const { return m_text == o.m_text; }
    bool operator!=(const String& o) const { return m_text != o.m_text; }

private:
    std::string m_text;
};

// Bytes with a length. Copies what it is given; up to 8 bytes (a PLC byte,
// word or double word, a DATE_AND_TIME) are held in the object itself.
class Blob
{
public:
    Blob() = default;
    Blob(const void* data, uint32_t length, const void* structure = nullptr);

    // Replaces the bytes from offset on; the blob grows as needed.
    Result copy_data(const void* data, uint32_t length, uint32_t offset = 0, bool reserved = false);
    const uint8_t* get_data_ptr(uint32_t offset = 0) const;
    uint8_t* get_data_ptr(uint32_t offset = 0);
    uint32_t get_length() const { return m_length; }

    bool operator==(const Blob& o) const;

private:
    static constexpr uint32_t kInline = 8;
    uint8_t* bytes() { return m_length <= kInline ? m_inline : m_heap.data(); }
    const uint8_t* bytes() const { return m_length <= kInline ? m_inline : m_heap.data(); }

    uint32_t m_length = 0;
    uint8_t m_inline[kInline] = {};
    std::vector<uint8_t> m_heap; // the bytes when there are more than kInline
};

class Timestamp
{
public:
    constexpr explicit Timestamp(int64_t nanosecondsSince1970Utc = 0) : m_ns(nanosecondsSince1970Utc) {}
    constexpr int64_t nanoseconds() const { return m_ns; }
    bool operator==(const Timestamp& o) const { return m_ns == o.m_ns; }

private:
    int64_t m_ns;
};

class Timespan
{
public:
    constexpr explicit Timespan(int64_t count = 0) : m_count(count) {}
    constexpr int64_t count() const { return m_count; }
    bool operator==(const Timespan& o) const { return m_count == o.m_count; }

private:
    int64_t m_count;
};

// Bit sets of 8 to 64 bits. get_value/set_value work on the bits from `start` on; index lists are
// not supported (pass nullptr). set_value fails with genericErr_OutOfRange when the number does
// not fit into the bits from `start` on.
template <class Bits, uint32_t Code> class BitsetT
{
public:
    static constexpr uint32_t width = sizeof(Bits) * 8;
    static constexpr uint32_t type_code = Code;

    constexpr BitsetT(Bits bits = 0) : m_bits(bits) {}
    Bits bits() const { return m_bits; }

    template <class U> Result get_value(U& n, uint32_t start = 0, const uint32_t* indexList = nullptr) const
    {
        static_assert(std::is_integral<U>::value, "bit sets read into integers");
        if (indexList != nullptr || start >= width)
            return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
        n = static_cast<U>(uint64_t(m_bits) >> start);
        return 0;
    }
    template <class U> Result set_value(U n, uint32_t start = 0, const uint32_t* indexList = nullptr)
    {
        static_assert(std::is_integral<U>::value, "bit sets are set from integers");
        if (indexList != nullptr || start >= width)
            return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
        const uint64_t v = static_cast<uint64_t>(n);
        if (std::is_signed<U>::value && static_cast<int64_t>(n) < 0)
            return make_error(genericErr_OutOfRange, kovCode_OutOfRange);
        const uint64_t room = width - start >= 64 ? ~0ull : ((1ull << (width - start)) - 1);
        if (v > room)
            return make_error(genericErr_OutOfRange, kovCode_OutOfRange);
        m_bits = static_cast<Bits>(v << start);
        return 0;
    }
    bool operator==(const BitsetT& o) const { return m_bits == o.m_bits; }

private:
    Bits m_bits;
};

using Bitset8 = BitsetT<uint8_t, vt_Bitset8>;
using Bitset16 = BitsetT<uint16_t, vt_Bitset16>;
using Bitset32 = BitsetT<uint32_t, vt_Bitset32>;
using Bitset64 = BitsetT<uint64_t, vt_Bitset64>;

// A view of caller-owned elements for Value::set_value_array. `mode` is kept as given (callers
// pass 4 for u8 and 2 for u16 buffers); the element type comes from the type word `vt`, which
// must be a fixed array of a numeric element type.
class CheckedArrayBuffer
{
public:
    CheckedArrayBuffer(const void* data, uint32_t mode, uint32_t vt, uint32_t count)
        : m_data(data), m_mode(mode), m_vt(vt), m_count(count)
    {
    }
    // 0 when data, type word and count make a usable buffer.
    Result check_construction(bool reserved = false) const;

    const void* data() const { return m_data; }
    uint32_t mode() const { return m_mode; }
    uint32_t vt() const { return m_vt; }
    uint32_t count() const { return m_count; }

private:
    const void* m_data;
    uint32_t m_mode;
    uint32_t m_vt;
    uint32_t m_count;
};

// ---------------------------------------------------------------------------------------------
// Value

namespace detail {
struct ValueAccess; // the library's own direct access to a value's bytes
}

class Value
{
public:
    Value() = default;
    Value(int32_t v); // a DINT
    Value(const Value& o);
    Value(Value&& o) noexcept;
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    ~Value();

    Result set_empty_value();
    bool is_empty() const { return m_vt == vt_None; }
    // Deep copy; `share` is accepted for compatibility and ignored.
    Result copy_value(const Value& src, bool share = false);

    uint32_t complete_vt() const { return m_vt; }
    uint32_t array_vt() const { return ValueType::s_vt_array[m_vt >> 27]; }
    uint32_t scalar_vt() const { return m_vt & 0xFF; }
    // 0 for an empty value, 1 for a scalar, the element count for arrays, the length for blobs
    // and strings.
    uint32_t get_element_count() const;
    // Element `index` of an array value as a scalar of the element type.
    Result get_element(uint32_t index, Value& element) const;
    // Address of array element `index` (host order), of a blob's or string's byte `index`, or of
    // a scalar's storage (index 0). Null when there is no such element.
    const void* get_data_ptr(uint32_t index = 0) const;
    void* get_data_ptr(uint32_t index = 0);

    // Typed access: get fails on any type mismatch and leaves `out` unchanged.
    Result get_value(bool& out, bool flag = false) const;
    Result get_value(uint8_t& out, bool flag = false) const;
    Result get_value(uint16_t& out, bool flag = false) const;
    Result get_value(uint32_t& out, bool flag = false) const;
    Result get_value(unsigned long& out, bool flag = false) const;
    Result get_value(unsigned long long& out, bool flag = false) const;
    Result get_value(int8_t& out, bool flag = false) const;
    Result get_value(int16_t& out, bool flag = false) const;
    Result get_value(int32_t& out, bool flag = false) const;
    Result get_value(long& out, bool flag = false) const;
    Result get_value(long long& out, bool flag = false) const;
    Result get_value(float& out, bool flag = false) const;
    Result get_value(double& out, bool flag = false) const;
    Result get_value(Bitset8& out, bool flag = false) const;
    Result get_value(Bitset16& out, bool flag = false) const;
    Result get_value(Bitset32& out, bool flag = false) const;
    Result get_value(Bitset64& out, bool flag = false) const;
    Result get_value(Timestamp& out, bool flag = false) const;
    Result get_value(Timespan& out, bool flag = false) const;
    Result get_value(Blob& out, bool flag = false) const;
    Result get_value(Rid& out, bool flag = false) const;
    Result get_value(Aid& out, bool flag = false) const;
    Result get_value(String& out, bool flag = false) const;
    Result get_value(Value& out, bool flag = false) const; // a copy

    Result set_value(bool v, bool flag = false);
    Result set_value(uint8_t v, bool flag = false);
    Result set_value(uint16_t v, bool flag = false);
    Result set_value(uint32_t v, bool flag = false);
    Result set_value(unsigned long v, bool flag = false);
    Result set_value(unsigned long long v, bool flag = false);
    Result set_value(int8_t v, bool flag = false);
    Result set_value(int16_t v, bool flag = false);
    Result set_value(int32_t v, bool flag = false);
    Result set_value(long v, bool flag = false);
    Result set_value(long long v, bool flag = false);
    Result set_value(float v, bool flag = false);
    Result set_value(double v, bool flag = false);
    Result set_value(const Bitset8& v, bool flag = false);
    Result set_value(const Bitset16& v, bool flag = false);
    Result set_value(const Bitset32& v, bool flag = false);
    Result set_value(const Bitset64& v, bool flag = false);
    Result set_value(const Timestamp& v, bool flag = false);
    Result set_value(const Timespan& v, bool flag = false);
    Result set_value(const Blob& v, bool flag = false);
    Result set_value(const Rid& v, bool flag = false);
    Result set_value(const Aid& v, bool flag = false);
    Result set_value(const String& v, bool flag = false);
    Result set_value(const Value& v, bool flag = false); // a copy

    // A fixed array (`vt` = vt_form_Fixed | element code) of `count` zero elements.
    Result set_empty_array_value(uint32_t vt, uint32_t count, const void* varType = nullptr,
                                 bool reserved = false, uint32_t reserved2 = 0);
    // Copies the buffer's elements into this array from element `start` on; the buffer's type
    // word must equal this value's and the elements must fit.
    Result set_value_array(const CheckedArrayBuffer& buffer, uint32_t start = 0, bool reserved1 = true,
                           bool reserved2 = false, bool reserved3 = false);

    // Equal type word and equal contents.
    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }

    // Size of one element of type code `code` (1 for bools), 0 for non-numeric codes.
    static uint32_t element_size(uint32_t code);

private:
    friend struct detail::ValueAccess;

    // Up to 8 bytes of an array, blob or string are held in m_bits; more in
    // m_data, which keeps its capacity for the next value that fits, so that a
    // record reused for reads of the same variables allocates nothing.
    static constexpr uint32_t kInline = 8;
    uint8_t* bytes() { return m_size <= kInline ? reinterpret_cast<uint8_t*>(&m_bits) : m_data; }
    const uint8_t* bytes() const
    {
        return m_size <= kInline ? reinterpret_cast<const uint8_t*>(&m_bits) : m_data;
    }
    void setScalar(uint32_t vt, uint64_t bits);
    bool isScalar(uint32_t vt) const { return m_vt == vt; }
    void setBytes(uint32_t vt, uint32_t count, const void* data, uint32_t size);
    void release();

    uint32_t m_vt = vt_None;
    uint32_t m_count = 0;      // elements of an array, bytes of a blob or string
    uint64_t m_bits = 0;       // a scalar's bits, or up to 8 bytes of an array, blob or string
    uint8_t* m_data = nullptr; // more bytes; owned
    uint32_t m_size = 0;       // bytes of the array, blob or string
    uint32_t m_capacity = 0;   // bytes allocated at m_data
};

// ---------------------------------------------------------------------------------------------
// Address records

struct _LIDAddress
{
    // [0] RID (0xFFFFFFFF unresolved, 0 none), [1] LID count (<= 32), [2..33] LIDs, [34] trailing.
    uint32_t words[35];

    uint32_t& rid() { return words[0]; }
    uint32_t rid() const { return words[0]; }
    uint32_t& lid_count() { return words[1]; }
    uint32_t lid_count() const { return words[1]; }
    uint32_t* lids() { return words + 2; }
    const uint32_t* lids() const { return words + 2; }
    uint32_t& trailing() { return words[34]; }
};
static_assert(sizeof(_LIDAddress) == 35 * 4, "_LIDAddress is 35 words");

// Request item of explore (items form). Selectors by m_ridWord:
//   8: class selector, m_value a Rid (0x0A0E data blocks);
//   1: attribute equal, m_lids[0] the attribute (0x9D9), m_value the number (u16);
//   6: attribute greater or equal, as 1 (u16 0 selects every block).
struct ExploreItem
{
    uint32_t m_ridWord = 0;
    uint32_t m_lidCount = 0;
    uint32_t m_lids[32] = {};
    Value m_value;
};

// Per-item record of the batch reads and writes.
struct MultiItem
{
    uint32_t m_oid = 0;
    uint32_t m_lidCount = 0;
    uint32_t m_lids[32] = {};
    uint32_t m_trailing = 0;
    Value m_value;
    Result m_result = 0;
};

static_assert(std::is_standard_layout<Value>::value, "Value has a fixed layout");
static_assert(sizeof(Value) == 32, "Value is 32 bytes");
static_assert(offsetof(ExploreItem, m_ridWord) == 0 && offsetof(ExploreItem, m_lidCount) == 4 &&
                  offsetof(ExploreItem, m_lids) == 8 && offsetof(ExploreItem, m_value) == 136 &&
                  sizeof(ExploreItem) == 168,
              "ExploreItem layout");
static_assert(offsetof(MultiItem, m_oid) == 0 && offsetof(MultiItem, m_lidCount) == 4 &&
                  offsetof(MultiItem, m_lids) == 8 && offsetof(MultiItem, m_trailing) == 136 &&
                  offsetof(MultiItem, m_value) == 144 && offsetof(MultiItem, m_result) == 176 &&
                  sizeof(MultiItem) == 184,
              "MultiItem layout");

// A structured value; the library hands them out as soft-data-type mappings of resolved
// addresses. get_struct()->get_id(): 0x274 (element words: sdt, u16 element vt, padded element
// size) or 0x27F (as 0x274, word 3 reserved, word 4 the declared string length).
class Struct
{
public:
    explicit Struct(uint32_t id) : m_id(id) {}
    uint32_t get_id() const { return m_id; }

private:
    uint32_t m_id;
};

class StructValue
{
public:
    StructValue(uint32_t structId, std::vector<uint32_t> words);
    const Struct* get_struct() const { return &m_struct; }
    // Element 0 is the only element; null for other indexes.
    const void* get_element_ptr(uint32_t index, const void* reserved = nullptr) const;
    void* get_element_ptr(uint32_t index, const void* reserved = nullptr);

private:
    Struct m_struct;
    std::vector<uint32_t> m_words;
};

enum SdtMappingId : uint32_t
{
    SdtMapping_Plain = 0x274,
    SdtMapping_String = 0x27F,
};

class AddressResolveList
{
public:
    AddressResolveList() = default;
    AddressResolveList(const AddressResolveList&) = delete;
    AddressResolveList& operator=(const AddressResolveList&) = delete;
    ~AddressResolveList();

    uint32_t getNumber() const { return uint32_t(m_entries.size()); }
    // Copies address `index` (all 35 words) into `out`.
    Result getAddress(uint32_t index, _LIDAddress& out) const;
    // The soft-data-type mapping of address `index`; null when it has none.
    StructValue* getSdtMapping(uint32_t index) const;
    void cleanup();

    // Used by the library when it fills the list.
    void append(const _LIDAddress& address, StructValue* mapping);

private:
    struct Entry
    {
        _LIDAddress address;
        StructValue* mapping; // owned
    };
    std::vector<Entry> m_entries;
};

struct LoginData
{
    int m_loginMode = 2;
    String m_productName;
    String m_applicationName;
    String m_userName;
    String m_password; // never traced
    uint8_t m_flag = 0;
};

// ---------------------------------------------------------------------------------------------
// Objects

namespace detail {
struct ObjectPrivate;
struct SessionPrivate;
struct NoticePrivate;
struct SessionAccess;
struct ObjectAccess;
} // namespace detail

class Class
{
public:
    explicit constexpr Class(uint32_t id) : m_id(id) {}
    bool is_class(uint32_t id) const { return m_id == id; }
    uint32_t get_id() const { return m_id; }

private:
    uint32_t m_id;
};

class ClientSession;

class Object
{
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Class* get_class() const;
    Rid get_rid() const;
    Result get_name(String& name) const;

    Object* get_sibling_Object() const;
    Object* get_firstchild_Object() const;
    Object* get_parent_Object() const;

    // Unlinks `object` from the sibling list that starts at `head`; head moves on when it was
    // the object itself. Fails when the object is not in that list.
    static Result s_remove_object_from_list(Object*& head, Object* object);
    // Frees this object and its children (it is unlinked from its parent first).
    Result delete_object();
    // Frees a direct child of this object.
    Result delete_child_object(Object* child, void* reserved1, void* reserved2, uint32_t reserved3);

    // Local read of an attribute that came with the object (explore): count must be 1.
    Result get_variable_subrange(uint32_t aidCount, const Aid* aids, Value& out, uint32_t reserved1,
                                 uint32_t accessRole, bool reserved2, const void* varType,
                                 uint32_t accessMode) const;
    // Finds the object with this RID among this object's descendants (searchMode 3: whole tree).
    Result get_object_from_id(Rid rid, Object*& out, uint32_t reserved, uint32_t searchMode,
                              bool reserved2) const;

protected:
    explicit Object(detail::ObjectPrivate* d);
    virtual ~Object();
    detail::ObjectPrivate* d;

    friend struct detail::ObjectAccess;
};

class TypeInfo;

// One member of a type info.
class VT_micro_description
{
public:
    const char* get_name() const;
    uint32_t get_cvt() const;      // complete value type word of the member
    uint32_t get_sdt() const;      // soft data type
    uint32_t get_array_vt() const; // 0 none, 1 fixed
    uint32_t get_count(uint32_t dimension) const;
    int32_t get_lower_bound(uint32_t dimension) const;
    bool get_Flag_HmiAccessible() const;
    bool get_Flag_HmiReadOnly() const;
    bool get_Flag_HmiVisible() const;
    Rid get_typeinfo_rid() const; // 0 for elementary members
    // The type info of this member's type when the session holds it (it was explored); null
    // otherwise. `walked` is the type info this member belongs to.
    const TypeInfo* get_typeinfo_ptr(const TypeInfo* walked) const;

protected:
    VT_micro_description(const TypeInfo* owner, uint32_t index) : m_owner(owner), m_index(index) {}
    const TypeInfo* m_owner;
    uint32_t m_index;
};

class VT_micro_description_iteration : public VT_micro_description
{
public:
    bool is_valid() const;
    void get_next() { ++m_index; }

private:
    friend class TypeInfo;
    VT_micro_description_iteration(const TypeInfo* owner, uint32_t index) : VT_micro_description(owner, index)
    {
    }
};

// Object of class 511.
class TypeInfo : public Object
{
public:
    // a: size of the classic layout (0 for an optimized layout), b: size with reserve, c: member
    // count.
    Result get_size_with_reserve(uint32_t& a, uint32_t& b, uint32_t& c) const;
    VT_micro_description_iteration get_first_member() const;

protected:
    using Object::Object;
    friend struct detail::ObjectAccess;
};

// ---------------------------------------------------------------------------------------------
// Subscriptions and callbacks

struct ServiceCBData
{
    Result error = 0;
    int32_t requestHandle = 0;
    void* context = nullptr;
};

// One changed item of a notice.
class AttributeReference
{
public:
    bool test() const; // the reference is intact
    Result reset(uint32_t flags);
    void* get_user_data() const;
    Result get_handle(uint32_t& handle) const;
    Result get_value(Value& value) const;

private:
    friend struct detail::NoticePrivate;
    friend class NoticeCursor;
    friend class Subscription;
    AttributeReference() = default;
    const detail::NoticePrivate* m_notice = nullptr;
    uint32_t m_index = 0;
};

// Cursor over the changed items of the notice being delivered (valid inside callback_notice).
class NoticeCursor
{
public:
    NoticeCursor();
    ~NoticeCursor();
    NoticeCursor(const NoticeCursor&) = delete;
    NoticeCursor& operator=(const NoticeCursor&) = delete;

    AttributeReference* get_current(); // null at the end
    bool next();                       // advance by one; false when it reached the end
    void end();                        // release the notice

private:
    friend class Subscription;
    detail::NoticePrivate* m_notice = nullptr;
    AttributeReference m_ref;
};

class IServiceCallback;

// Object of class 1001.
class Subscription : public Object
{
public:
    Result set_update_rate(uint32_t milliseconds);
    Result add_subscription_item(uint32_t* handle, Rid oid, uint32_t lidCount, const uint32_t* lids,
                                 uint32_t reserved, uint32_t mode, void* userData, uint32_t reserved2);
    Result set_disabled_remote(uint32_t disabled);
    // Inside callback_notice: a cursor over the items that changed.
    Result get_notice_cursor(NoticeCursor& cursor);

protected:
    using Object::Object;
    friend struct detail::ObjectAccess;
};

// The callback interface. Every slot has a default body that does nothing.
class IServiceCallback
{
public:
    virtual ~IServiceCallback();
    virtual void callback_login(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_logout(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_explore(const ServiceCBData& cbData, Object* head, uint32_t reserved);
    virtual void callback_download_object(const ServiceCBData& cbData, Object* object, uint32_t reserved1,
                                          uint32_t reserved2);
    virtual void callback_delete_object_remote(const ServiceCBData& cbData, Rid rid);
    virtual void callback_delete_objects_remote(const ServiceCBData& cbData, uint32_t count, const Rid* rids);
    virtual void callback_get_variable_remote(const ServiceCBData& cbData, const Value* value);
    virtual void callback_set_variable_remote(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_get_variable_subrange_remote(const ServiceCBData& cbData, const Value* value);
    virtual void callback_set_variable_subrange_remote(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_get_link_remote(const ServiceCBData& cbData, Rid rid);
    virtual void callback_add_link_remote(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_remove_link_remote(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_configure_subscription(const ServiceCBData& cbData, Object* subscription);
    virtual void callback_notice(const ServiceCBData& cbData, Object* subscription, uint32_t reserved);
    virtual void callback_begin_sequence(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_end_sequence(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_get_multi_variables_remote(const ServiceCBData& cbData, uint32_t count,
                                                     MultiItem* items);
    virtual void callback_set_multi_variables_remote(const ServiceCBData& cbData, uint32_t count,
                                                     MultiItem* items);
    virtual void callback_set_variables_remote(const ServiceCBData& cbData, uint32_t count, MultiItem* items);
    virtual void callback_get_variables_remote(const ServiceCBData& cbData, uint32_t count, MultiItem* items);
    virtual void callback_resolve_address(const ServiceCBData& cbData, AddressResolveList* list);
    virtual void callback_invoke_remote_method(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_download_progress(uint32_t done, uint32_t total);
    virtual void callback_start_transaction(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_end_transaction(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_legitimate(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_delegitimate(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_legitimate_tls(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_delegitimate_tls(const ServiceCBData& cbData, uint32_t reserved);
    virtual void callback_check_support_for_tls(const ServiceCBData& cbData, uint32_t reserved);
};

// ---------------------------------------------------------------------------------------------
// Session

class ClientSession
{
public:
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;
    ~ClientSession();

    // Reads the value at (oid, LIDs). Absolute addresses without a bit LID give a Blob of the raw
    // bytes; with a bit LID a Bool; symbolic addresses their typed value.
    Result get_variable_subrange_remote(Rid oid, uint32_t lidCount, const uint32_t* lids, Value* value,
                                        int* requestHandle, uint32_t reserved1, uint32_t reserved2,
                                        uint32_t reserved3, uint32_t reserved4);
    Result set_variable_subrange_remote(Rid oid, uint32_t lidCount, const uint32_t* lids, const Value* value,
                                        uint32_t reserved1, int* requestHandle, uint32_t reserved2,
                                        uint32_t reserved3, uint32_t reserved4, uint32_t reserved5);
    // Batch: every item gets its own m_result (and m_value for reads); the answer fails only when
    // the whole batch could not run (then every item's m_result holds that failure too).
    Result get_variables_remote(uint32_t count, MultiItem* items, int* requestHandle, uint32_t reserved);
    Result set_variables_remote(uint32_t count, MultiItem* items, uint32_t reserved1, int* requestHandle,
                                uint32_t reserved2, uint32_t reserved3);
    // Reads one attribute of an object.
    Result get_variable_remote(Rid oid, Aid aid, Value& value, int* requestHandle, uint32_t reserved1,
                               uint32_t reserved2);
    // Resolves a path. A path that names nothing succeeds with an empty list; a malformed one
    // fails with genericErr_InvalidArgument.
    Result resolve_address(const String& path, AddressResolveList& list, int* requestHandle);

    // Items form: objects matching the selectors, linked by siblings from *head, each carrying the
    // requested attributes it has. `scope` 0 or 1.
    Result explore(uint32_t exploreMode, uint32_t reserved1, uint32_t scope, uint32_t itemCount,
                   const ExploreItem* items, uint32_t aidCount, const Aid* aids, Object** head,
                   int* requestHandle, uint32_t reserved2, uint32_t reserved3, uint32_t reserved4,
                   uint32_t reserved5, uint32_t reserved6);
    // RID form: loads the object with this RID (a type info) below the configured-types container
    // of the proxy tree and returns it. Exploring a RID that is already loaded returns the loaded
    // object.
    Result explore(Rid rid, Object** out, int* requestHandle, uint64_t flags, uint32_t reserved1,
                   uint32_t reserved2, uint32_t reserved3, uint32_t reserved4, uint32_t reserved5,
                   uint32_t reserved6);

    Result get_timeout(uint32_t& seconds, bool reserved);
    Result set_timeout(uint32_t seconds, bool reserved);

    // Root of the session's proxy tree (children: the configured-types container 0x219 and the
    // downloaded subscriptions); null when the session is lost.
    Object* get_proxy_object_root();

    Result create_subscription(Subscription** subscription, uint32_t kind, IServiceCallback* callback,
                               uint32_t reserved1, uint32_t reserved2);
    // Answers kovDownloadAccepted (6) when accepted; callback_download_object follows on the
    // session's thread.
    Result download_subscription_cb(Subscription* subscription, uint32_t mode, IServiceCallback* callback,
                                    uint32_t reserved);
    Result delete_subscription_cb(Rid rid, uint32_t reserved);

private:
    friend struct detail::SessionAccess;
    explicit ClientSession(detail::SessionPrivate* d);
    detail::SessionPrivate* d;
};

} // namespace KOV
