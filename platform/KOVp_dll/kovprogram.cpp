// Loading a PLC program file: validation, memory layout, initial values and generators.
// A program is built completely before anybody sees it; any error discards all of it.

#include "kovsim_p.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KOVSim {

// Builds one line for the user, such as "plant.json: blocks[0](Pump).number: number is a block
// number from 1 to 65535". An empty element means the problem concerns the whole document, so
// "(document)" takes its place and the three-part shape is kept.
QString LoadError::toString() const
{
    return QStringLiteral("%1: %2: %3")
        .arg(file, element.isEmpty() ? QStringLiteral("(document)") : element, reason);
}

namespace detail {

using namespace KOV;

namespace {

using int128 = __int128;

// The Loader keeps one of these while it works. It holds no file name, because the parser does not
// know it; loadProgram adds the source when it turns this into a LoadError.
struct Failure
{
    QString element;
    QString reason;
};

// One row of the table of types that a program can use without declaring them. The kind selects
// the storage layout and the way initial values are written; the code gives the value type for
// elementary kinds.
struct BuiltinType
{
    const char* name;
    Kind kind;
    uint32_t code;
};

// For STRING, WSTRING and DATE_AND_TIME the code names only the unit of storage, so code that asks
// whether something is a BOOL or a number has to look at the kind as well. DT and DATE_AND_TIME
// share the same kind and code and are therefore the same type.
const BuiltinType kBuiltins[] = {
    {"BOOL", Kind::Elementary, vt_Bool},         {"USINT", Kind::Elementary, vt_USInt},
    {"UINT", Kind::Elementary, vt_UInt},         {"UDINT", Kind::Elementary, vt_UDInt},
    {"ULINT", Kind::Elementary, vt_ULInt},       {"SINT", Kind::Elementary, vt_SInt},
    {"INT", Kind::Elementary, vt_Int},           {"DINT", Kind::Elementary, vt_DInt},
    {"LINT", Kind::Elementary, vt_LInt},         {"BYTE", Kind::Elementary, vt_Bitset8},
    {"WORD", Kind::Elementary, vt_Bitset16},     {"DWORD", Kind::Elementary, vt_Bitset32},
    {"LWORD", Kind::Elementary, vt_Bitset64},    {"REAL", Kind::Elementary, vt_Real},
    {"LREAL", Kind::Elementary, vt_LReal},       {"TIMESTAMP", Kind::Elementary, vt_Timestamp},
    {"TIMESPAN", Kind::Elementary, vt_Timespan}, {"STRING", Kind::String, vt_USInt},
    {"WSTRING", Kind::WString, vt_UInt},         {"DATE_AND_TIME", Kind::DateAndTime, vt_USInt},
    {"DT", Kind::DateAndTime, vt_USInt},
};

// Built-in names match in upper or lower case, so "int" and "INT" are the same type. Struct names
// are looked up exactly as written. A null result is no error here: parseMember goes on to the
// struct types, while parseAreas rejects the tag.
const BuiltinType* findBuiltin(const QString& name)
{
    const QByteArray upper = name.toUpper().toLatin1();
    for (const BuiltinType& b : kBuiltins) {
        if (upper == b.name)
            return &b;
    }
    return nullptr;
}

// The first test relies on the signed integer codes lying next to each other between vt_SInt and
// vt_LInt. TIMESTAMP and TIMESPAN are stored as signed counts and so are listed separately.
bool isSignedCode(uint32_t code)
{
    return (code >= vt_SInt && code <= vt_LInt) || code == vt_Timestamp || code == vt_Timespan;
}

// Computes the limits in 128 bits so that 64-bit types need no special case: shifting 1 by 64
// would not fit in a 64-bit integer. A signed 16-bit INT gives -32768 to 32767, an unsigned 8-bit
// USINT gives 0 to 255. BOOL and the floating-point types are handled by the callers before they
// come here.
void integerRange(uint32_t code, int128& lo, int128& hi)
{
    const uint32_t bits = Value::element_size(code) * 8;
    if (isSignedCode(code)) {
        hi = (int128(1) << (bits - 1)) - 1;
        lo = -(int128(1) << (bits - 1));
    } else {
        lo = 0;
        hi = (int128(1) << bits) - 1;
    }
}

// Index parts attach without a dot, so "blocks" and "[2]" give "blocks[2]", while "blocks[2]" and
// "name" give "blocks[2].name". With an empty base the part stands alone, which is what top-level
// keys need.
QString joinPath(const QString& base, const QString& part)
{
    if (base.isEmpty())
        return part;
    if (part.startsWith(QLatin1Char('[')))
        return base + part;
    return base + QLatin1Char('.') + part;
}

// The name in parentheses helps a reader find the entry in a long list, for example
// "members[3](Speed)". The index is the zero-based position in the JSON array, not a PLC array
// index.
QString indexed(const QString& base, int i, const QString& name = QString())
{
    QString s = base + QStringLiteral("[%1]").arg(i);
    if (!name.isEmpty())
        s += QStringLiteral("(%1)").arg(name);
    return s;
}

// Accepts whole JSON numbers, decimal or 0x texts with an optional minus sign, and booleans. It
// checks no target range; callers do that. Texts exist for 64-bit values, since a JSON number read
// as a double is exact only up to 2^53. On failure the output keeps its old value. Callers that
// want only numbers must test isDouble themselves, and callers that refuse booleans must say so.
bool parseInteger(const QJsonValue& v, int128& out)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The bound of 9.2e18 lies just below 2^63, about 9.223e18, so the cast to long long that
        // follows stays defined. The floor test refuses fractions such as 1.5 instead of cutting
        // them off.
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.2e18)
            return false;
        out = int128(static_cast<long long>(d));
        return true;
    }
    if (v.isString()) {
        QString s = v.toString().trimmed();
        bool neg = false;
        // The sign is taken off first so that the digits can use the full unsigned 64-bit range
        // and hexadecimal texts can be negative too: "-0x10" becomes -16. A second sign is left in
        // the text and makes the conversion fail.
        if (s.startsWith(QLatin1Char('-'))) {
            neg = true;
            s.remove(0, 1);
        }
        bool ok = false;
        qulonglong u = 0;
        if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            u = s.mid(2).toULongLong(&ok, 16);
        else
            u = s.toULongLong(&ok, 10);
        if (!ok)
            return false;
        out = neg ? -int128(u) : int128(u);
        return true;
    }
    if (v.isBool()) {
        out = v.toBool() ? 1 : 0;
        return true;
    }
    return false;
}

// Packs two decimal digits into one byte, the tens in the upper half: 47 becomes 0x47. The
// argument must be from 0 to 99; a larger value would spill out of its four bits.
uint8_t bcd(int v)
{
    return uint8_t(((v / 10) << 4) | (v % 10));
}

// Fills the Program it is given, in place, and stops at the first error. The methods return false
// after recording a failure, and each caller passes that false on unchanged. A Program left behind
// by a failed load is half filled and must be thrown away. Use one Loader for one document,
// because the type tables and the failure are not reset.
class Loader
{
public:
    explicit Loader(Program& p) : m_p(p) {}

    bool load(const QJsonObject& root);
    Failure failure;

private:
    // Returns false so that callers can write it in a return statement. The first failure is kept:
    // once a reason is set, later calls change nothing, so the most precise path reported deepest
    // in the parse survives.
    bool fail(const QString& element, const QString& reason)
    {
        if (failure.reason.isEmpty())
            failure = Failure{element, reason};
        return false;
    }
    // Refuses misspelt keys instead of ignoring them, so a typing error cannot silently leave a
    // default in force. The key "comment" is accepted in every object checked this way, with any
    // value. A new element must be added to the list at its call, or programs using it will not
    // load.
    bool checkKeys(const QJsonObject& o, const QString& path, std::initializer_list<const char*> allowed);
    bool parseTypes(const QJsonValue& v);
    bool resolveType(int index, const QString& path);
    bool parseMember(const QJsonObject& o, const QString& path, bool classicTop, Member& m,
                     QJsonValue& initial, bool& hasOffset, uint32_t& offsetBits);
    bool parseMembers(const QJsonValue& v, const QString& path, bool classicTop, std::vector<Member>& members,
                      uint32_t& sizeBytes, std::vector<QJsonValue>* initials);
    bool parseBlocks(const QJsonValue& v);
    bool parseAreas(const QJsonValue& v);
    bool parseCounters(const QJsonValue& v, int area, const char* what);
    bool parseStatus(const QJsonObject& root);
    bool parseGenerator(const QJsonValue& v, const QString& path, uint32_t code, Generator& g);
    bool applyInitial(std::vector<uint8_t>& image, uint32_t baseBit, const Member& m, const QJsonValue& v,
                      const QString& path);
    bool applyElementInitial(std::vector<uint8_t>& image, uint32_t bit, const Member& m, const QJsonValue& v,
                             const QString& path);
    bool scalarBits(uint32_t code, const QJsonValue& v, const QString& path, uint64_t& bits);
    void collectGenerators(int image, uint32_t baseBit, const std::vector<Member>& members);

    Program& m_p;
    // Maps a struct name to its index in m_p.types. The two vectors below use the same index, so
    // all three must grow together, as parseTypes does.
    std::map<std::string, int> m_typeByName;
    std::vector<QJsonObject> m_typeJson;
    std::vector<int> m_typeState; // 0 new, 1 resolving, 2 done
};

bool Loader::checkKeys(const QJsonObject& o, const QString& path, std::initializer_list<const char*> allowed)
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = it.key() == QLatin1String("comment");
        for (const char* a : allowed)
            known = known || it.key() == QLatin1String(a);
        if (!known)
            return fail(joinPath(path, it.key()), QStringLiteral("unknown element"));
    }
    return true;
}

// Turns a JSON value into the raw bits of an elementary type, without storing them; the caller
// passes the result and the type's width to writeBits. Blocks, area tags, counters and timers all
// take their initial values through here, so the accepted notation is the same for them. The
// output is set only on success.
bool Loader::scalarBits(uint32_t code, const QJsonValue& v, const QString& path, uint64_t& bits)
{
    if (code == vt_Bool) {
        if (v.isBool()) {
            bits = v.toBool() ? 1 : 0;
            return true;
        }
        int128 n = 0;
        // The isDouble test keeps texts out, which parseInteger alone would accept, so "1" in
        // quotes is no BOOL.
        if (!v.isDouble() || !parseInteger(v, n) || (n != 0 && n != 1))
            return fail(path, QStringLiteral("a BOOL takes true, false, 0 or 1"));
        bits = uint64_t(n);
        return true;
    }
    if (code == vt_Real || code == vt_LReal) {
        if (!v.isDouble())
            return fail(path, QStringLiteral("a number is required"));
        if (code == vt_Real) {
            const float f = float(v.toDouble());
            uint32_t b = 0;
            // Copies the bit pattern of the number, not its value: a REAL of 1.0 gives 0x3F800000.
            // The value is first narrowed to float, so a REAL holds the nearest single-precision
            // number to the one in the file.
            std::memcpy(&b, &f, 4);
            bits = b;
        } else {
            const double d = v.toDouble();
            std::memcpy(&bits, &d, 8);
        }
        return true;
    }
    // A text for a TIMESTAMP is read as a date and time only, so digits in quotes are refused. A
    // plain JSON number goes past this branch and is taken as the raw integer count.
    if (code == vt_Timestamp && v.isString()) {
        QDateTime dt = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
        if (!dt.isValid())
            return fail(path, QStringLiteral("not an ISO 8601 date and time"));
        // A text without a zone is parsed as local time. Giving it the UTC zone keeps the clock
        // reading and changes only its meaning, so the same program file yields the same value on
        // computers in different time zones. A text that carries its own offset is left alone.
        if (dt.timeSpec() == Qt::LocalTime)
            dt.setTimeZone(QTimeZone::utc());
        // Nanoseconds in 64 bits reach from 1677 to 2262; a date outside
        // would wrap into another one.
        const int128 ns = int128(dt.toMSecsSinceEpoch()) * 1000000;
        if (ns < int128(std::numeric_limits<int64_t>::min()) || ns > int128(std::numeric_limits<int64_t>::max()))
            return fail(path, QStringLiteral("value out of range"));
        bits = uint64_t(int64_t(ns));
        return true;
    }
    int128 n = 0;
    if (!parseInteger(v, n))
        return fail(path, QStringLiteral("an integer is required"));
    int128 lo = 0, hi = 0;
    // Texts and booleans have been reduced to a number by now, so this one range check serves all
    // the integer types. For a USINT, 255 passes and 256 or -1 fails.
    integerRange(code, lo, hi);
    if (n < lo || n > hi)
        return fail(path, QStringLiteral("value out of range"));
    // A negative number becomes its two's complement in 64 bits: -2 gives 0xFFFFFFFFFFFFFFFE. The
    // caller's width then decides how much of it belongs to the type, 16 bits for an INT.
    bits = uint64_t(n);
    return true;
}

// Checks a generator against the type it will drive, so that unsuitable pairs are refused at load
// time. It only fills in the parameters; the place in memory is added later by the caller or by
// collectGenerators. The same rules serve members, tags, counters and timers.
bool Loader::parseGenerator(const QJsonValue& v, const QString& path, uint32_t code, Generator& g)
{
    if (!v.isObject())
        return fail(path, QStringLiteral("a generator is an object"));
    const QJsonObject o = v.toObject();
    if (!checkKeys(o, path, {"kind", "period", "min", "max", "step"}))
        return false;
    const QString kind = o.value(QLatin1String("kind")).toString();
    if (kind == QLatin1String("ramp"))
        g.type = Generator::Ramp;
    else if (kind == QLatin1String("toggle"))
        g.type = Generator::Toggle;
    else if (kind == QLatin1String("counter"))
        g.type = Generator::Counter;
    else
        return fail(joinPath(path, QStringLiteral("kind")),
                    QStringLiteral("kind must be ramp, toggle or counter"));
    const QJsonValue period = o.value(QLatin1String("period"));
    int128 ms = 0;
    if (!period.isDouble() || !parseInteger(period, ms) || ms < 1 || ms > 86400000)
        return fail(joinPath(path, QStringLiteral("period")),
                    QStringLiteral("period is a number of milliseconds from 1 to 86400000"));
    g.periodMs = int64_t(ms);
    const bool isFloat = code == vt_Real || code == vt_LReal;
    // TIMESPAN counts as an integer here, so it can take a ramp, a toggle or a counter. TIMESTAMP
    // is turned away just below.
    const bool isInteger = code != vt_Bool && code != vt_Timestamp && !isFloat;
    if (code == vt_Timestamp)
        return fail(path, QStringLiteral("generators do not drive TIMESTAMP members"));
    if (g.type == Generator::Ramp && code == vt_Bool)
        return fail(path, QStringLiteral("ramp generators need a numeric target"));
    if (g.type == Generator::Counter && !isInteger)
        return fail(path, QStringLiteral("counter generators need an integer target"));
    for (const char* key : {"min", "max", "step"}) {
        const QJsonValue x = o.value(QLatin1String(key));
        if (!x.isUndefined() && !x.isDouble())
            return fail(joinPath(path, QLatin1String(key)), QStringLiteral("a number is required"));
    }
    if (code == vt_Bool)
        return true; // a toggled BOOL flips; min, max and step do not apply
    // Defaults: ramp 0..100, toggle 0/1, counter over the whole range of the type.
    g.min = 0;
    g.max = g.type == Generator::Ramp ? 100 : 1;
    g.step = 1;
    int128 lo = 0, hi = 0;
    // The integer limits are needed twice: as the default range of a counter, and as the bounds
    // for the check at the end. For other targets lo and hi stay 0 and must not be used. A counter
    // on a USINT without further keys runs from 0 to 255.
    if (isInteger) {
        integerRange(code, lo, hi);
        if (g.type == Generator::Counter) {
            g.min = double(lo);
            g.max = double(hi);
        }
    }
    g.min = o.value(QLatin1String("min")).toDouble(g.min);
    g.max = o.value(QLatin1String("max")).toDouble(g.max);
    g.step = o.value(QLatin1String("step")).toDouble(g.step);
    // The defaults take part in this test. A ramp with only min given as 200 fails, because its
    // max is still the default 100. Equal limits are refused as well.
    if (!(g.min < g.max))
        return fail(path, QStringLiteral("min must be below max"));
    if (!(g.step > 0))
        return fail(joinPath(path, QStringLiteral("step")), QStringLiteral("step must be above 0"));
    // An integer target cannot hold fractions, so the limits and the step must be whole numbers. A
    // toggle on a SINT with max 200 fails, since its type ends at 127.
    if (isInteger && (g.min < double(lo) || g.max > double(hi) || std::floor(g.min) != g.min ||
                      std::floor(g.max) != g.max || std::floor(g.step) != g.step))
        return fail(path, QStringLiteral("min, max and step must be integers within the target's range"));
    return true;
}

// Works in two passes. The first registers the names of the struct types, the second resolves
// their members. This lets a type use another one that comes later, and it means that the list of
// types no longer grows while resolveType holds indexes into it.
bool Loader::parseTypes(const QJsonValue& v)
{
    if (v.isUndefined())
        return true;
    if (!v.isObject())
        return fail(QStringLiteral("types"), QStringLiteral("types is an object of struct types"));
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString path = QStringLiteral("types.%1").arg(it.key());
        // A struct named like a built-in type could not be reached, because parseMember asks
        // findBuiltin first. The comparison ignores case, so "Int" is refused too.
        if (it.key().isEmpty() || findBuiltin(it.key()) != nullptr)
            return fail(path, QStringLiteral("a struct type needs a name that is no elementary type"));
        if (!it.value().isObject())
            return fail(path, QStringLiteral("a struct type is an object"));
        StructType t;
        t.name = it.key().toStdString();
        m_typeByName[t.name] = int(m_p.types.size());
        m_p.types.push_back(t);
        m_typeJson.push_back(it.value().toObject());
        m_typeState.push_back(0);
    }
    for (size_t i = 0; i < m_p.types.size(); ++i) {
        // The id follows from the position in the list, counted from 1: the first type gets
        // 0x94000001. The position comes from the iteration order of the JSON object, which is
        // sorted by key, so adding a type can shift the ids of those sorted after it.
        m_p.types[i].rid = Rid(0x94000000u | uint32_t(i + 1));
        if (!resolveType(int(i), QStringLiteral("types.%1").arg(QString::fromStdString(m_p.types[i].name))))
            return false;
    }
    return true;
}

// Lays out one struct type, and through parseMember the types it uses, in depth-first order. It
// may be called again for the same type; a finished one returns at once. The size is valid only
// after a successful return, so callers must resolve a type before they read its sizeBytes.
bool Loader::resolveType(int index, const QString& path)
{
    if (m_typeState[size_t(index)] == 2)
        return true;
    // Reaching a type that is still being resolved means the chain has come back to its start. If
    // A holds B and B holds A, resolving A marks it 1, goes into B, and meets A again in state 1.
    // Without this test the recursion would not end, as such a type has no finite size.
    if (m_typeState[size_t(index)] == 1)
        return fail(path, QStringLiteral("struct type contains itself"));
    m_typeState[size_t(index)] = 1;
    const QJsonObject o = m_typeJson[size_t(index)];
    if (!checkKeys(o, path, {"members"}))
        return false;
    std::vector<Member> members;
    uint32_t size = 0;
    // Two arguments set struct types apart from classic blocks. False forbids explicit offsets,
    // and the null pointer makes an "initial" on a member an error, because a type has no memory
    // of its own to put a value in.
    if (!parseMembers(o.value(QLatin1String("members")), joinPath(path, QStringLiteral("members")), false,
                      members, size, nullptr))
        return false;
    m_p.types[size_t(index)].members = std::move(members);
    m_p.types[size_t(index)].sizeBytes = size;
    m_typeState[size_t(index)] = 2;
    return true;
}

// Rounds up to a multiple: 17 to a step of 16 gives 32, and 16 stays 16. Sizes and offsets in the
// layout code are in bits, so 8 means the next byte and 16 the next word.
uint32_t roundUp(uint32_t v, uint32_t to)
{
    return (v + to - 1) / to * to;
}

// Reads one member and computes its size, but not its place; parseMembers does that, since it
// depends on the members before. The initial value is handed back as raw JSON because there is no
// memory image to write it to yet. An explicit offset is returned in bits and is set only when
// hasOffset is true.
bool Loader::parseMember(const QJsonObject& o, const QString& path, bool classicTop, Member& m,
                         QJsonValue& initial, bool& hasOffset, uint32_t& offsetBits)
{
    if (!checkKeys(o, path,
                   {"name", "type", "length", "array", "offset", "bit", "initial", "hmi", "generator"}))
        return false;
    const QString name = o.value(QLatin1String("name")).toString();
    if (name.isEmpty())
        return fail(joinPath(path, QStringLiteral("name")), QStringLiteral("a member needs a name"));
    for (QChar c : name) {
        if (c == QLatin1Char('"') || c.unicode() < 0x20)
            return fail(joinPath(path, QStringLiteral("name")),
                        QStringLiteral("a name holds no double quote or control character"));
    }
    m.name = name.toStdString();
    const QString typeName = o.value(QLatin1String("type")).toString();
    if (const BuiltinType* b = findBuiltin(typeName)) {
        m.kind = b->kind;
        m.code = b->code;
    } else {
        auto it = m_typeByName.find(typeName.toStdString());
        if (typeName.isEmpty() || it == m_typeByName.end())
            return fail(joinPath(path, QStringLiteral("type")),
                        QStringLiteral("unknown type \"%1\"").arg(typeName));
        // The type may not have its turn in parseTypes yet, so it is resolved here on demand. Its
        // size is needed further down to compute the size of this member.
        if (!resolveType(it->second, QStringLiteral("types.%1").arg(typeName)))
            return false;
        m.kind = Kind::Struct;
        m.code = vt_Struct;
        m.structIndex = it->second;
    }
    const QJsonValue length = o.value(QLatin1String("length"));
    if (m.kind == Kind::String || m.kind == Kind::WString) {
        const int128 maxLen = m.kind == Kind::String ? 254 : 16382;
        // The default length of 254 survives when the key is missing, because the test on the next
        // line then stops before parseInteger can write to n. A WSTRING has the same default but
        // may be declared longer.
        int128 n = 254;
        if (!length.isUndefined() && (!length.isDouble() || !parseInteger(length, n) || n < 1 || n > maxLen))
            return fail(joinPath(path, QStringLiteral("length")),
                        QStringLiteral("length must be from 1 to %1").arg(int(maxLen)));
        m.strLen = uint32_t(n);
    } else if (!length.isUndefined()) {
        return fail(joinPath(path, QStringLiteral("length")),
                    QStringLiteral("only STRING and WSTRING have a length"));
    }
    const QJsonValue array = o.value(QLatin1String("array"));
    if (!array.isUndefined()) {
        const QJsonArray bounds = array.toArray();
        int128 lo = 0, hi = 0;
        // The bounds are PLC indexes and may be negative. They must fit in 32 bits, and their
        // difference is taken in 128 bits so that it cannot overflow. An array of [-2, 3] has low
        // -2 and count 6; a difference of 65535 is the largest allowed and gives 65536 elements.
        if (!array.isArray() || bounds.size() != 2 || !parseInteger(bounds[0], lo) ||
            !parseInteger(bounds[1], hi) || lo < -2147483647 || hi > 2147483647 || lo > hi ||
            hi - lo >= 65536)
            return fail(
                joinPath(path, QStringLiteral("array")),
                QStringLiteral("array takes [low, high] with low <= high and at most 65536 elements"));
        m.isArray = true;
        m.low = int32_t(lo);
        m.count = uint32_t(hi - lo + 1);
    }
    m.elemBits = elementBits(m);
    // elementBits returns 0 for a struct because it sees only the member and not the table of
    // types. The size is put in here, after resolveType has made it final.
    if (m.kind == Kind::Struct)
        m.elemBits = m_p.types[size_t(m.structIndex)].sizeBytes * 8;
    // Elements of a BOOL array are packed one bit each, and the whole array is then filled up to
    // full bytes: 10 elements take 16 bits. Other arrays place their elements one behind the other
    // without padding, so ten INT take 160 bits.
    if (m.isArray)
        m.totalBits =
            m.code == vt_Bool && m.kind == Kind::Elementary ? roundUp(m.count, 8) : m.count * m.elemBits;
    else
        m.totalBits = m.elemBits;

    const QJsonValue offset = o.value(QLatin1String("offset"));
    const QJsonValue bit = o.value(QLatin1String("bit"));
    hasOffset = !offset.isUndefined();
    if (hasOffset && !classicTop)
        return fail(joinPath(path, QStringLiteral("offset")),
                    QStringLiteral("offsets are given only for the members of classic blocks"));
    // A bit number picks one bit inside a given byte, so it makes sense only for a single BOOL
    // with an offset. Without this test a bit on another member would be ignored without notice.
    if (!bit.isUndefined() && !(hasOffset && m.kind == Kind::Elementary && m.code == vt_Bool && !m.isArray))
        return fail(joinPath(path, QStringLiteral("bit")),
                    QStringLiteral("a bit is given only with the offset of a BOOL"));
    if (hasOffset) {
        int128 off = 0, b = 0;
        if (!offset.isDouble() || !parseInteger(offset, off) || off < 0 || off > 1048575)
            return fail(joinPath(path, QStringLiteral("offset")),
                        QStringLiteral("offset is a byte number from 0"));
        if (!bit.isUndefined() && (!bit.isDouble() || !parseInteger(bit, b) || b < 0 || b > 7))
            return fail(joinPath(path, QStringLiteral("bit")), QStringLiteral("bit is a number from 0 to 7"));
        // Byte and bit are joined into one position: offset 4 with bit 3 gives 35. A missing bit
        // counts as 0. With the limits above, the result fits easily in 32 bits.
        offsetBits = uint32_t(off * 8 + b);
    }
    const QJsonValue hmi = o.value(QLatin1String("hmi"));
    if (!hmi.isUndefined()) {
        if (!hmi.isObject())
            return fail(joinPath(path, QStringLiteral("hmi")), QStringLiteral("hmi is an object of flags"));
        const QJsonObject h = hmi.toObject();
        const QString hp = joinPath(path, QStringLiteral("hmi"));
        if (!checkKeys(h, hp, {"accessible", "readOnly", "visible"}))
            return false;
        for (auto it = h.begin(); it != h.end(); ++it) {
            // "comment" is exempt here because checkKeys allows it and its value is normally a
            // text.
            if (!it.value().isBool() && it.key() != QLatin1String("comment"))
                return fail(joinPath(hp, it.key()), QStringLiteral("true or false"));
        }
        // When an hmi object is present, flags left out of it mean accessible, writable and
        // visible. Without the object the member keeps the defaults it was created with.
        m.hmiAccessible = h.value(QLatin1String("accessible")).toBool(true);
        m.hmiReadOnly = h.value(QLatin1String("readOnly")).toBool(false);
        m.hmiVisible = h.value(QLatin1String("visible")).toBool(true);
    }
    const QJsonValue gen = o.value(QLatin1String("generator"));
    if (!gen.isUndefined()) {
        // A struct may still contain members with generators; they are declared in its type, and
        // collectGenerators creates them for each place where the struct is used.
        if (m.kind != Kind::Elementary || m.isArray)
            return fail(joinPath(path, QStringLiteral("generator")),
                        QStringLiteral("generators drive elementary scalar members only"));
        if (!parseGenerator(gen, joinPath(path, QStringLiteral("generator")), m.code, m.generator))
            return false;
        m.hasGenerator = true;
    }
    initial = o.value(QLatin1String("initial"));
    return true;
}

// Gives each member its place and returns the total size in bytes. Without offsets, neighbouring
// BOOLs share bytes, other one-byte scalars start at the next byte, and everything else starts at
// the next word. BOOL, BOOL, INT, BYTE are placed at bits 0, 1, 16 and 32, and the size is 6
// bytes. When initials is given, it receives one entry per member in the same order, undefined
// ones included.
bool Loader::parseMembers(const QJsonValue& v, const QString& path, bool classicTop,
                          std::vector<Member>& members, uint32_t& sizeBytes,
                          std::vector<QJsonValue>* initials)
{
    if (v.isUndefined()) {
        sizeBytes = 0;
        return true;
    }
    if (!v.isArray())
        return fail(path, QStringLiteral("members is an array"));
    const QJsonArray arr = v.toArray();
    uint32_t cursor = 0;
    bool prevBool = false;
    uint32_t end = 0;
    for (int i = 0; i < arr.size(); ++i) {
        // The path is built before the entry is known to be an object. For anything else toObject
        // gives an empty object, so the path simply carries no name.
        const QString mpath = indexed(path, i, arr[i].toObject().value(QLatin1String("name")).toString());
        if (!arr[i].isObject())
            return fail(mpath, QStringLiteral("a member is an object"));
        Member m;
        QJsonValue initial;
        bool hasOffset = false;
        uint32_t offsetBits = 0;
        if (!parseMember(arr[i].toObject(), mpath, classicTop, m, initial, hasOffset, offsetBits))
            return false;
        for (const Member& other : members) {
            if (other.name == m.name)
                return fail(joinPath(mpath, QStringLiteral("name")), QStringLiteral("duplicate member name"));
        }
        const bool scalarBool = m.kind == Kind::Elementary && m.code == vt_Bool && !m.isArray;
        if (hasOffset) {
            m.bitOffset = offsetBits;
        } else if (scalarBool) {
            // A BOOL continues directly after a preceding scalar BOOL. After any other member it
            // begins a new byte. BOOL arrays do not count as predecessors here, because prevBool
            // is set for scalars only.
            m.bitOffset = prevBool ? cursor : roundUp(cursor, 8);
        } else if (!m.isArray && m.kind == Kind::Elementary && Value::element_size(m.code) == 1) {
            // Only scalars of one byte get byte alignment. An array of BYTE, like strings, structs
            // and larger numbers, starts on a word boundary.
            m.bitOffset = roundUp(cursor, 8);
        } else {
            m.bitOffset = roundUp(cursor, 16);
        }
        // The cursor follows the last member, even one with an explicit offset. A member without
        // an offset is therefore placed behind its predecessor in the list, not behind the member
        // that reaches farthest.
        cursor = m.bitOffset + m.totalBits;
        prevBool = scalarBool;
        // Explicit offsets may go backwards, so the cursor alone does not tell the size. With
        // members at bytes 10 and 0, the end stays behind the one at byte 10.
        end = std::max(end, cursor);
        if (end > 1048576u * 8)
            return fail(mpath, QStringLiteral("the block grows beyond 1 MiB"));
        members.push_back(m);
        if (initials)
            initials->push_back(initial);
        else if (!initial.isUndefined())
            return fail(joinPath(mpath, QStringLiteral("initial")),
                        QStringLiteral("struct types take initial values in the blocks that use them"));
    }
    // Members of a classic block must not share bits.
    std::vector<const Member*> sorted;
    for (const Member& m : members)
        sorted.push_back(&m);
    // Sorting by start makes it enough to compare neighbours: if no member reaches into the next
    // one, it cannot reach into a later one either. The pointers refer to elements of members,
    // which must not grow while they are in use.
    std::sort(sorted.begin(), sorted.end(),
              [](const Member* a, const Member* b) { return a->bitOffset < b->bitOffset; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        const Member* a = sorted[i - 1];
        const Member* b = sorted[i];
        if (b->bitOffset < a->bitOffset + a->totalBits) {
            // Sorting has lost the position in the file, so it is looked up again for the error
            // path.
            int index = 0;
            for (size_t k = 0; k < members.size(); ++k) {
                if (&members[k] == b)
                    index = int(k);
            }
            return fail(indexed(path, index, QString::fromStdString(b->name)),
                        QStringLiteral("overlaps member \"%1\" (byte %2.%3 to %4)")
                            .arg(QString::fromStdString(a->name))
                            .arg(a->bitOffset / 8)
                            .arg(a->bitOffset % 8)
                            .arg((a->bitOffset + a->totalBits + 7) / 8 - 1));
        }
    }
    // Sizes are rounded up to whole words. Elements in an array of structs follow each other at
    // this distance, so an even size keeps every element on a word boundary, as its members'
    // offsets assume.
    sizeBytes = roundUp(end, 16) / 8;
    return true;
}

// Writes the value of one element at an absolute bit position. The array flag of the member is
// ignored, since applyInitial has already split an array into its elements. On failure the image
// may be partly written, which does no harm because the whole program is then discarded.
bool Loader::applyElementInitial(std::vector<uint8_t>& image, uint32_t bit, const Member& m,
                                 const QJsonValue& v, const QString& path)
{
    switch (m.kind) {
    case Kind::Elementary: {
        uint64_t bits = 0;
        if (!scalarBits(m.code, v, path, bits))
            return false;
        writeBits(image, bit, m.elemBits, bits);
        return true;
    }
    // In memory a STRING is one byte with the declared length, one with the current length, and
    // then the characters, one byte each. STRING[10] holding "abc" begins 10, 3, 'a', 'b', 'c'.
    // Dividing the bit position by 8 loses nothing, as the layout starts strings on whole bytes.
    case Kind::String: {
        if (!v.isString())
            return fail(path, QStringLiteral("a STRING takes a text"));
        const QString s = v.toString();
        if (uint32_t(s.size()) > m.strLen)
            return fail(path, QStringLiteral("text longer than the declared length %1").arg(m.strLen));
        const uint32_t byte = bit / 8;
        image[byte] = uint8_t(m.strLen);
        image[byte + 1] = uint8_t(s.size());
        for (int i = 0; i < s.size(); ++i) {
            if (s[i].unicode() > 0xFF)
                return fail(path, QStringLiteral("a STRING holds Latin-1 characters only"));
            image[byte + 2 + uint32_t(i)] = uint8_t(s[i].unicode());
        }
        return true;
    }
    // The same layout as STRING, but with 16-bit units for both lengths and the characters, which
    // is why the text begins 32 bits after the start. The length counts UTF-16 units, so a
    // character outside the basic plane takes two of them.
    case Kind::WString: {
        if (!v.isString())
            return fail(path, QStringLiteral("a WSTRING takes a text"));
        const QString s = v.toString();
        if (uint32_t(s.size()) > m.strLen)
            return fail(path, QStringLiteral("text longer than the declared length %1").arg(m.strLen));
        writeBits(image, bit, 16, m.strLen);
        writeBits(image, bit + 16, 16, uint32_t(s.size()));
        for (int i = 0; i < s.size(); ++i)
            writeBits(image, bit + 32 + uint32_t(i) * 16, 16, s[i].unicode());
        return true;
    }
    case Kind::DateAndTime: {
        QDateTime dt;
        if (v.isString()) {
            // The format with milliseconds is tried first, then the one without. A value that is
            // not a text leaves the date invalid and ends in the same error as a malformed one.
            dt = QDateTime::fromString(v.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
            if (!dt.isValid())
                dt = QDateTime::fromString(v.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        }
        if (!dt.isValid() || dt.date().year() < 1990 || dt.date().year() > 2089)
            return fail(
                path, QStringLiteral("DATE_AND_TIME takes \"yyyy-MM-dd hh:mm:ss[.zzz]\" from 1990 to 2089"));
        const QDate d = dt.date();
        const QTime t = dt.time();
        const uint32_t byte = bit / 8;
        // Only the last two digits of the year are stored. The permitted span of exactly 100
        // years, 1990 to 2089, keeps them unambiguous: 90 to 99 mean the 1990s and 00 to 89 the
        // years from 2000.
        image[byte + 0] = bcd(d.year() % 100);
        image[byte + 1] = bcd(d.month());
        image[byte + 2] = bcd(d.day());
        image[byte + 3] = bcd(t.hour());
        image[byte + 4] = bcd(t.minute());
        image[byte + 5] = bcd(t.second());
        // The three digits of the milliseconds do not fit in one byte. Of 789, the digits 78 go
        // here as 0x78, and the 9 goes into the upper half of the next byte.
        image[byte + 6] = bcd(t.msec() / 10);
        image[byte + 7] = uint8_t(((t.msec() % 10) << 4) | d.dayOfWeek());
        return true;
    }
    case Kind::Struct: {
        if (!v.isObject())
            return fail(path, QStringLiteral("a struct takes an object of member values"));
        const StructType& t = m_p.types[size_t(m.structIndex)];
        const QJsonObject o = v.toObject();
        // Values are given by member name, and members that are not named keep their zeros. Going
        // through the keys of the JSON object, not through the members of the type, is what
        // catches names that do not exist.
        for (auto it = o.begin(); it != o.end(); ++it) {
            const Member* sub = nullptr;
            for (const Member& x : t.members) {
                if (x.name == it.key().toStdString())
                    sub = &x;
            }
            if (sub == nullptr)
                return fail(joinPath(path, it.key()), QStringLiteral("no such member"));
            // The start of this struct becomes the base for its members, whose offsets count from
            // the struct's own beginning. A struct at bit 32 with a member at offset 16 writes to
            // bit 48. Nested structs and arrays are handled by the same recursion.
            if (!applyInitial(image, bit, *sub, it.value(), joinPath(path, it.key())))
                return false;
        }
        return true;
    }
    }
    return false;
}

// Adds the member's offset to the base and spreads an array over its elements. A missing value or
// null leaves the zeros of the image in place. An array may list fewer values than it has
// elements, and the rest stays zero; more values are an error.
bool Loader::applyInitial(std::vector<uint8_t>& image, uint32_t baseBit, const Member& m, const QJsonValue& v,
                          const QString& path)
{
    if (v.isUndefined() || v.isNull())
        return true;
    const uint32_t start = baseBit + m.bitOffset;
    if (!m.isArray)
        return applyElementInitial(image, start, m, v, path);
    if (!v.isArray())
        return fail(path, QStringLiteral("an array takes an array of element values"));
    const QJsonArray arr = v.toArray();
    if (uint32_t(arr.size()) > m.count)
        return fail(path, QStringLiteral("more values than the array has elements"));
    for (int i = 0; i < arr.size(); ++i) {
        if (!applyElementInitial(image, start + uint32_t(i) * m.elemBits, m, arr[i], indexed(path, i)))
            return false;
    }
    return true;
}

// Turns the generators declared on members into slots with a fixed place in memory. A generator
// inside a struct type yields one slot for each use: an array of three such structs gives three
// slots that run on separate addresses. The image number is the index of the block, so it must
// match the position the block gets in m_p.blocks.
void Loader::collectGenerators(int image, uint32_t baseBit, const std::vector<Member>& members)
{
    for (const Member& m : members) {
        if (m.kind == Kind::Struct) {
            const StructType& t = m_p.types[size_t(m.structIndex)];
            for (uint32_t i = 0; i < m.count; ++i)
                collectGenerators(image, baseBit + m.bitOffset + i * m.elemBits, t.members);
        } else if (m.hasGenerator) {
            GeneratorSlot g;
            g.loc = Location{image, baseBit + m.bitOffset};
            g.code = m.code;
            g.bits = m.elemBits;
            g.gen = m.generator;
            m_p.generators.push_back(g);
        }
    }
}

// For each block the order is fixed: the layout gives the size, the size gives the image, and only
// then can initial values be written. The block is added to the program last, when nothing can
// fail any more.
bool Loader::parseBlocks(const QJsonValue& v)
{
    if (v.isUndefined())
        return true;
    if (!v.isArray())
        return fail(QStringLiteral("blocks"), QStringLiteral("blocks is an array"));
    const QJsonArray arr = v.toArray();
    static const QRegularExpression dbAlias(QStringLiteral("^DB([0-9]+)$"));
    for (int i = 0; i < arr.size(); ++i) {
        const QString path =
            indexed(QStringLiteral("blocks"), i, arr[i].toObject().value(QLatin1String("name")).toString());
        if (!arr[i].isObject())
            return fail(path, QStringLiteral("a block is an object"));
        const QJsonObject o = arr[i].toObject();
        if (!checkKeys(o, path, {"number", "name", "kind", "optimized", "protection", "typeInfo", "members"}))
            return false;
        Block b;
        int128 n = 0;
        const QJsonValue number = o.value(QLatin1String("number"));
        // Block number 0 is refused, and the upper limit fits the 16-bit field. The number also
        // goes into the low half of the block's ids.
        if (!number.isDouble() || !parseInteger(number, n) || n < 1 || n > 65535)
            return fail(joinPath(path, QStringLiteral("number")),
                        QStringLiteral("number is a block number from 1 to 65535"));
        b.number = uint16_t(n);
        const QString name = o.value(QLatin1String("name")).toString();
        if (name.isEmpty())
            return fail(joinPath(path, QStringLiteral("name")), QStringLiteral("a block needs a name"));
        for (QChar c : name) {
            if (c == QLatin1Char('"') || c == QLatin1Char(':') || c.unicode() < 0x20)
                return fail(joinPath(path, QStringLiteral("name")),
                            QStringLiteral("a block name holds no double quote, colon or control character"));
        }
        const QRegularExpressionMatch alias = dbAlias.match(name);
        // A name such as "DB5" reads like a block number, so it is allowed only on block 5. A
        // number too large for an int converts to 0, which no block can have, and is refused too.
        // The match is case-sensitive and covers the whole name.
        if (alias.hasMatch() && alias.captured(1).toInt() != b.number)
            return fail(joinPath(path, QStringLiteral("name")),
                        QStringLiteral("the name %1 would hide the block number %2").arg(name).arg(b.number));
        b.name = name.toStdString();
        const QString kind = o.value(QLatin1String("kind")).toString(QStringLiteral("global"));
        if (kind == QLatin1String("global"))
            b.kind = 0;
        else if (kind == QLatin1String("instance"))
            b.kind = 1;
        else if (kind == QLatin1String("derived"))
            b.kind = 2;
        else
            return fail(joinPath(path, QStringLiteral("kind")),
                        QStringLiteral("kind is global, instance or derived"));
        const QJsonValue opt = o.value(QLatin1String("optimized"));
        if (!opt.isUndefined() && !opt.isBool())
            return fail(joinPath(path, QStringLiteral("optimized")), QStringLiteral("true or false"));
        b.optimized = opt.toBool(false);
        const QJsonValue prot = o.value(QLatin1String("protection"));
        int128 pr = 0;
        // Texts are allowed here, so the value can be written in hexadecimal, as in "0x10".
        // Booleans have to be excluded by hand, because parseInteger would read true as 1.
        if (!prot.isUndefined() && (!parseInteger(prot, pr) || prot.isBool() || pr < 0 || pr > 65535))
            return fail(joinPath(path, QStringLiteral("protection")),
                        QStringLiteral("protection is a 16-bit number"));
        b.protection = uint16_t(pr);
        const QJsonValue typeInfo = o.value(QLatin1String("typeInfo"));
        if (!typeInfo.isUndefined() && !typeInfo.isBool())
            return fail(joinPath(path, QStringLiteral("typeInfo")), QStringLiteral("true or false"));
        b.hasTypeInfo = typeInfo.toBool(true);
        if (m_p.blockByNumber.count(b.number))
            return fail(joinPath(path, QStringLiteral("number")),
                        QStringLiteral("duplicate block number %1").arg(b.number));
        if (m_p.blockByName.count(b.name))
            return fail(joinPath(path, QStringLiteral("name")),
                        QStringLiteral("duplicate block name %1").arg(name));
        std::vector<QJsonValue> initials;
        if (!parseMembers(o.value(QLatin1String("members")), joinPath(path, QStringLiteral("members")),
                          !b.optimized, b.members, b.sizeBytes, &initials))
            return false;
        b.rid = Rid(0x8A0E0000u | b.number);
        // Indexed by b.kind, so the order has to be global, instance, derived. Global block 5 gets
        // the rid 0x8A0E0005 and the description rid 0x92000005.
        static const uint32_t kindByte[] = {0x92, 0x93, 0x91};
        b.descriptionRid = Rid((kindByte[b.kind] << 24) | b.number);
        std::vector<uint8_t> image(b.sizeBytes, 0);
        for (size_t k = 0; k < b.members.size(); ++k) {
            const QString ipath = joinPath(indexed(joinPath(path, QStringLiteral("members")), int(k),
                                                   QString::fromStdString(b.members[k].name)),
                                           QStringLiteral("initial"));
            if (!applyInitial(image, 0, b.members[k], initials[k], ipath))
                return false;
        }
        // Blocks and images are two lists with a common index, which the lookup maps and the
        // generator slots also store. Both must be extended together. The maps and the generators
        // are filled first, because the block is empty after the move.
        const int index = int(m_p.blocks.size());
        collectGenerators(index, 0, b.members);
        m_p.blockByNumber[b.number] = index;
        m_p.blockByName[b.name] = index;
        m_p.blocks.push_back(std::move(b));
        m_p.dbImages.push_back(std::move(image));
    }
    return true;
}

bool Loader::parseAreas(const QJsonValue& v)
{
    if (v.isUndefined())
        return true;
    if (!v.isObject())
        return fail(QStringLiteral("areas"), QStringLiteral("areas is an object with M, I and Q"));
    const QJsonObject areas = v.toObject();
    if (!checkKeys(areas, QStringLiteral("areas"), {"M", "I", "Q"}))
        return false;
    const struct
    {
        const char* key;
        int area;
    } kAreas[] = {{"M", AreaM}, {"I", AreaI}, {"Q", AreaQ}};
    for (const auto& a : kAreas) {
        const QString path = QStringLiteral("areas.%1").arg(QLatin1String(a.key));
        const QJsonValue av = areas.value(QLatin1String(a.key));
        if (av.isUndefined())
            continue;
        if (!av.isObject())
            return fail(path, QStringLiteral("an area is an object with size and tags"));
        const QJsonObject o = av.toObject();
        if (!checkKeys(o, path, {"size", "tags"}))
            return false;
        int128 size = 0;
        const QJsonValue sv = o.value(QLatin1String("size"));
        if (!sv.isDouble() || !parseInteger(sv, size) || size < 0 || size > 65536)
            return fail(joinPath(path, QStringLiteral("size")),
                        QStringLiteral("size is a byte count from 0 to 65536"));
        // The image has to exist in full size before the tags are read, since their initial values
        // are written straight into it. An area may have a size and no tags.
        m_p.areaSize[size_t(a.area)] = uint32_t(size);
        m_p.areaImages[size_t(a.area)].assign(size_t(size), 0);
        const QJsonValue tv = o.value(QLatin1String("tags"));
        if (tv.isUndefined())
            continue;
        if (!tv.isArray())
            return fail(joinPath(path, QStringLiteral("tags")), QStringLiteral("tags is an array"));
        const QJsonArray tags = tv.toArray();
        for (int i = 0; i < tags.size(); ++i) {
            const QString tpath = indexed(joinPath(path, QStringLiteral("tags")), i,
                                          tags[i].toObject().value(QLatin1String("name")).toString());
            if (!tags[i].isObject())
                return fail(tpath, QStringLiteral("a tag is an object"));
            const QJsonObject t = tags[i].toObject();
            if (!checkKeys(t, tpath, {"name", "offset", "bit", "type", "initial", "generator"}))
                return false;
            Tag tag;
            tag.area = a.area;
            const QString name = t.value(QLatin1String("name")).toString();
            if (name.isEmpty() || name.contains(QLatin1Char('"')))
                return fail(joinPath(tpath, QStringLiteral("name")),
                            QStringLiteral("a tag needs a name without quotes"));
            tag.name = name.toStdString();
            if (m_p.tagByName[a.area].count(tag.name))
                return fail(joinPath(tpath, QStringLiteral("name")),
                            QStringLiteral("duplicate tag name in this area"));
            // A bit of -1 means that none was given. It survives a missing key because
            // parseInteger is then not called.
            int128 off = 0, bit = -1;
            const QJsonValue ov = t.value(QLatin1String("offset"));
            if (!ov.isDouble() || !parseInteger(ov, off) || off < 0)
                return fail(joinPath(tpath, QStringLiteral("offset")),
                            QStringLiteral("offset is a byte number from 0"));
            const QJsonValue bv = t.value(QLatin1String("bit"));
            if (!bv.isUndefined() && (!bv.isDouble() || !parseInteger(bv, bit) || bit < 0 || bit > 7))
                return fail(joinPath(tpath, QStringLiteral("bit")),
                            QStringLiteral("bit is a number from 0 to 7"));
            const QString typeName =
                t.value(QLatin1String("type"))
                    .toString(bit >= 0 ? QStringLiteral("BOOL") : QStringLiteral("BYTE"));
            const BuiltinType* b = findBuiltin(typeName);
            if (b == nullptr || b->kind != Kind::Elementary)
                return fail(joinPath(tpath, QStringLiteral("type")),
                            QStringLiteral("unknown or unusable tag type \"%1\"").arg(typeName));
            tag.code = b->code;
            // Both mistakes are caught by one comparison: a BOOL without a bit, and another type
            // with one. Later code can then rely on tag.bit being -1 for everything but a BOOL.
            if ((tag.code == vt_Bool) != (bit >= 0))
                return fail(tpath, QStringLiteral("a BOOL tag needs a bit, other tags take none"));
            tag.offset = uint32_t(off);
            tag.bit = int(bit);
            tag.bytes = tag.code == vt_Bool ? 1 : Value::element_size(tag.code);
            // Uses the offset as read, not the 32-bit copy in the tag, so a huge number cannot be
            // cut down to one that fits. In an area of 16 bytes a WORD may start at byte 14; at
            // byte 15 it would need 17 bytes and is refused.
            if (uint64_t(off) + tag.bytes > uint64_t(size))
                return fail(joinPath(tpath, QStringLiteral("offset")),
                            QStringLiteral("the tag lies outside the area"));
            const uint32_t bitPos = tag.offset * 8 + uint32_t(tag.bit < 0 ? 0 : tag.bit);
            const uint32_t width = tag.code == vt_Bool ? 1 : tag.bytes * 8;
            const QJsonValue init = t.value(QLatin1String("initial"));
            if (!init.isUndefined()) {
                uint64_t bits = 0;
                if (!scalarBits(tag.code, init, joinPath(tpath, QStringLiteral("initial")), bits))
                    return false;
                writeBits(m_p.areaImages[size_t(a.area)], bitPos, width, bits);
            }
            const QJsonValue gen = t.value(QLatin1String("generator"));
            if (!gen.isUndefined()) {
                GeneratorSlot g;
                if (!parseGenerator(gen, joinPath(tpath, QStringLiteral("generator")), tag.code, g.gen))
                    return false;
                // Areas use negative image numbers and data blocks use their index from 0 upwards,
                // so the two cannot collide. Subtracting from -1 keeps area 0 apart from block 0.
                g.loc = Location{-1 - a.area, bitPos};
                g.code = tag.code;
                g.bits = width;
                m_p.generators.push_back(g);
            }
            m_p.tagByName[a.area][tag.name] = int(m_p.tags.size());
            m_p.tags.push_back(tag);
        }
    }
    return true;
}

// Reads counters or timers, depending on the area given, as 16-bit words. It works in two passes,
// because the size of the area follows from the highest number and is known only after all entries
// have been read. The second pass then writes initial values and creates generators and tags.
bool Loader::parseCounters(const QJsonValue& v, int area, const char* what)
{
    const QString path = QLatin1String(what);
    if (v.isUndefined())
        return true;
    if (!v.isArray())
        return fail(path, QStringLiteral("%1 is an array").arg(path));
    const QJsonArray arr = v.toArray();
    std::vector<Tag> found;
    std::vector<QJsonObject> objs;
    uint32_t highest = 0;
    for (int i = 0; i < arr.size(); ++i) {
        const QString cpath = indexed(path, i, arr[i].toObject().value(QLatin1String("name")).toString());
        if (!arr[i].isObject())
            return fail(cpath, QStringLiteral("an entry is an object"));
        const QJsonObject o = arr[i].toObject();
        if (!checkKeys(o, cpath, {"name", "number", "initial", "generator"}))
            return false;
        Tag t;
        t.area = area;
        const QString name = o.value(QLatin1String("name")).toString();
        if (name.isEmpty() || name.contains(QLatin1Char('"')))
            return fail(joinPath(cpath, QStringLiteral("name")),
                        QStringLiteral("a name without quotes is needed"));
        t.name = name.toStdString();
        int128 n = 0;
        const QJsonValue nv = o.value(QLatin1String("number"));
        if (!nv.isDouble() || !parseInteger(nv, n) || n < 0 || n > 2047)
            return fail(joinPath(cpath, QStringLiteral("number")),
                        QStringLiteral("number is from 0 to 2047"));
        // Names and numbers must be unique within this one list. A counter and a timer may share
        // either, as they live in different areas.
        for (const Tag& other : found) {
            if (other.name == t.name)
                return fail(joinPath(cpath, QStringLiteral("name")), QStringLiteral("duplicate name"));
            if (other.offset == uint32_t(n) * 2)
                return fail(joinPath(cpath, QStringLiteral("number")), QStringLiteral("duplicate number"));
        }
        // Each entry takes two bytes at twice its number, so counter 5 lies at byte 10. Gaps
        // between numbers are kept as zeros.
        t.offset = uint32_t(n) * 2;
        t.bytes = 2;
        t.code = vt_UInt;
        highest = std::max(highest, uint32_t(n) + 1);
        found.push_back(t);
        objs.push_back(o);
    }
    // With the numbers 0 and 5 in use, highest is 6 and the area has 12 bytes. An empty list gives
    // an area of size 0.
    m_p.areaSize[size_t(area)] = highest * 2;
    m_p.areaImages[size_t(area)].assign(highest * 2, 0);
    for (size_t i = 0; i < found.size(); ++i) {
        const QString cpath = indexed(path, int(i), QString::fromStdString(found[i].name));
        const QJsonValue init = objs[i].value(QLatin1String("initial"));
        if (!init.isUndefined()) {
            uint64_t bits = 0;
            if (!scalarBits(vt_UInt, init, joinPath(cpath, QStringLiteral("initial")), bits))
                return false;
            writeBits(m_p.areaImages[size_t(area)], found[i].offset * 8, 16, bits);
        }
        const QJsonValue gen = objs[i].value(QLatin1String("generator"));
        if (!gen.isUndefined()) {
            GeneratorSlot g;
            if (!parseGenerator(gen, joinPath(cpath, QStringLiteral("generator")), vt_UInt, g.gen))
                return false;
            g.loc = Location{-1 - area, found[i].offset * 8};
            g.code = vt_UInt;
            g.bits = 16;
            m_p.generators.push_back(g);
        }
        // The stored index is the position the tag is about to get, so it has to be taken before
        // the tag is appended.
        m_p.tagByName[area][found[i].name] = int(m_p.tags.size());
        m_p.tags.push_back(found[i]);
    }
    return true;
}

// Reads the values that describe the PLC as a whole. Defaults are set first and then replaced by
// what the file gives, so a program without these sections is still complete. Three sections are
// read here: status, safety and programChange, and the running flag beside them.
bool Loader::parseStatus(const QJsonObject& root)
{
    m_p.identification = "KOVSIM PLC 0001";
    m_p.changeCounters = {
        {Rid_ASRoot, 1}, {Rid_PLCProgram, 1}, {Rid_TextContainer, 1}, {Rid_HWConfiguration, 1}};
    const QJsonValue sv = root.value(QLatin1String("status"));
    if (!sv.isUndefined()) {
        if (!sv.isObject())
            return fail(QStringLiteral("status"), QStringLiteral("status is an object"));
        const QJsonObject s = sv.toObject();
        if (!checkKeys(s, QStringLiteral("status"),
                       {"identification", "changeCounters", "clockOffsetSeconds"}))
            return false;
        const QJsonValue id = s.value(QLatin1String("identification"));
        if (!id.isUndefined()) {
            const QString text = id.toString();
            // Latin-1 and UTF-8 give the same bytes for ASCII only. A character such as é is one
            // byte in the first and two in the second, so the comparison finds it. The limit of 16
            // can count characters because one ASCII character is one byte.
            if (!id.isString() || text.size() > 16 || text.toLatin1() != text.toUtf8())
                return fail(QStringLiteral("status.identification"),
                            QStringLiteral("identification is an ASCII text of up to 16 characters"));
            m_p.identification = text.toStdString();
        }
        const QJsonValue cv = s.value(QLatin1String("changeCounters"));
        if (!cv.isUndefined()) {
            if (!cv.isObject())
                return fail(QStringLiteral("status.changeCounters"), QStringLiteral("an object of counters"));
            const QJsonObject c = cv.toObject();
            if (!checkKeys(c, QStringLiteral("status.changeCounters"),
                           {"asRoot", "plcProgram", "textContainer", "hwConfiguration"}))
                return false;
            const struct
            {
                const char* key;
                uint32_t rid;
            } kCounters[] = {{"asRoot", Rid_ASRoot},
                             {"plcProgram", Rid_PLCProgram},
                             {"textContainer", Rid_TextContainer},
                             {"hwConfiguration", Rid_HWConfiguration}};
            // Counters missing from the object keep the default of 1 set above, so a file may give
            // just one of the four.
            for (const auto& k : kCounters) {
                const QJsonValue x = c.value(QLatin1String(k.key));
                if (x.isUndefined())
                    continue;
                int128 n = 0;
                if (!x.isDouble() || !parseInteger(x, n) || n < 0 || n > 0xFFFFFFFFll)
                    return fail(QStringLiteral("status.changeCounters.%1").arg(QLatin1String(k.key)),
                                QStringLiteral("a 32-bit unsigned number"));
                m_p.changeCounters[k.rid] = uint32_t(n);
            }
        }
        const QJsonValue ov = s.value(QLatin1String("clockOffsetSeconds"));
        int128 off = 0;
        if (!ov.isUndefined() &&
            (!ov.isDouble() || !parseInteger(ov, off) || off < -3153600000ll || off > 3153600000ll))
            return fail(QStringLiteral("status.clockOffsetSeconds"),
                        QStringLiteral("seconds within 100 years"));
        m_p.clockOffsetMs = int64_t(off) * 1000;
    }
    const QJsonValue safety = root.value(QLatin1String("safety"));
    if (!safety.isUndefined()) {
        if (!safety.isObject())
            return fail(QStringLiteral("safety"), QStringLiteral("safety is an object"));
        const QJsonObject s = safety.toObject();
        if (!checkKeys(s, QStringLiteral("safety"), {"overallSignature"}))
            return false;
        int128 n = 0;
        const QJsonValue x = s.value(QLatin1String("overallSignature"));
        // A safety section must hold a signature: a missing one is undefined, which parseInteger
        // refuses. A text is allowed so that the number can be given in hexadecimal.
        if (!parseInteger(x, n) || x.isBool() || n < 0 || n > 0xFFFFFFFFll)
            return fail(QStringLiteral("safety.overallSignature"),
                        QStringLiteral("a 32-bit unsigned number"));
        m_p.hasSafety = true;
        m_p.overallSignature = uint32_t(n);
    }
    const QJsonValue change = root.value(QLatin1String("programChange"));
    m_p.changeCounterPersistent = 1;
    if (!change.isUndefined()) {
        if (!change.isObject())
            return fail(QStringLiteral("programChange"), QStringLiteral("programChange is an object"));
        const QJsonObject c = change.toObject();
        if (!checkKeys(c, QStringLiteral("programChange"), {"changeCounterPersistent"}))
            return false;
        int128 n = 0;
        const QJsonValue x = c.value(QLatin1String("changeCounterPersistent"));
        // Leaving out programChange gives 1, but once the section is present its counter is
        // required.
        if (!x.isDouble() || !parseInteger(x, n) || n < 0 || n > 0xFFFFFFFFll)
            return fail(QStringLiteral("programChange.changeCounterPersistent"),
                        QStringLiteral("a 32-bit unsigned number"));
        m_p.changeCounterPersistent = uint32_t(n);
    }
    const QJsonValue running = root.value(QLatin1String("running"));
    if (!running.isUndefined() && !running.isBool())
        return fail(QStringLiteral("running"), QStringLiteral("true or false"));
    // A program starts in the running state unless the file sets this to false.
    m_p.running = running.toBool(true);
    return true;
}

// The order matters for types and blocks, because a block can only use struct types that are
// already laid out. The chain stops at the first part that fails, so the reported error is the
// first one in this order, not necessarily the first in the file.
bool Loader::load(const QJsonObject& root)
{
    if (!checkKeys(root, QString(),
                   {"format", "name", "types", "blocks", "areas", "counters", "timers", "status", "safety",
                    "programChange", "running"}))
        return false;
    const QJsonValue format = root.value(QLatin1String("format"));
    // The format may be left out. When present it must match exactly; a value that is no text
    // becomes an empty one and is refused too.
    if (!format.isUndefined() && format.toString() != QLatin1String("kovsim-plc-program/1"))
        return fail(QStringLiteral("format"),
                    QStringLiteral("unknown format (expected kovsim-plc-program/1)"));
    return parseTypes(root.value(QLatin1String("types"))) &&
           parseBlocks(root.value(QLatin1String("blocks"))) &&
           parseAreas(root.value(QLatin1String("areas"))) &&
           parseCounters(root.value(QLatin1String("counters")), AreaC, "counters") &&
           parseCounters(root.value(QLatin1String("timers")), AreaT, "timers") && parseStatus(root);
}

} // namespace

// Size of one element in bits, without regard to arrays. The declared length of a string must be
// set before the call. The 2 added for strings stands for the two length fields: STRING[10] takes
// 12 bytes, or 96 bits, and WSTRING[10] takes 12 words, or 192 bits.
uint32_t elementBits(const Member& m)
{
    switch (m.kind) {
    case Kind::Elementary:
        return m.code == vt_Bool ? 1 : Value::element_size(m.code) * 8;
    case Kind::String:
        return (m.strLen + 2) * 8;
    case Kind::WString:
        return (m.strLen + 2) * 16;
    case Kind::DateAndTime:
        return 64;
    case Kind::Struct:
        return 0; // set by the loader from the struct's size
    }
    return 0;
}

// Returns a finished program, or null with the reason in error. The caller may pass a null pointer
// for error if the reason does not matter. The source is used only as the file name in messages;
// the text itself comes in through json.
std::shared_ptr<Program> loadProgram(const QByteArray& json, const QString& source, LoadError* error)
{
    auto setError = [&](const QString& element, const QString& reason) {
        if (error)
            *error = LoadError{source, element, reason};
    };
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        int line = 1, column = 1;
        // The parser reports a byte offset, which is turned into a line and a column by counting
        // line ends up to it. Both start at 1. The column counts bytes, so it runs ahead of the
        // visible one after characters that take several bytes in UTF-8.
        for (int i = 0; i < parseError.offset && i < json.size(); ++i) {
            if (json[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        setError(QStringLiteral("line %1, column %2").arg(line).arg(column),
                 QStringLiteral("JSON syntax error: %1").arg(parseError.errorString()));
        return nullptr;
    }
    if (!doc.isObject()) {
        setError(QString(), QStringLiteral("the program is a JSON object"));
        return nullptr;
    }
    // The loader works on a reference to this object, which is held only here until loading
    // succeeds. Returning null on failure releases it together with everything read so far.
    auto program = std::make_shared<Program>();
    Loader loader(*program);
    if (!loader.load(doc.object())) {
        setError(loader.failure.element, loader.failure.reason);
        return nullptr;
    }
    return program;
}

} // namespace detail
} // namespace KOVSim
