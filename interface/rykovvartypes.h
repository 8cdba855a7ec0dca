/*
 * Defines plain data records that cross the wire as Qt streams. For each record, free stream
 * operators forward to its exportData and importData members, which lets Qt's own container
 * operators stream whole lists of records. Writing and reading must agree on the order and width
 * of the fields, because QDataStream adds no field names to the bytes. The extern template
 * declarations at the end need the record types to be complete, so they come after them.
 */
#pragma once

// The six request and result records of the batch and subscription requests,
// exchanged with client programs inside the data-stream payloads. The trailing
// `reserved` of each record is never streamed, compared or printed.

#include <QDataStream>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSize>
#include <QString>
#include <QTextStream>
#include <QVariant>
#include <QVector>

#include "ryhmiutilities.h"

class RyKovVarReadSpecType
{
public:
    // Every argument has a default because Qt's list reading default-constructs an element before
    // streaming into it. The constructor is not explicit, so a lone QString converts to a record
    // with clientData 0.
    RyKovVarReadSpecType(const QString& address = QStringLiteral(""), quint64 clientData = 0);
    // With a user-written copy constructor the compiler no longer copies the members by itself. A
    // new field therefore has to be added by hand to construction, copying, comparison and both
    // stream directions.
    RyKovVarReadSpecType(const RyKovVarReadSpecType& other);
    // The virtual destructor puts a hidden pointer into the object, so a record must be streamed
    // field by field and never copied into a payload as raw memory.
    virtual ~RyKovVarReadSpecType();
    RyKovVarReadSpecType& operator=(const RyKovVarReadSpecType& other);
    // QList searches such as contains() and indexOf() use this operator.
    bool operator==(const RyKovVarReadSpecType& other) const;
    bool operator!=(const RyKovVarReadSpecType& other) const;

    QDataStream& exportData(QDataStream& stream) const;
    // QDataStream reports short or damaged input through its status and does not throw by default,
    // so a reader has to check stream.status() before using the fields.
    QDataStream& importData(QDataStream& stream);
    QTextStream& exportData(QTextStream& stream) const;

    QString address;
    quint64 clientData;
    qint32 reserved;

private:
    int copyMemberVars(const RyKovVarReadSpecType& other);
};

// Declared in the same namespace as the record, so Qt's templates find it through the argument
// type. It must stay inline because several source files may include this header.
inline QDataStream& operator<<(QDataStream& stream, const RyKovVarReadSpecType& record)
{
    return record.exportData(stream);
}

inline QDataStream& operator>>(QDataStream& stream, RyKovVarReadSpecType& record)
{
    return record.importData(stream);
}

inline QTextStream& operator<<(QTextStream& stream, const RyKovVarReadSpecType& record)
{
    return record.exportData(stream);
}

// Carries neither address nor clientData, so the request it answers has to be known from outside
// the record, for example from its position in a list.
class RyKovVarReadResultType
{
public:
    // The default value is a valid QVariant holding the int 0, so isValid() is true for it, unlike
    // for a QVariant().
    RyKovVarReadResultType(const QVariant& value = QVariant(int(0)), const qint32& retVal = 0,
                           const qint32& typeCode = 0);
    RyKovVarReadResultType(const RyKovVarReadResultType& other);
    virtual ~RyKovVarReadResultType();
    RyKovVarReadResultType& operator=(const RyKovVarReadResultType& other);
    bool operator==(const RyKovVarReadResultType& other) const;
    bool operator!=(const RyKovVarReadResultType& other) const;

    QDataStream& exportData(QDataStream& stream) const;
    QDataStream& importData(QDataStream& stream);
    QTextStream& exportData(QTextStream& stream) const;

    // QDataStream writes a QVariant with its type id ahead of the data. Both ends must use the
    // same stream version and know the contained type.
    QVariant value;
    // Too narrow for a whole KOV::Result: cutting 0x800011008000C011 to 32 bits keeps the code
    // 0x8000C011 but loses the category 0x11 in bits 40 to 46.
    qint32 retVal;
    qint32 typeCode;
    qint32 reserved;

private:
    int copyMemberVars(const RyKovVarReadResultType& other);
};

inline QDataStream& operator<<(QDataStream& stream, const RyKovVarReadResultType& record)
{
    return record.exportData(stream);
}

inline QDataStream& operator>>(QDataStream& stream, RyKovVarReadResultType& record)
{
    return record.importData(stream);
}

inline QTextStream& operator<<(QTextStream& stream, const RyKovVarReadResultType& record)
{
    return record.exportData(stream);
}

class RyKovVarWriteSpecType
{
public:
    RyKovVarWriteSpecType(const QString& address = QStringLiteral(""),
                          const QVariant& value = QVariant(int(0)), quint64 clientData = 0);
    RyKovVarWriteSpecType(const RyKovVarWriteSpecType& other);
    virtual ~RyKovVarWriteSpecType();
    RyKovVarWriteSpecType& operator=(const RyKovVarWriteSpecType& other);
    bool operator==(const RyKovVarWriteSpecType& other) const;
    bool operator!=(const RyKovVarWriteSpecType& other) const;

    QDataStream& exportData(QDataStream& stream) const;
    QDataStream& importData(QDataStream& stream);
    QTextStream& exportData(QTextStream& stream) const;

    QString address;
    QVariant value;
    quint64 clientData;
    qint32 reserved;

private:
    int copyMemberVars(const RyKovVarWriteSpecType& other);
};

inline QDataStream& operator<<(QDataStream& stream, const RyKovVarWriteSpecType& record)
{
    return record.exportData(stream);
}

inline QDataStream& operator>>(QDataStream& stream, RyKovVarWriteSpecType& record)
{
    return record.importData(stream);
}

inline QTextStream& operator<<(QTextStream& stream, const RyKovVarWriteSpecType& record)
{
    return record.exportData(stream);
}

class RyKovVarWriteResultType
{
public:
    // Not explicit, so a plain number becomes a record: appending 5 to a list of these stores one
    // with retVal 5.
    RyKovVarWriteResultType(const qint32& retVal = 0);
    RyKovVarWriteResultType(const RyKovVarWriteResultType& other);
    virtual ~RyKovVarWriteResultType();
    RyKovVarWriteResultType& operator=(const RyKovVarWriteResultType& other);
    bool operator==(const RyKovVarWriteResultType& other) const;
    bool operator!=(const RyKovVarWriteResultType& other) const;

    QDataStream& exportData(QDataStream& stream) const;
    QDataStream& importData(QDataStream& stream);
    QTextStream& exportData(QTextStream& stream) const;

    qint32 retVal;
    qint32 reserved;

private:
    int copyMemberVars(const RyKovVarWriteResultType& other);
};

inline QDataStream& operator<<(QDataStream& stream, const RyKovVarWriteResultType& record)
{
    return record.exportData(stream);
}

inline QDataStream& operator>>(QDataStream& stream, RyKovVarWriteResultType& record)
{
    return record.importData(stream);
}

inline QTextStream& operator<<(QTextStream& stream, const RyKovVarWriteResultType& record)
{
    return record.exportData(stream);
}

class RyKovVarDataChangeSubscribeSpecType
{
public:
    // The two strings and the two numbers are told apart by position only. A call with ("a", "b",
    // 500) sets clientData to 500 and leaves updateRate at 0.
    RyKovVarDataChangeSubscribeSpecType(const QString& target = QStringLiteral(""),
                                        const QString& variable = QStringLiteral(""), quint64 clientData = 0,
                                        quint32 updateRate = 0);
    RyKovVarDataChangeSubscribeSpecType(const RyKovVarDataChangeSubscribeSpecType& other);
    virtual ~RyKovVarDataChangeSubscribeSpecType();
    RyKovVarDataChangeSubscribeSpecType& operator=(const RyKovVarDataChangeSubscribeSpecType& other);
    bool operator==(const RyKovVarDataChangeSubscribeSpecType& other) const;
    bool operator!=(const RyKovVarDataChangeSubscribeSpecType& other) const;

    QDataStream& exportData(QDataStream& stream) const;
    QDataStream& importData(QDataStream& stream);
    QTextStream& exportData(QTextStream& stream) const;

    QString target;
    QString variable;
    quint64 clientData;
    quint32 updateRate;
    qint32 reserved;

private:
    int copyMemberVars(const RyKovVarDataChangeSubscribeSpecType& other);
};

inline QDataStream& operator<<(QDataStream& stream, const RyKovVarDataChangeSubscribeSpecType& record)
{
    return record.exportData(stream);
}

inline QDataStream& operator>>(QDataStream& stream, RyKovVarDataChangeSubscribeSpecType& record)
{
    return record.importData(stream);
}

inline QTextStream& operator<<(QTextStream& stream, const RyKovVarDataChangeSubscribeSpecType& record)
{
    return record.exportData(stream);
}

class RyKovVarDataChangeSubscribeResultType
{
public:
    // The third argument is the bool, unlike in RyKovVarReadResultType, where it is typeCode.
    // Passing (v, 0, 8) here converts 8 to updated = true and leaves typeCode at 0.
    RyKovVarDataChangeSubscribeResultType(const QVariant& value = QVariant(int(0)), const qint32& retVal = 0,
                                          bool updated = true, const qint32& typeCode = 0);
    RyKovVarDataChangeSubscribeResultType(const RyKovVarDataChangeSubscribeResultType& other);
    virtual ~RyKovVarDataChangeSubscribeResultType();
    RyKovVarDataChangeSubscribeResultType& operator=(const RyKovVarDataChangeSubscribeResultType& other);
    bool operator==(const RyKovVarDataChangeSubscribeResultType& other) const;
    bool operator!=(const RyKovVarDataChangeSubscribeResultType& other) const;

    QDataStream& exportData(QDataStream& stream) const;
    QDataStream& importData(QDataStream& stream);
    QTextStream& exportData(QTextStream& stream) const;

    QVariant value;
    qint32 retVal;
    bool updated;
    qint32 typeCode;
    qint32 reserved;

private:
    int copyMemberVars(const RyKovVarDataChangeSubscribeResultType& other);
};

inline QDataStream& operator<<(QDataStream& stream, const RyKovVarDataChangeSubscribeResultType& record)
{
    return record.exportData(stream);
}

inline QDataStream& operator>>(QDataStream& stream, RyKovVarDataChangeSubscribeResultType& record)
{
    return record.importData(stream);
}

inline QTextStream& operator<<(QTextStream& stream, const RyKovVarDataChangeSubscribeResultType& record)
{
    return record.exportData(stream);
}

// Container instantiations that client programs link against instead of
// instantiating them themselves.
extern template class QList<bool>;
// Each extern line needs one matching explicit instantiation definition in the library; without
// it, client programs can fail to link.
extern template class QList<int>;
// long is a distinct type from int even where both have 32 bits, so it needs its own
// instantiation.
extern template class QList<long>;
extern template class QList<double>;
extern template class QList<QString>;
extern template class QList<QVariant>;
extern template class QList<QSize>;
extern template class QList<RyKovVarReadSpecType>;
extern template class QList<RyKovVarReadResultType>;
extern template class QList<RyKovVarWriteSpecType>;
extern template class QList<RyKovVarWriteResultType>;
extern template class QList<RyKovVarDataChangeSubscribeSpecType>;
extern template class QList<RyKovVarDataChangeSubscribeResultType>;
extern template class QMap<QString, QString>;
extern template class QMap<int, QVariant>;
extern template class QMap<int, int>;
// QSet needs a qHash overload for its element type where the template is instantiated, and values
// that compare equal must hash alike.
extern template class QSet<QVariant>;
extern template class QSet<QSize>;
