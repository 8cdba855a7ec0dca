/*
 * Defines the value types that describe one read, write or data-change subscription and the result
 * of each, with their copying, comparison and streaming. The binary exportData and importData
 * handle the fields in the same order, with no tag, length or version per object, so a change in
 * one needs the same change in the other. The text exportData writes one readable line. The
 * reserved member is set to 0 on construction and copying and takes no part in comparison or
 * streaming. The end of the file instantiates a set of Qt containers.
 */
#include "rykovvartypes.h"

// ---- RyKovVarReadSpecType ----

RyKovVarReadSpecType::RyKovVarReadSpecType(const QString& address_, quint64 clientData_)
    : address(address_), clientData(clientData_), reserved(0)
{
}

RyKovVarReadSpecType::RyKovVarReadSpecType(const RyKovVarReadSpecType& other)
    : address(other.address), clientData(other.clientData), reserved(0)
{
}

RyKovVarReadSpecType::~RyKovVarReadSpecType() = default;

RyKovVarReadSpecType& RyKovVarReadSpecType::operator=(const RyKovVarReadSpecType& other)
{
    if (this != &other) {
        copyMemberVars(other);
    }
    return *this;
}

// The return value is the constant -1 and operator= ignores it; it says nothing about success. A
// new data member has to be added here, in the copy constructor and in operator==, or copies and
// comparisons will miss it.
int RyKovVarReadSpecType::copyMemberVars(const RyKovVarReadSpecType& other)
{
    address = other.address;
    clientData = other.clientData;
    reserved = 0;
    return -1;
}

bool RyKovVarReadSpecType::operator==(const RyKovVarReadSpecType& other) const
{
    return address == other.address && clientData == other.clientData;
}

bool RyKovVarReadSpecType::operator!=(const RyKovVarReadSpecType& other) const
{
    return !(*this == other);
}

QDataStream& RyKovVarReadSpecType::exportData(QDataStream& stream) const
{
    stream << address;
    // The signed cast keeps all 64 bits: a clientData of 18446744073709551615 goes out as -1, and
    // importData casts it back to the same number.
    stream << static_cast<qint64>(clientData);
    return stream;
}

// Stream errors are not reported here: after a short or damaged payload the fields hold what Qt
// left in them, so the caller has to look at stream.status().
QDataStream& RyKovVarReadSpecType::importData(QDataStream& stream)
{
    stream >> address;
    {
        qint64 raw = 0;
        stream >> raw;
        clientData = static_cast<quint64>(raw);
    }
    return stream;
}

// clientData is printed unsigned, unlike its signed binary form. Address "A" with clientData 5
// gives "RyKovVarReadSpecType: A, 5." and Qt::endl then ends the line and flushes the stream.
QTextStream& RyKovVarReadSpecType::exportData(QTextStream& stream) const
{
    stream << "RyKovVarReadSpecType: " << address << ", " << static_cast<qulonglong>(clientData) << "."
           << Qt::endl;
    return stream;
}

// ---- RyKovVarReadResultType ----

RyKovVarReadResultType::RyKovVarReadResultType(const QVariant& value_, const qint32& retVal_,
                                               const qint32& typeCode_)
    : value(value_), retVal(retVal_), typeCode(typeCode_), reserved(0)
{
}

RyKovVarReadResultType::RyKovVarReadResultType(const RyKovVarReadResultType& other)
    : value(other.value), retVal(other.retVal), typeCode(other.typeCode), reserved(0)
{
}

RyKovVarReadResultType::~RyKovVarReadResultType() = default;

RyKovVarReadResultType& RyKovVarReadResultType::operator=(const RyKovVarReadResultType& other)
{
    if (this != &other) {
        copyMemberVars(other);
    }
    return *this;
}

int RyKovVarReadResultType::copyMemberVars(const RyKovVarReadResultType& other)
{
    value = other.value;
    retVal = other.retVal;
    typeCode = other.typeCode;
    reserved = 0;
    return -1;
}

// The two integers are compared first, so differing codes settle the result without comparing the
// variants. typeCode counts by itself: equal values with different type codes are not equal
// results.
bool RyKovVarReadResultType::operator==(const RyKovVarReadResultType& other) const
{
    return retVal == other.retVal && typeCode == other.typeCode && value == other.value;
}

bool RyKovVarReadResultType::operator!=(const RyKovVarReadResultType& other) const
{
    return !(*this == other);
}

QDataStream& RyKovVarReadResultType::exportData(QDataStream& stream) const
{
    // A QVariant writes its own type id ahead of its data, in a layout that depends on the stream
    // version. Both ends must have set the same version before this runs; the data streamers set
    // RyKovVarStreamVersion for that.
    stream << value;
    stream << retVal;
    stream << typeCode;
    return stream;
}

QDataStream& RyKovVarReadResultType::importData(QDataStream& stream)
{
    stream >> value;
    stream >> retVal;
    stream >> typeCode;
    return stream;
}

QTextStream& RyKovVarReadResultType::exportData(QTextStream& stream) const
{
    // toString() gives an empty text for a variant with no string form, such as a map, so the line
    // then shows nothing between the colon and the first comma.
    stream << "RyKovVarReadResultType: " << value.toString() << ", " << static_cast<int>(retVal) << ", "
           << static_cast<int>(typeCode) << "." << Qt::endl;
    return stream;
}

// ---- RyKovVarWriteSpecType ----

RyKovVarWriteSpecType::RyKovVarWriteSpecType(const QString& address_, const QVariant& value_,
                                             quint64 clientData_)
    : address(address_), value(value_), clientData(clientData_), reserved(0)
{
}

RyKovVarWriteSpecType::RyKovVarWriteSpecType(const RyKovVarWriteSpecType& other)
    : address(other.address), value(other.value), clientData(other.clientData), reserved(0)
{
}

RyKovVarWriteSpecType::~RyKovVarWriteSpecType() = default;

RyKovVarWriteSpecType& RyKovVarWriteSpecType::operator=(const RyKovVarWriteSpecType& other)
{
    if (this != &other) {
        copyMemberVars(other);
    }
    return *this;
}

int RyKovVarWriteSpecType::copyMemberVars(const RyKovVarWriteSpecType& other)
{
    address = other.address;
    value = other.value;
    clientData = other.clientData;
    reserved = 0;
    return -1;
}

// Two writes of the same value to the same address still differ when their clientData differs.
bool RyKovVarWriteSpecType::operator==(const RyKovVarWriteSpecType& other) const
{
    return address == other.address && value == other.value && clientData == other.clientData;
}

bool RyKovVarWriteSpecType::operator!=(const RyKovVarWriteSpecType& other) const
{
    return !(*this == other);
}

QDataStream& RyKovVarWriteSpecType::exportData(QDataStream& stream) const
{
    // value sits between address and clientData, so this is not a read specification with a value
    // appended: reading it as one would take the start of the variant for clientData.
    stream << address;
    stream << value;
    stream << static_cast<qint64>(clientData);
    return stream;
}

QDataStream& RyKovVarWriteSpecType::importData(QDataStream& stream)
{
    stream >> address;
    stream >> value;
    {
        qint64 raw = 0;
        stream >> raw;
        clientData = static_cast<quint64>(raw);
    }
    return stream;
}

QTextStream& RyKovVarWriteSpecType::exportData(QTextStream& stream) const
{
    stream << "RyKovVarWriteSpecType: " << address << ", " << value.toString() << ", "
           << static_cast<qulonglong>(clientData) << "." << Qt::endl;
    return stream;
}

// ---- RyKovVarWriteResultType ----

RyKovVarWriteResultType::RyKovVarWriteResultType(const qint32& retVal_) : retVal(retVal_), reserved(0) {}

RyKovVarWriteResultType::RyKovVarWriteResultType(const RyKovVarWriteResultType& other)
    : retVal(other.retVal), reserved(0)
{
}

RyKovVarWriteResultType::~RyKovVarWriteResultType() = default;

RyKovVarWriteResultType& RyKovVarWriteResultType::operator=(const RyKovVarWriteResultType& other)
{
    if (this != &other) {
        copyMemberVars(other);
    }
    return *this;
}

// The returned -1 is a constant and unrelated to the copied retVal.
int RyKovVarWriteResultType::copyMemberVars(const RyKovVarWriteResultType& other)
{
    retVal = other.retVal;
    reserved = 0;
    return -1;
}

bool RyKovVarWriteResultType::operator==(const RyKovVarWriteResultType& other) const
{
    return retVal == other.retVal;
}

bool RyKovVarWriteResultType::operator!=(const RyKovVarWriteResultType& other) const
{
    return !(*this == other);
}

// The whole payload is the 4 bytes of retVal. It carries neither address nor clientData, so the
// object by itself does not tell which write it belongs to.
QDataStream& RyKovVarWriteResultType::exportData(QDataStream& stream) const
{
    stream << retVal;
    return stream;
}

QDataStream& RyKovVarWriteResultType::importData(QDataStream& stream)
{
    stream >> retVal;
    return stream;
}

QTextStream& RyKovVarWriteResultType::exportData(QTextStream& stream) const
{
    stream << "RyKovVarWriteResultType: " << static_cast<int>(retVal) << "." << Qt::endl;
    return stream;
}

// ---- RyKovVarDataChangeSubscribeSpecType ----

RyKovVarDataChangeSubscribeSpecType::RyKovVarDataChangeSubscribeSpecType(const QString& target_,
                                                                         const QString& variable_,
                                                                         quint64 clientData_,
                                                                         quint32 updateRate_)
    : target(target_), variable(variable_), clientData(clientData_), updateRate(updateRate_), reserved(0)
{
}

RyKovVarDataChangeSubscribeSpecType::RyKovVarDataChangeSubscribeSpecType(
    const RyKovVarDataChangeSubscribeSpecType& other)
    : target(other.target), variable(other.variable), clientData(other.clientData),
      updateRate(other.updateRate), reserved(0)
{
}

RyKovVarDataChangeSubscribeSpecType::~RyKovVarDataChangeSubscribeSpecType() = default;

RyKovVarDataChangeSubscribeSpecType&
RyKovVarDataChangeSubscribeSpecType::operator=(const RyKovVarDataChangeSubscribeSpecType& other)
{
    if (this != &other) {
        copyMemberVars(other);
    }
    return *this;
}

int RyKovVarDataChangeSubscribeSpecType::copyMemberVars(const RyKovVarDataChangeSubscribeSpecType& other)
{
    target = other.target;
    variable = other.variable;
    clientData = other.clientData;
    updateRate = other.updateRate;
    reserved = 0;
    return -1;
}

// updateRate is left out: subscriptions for the same target, variable and clientData with rates
// 100 and 500 compare equal, so a comparison with this operator does not notice a changed rate.
bool RyKovVarDataChangeSubscribeSpecType::operator==(const RyKovVarDataChangeSubscribeSpecType& other) const
{
    return target == other.target && variable == other.variable && clientData == other.clientData;
}

bool RyKovVarDataChangeSubscribeSpecType::operator!=(const RyKovVarDataChangeSubscribeSpecType& other) const
{
    return !(*this == other);
}

QDataStream& RyKovVarDataChangeSubscribeSpecType::exportData(QDataStream& stream) const
{
    stream << target;
    stream << variable;
    stream << static_cast<qint64>(clientData);
    // Takes 4 bytes, after the 8 of clientData. A rate of 4294967295 travels as -1 and is cast
    // back on import.
    stream << static_cast<qint32>(updateRate);
    return stream;
}

QDataStream& RyKovVarDataChangeSubscribeSpecType::importData(QDataStream& stream)
{
    stream >> target;
    stream >> variable;
    {
        qint64 raw = 0;
        stream >> raw;
        clientData = static_cast<quint64>(raw);
    }
    {
        // Has to be read as 32 bits: a 64-bit read would run 4 bytes into whatever follows in the
        // stream.
        qint32 raw = 0;
        stream >> raw;
        updateRate = static_cast<quint32>(raw);
    }
    return stream;
}

QTextStream& RyKovVarDataChangeSubscribeSpecType::exportData(QTextStream& stream) const
{
    stream << "RyKovVarDataChangeSubscribeSpecType: " << target << ", " << variable << ", "
           << static_cast<qulonglong>(clientData) << ", " << static_cast<uint>(updateRate) << "." << Qt::endl;
    return stream;
}

// ---- RyKovVarDataChangeSubscribeResultType ----

RyKovVarDataChangeSubscribeResultType::RyKovVarDataChangeSubscribeResultType(const QVariant& value_,
                                                                             const qint32& retVal_,
                                                                             bool updated_,
                                                                             const qint32& typeCode_)
    : value(value_), retVal(retVal_), updated(updated_), typeCode(typeCode_), reserved(0)
{
}

RyKovVarDataChangeSubscribeResultType::RyKovVarDataChangeSubscribeResultType(
    const RyKovVarDataChangeSubscribeResultType& other)
    : value(other.value), retVal(other.retVal), updated(other.updated), typeCode(other.typeCode), reserved(0)
{
}

RyKovVarDataChangeSubscribeResultType::~RyKovVarDataChangeSubscribeResultType() = default;

RyKovVarDataChangeSubscribeResultType&
RyKovVarDataChangeSubscribeResultType::operator=(const RyKovVarDataChangeSubscribeResultType& other)
{
    if (this != &other) {
        copyMemberVars(other);
    }
    return *this;
}

int RyKovVarDataChangeSubscribeResultType::copyMemberVars(const RyKovVarDataChangeSubscribeResultType& other)
{
    value = other.value;
    retVal = other.retVal;
    updated = other.updated;
    typeCode = other.typeCode;
    reserved = 0;
    return -1;
}

bool RyKovVarDataChangeSubscribeResultType::operator==(
    const RyKovVarDataChangeSubscribeResultType& other) const
{
    return retVal == other.retVal && updated == other.updated && typeCode == other.typeCode &&
           value == other.value;
}

bool RyKovVarDataChangeSubscribeResultType::operator!=(
    const RyKovVarDataChangeSubscribeResultType& other) const
{
    return !(*this == other);
}

QDataStream& RyKovVarDataChangeSubscribeResultType::exportData(QDataStream& stream) const
{
    stream << value;
    stream << retVal;
    // The flag is written as a 4-byte integer, not as Qt's one-byte bool. A reader using bool
    // would take one byte and start typeCode 3 bytes too early.
    stream << static_cast<qint32>(updated ? 1 : 0);
    stream << typeCode;
    return stream;
}

QDataStream& RyKovVarDataChangeSubscribeResultType::importData(QDataStream& stream)
{
    stream >> value;
    stream >> retVal;
    {
        qint32 raw = 0;
        stream >> raw;
        // Any nonzero number counts as true, so a received 2 gives true and would be exported
        // again as 1.
        updated = raw != 0;
    }
    stream >> typeCode;
    return stream;
}

QTextStream& RyKovVarDataChangeSubscribeResultType::exportData(QTextStream& stream) const
{
    // Same field order as the binary form: value 7, retVal 0, updated true and typeCode 3 print as
    // "7, 0, 1, 3." after the type name.
    stream << "RyKovVarDataChangeSubscribeResultType: " << value.toString() << ", "
           << static_cast<int>(retVal) << ", " << (updated ? 1 : 0) << ", " << static_cast<int>(typeCode)
           << "." << Qt::endl;
    return stream;
}

// Qt 6 merged QVector into QList: QVector<T> is QList<T>, so one instantiation
// serves both names.
template class QList<bool>;
// An explicit instantiation compiles the ordinary members of the container, called or not, so the
// element type has to support them too; resize(), for example, needs a default constructor.
template class QList<int>;
template class QList<long>;
template class QList<double>;
template class QList<QString>;
template class QList<QVariant>;
template class QList<QSize>;
template class QList<RyKovVarReadSpecType>;
template class QList<RyKovVarReadResultType>;
template class QList<RyKovVarWriteSpecType>;
template class QList<RyKovVarWriteResultType>;
template class QList<RyKovVarDataChangeSubscribeSpecType>;
template class QList<RyKovVarDataChangeSubscribeResultType>;
template class QMap<QString, QString>;
template class QMap<int, QVariant>;
template class QMap<int, int>;
// QSet keeps its elements as hash keys, so a qHash overload and operator== for QVariant and QSize
// must be visible here.
template class QSet<QVariant>;
template class QSet<QSize>;
