#pragma once

#include <QString>
#include <QVariant>
#include <cstddef>

namespace RyHmi {

// Hands a file written by an HMI program to the HMI group, so that the other HMI
// programs (running under other users) can read and replace it. The group is
// named in the settings (section "ryhmi/files", key "group"); without one the
// file keeps its group and only gains group read and write permission.
// 0 on success, -1 when the file does not exist or the change failed.
int setOwnerGroup(const QString& file);

} // namespace RyHmi

// Hash for QSet<QVariant> and QHash keyed by QVariant. QVariant's equality
// compares across types (1 == 1.0 == "1", -1 == 4294967295u, true == "true"),
// so the hash is built from the value, not from the type: integral values hash
// their low 32 bits, integral-valued floating-point numbers (below 2^53) hash
// like the integer, texts that read as a number or a boolean hash like it, and
// date/time values by their point in time. Types without a value hash here
// share one bucket per type family, which keeps equal values in one bucket.
size_t qHash(const QVariant& value, size_t seed = 0) noexcept;
