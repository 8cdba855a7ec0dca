#pragma once

// Values as the client takes them from the command line and shows them again:
// typing a value text by --type, and the readable and JSON text of a variant.

#include <QString>
#include <QStringList>
#include <QVariant>

namespace rykovvarclient {

// The names --type accepts: bool, int, uint, long, ulong, float, double,
// string, datetime, bytes.
const QStringList& valueTypeNames();
bool isValueTypeName(const QString& name);

// Builds the variant to write from a value text. An empty type sends the text
// itself as a string variant, which the service converts for the variable.
//   bool      true/false, 1/0, on/off, yes/no (any case)
//   int/uint  32-bit; long/ulong 64-bit (Qt LongLong/ULongLong); decimal or 0x-hex
//   float     32-bit, double 64-bit
//   string    the text as it stands
//   datetime  ISO 8601, "yyyy-MM-ddThh:mm:ss[.zzz]" ('T' or blank), local time
//             unless a "Z" or an offset follows; a value with either travels
//             as the UTC date-time of the instant it names (the data stream
//             of the service keeps no offset)
//   bytes     hex digits, two per byte, optionally "0x"-prefixed and with
//             blanks or colons between bytes
// Returns false with a one-line reason in *error when the text does not fit.
bool makeTypedValue(const QString& text, const QString& type, QVariant* value, QString* error);

// Readable text of a value: numbers in decimal (floats shortest round-trip),
// bools as true/false, date-times in ISO 8601 with milliseconds, byte arrays
// as lower-case hex, lists as "[a, b]".
QString valueText(const QVariant& value);

// The Qt type name of the value ("ushort", "QString", ...); "invalid" for an
// invalid variant.
QString valueTypeName(const QVariant& value);

// The value as a JSON value: numbers and bools as such (64-bit integers
// exactly), non-finite floats, strings, date-times and bytes as JSON strings,
// lists as arrays, an invalid variant as null.
QString valueJson(const QVariant& value);

// A JSON string literal, quotes included.
QString jsonString(const QString& text);

// Text as the terminal shows it: every control character (C0, DEL, C1) and
// the Unicode line and paragraph separators become an escape ("\n", "\r",
// "\t", "\xHH", "\uHHHH"), so that no text from the command line, the
// service or the PLC can begin a line of its own. Backslashes stay as they
// are.
QString terminalText(const QString& text);

// How much of an address, a target, a value or an argument the readable
// output and the error lines show.
constexpr int ShownTextLength = 64;

// terminalText cut to at most <limit> characters: a longer text keeps its
// beginning and ends in "... (N characters)", N the length of the whole text,
// so that one long value cannot widen every line of a batch.
QString shownText(const QString& text, int limit);

} // namespace rykovvarclient
