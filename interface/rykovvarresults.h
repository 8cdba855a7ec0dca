#pragma once

// The result codes the service defines, one name each, for the module and for
// client programs alike (tools/rykovvarclientcodes.cpp gives each its meaning
// for the terminal). The library's own codes (0x8000C0xx) and the PLC states
// belong to the platform and stay in its headers.
//
// A code is written as its 32-bit word with bit 31 set (0x800007FF); every
// constant here is that word as the signed 32-bit result a client receives,
// so that "negative means failure" holds. Widened to a 64-bit long or to a
// per-item qint64 result it stays sign-extended.

#include <QtGlobal>

namespace RyKovVarSvcResult {

// The signed 32-bit result of a code written as its word.
constexpr qint32 code(quint32 word) noexcept
{
    return static_cast<qint32>(word);
}

// The code read unsigned, as the traces and the result code table write it.
constexpr quint32 word(qint32 result) noexcept
{
    return static_cast<quint32>(result);
}

// The low 32 bits of a 64-bit library result as a signed 32-bit code.
constexpr qint32 low32(qint64 result) noexcept
{
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(result) & 0xFFFFFFFFu));
}

constexpr qint32 Ok = 0;
// A request refused, an item not read or written (0xFFFFFFFF).
constexpr qint32 Failed = -1;

// Not one of the two safety attribute names.
constexpr qint32 NotSpecial = code(0x80000002u);
// No address data or no communication base, an area code outside the block
// table, or a symbolic path whose block name is not closed.
constexpr qint32 BadArgument = code(0x8000000Eu);
// No session while a symbol was resolved.
constexpr qint32 NoSessionSymbol = code(0x80000012u);
// No session while an address was resolved; also the connection result of a
// test target.
constexpr qint32 NoSessionResolve = code(0x80000019u);
// An array of several elements that is no counted string or DATE_AND_TIME;
// also a symbolic path without ".".
constexpr qint32 ArrayNotSupported = code(0x80000021u);
// The symbol is unknown to the PLC.
constexpr qint32 NotResolved = code(0x80000022u);
// No usable session with the PLC.
constexpr qint32 NoSession = code(0x8000011Bu);
// A fixed array of 8- or 16-bit elements cannot take the value.
constexpr qint32 SoftDataType = code(0x8000011Cu);
// The PLC refused the read or write.
constexpr qint32 ReadFailed = code(0x8000011Du);
// The write found the PLC's service not connected.
constexpr qint32 WriteNotConnected = code(0x8000011Eu);
// Brackets or dots out of place in an address.
constexpr qint32 Malformed = code(0x80000121u);
// No data block with that number, or the block lookup failed.
constexpr qint32 BlockNotFound = code(0x80000122u);

// The connect-id cache.
constexpr qint32 CacheNotCached = code(0x80000128u);
constexpr qint32 CacheAlreadyCached = code(0x80000129u);
constexpr qint32 CacheRidNotCached = code(0x80000130u);
constexpr qint32 CacheRidAlreadyCached = code(0x80000131u);
constexpr qint32 CacheNullRecord = code(0x80000133u);
// Also: full, or resolved before the last clearing: not stored.
constexpr qint32 CacheNotEnabled = code(0x80000134u);

// An area of the block table without a fixed object id.
constexpr qint32 NoFixedRid = code(0x80000135u);
// An array variable read or written singly.
constexpr qint32 ArrayNotAllowed = code(0x80000138u);
// Text longer than the declared string length, or a DATE_AND_TIME variable
// shorter than 8 bytes.
constexpr qint32 StringLength = code(0x80000140u);
// The subscription cannot be stopped in its current state.
constexpr qint32 StopNotAllowed = code(0x80000141u);
// No subscription under that request id.
constexpr qint32 NoSubscription = code(0x80000142u);
// Failed: a value out of range or not taken, a batch not read, an item not
// written, a subscription not started, an absolute address where a symbolic
// path was expected, or no communication base.
constexpr qint32 Generic = code(0x800007FFu);
// A DATE_AND_TIME variable needs a date-time value.
constexpr qint32 NoDateTime = code(0x80000800u);

// The value has no conversion for the variable's type.
constexpr qint32 NoConversion = code(0x8350100Eu);
// The function number is not served by this operation.
constexpr qint32 FuncNoNotServed = code(0x83501018u);
// Ensuring the PLC connection failed.
constexpr qint32 ConnectFailed = code(0x83501019u);
// An octet sequence could not be copied into a byte array, or back.
constexpr qint32 ConversionFailed = code(0x83501020u);

} // namespace RyKovVarSvcResult
