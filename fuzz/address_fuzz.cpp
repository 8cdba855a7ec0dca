// Fuzz target of the address texts a client sends: the absolute-address
// parser and the symbolic path built for a name the PLC is to resolve. The
// first input byte selects how the rest becomes the name (even: UTF-8, odd:
// UTF-16 code units as the wire carries them, unpaired surrogates included).
//
// Checked beyond "no crash, no sanitizer report":
// - the parser answers 0, 0x80000121 or -1;
// - an absolute address carries a record of its own shape: area and access
//   LIDs, its offset, its byte count (times the array length) and, for a
//   bit, the bit 0..7; and a single one (no array) is taken back from that
//   record with the same area, offset, bit and width;
// - a symbolic path is "ASRoot.PLCProgram.<block>:ValueActual.<member>";
// - a copy of the address data is the same address.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rykovvaraccessdata.h"

namespace {

constexpr int kMalformed = static_cast<int>(0x80000121u);
constexpr int kNoBlockName = static_cast<int>(0x8000000Eu);
constexpr int kNoDot = static_cast<int>(0x80000021u);
constexpr int kAbsolute = static_cast<int>(0x800007FFu);

void fail(const char* what)
{
    std::fprintf(stderr, "address_fuzz: %s\n", what);
    std::abort();
}

QString nameOf(const uint8_t* data, size_t size, bool utf16)
{
    if (!utf16)
        return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString name(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    std::memcpy(name.data(), data, (size / 2) * 2);
    return name;
}

// The object id a resolved area or block carries: M 0x52, I 0x50, Q 0x51,
// a data block any other.
quint32 ridOf(const ryKOVVarAccessData& d)
{
    switch (d.getType()) {
    case ryKOVVarAccessData::AREA_M:
        return 0x52;
    case ryKOVVarAccessData::AREA_I:
        return 0x50;
    case ryKOVVarAccessData::AREA_Q:
        return 0x51;
    default:
        return 0x8A0E0000u + static_cast<quint32>(d.getDBNumber() & 0xFFFF);
    }
}

void checkAbsolute(const ryKOVVarAccessData& d)
{
    const quint32* w = d.getAddressBlock()->words;
    const int type = d.getType();
    if (type != ryKOVVarAccessData::AREA_DB && type != ryKOVVarAccessData::AREA_M &&
        type != ryKOVVarAccessData::AREA_I && type != ryKOVVarAccessData::AREA_Q)
        fail("an absolute address of no area");
    if (w[2] != (type == ryKOVVarAccessData::AREA_DB ? 0x9F6u : 0xE98u) || w[3] != 3)
        fail("an absolute address with other area or access LIDs");
    if (d.getOffset() < 0 || w[4] != static_cast<quint32>(d.getOffset()))
        fail("an absolute address whose record carries another offset");
    const bool bit = d.getBit() >= 0;
    if (w[1] != (bit ? 5u : 4u))
        fail("an absolute address with another LID count than its bit asks for");
    if (bit && (d.getBit() > 7 || w[6] != static_cast<quint32>(d.getBit())))
        fail("a bit address outside its byte");
    if (d.getSizeInBits() <= 0)
        fail("an absolute address without width");
    const qint64 elements = d.isArray() ? d.getArrayLength() : 1;
    if (d.isArray() && elements < 2)
        fail("an array of fewer than two elements");
    if (!d.isArray()) {
        const qint64 bytes = d.getSizeInBits() < 8 ? 1 : d.getSizeInBits() / 8;
        if (w[5] != static_cast<quint32>(bytes))
            fail("a single absolute address whose record carries another byte count");

        ryKOVVarAccessData back;
        KOV::_LIDAddress record = *d.getAddressBlock();
        record.words[0] = ridOf(d);
        back.setAddressBlock(&record);
        // Widths beyond a double word have no single absolute form.
        const bool takes = bit || bytes == 1 || bytes == 2 || bytes == 4;
        const int taken = back.setAbsoluteFromAddressBlock();
        if (takes != (taken == 0))
            fail("the record of a single absolute address is not taken back as one");
        if (taken == 0 && (back.getType() != type || back.getOffset() != d.getOffset() ||
                           back.getBit() != d.getBit() || back.getSizeInBits() != d.getSizeInBits()))
            fail("the record of an absolute address is taken back as another address");
    }
}

void checkSymbolicPath(const QString& name)
{
    ryKOVVarAccessData d(name);
    const int r = d.buildSymbolicPath();
    if (r != 0 && r != kNoDot && r != kNoBlockName && r != kAbsolute)
        fail("the symbolic path answered an unknown code");
    if (r != 0)
        return;
    const KOV::String* path = d.getSymbolicPath();
    const QByteArray bytes(path->c_str(), static_cast<qsizetype>(path->length()));
    if (!bytes.startsWith("ASRoot.PLCProgram.") || !bytes.contains(":ValueActual."))
        fail("a symbolic path of another form");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QString name = nameOf(data + 1, size - 1, (data[0] & 1u) != 0);

    ryKOVVarAccessData d(name);
    const int r = d.extractAddressString();
    if (r != 0 && r != kMalformed && r != -1)
        fail("the parser answered an unknown code");
    if (d.isAbsoluteAddress()) {
        if (r != 0)
            fail("an address the parser refused is absolute");
        checkAbsolute(d);
    }
    if (d.isArray() && d.getArrayLength() < 2)
        fail("an array of fewer than two elements");
    (void)d.isSzlVariable();

    const ryKOVVarAccessData copy(d);
    if (copy.isAbsoluteAddress() != d.isAbsoluteAddress() || copy.getType() != d.getType() ||
        copy.getOffset() != d.getOffset() || copy.getBit() != d.getBit() ||
        copy.getSizeInBits() != d.getSizeInBits() || copy.getArrayLength() != d.getArrayLength() ||
        std::memcmp(copy.getAddressBlock(), d.getAddressBlock(), sizeof(KOV::_LIDAddress)) != 0)
        fail("a copy of the address data is another address");

    checkSymbolicPath(name);
    return 0;
}
