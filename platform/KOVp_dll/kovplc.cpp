// The simulated PLC: memory, address decoding, resolution, explore, attributes, generators,
// connection targets and the control API.

#include "kovsim_p.h"
#include "kovtrace_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstring>

namespace KOVSim {
namespace detail {

using namespace KOV;

namespace {

Result err(uint32_t category, uint32_t code)
{
    return make_error(category, code);
}
Result notFound()
{
    return err(genericErr_NotFound, kovCode_NotFound);
}
Result invalidArgument()
{
    return err(genericErr_InvalidArgument, kovCode_InvalidArgument);
}
Result outOfRange()
{
    return err(genericErr_OutOfRange, kovCode_OutOfRange);
}

int areaOfRid(uint32_t rid)
{
    switch (rid) {
    case Rid_MArea:
        return AreaM;
    case Rid_IArea:
        return AreaI;
    case Rid_QArea:
        return AreaQ;
    case Rid_K4Counters:
        return AreaC;
    case Rid_K4Timers:
        return AreaT;
    default:
        return -1;
    }
}

uint32_t ridOfArea(int area)
{
    static const uint32_t rids[] = {Rid_MArea, Rid_IArea, Rid_QArea, Rid_K4Counters, Rid_K4Timers};
    return rids[area];
}

using int128 = __int128;

bool isSigned(uint32_t code)
{
    return (code >= vt_SInt && code <= vt_LInt) || code == vt_Timespan;
}

int128 asInteger(uint32_t code, uint32_t bits, uint64_t raw)
{
    if (isSigned(code) && bits < 64 && (raw >> (bits - 1)) & 1u)
        return int128(raw) - (int128(1) << bits);
    if (isSigned(code) && bits == 64)
        return int128(int64_t(raw));
    return int128(raw);
}

long double asReal(uint32_t code, uint64_t raw)
{
    if (code == vt_Real) {
        const uint32_t b = uint32_t(raw);
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }
    double d;
    std::memcpy(&d, &raw, 8);
    return d;
}

uint64_t fromReal(uint32_t code, long double v)
{
    if (code == vt_Real) {
        const float f = float(v);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    }
    const double d = double(v);
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Steps a generator's target by k periods.
uint64_t stepGenerator(const GeneratorSlot& g, uint64_t raw, int64_t k)
{
    const Generator& gen = g.gen;
    const bool isFloat = g.code == vt_Real || g.code == vt_LReal;
    if (g.code == vt_Bool)
        return (k % 2) ? (raw ^ 1u) : raw;
    if (gen.type == Generator::Toggle) {
        const int64_t flips = k >= 2 ? 2 + (k % 2) : k;
        for (int64_t i = 0; i < flips; ++i) {
            if (isFloat)
                raw = fromReal(g.code, asReal(g.code, raw) == gen.max ? gen.min : gen.max);
            else
                raw = uint64_t(asInteger(g.code, g.bits, raw) == int128(gen.max) ? int128(gen.min)
                                                                                 : int128(gen.max));
        }
        return raw;
    }
    if (gen.type == Generator::Ramp) {
        const long double positions = std::floor((gen.max - gen.min) / gen.step) + 1;
        const long double cur = isFloat ? asReal(g.code, raw) : (long double)asInteger(g.code, g.bits, raw);
        long double pos = std::floor((cur - gen.min) / gen.step);
        if (!(pos >= 0) || pos >= positions)
            pos = 0;
        pos = std::fmod(pos + (long double)(k), positions);
        const long double v = gen.min + pos * gen.step;
        if (isFloat)
            return fromReal(g.code, v);
        return uint64_t(int128(v));
    }
    // Counter over [min, max], wrapping.
    const int128 lo = int128(gen.min);
    int128 hi = int128(gen.max);
    int128 typeLo = 0, typeHi = 0;
    if (isSigned(g.code)) {
        typeHi = (int128(1) << (g.bits - 1)) - 1;
        typeLo = -(int128(1) << (g.bits - 1));
    } else {
        typeHi = (int128(1) << g.bits) - 1;
    }
    if (hi > typeHi)
        hi = typeHi;
    const int128 range = hi - lo + 1;
    int128 v = asInteger(g.code, g.bits, raw);
    if (v < lo || v > hi)
        v = lo;
    const int128 steps = (int128(k) % range) * (int128(gen.step) % range) % range;
    v = lo + ((v - lo + steps) % range);
    (void)typeLo;
    return uint64_t(v);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Paths

bool parseMemberPath(const std::string& s, std::vector<PathSeg>& out)
{
    size_t i = 0;
    out.clear();
    if (s.empty())
        return false;
    while (true) {
        PathSeg seg;
        if (i < s.size() && s[i] == '"') {
            const size_t close = s.find('"', i + 1);
            if (close == std::string::npos || close == i + 1)
                return false;
            seg.name = s.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const size_t start = i;
            while (i < s.size() && s[i] != '.' && s[i] != '[' && s[i] != ']' && s[i] != '"')
                ++i;
            if (i == start)
                return false;
            seg.name = s.substr(start, i - start);
        }
        if (i < s.size() && s[i] == '[') {
            const size_t close = s.find(']', i + 1);
            if (close == std::string::npos)
                return false;
            const std::string num = s.substr(i + 1, close - i - 1);
            size_t k = 0;
            if (!num.empty() && num[0] == '-')
                k = 1;
            if (k >= num.size() || num.size() > 11)
                return false;
            for (size_t j = k; j < num.size(); ++j) {
                if (num[j] < '0' || num[j] > '9')
                    return false;
            }
            const long long v = std::stoll(num);
            if (v < -2147483648ll || v > 2147483647ll)
                return false;
            seg.hasIndex = true;
            seg.index = int32_t(v);
            i = close + 1;
        }
        out.push_back(seg);
        if (i == s.size())
            return true;
        if (s[i] != '.')
            return false;
        ++i;
        if (i == s.size())
            return false;
    }
}

const std::vector<Member>& membersOf(const Program& p, const Member& m)
{
    return p.types[size_t(m.structIndex)].members;
}

bool resolveMember(const Program& p, int blockIndex, const std::vector<PathSeg>& segs, Target& t,
                   std::vector<uint32_t>& lids)
{
    const std::vector<Member>* members = &p.blocks[size_t(blockIndex)].members;
    uint32_t base = 0;
    lids.assign(1, Lid_ValueActual);
    for (size_t s = 0; s < segs.size(); ++s) {
        const Member* found = nullptr;
        uint32_t index = 0;
        for (size_t k = 0; k < members->size(); ++k) {
            if ((*members)[k].name == segs[s].name) {
                found = &(*members)[k];
                index = uint32_t(k);
            }
        }
        if (found == nullptr)
            return false;
        lids.push_back(index + 1);
        t.member = found;
        t.element = false;
        t.loc = Location{blockIndex, base + found->bitOffset};
        if (segs[s].hasIndex) {
            if (!found->isArray)
                return false;
            const int64_t rel = int64_t(segs[s].index) - found->low;
            if (rel < 0 || rel >= int64_t(found->count))
                return false;
            lids.push_back(uint32_t(rel) + 1);
            t.element = true;
            t.loc.bitOffset += uint32_t(rel) * found->elemBits;
        }
        if (s + 1 < segs.size()) {
            if (found->kind != Kind::Struct || (found->isArray && !t.element))
                return false;
            members = &membersOf(p, *found);
            base = t.loc.bitOffset;
        }
    }
    return lids.size() <= 32;
}

Result decodeSymbolic(const Program& p, int blockIndex, const uint32_t* lids, uint32_t n, Target& t)
{
    if (n < 2 || lids[0] != Lid_ValueActual)
        return notFound();
    const std::vector<Member>* members = &p.blocks[size_t(blockIndex)].members;
    uint32_t base = 0;
    uint32_t i = 1;
    while (i < n) {
        const uint32_t id = lids[i++];
        if (id == 0 || id > members->size())
            return notFound();
        const Member& m = (*members)[id - 1];
        t.member = &m;
        t.element = false;
        t.loc = Location{blockIndex, base + m.bitOffset};
        if (m.isArray && i < n) {
            const uint32_t e = lids[i++];
            if (e == 0 || e > m.count)
                return notFound();
            t.element = true;
            t.loc.bitOffset += (e - 1) * m.elemBits;
        }
        if (i < n) {
            if (m.kind != Kind::Struct || (m.isArray && !t.element))
                return notFound();
            members = &membersOf(p, m);
            base = t.loc.bitOffset;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// PlcShared

int64_t PlcShared::runningMsLocked() const
{
    int64_t ms = runMsBefore + manualMs;
    if (running)
        ms +=
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - runSince)
                .count();
    return ms;
}

std::vector<uint8_t>* PlcShared::imageLocked(int image)
{
    if (image >= 0)
        return image < int(dbImages.size()) ? &dbImages[size_t(image)] : nullptr;
    const int area = -1 - image;
    return area < AreaCount ? &areaImages[size_t(area)] : nullptr;
}

void PlcShared::applyGeneratorsLocked()
{
    if (generators.empty())
        return;
    const int64_t now = runningMsLocked();
    for (GeneratorSlot& g : generators) {
        const int64_t tick = now / g.gen.periodMs;
        if (tick <= g.lastTick)
            continue;
        std::vector<uint8_t>* image = imageLocked(g.loc.image);
        if (image == nullptr)
            continue;
        const uint64_t raw = readBits(*image, g.loc.bitOffset, g.bits);
        const uint64_t stepped = stepGenerator(g, raw, tick - g.lastTick);
        writeBits(*image, g.loc.bitOffset, g.bits, stepped);
        g.lastTick = tick;
        if (stepped != raw)
            markChangedLocked(g.loc.image, g.loc.bitOffset, g.bits);
    }
}

int64_t PlcShared::nextGeneratorMsLocked() const
{
    if (!running)
        return -1;
    int64_t next = -1;
    for (const GeneratorSlot& g : generators) {
        const int64_t at = (g.lastTick + 1) * g.gen.periodMs;
        if (next < 0 || at < next)
            next = at;
    }
    return next;
}

void PlcShared::installProgramLocked(const std::shared_ptr<Program>& p)
{
    program = p;
    lastBlockOid = 0;
    lastBlockImage = -1;
    dbImages = p->dbImages;
    areaImages = p->areaImages;
    generators = p->generators;
    const int64_t now = runningMsLocked();
    for (GeneratorSlot& g : generators)
        g.lastTick = now / g.gen.periodMs;
    // Items may lie elsewhere in the new program.
    markAllChangedLocked();
}

void PlcShared::logCallLocked(Op op, uint32_t oid, const std::string& path)
{
    // Counted by the path's UTF-8 bytes, before any conversion: a QString of
    // them takes at most twice that. A long unknown name resolved again and
    // again must not grow the log by its length each time.
    const size_t cost = sizeof(CallRecord) + (path.empty() ? 0 : 32 + 2 * path.size());
    if (callLog.size() >= CallLogRecords || cost > CallLogBytes - callLogBytes)
        return;
    callLog.push_back(CallRecord{op, oid, QString::fromStdString(path)});
    callLogBytes += cost;
}

Result PlcShared::enterCall(Op op, bool lost, uint32_t oid, const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    return enterCallLocked(op, lost, oid, path);
}

Result PlcShared::enterCallLocked(Op op, bool lost, uint32_t oid, const std::string& path)
{
    ++calls[size_t(op)];
    logCallLocked(op, oid, path);
    if (lost)
        return err(genericErr_Disconnected, kovCode_Disconnected);
    Fault& f = faults[size_t(op)];
    if (f.remaining > 0) {
        --f.remaining;
        return err(f.category, f.code);
    }
    // A stopped PLC still holds its program: it resolves names and lists its
    // blocks, and refuses what needs it to run (reads, writes, subscriptions).
    // Refusing the resolution too made a stopped PLC look like a misspelt name
    // or a missing block to the client.
    if (!running && op != Op::ResolveAddress && op != Op::Explore)
        return err(genericErr_ServiceNotConnected, kovCode_ServiceNotConnected);
    return 0;
}

Result PlcShared::oidFaultLocked(uint32_t oid)
{
    if (oidFaults.empty())
        return 0;
    auto it = oidFaults.find(oid);
    if (it == oidFaults.end() || it->second.remaining <= 0)
        return 0;
    --it->second.remaining;
    return err(it->second.category, it->second.code);
}

std::vector<std::shared_ptr<SessionState>> PlcShared::liveSessions()
{
    std::vector<std::shared_ptr<SessionState>> out;
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (const auto& w : sessions) {
        if (std::shared_ptr<SessionState> s = w.lock())
            out.push_back(s);
    }
    return out;
}

void PlcShared::notifySessions(long state, bool markLost, SessionState* only)
{
    std::vector<std::shared_ptr<SessionState>> targets;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            std::shared_ptr<SessionState> s = it->lock();
            if (!s) {
                it = sessions.erase(it);
                continue;
            }
            if (only == nullptr || s.get() == only)
                targets.push_back(s);
            ++it;
        }
    }
    std::vector<StateListener> listeners;
    for (const auto& s : targets) {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (markLost) {
                if (s->lost)
                    continue; // a session is lost once
                s->lost = true;
            } else if (s->lost) {
                continue;
            }
            if (s->listener)
                listeners.push_back(s->listener);
        }
        if (markLost || state == StateStopped)
            discardSubscriptions(*s, markLost ? KOV::genericErr_Disconnected
                                              : KOV::genericErr_ServiceNotConnected);
    }
    for (const StateListener& l : listeners)
        l(state);
}

// Where an address points, decided under the PLC lock.
Result PlcShared::locateLocked(uint32_t oid, uint32_t n, const uint32_t* lids, Located& out)
{
    const Program& p = *program;
    int image = 0;
    bool isBlock = false;
    const int area = areaOfRid(oid);
    if (area >= 0) {
        image = -1 - area;
    } else if (oid != 0 && oid == lastBlockOid) {
        // The block of the previous access: a batch's items mostly lie in one.
        image = lastBlockImage;
        isBlock = true;
    } else if (const auto block = (oid & 0xFFFF0000u) == 0x8A0E0000u ? p.blockByNumber.find(int(oid & 0xFFFF))
                                                                     : p.blockByNumber.end();
               block != p.blockByNumber.end()) {
        image = block->second;
        isBlock = true;
        lastBlockOid = oid;
        lastBlockImage = image;
    } else {
        if (n != 1)
            return notFound();
        out.kind = Located::Attribute;
        out.oid = oid;
        out.aid = lids[0];
        return 0;
    }
    if (n == 0)
        return notFound();
    const uint32_t first = lids[0];
    if ((isBlock && first == Lid_DBAbsolute) || (!isBlock && first == Lid_AreaAbsolute)) {
        if (isBlock && p.blocks[size_t(image)].optimized)
            return err(genericErr_AccessDenied, kovCode_AccessDenied);
        if ((n != 4 && n != 5) || lids[1] != Lid_AbsoluteAccess || lids[3] == 0)
            return invalidArgument();
        const std::vector<uint8_t>* img = imageLocked(image);
        const uint64_t end = uint64_t(lids[2]) + lids[3];
        if (n == 5 && (lids[4] > 7 || lids[3] != 1))
            return invalidArgument();
        if (img == nullptr || end > img->size())
            return outOfRange();
        out.kind = Located::Absolute;
        out.loc = Location{image, lids[2] * 8};
        out.bytes = lids[3];
        out.bit = n == 5 ? int(lids[4]) : -1;
        return 0;
    }
    if (isBlock && first == Lid_ValueActual) {
        out.kind = Located::Symbolic;
        return decodeSymbolic(p, image, lids, n, out.target);
    }
    if (isBlock && n == 1) {
        out.kind = Located::Attribute;
        out.oid = oid;
        out.aid = first;
        return 0;
    }
    return notFound();
}

Result PlcShared::readAttributeLocked(uint32_t oid, uint32_t aid, Value& out)
{
    const Program& p = *program;
    if (oid == Rid_ModuleIdentification && aid == Aid_ModuleIdentification) {
        uint8_t bytes[44] = {};
        bytes[0] = 0x00;
        bytes[1] = 0x11; // list id of the identification record
        bytes[3] = 0x1C; // record length
        std::memset(bytes + 28, ' ', 16);
        std::memcpy(bytes + 28, p.identification.data(), std::min<size_t>(16, p.identification.size()));
        return out.set_value(Blob(bytes, sizeof bytes, nullptr), true);
    }
    if (oid == Rid_Clock && aid == Aid_Clock) {
        const int64_t ms = QDateTime::currentMSecsSinceEpoch() + p.clockOffsetMs;
        return out.set_value(Timestamp(ms * 1000000));
    }
    if (aid == Aid_ChangeCounter && changeCounters.count(oid))
        return out.set_value(uint32_t(changeCounters.at(oid)));
    if (oid == Rid_FailsafeControl && p.hasSafety && aid == Aid_OverallSignature)
        return out.set_value(uint32_t(p.overallSignature));
    if (oid == Rid_PLCProgramChange && aid == Aid_ChangeCounterPersistent)
        return out.set_value(uint32_t(changeCounterPersistent));
    if ((oid & 0xFFFF0000u) == 0x8A0E0000u && p.blockByNumber.count(int(oid & 0xFFFF))) {
        const Block& b = p.blocks[size_t(p.blockByNumber.at(int(oid & 0xFFFF)))];
        return blockAttribute(b, aid, out);
    }
    return notFound();
}

Result PlcShared::blockAttribute(const Block& b, uint32_t aid, Value& out)
{
    switch (aid) {
    case Aid_ObjectName:
        return out.set_value(String(b.name));
    case Aid_BlockNumber:
        return out.set_value(uint16_t(b.number));
    case Aid_BlockLanguage:
        return out.set_value(uint16_t(b.optimized ? 2 : 1));
    case Aid_Description:
        return out.set_value(Rid(b.descriptionRid));
    case Aid_AccessProtection:
        return out.set_value(Bitset16(b.protection));
    default:
        return notFound();
    }
}

Result PlcShared::readLocked(uint32_t oid, uint32_t n, const uint32_t* lids, Value& out)
{
    Located l;
    Result r = locateLocked(oid, n, lids, l);
    if (r != 0)
        return r;
    switch (l.kind) {
    case Located::Attribute:
        return readAttributeLocked(l.oid, l.aid, out);
    case Located::Absolute: {
        const std::vector<uint8_t>& img = *imageLocked(l.loc.image);
        const uint32_t byte = l.loc.bitOffset / 8;
        if (l.bit >= 0)
            return out.set_value(bool((img[byte] >> l.bit) & 1u));
        KOV::detail::ValueAccess::setBlob(out, img.data() + byte, l.bytes);
        return 0;
    }
    case Located::Symbolic: {
        Value v;
        r = readTyped(*program, *imageLocked(l.target.loc.image), l.target, v);
        if (r == 0)
            out = std::move(v);
        return r;
    }
    }
    return notFound();
}

Result PlcShared::writeTargetLocked(const Target& t, const Value& in)
{
    const Result r = writeTyped(*program, *imageLocked(t.loc.image), t, in);
    if (r == 0)
        markChangedLocked(t.loc.image, t.loc.bitOffset, targetBits(t));
    return r;
}

Result PlcShared::writeLocked(uint32_t oid, uint32_t n, const uint32_t* lids, const Value& in)
{
    Located l;
    Result r = locateLocked(oid, n, lids, l);
    if (r != 0)
        return r;
    switch (l.kind) {
    case Located::Attribute:
        return err(genericErr_AccessDenied, kovCode_AccessDenied);
    case Located::Absolute: {
        std::vector<uint8_t>& img = *imageLocked(l.loc.image);
        const uint32_t byte = l.loc.bitOffset / 8;
        if (l.bit >= 0) {
            bool b = false;
            if (in.get_value(b) != 0)
                return err(genericErr_TypeMismatch, kovCode_TypeMismatch);
            writeBits(img, byte * 8 + uint32_t(l.bit), 1, b ? 1 : 0);
            markChangedLocked(l.loc.image, byte * 8 + uint32_t(l.bit), 1);
            return 0;
        }
        // The blob's bytes as they are, straight into the image.
        if (in.complete_vt() != vt_Blob)
            return err(genericErr_TypeMismatch, kovCode_TypeMismatch);
        if (in.get_element_count() != l.bytes)
            return outOfRange();
        const uint8_t* bytes = static_cast<const uint8_t*>(in.get_data_ptr(0));
        for (uint32_t i = 0; i < l.bytes; ++i)
            img[byte + i] = bytes[i];
        markChangedLocked(l.loc.image, byte * 8, l.bytes * 8);
        return 0;
    }
    case Located::Symbolic:
        return writeTargetLocked(l.target, in);
    }
    return notFound();
}

namespace {

StructValue* mappingFor(const Member& m)
{
    switch (m.kind) {
    case Kind::String:
        return new StructValue(SdtMapping_String,
                               {sdt_K4String, vt_USInt, (m.strLen + 2 + 1) & ~1u, 0, m.strLen});
    case Kind::WString:
        return new StructValue(SdtMapping_String, {sdt_WString, vt_UInt, (m.strLen + 2) * 2, 0, m.strLen});
    case Kind::DateAndTime:
        return new StructValue(SdtMapping_Plain, {sdt_DateAndTime, vt_USInt, 8});
    default:
        return nullptr;
    }
}

std::string unquote(const std::string& s)
{
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

const char* const kAreaObjects[AreaCount] = {"MArea", "IArea", "QArea", "K4Counters", "K4Timers"};

} // namespace

int PlcShared::findBlockLocked(const std::string& name) const
{
    const Program& p = *program;
    auto it = p.blockByName.find(name);
    if (it != p.blockByName.end())
        return it->second;
    if (name.size() > 2 && name.compare(0, 2, "DB") == 0 && name.size() <= 7) {
        int number = 0;
        for (size_t i = 2; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9')
                return -1;
            number = number * 10 + (name[i] - '0');
        }
        auto n = p.blockByNumber.find(number);
        if (n != p.blockByNumber.end())
            return n->second;
    }
    return -1;
}

Result PlcShared::resolveLocked(const std::string& path, AddressResolveList& list)
{
    static const std::string prefix = "ASRoot.PLCProgram.";
    const Program& p = *program;
    if (path.compare(0, prefix.size(), prefix) != 0)
        return 0; // another root: nothing there
    const std::string rest = path.substr(prefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        _LIDAddress a{};
        if (rest == "FailsafeControl" && p.hasSafety)
            a.rid() = Rid_FailsafeControl;
        else if (rest == "PLCProgramChange")
            a.rid() = Rid_PLCProgramChange;
        else
            return 0;
        list.append(a, nullptr);
        return 0;
    }
    const std::string object = unquote(rest.substr(0, colon));
    static const std::string valueActual = "ValueActual.";
    const std::string attr = rest.substr(colon + 1);
    if (attr.compare(0, valueActual.size(), valueActual) != 0)
        return 0;
    const std::string memberPath = attr.substr(valueActual.size());
    std::vector<PathSeg> segs;
    if (!parseMemberPath(memberPath, segs))
        return invalidArgument();
    for (int area = 0; area < AreaCount; ++area) {
        if (object != kAreaObjects[area])
            continue;
        if (segs.size() != 1 || segs[0].hasIndex)
            return 0;
        auto it = p.tagByName[area].find(segs[0].name);
        if (it == p.tagByName[area].end())
            return 0;
        const Tag& t = p.tags[size_t(it->second)];
        _LIDAddress a{};
        a.rid() = ridOfArea(area);
        a.lids()[0] = Lid_AreaAbsolute;
        a.lids()[1] = Lid_AbsoluteAccess;
        a.lids()[2] = t.offset;
        a.lids()[3] = t.bytes;
        a.lids()[4] = t.bit >= 0 ? uint32_t(t.bit) : 0xFFFFFFFFu;
        a.lid_count() = t.bit >= 0 ? 5 : 4;
        list.append(a, nullptr);
        if (duplicateResolutions)
            list.append(a, nullptr);
        return 0;
    }
    const int block = findBlockLocked(object);
    if (block < 0)
        return 0;
    Target t;
    std::vector<uint32_t> lids;
    if (!resolveMember(p, block, segs, t, lids))
        return 0;
    _LIDAddress a{};
    a.rid() = p.blocks[size_t(block)].rid;
    a.lid_count() = uint32_t(lids.size());
    std::copy(lids.begin(), lids.end(), a.lids());
    const bool whole = t.member->isArray && !t.element;
    list.append(a, whole ? nullptr : mappingFor(*t.member));
    if (duplicateResolutions)
        list.append(a, whole ? nullptr : mappingFor(*t.member));
    return 0;
}

Result PlcShared::exploreLocked(const ExploreItem* items, uint32_t itemCount, const Aid* aids,
                                uint32_t aidCount, Object** head)
{
    if (items == nullptr || itemCount == 0 || head == nullptr || (aidCount > 0 && aids == nullptr))
        return invalidArgument();
    Rid cls = 0;
    if (items[0].m_ridWord != 8 || items[0].m_value.get_value(cls) != 0)
        return invalidArgument();
    struct Filter
    {
        uint32_t op;
        uint32_t aid;
        uint16_t number;
    };
    std::vector<Filter> filters;
    for (uint32_t i = 1; i < itemCount; ++i) {
        const ExploreItem& it = items[i];
        uint16_t n = 0;
        if ((it.m_ridWord != 1 && it.m_ridWord != 6) || it.m_lidCount != 1 ||
            it.m_lids[0] != Aid_BlockNumber || it.m_value.get_value(n) != 0)
            return invalidArgument();
        filters.push_back(Filter{it.m_ridWord, it.m_lids[0], n});
    }
    *head = nullptr;
    if (uint32_t(cls) != ClassId_DataBlock)
        return 0; // the program holds no blocks of other classes
    Object* first = nullptr;
    Object* last = nullptr;
    for (const Block& b : program->blocks) {
        bool match = true;
        for (const Filter& f : filters)
            match = match && (f.op == 1 ? b.number == f.number : b.number >= f.number);
        if (!match)
            continue;
        Object* o =
            KOV::detail::ObjectAccess::newObject(b.rid, KOV::detail::classOf(ClassId_DataBlock), b.name);
        KOV::detail::ObjectPrivate* od = KOV::detail::ObjectAccess::data(o);
        auto nameOverride = attributeOverrides.find({b.number, uint32_t(Aid_ObjectName)});
        od->nameUnreadable = nameOverride != attributeOverrides.end() && nameOverride->second.unreadable;
        for (uint32_t a = 0; a < aidCount; ++a) {
            auto over = attributeOverrides.find({b.number, uint32_t(aids[a])});
            Value v;
            if (over != attributeOverrides.end()) {
                if (!over->second.unreadable)
                    od->attributes[aids[a]] = over->second.value;
            } else if (blockAttribute(b, aids[a], v) == 0) {
                od->attributes[aids[a]] = v;
            }
        }
        if (last == nullptr)
            first = o;
        else
            KOV::detail::ObjectAccess::data(last)->nextSibling = o;
        last = o;
    }
    *head = first;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Control-path values

Result PlcShared::controlTargetLocked(const QString& qpath, Target& t, Member& scratch)
{
    const std::string path = qpath.toStdString();
    const Program& p = *program;
    if (path.compare(0, 7, "ASRoot.") == 0) {
        AddressResolveList list;
        const Result r = resolveLocked(path, list);
        if (r != 0)
            return r;
        _LIDAddress a{};
        if (list.getNumber() != 1 || list.getAddress(0, a) != 0)
            return notFound();
        Located l;
        const Result lr = locateLocked(a.rid(), a.lid_count(), a.lids(), l);
        if (lr != 0)
            return lr;
        if (l.kind == Located::Symbolic) {
            t = l.target;
            return 0;
        }
        // A tag: find its record for its type.
        const int area = areaOfRid(a.rid());
        for (const Tag& tag : p.tags) {
            if (tag.area == area && tag.offset == a.lids()[2] &&
                tag.bit == (a.lid_count() == 5 ? int(a.lids()[4]) : -1) && tag.bytes == a.lids()[3])
                return tagTarget(tag, t, scratch);
        }
        return notFound();
    }
    if (path.find('.') == std::string::npos && path.find('"') == std::string::npos) {
        for (int area = 0; area < AreaCount; ++area) {
            auto it = p.tagByName[area].find(path);
            if (it != p.tagByName[area].end())
                return tagTarget(p.tags[size_t(it->second)], t, scratch);
        }
        return notFound();
    }
    std::string blockName;
    std::string member;
    if (!path.empty() && path[0] == '"') {
        const size_t close = path.find("\".", 1);
        if (close == std::string::npos)
            return invalidArgument();
        blockName = path.substr(1, close - 1);
        member = path.substr(close + 2);
    } else {
        const size_t dot = path.find('.');
        blockName = path.substr(0, dot);
        member = path.substr(dot + 1);
    }
    const int block = findBlockLocked(blockName);
    if (block < 0)
        return notFound();
    std::vector<PathSeg> segs;
    if (!parseMemberPath(member, segs))
        return invalidArgument();
    std::vector<uint32_t> lids;
    if (!resolveMember(p, block, segs, t, lids))
        return notFound();
    return 0;
}

Result PlcShared::tagTarget(const Tag& tag, Target& t, Member& scratch)
{
    scratch = Member();
    scratch.kind = Kind::Elementary;
    scratch.code = tag.code;
    scratch.elemBits = tag.code == vt_Bool ? 1 : tag.bytes * 8;
    scratch.totalBits = scratch.elemBits;
    t.member = &scratch;
    t.element = false;
    t.loc = Location{-1 - tag.area, tag.offset * 8 + uint32_t(tag.bit < 0 ? 0 : tag.bit)};
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Targets

namespace {

struct TargetEntry
{
    std::shared_ptr<Plc> plc;
    QString file; // canonical path of the loaded file; empty when installed by a test
};

std::mutex& targetsMutex()
{
    static std::mutex m;
    return m;
}

std::map<QString, TargetEntry>& targetMap()
{
    static std::map<QString, TargetEntry> m;
    return m;
}

} // namespace

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Loading

namespace {

PlcPtr makePlc(const std::shared_ptr<Program>& program, const QString& source)
{
    auto* priv = new Plc::Private;
    priv->shared = std::make_shared<PlcShared>();
    PlcShared& s = *priv->shared;
    s.sourceFile = source;
    s.running = program->running;
    s.runSince = std::chrono::steady_clock::now();
    s.changeCounters = program->changeCounters;
    s.changeCounterPersistent = program->changeCounterPersistent;
    s.installProgramLocked(program);
    PlcPtr plc = std::make_shared<Plc>(priv);
    s.handle = plc;
    return plc;
}

bool readFile(const QString& path, QByteArray& bytes, LoadError* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error =
                LoadError{path, QString(), QStringLiteral("cannot read the file: %1").arg(f.errorString())};
        return false;
    }
    bytes = f.readAll();
    return true;
}

} // namespace

PlcPtr loadProgramFile(const QString& path, LoadError* error)
{
    QByteArray bytes;
    if (!readFile(path, bytes, error))
        return nullptr;
    auto program = loadProgram(bytes, path, error);
    if (!program)
        return nullptr;
    return makePlc(program, QFileInfo(path).absoluteFilePath());
}

PlcPtr loadProgramText(const QByteArray& json, const QString& sourceName, LoadError* error)
{
    auto program = loadProgram(json, sourceName, error);
    if (!program)
        return nullptr;
    return makePlc(program, QString());
}

PlcPtr attachTarget(const QString& connectionName, const QString& programFile, LoadError* error)
{
    const QString canonical = QFileInfo(programFile).absoluteFilePath();
    {
        std::lock_guard<std::mutex> lock(targetsMutex());
        auto it = targetMap().find(connectionName);
        if (it != targetMap().end() && (it->second.file.isEmpty() || it->second.file == canonical))
            return it->second.plc;
    }
    PlcPtr plc = loadProgramFile(programFile, error);
    if (!plc)
        return nullptr;
    std::lock_guard<std::mutex> lock(targetsMutex());
    auto it = targetMap().find(connectionName);
    if (it != targetMap().end() && (it->second.file.isEmpty() || it->second.file == canonical))
        return it->second.plc; // another connect got there first
    targetMap()[connectionName] = TargetEntry{plc, canonical};
    return plc;
}

void setTarget(const QString& connectionName, PlcPtr plc)
{
    std::lock_guard<std::mutex> lock(targetsMutex());
    targetMap()[connectionName] = TargetEntry{std::move(plc), QString()};
}

PlcPtr target(const QString& connectionName)
{
    std::lock_guard<std::mutex> lock(targetsMutex());
    auto it = targetMap().find(connectionName);
    return it == targetMap().end() ? nullptr : it->second.plc;
}

void removeTarget(const QString& connectionName)
{
    std::lock_guard<std::mutex> lock(targetsMutex());
    targetMap().erase(connectionName);
}

void clearTargets()
{
    std::lock_guard<std::mutex> lock(targetsMutex());
    targetMap().clear();
}

int liveObjectCount()
{
    return KOV::detail::g_liveObjects.load();
}

// ---------------------------------------------------------------------------------------------
// Plc

Plc::Plc(Private* dd) : d(dd) {}

Plc::~Plc()
{
    delete d;
}

QString Plc::sourceFile() const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    return d->shared->sourceFile;
}

Result Plc::setValue(const QString& path, const Value& value)
{
    PlcShared& s = *d->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.applyGeneratorsLocked();
    Target t;
    Member scratch;
    const Result r = s.controlTargetLocked(path, t, scratch);
    if (r != 0)
        return r;
    return s.writeTargetLocked(t, value);
}

Result Plc::getValue(const QString& path, Value& value)
{
    PlcShared& s = *d->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.applyGeneratorsLocked();
    Target t;
    Member scratch;
    const Result r = s.controlTargetLocked(path, t, scratch);
    if (r != 0)
        return r;
    return readTyped(*s.program, *s.imageLocked(t.loc.image), t, value);
}

namespace {

Result rawImage(PlcShared& s, Area area, int dbNumber, std::vector<uint8_t>*& image,
                int* imageIndex = nullptr)
{
    const Program& p = *s.program;
    int index = 0;
    switch (area) {
    case Area::DataBlock: {
        auto it = p.blockByNumber.find(dbNumber);
        if (it == p.blockByNumber.end())
            return make_error(genericErr_NotFound, kovCode_NotFound);
        if (p.blocks[size_t(it->second)].optimized)
            return make_error(genericErr_AccessDenied, kovCode_AccessDenied);
        index = it->second;
        break;
    }
    case Area::Flags:
        index = -1 - AreaM;
        break;
    case Area::Inputs:
        index = -1 - AreaI;
        break;
    case Area::Outputs:
        index = -1 - AreaQ;
        break;
    case Area::Counters:
        index = -1 - AreaC;
        break;
    case Area::Timers:
        index = -1 - AreaT;
        break;
    }
    image = s.imageLocked(index);
    if (imageIndex != nullptr)
        *imageIndex = index;
    return image ? 0 : make_error(genericErr_NotFound, kovCode_NotFound);
}

} // namespace

Result Plc::writeBytes(Area area, int dbNumber, uint32_t offset, const QByteArray& bytes)
{
    PlcShared& s = *d->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.applyGeneratorsLocked();
    std::vector<uint8_t>* image = nullptr;
    int index = 0;
    const Result r = rawImage(s, area, dbNumber, image, &index);
    if (r != 0)
        return r;
    if (uint64_t(offset) + uint64_t(bytes.size()) > image->size())
        return make_error(genericErr_OutOfRange, kovCode_OutOfRange);
    std::memcpy(image->data() + offset, bytes.constData(), size_t(bytes.size()));
    s.markChangedLocked(index, offset * 8, uint32_t(bytes.size()) * 8);
    return 0;
}

Result Plc::readBytes(Area area, int dbNumber, uint32_t offset, uint32_t length, QByteArray& bytes)
{
    PlcShared& s = *d->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.applyGeneratorsLocked();
    std::vector<uint8_t>* image = nullptr;
    const Result r = rawImage(s, area, dbNumber, image);
    if (r != 0)
        return r;
    if (uint64_t(offset) + length > image->size())
        return make_error(genericErr_OutOfRange, kovCode_OutOfRange);
    bytes = QByteArray(reinterpret_cast<const char*>(image->data() + offset), int(length));
    return 0;
}

Plc::ImageSet Plc::saveImages() const
{
    PlcShared& s = *d->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.applyGeneratorsLocked();
    ImageSet images(s.dbImages);
    images.insert(images.end(), s.areaImages.begin(), s.areaImages.end());
    return images;
}

void Plc::restoreImages(const ImageSet& images)
{
    PlcShared& s = *d->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (images.size() != s.dbImages.size() + s.areaImages.size())
        return;
    for (size_t i = 0; i < images.size(); ++i) {
        std::vector<uint8_t>& image =
            i < s.dbImages.size() ? s.dbImages[i] : s.areaImages[i - s.dbImages.size()];
        if (image.size() != images[i].size())
            return;
    }
    for (size_t i = 0; i < images.size(); ++i) {
        std::vector<uint8_t>& image =
            i < s.dbImages.size() ? s.dbImages[i] : s.areaImages[i - s.dbImages.size()];
        image = images[i];
    }
    s.markAllChangedLocked();
}

void Plc::stop()
{
    PlcShared& s = *d->shared;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.running)
            return;
        // The clock stops first and the generators catch up to that very
        // time: later reads of the stopped PLC find them where they stand.
        s.runMsBefore += std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - s.runSince)
                             .count();
        s.running = false;
        s.applyGeneratorsLocked();
    }
    KOVP_TRACE(2, "simulated PLC stopped");
    s.notifySessions(StateStopped, false, nullptr);
}

void Plc::start()
{
    PlcShared& s = *d->shared;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.running)
            return;
        s.runSince = std::chrono::steady_clock::now();
        s.running = true;
    }
    KOVP_TRACE(2, "simulated PLC started");
    s.notifySessions(StateRunning, false, nullptr);
}

bool Plc::isRunning() const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    return d->shared->running;
}

void Plc::reportState(long state)
{
    d->shared->notifySessions(state, false, nullptr);
}

void Plc::dropSessions()
{
    d->shared->notifySessions(StateSessionLost, true, nullptr);
}

void Plc::setRefuseConnects(bool refuse)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->refuseConnects = refuse;
}

int Plc::sessionCount() const
{
    PlcShared& s = *d->shared;
    std::lock_guard<std::mutex> lock(s.sessionsMutex);
    int n = 0;
    for (const auto& w : s.sessions)
        n += w.expired() ? 0 : 1;
    return n;
}

bool Plc::reload(const QByteArray& json, LoadError* error)
{
    PlcShared& s = *d->shared;
    QString source;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        source = s.sourceFile.isEmpty() ? QStringLiteral("reload") : s.sourceFile;
    }
    auto program = loadProgram(json, source, error);
    if (!program)
        return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint32_t oldCounter = s.changeCounters[Rid_PLCProgram];
    const uint32_t oldPersistent = s.changeCounterPersistent;
    s.installProgramLocked(program);
    s.changeCounters = program->changeCounters;
    s.changeCounters[Rid_PLCProgram] = std::max(oldCounter + 1, program->changeCounters[Rid_PLCProgram]);
    s.changeCounterPersistent = std::max(oldPersistent + 1, program->changeCounterPersistent);
    return true;
}

bool Plc::reloadFile(const QString& path, LoadError* error)
{
    QByteArray bytes;
    if (!readFile(path, bytes, error))
        return false;
    return reload(bytes, error);
}

void Plc::setChangeCounter(Rid object, uint32_t value)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->changeCounters[object] = value;
}

uint32_t Plc::changeCounter(Rid object) const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    auto it = d->shared->changeCounters.find(object);
    return it == d->shared->changeCounters.end() ? 0 : it->second;
}

void Plc::injectFault(Op op, uint32_t category, int count, uint32_t code)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->faults[size_t(op)] = PlcShared::Fault{category, code | 0x80000000u, count};
}

void Plc::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->faults = {};
    d->shared->oidFaults.clear();
}

int Plc::callCount(Op op) const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    return d->shared->calls[size_t(op)];
}

void Plc::resetCallCounts()
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->calls = {};
    // Its memory goes as well: a log filled once keeps nothing after a reset.
    std::vector<CallRecord>().swap(d->shared->callLog);
    d->shared->callLogBytes = 0;
}

void Plc::injectFaultForObject(Rid oid, uint32_t category, int count, uint32_t code)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->oidFaults[oid] = PlcShared::Fault{category, code | 0x80000000u, count};
}

std::vector<CallRecord> Plc::callLog() const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    return d->shared->callLog;
}

void Plc::setDuplicateResolutions(bool duplicate)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->duplicateResolutions = duplicate;
}

void Plc::advanceClock(int64_t milliseconds)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->manualMs += milliseconds;
}

} // namespace KOVSim
