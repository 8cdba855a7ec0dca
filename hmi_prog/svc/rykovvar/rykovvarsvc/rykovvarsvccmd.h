// Command context, the read/write and the subscription command objects of the
// variable service, plus the versioned stream records of the single read and
// write requests.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

class ryKOVBase;
class ryKovVarFunctions;
class RyKovVarCallBackObj;
namespace KOV {
struct LoginData;
}

// One per service: gives every servant and command the variable-access object
// and the communication base, and connects the base on demand.
class RyKovVarSvcCommon
{
public:
    RyKovVarSvcCommon();
    explicit RyKovVarSvcCommon(ryKovVarFunctions* pKovVarFunctions);
    virtual ~RyKovVarSvcCommon();

    RyKovVarSvcCommon(const RyKovVarSvcCommon&) = delete;
    RyKovVarSvcCommon& operator=(const RyKovVarSvcCommon&) = delete;

    ryKovVarFunctions* getKovVarFunctions() const { return m_pKovVarFunctions; }
    ryKOVBase* getRyKovBase() const { return m_pRyKovBase; }

    // 0 when the base is online afterwards; 0x800007FF without a base;
    // 0x83501019 when connecting failed or was refused (test targets).
    long EnsureOnline(const QString& target);

    // The base's connect result; 0x800007FF without a base.
    long ConnectToPlcUseMyBase(const QString& target);

    // Connection name and rest of a target text "name[:rest]". A colon at
    // index 0 or 1 does not split: the whole text is the name.
    static void splitTarget(const QString& target, QString& name, QString& rest);
    // The service's login: mode 2, the product name, "RyKovVarSvc", two
    // empty texts and flag 0.
    static void fillLoginData(KOV::LoginData& login);

private:
    // Connects with m_connectMutex held by the caller.
    long connectLocked(const QString& target);

    ryKOVBase* m_pRyKovBase;
    ryKovVarFunctions* m_pKovVarFunctions;

    // Serialises connect attempts so that requests arriving together while the
    // base is offline connect it once, and guards the one-time registration of
    // the variable-access object for PLC state reports.
    QMutex m_connectMutex;
    bool m_bRegisteredToPLCState;
};

// Built on the servant's stack for one request; owns nothing.
class RyKovVarSvcReadWriteCmd
{
public:
    RyKovVarSvcReadWriteCmd();
    explicit RyKovVarSvcReadWriteCmd(RyKovVarSvcCommon* pKovVarSvcCommon);
    virtual ~RyKovVarSvcReadWriteCmd();

    RyKovVarSvcReadWriteCmd(const RyKovVarSvcReadWriteCmd&) = delete;
    RyKovVarSvcReadWriteCmd& operator=(const RyKovVarSvcReadWriteCmd&) = delete;

    // Function number 1: reply stream code 2 on success, otherwise unchanged
    // (0 when the reply stream cannot be set up).
    long singleReadSync(const QByteArray& in, int streamCodeImport, QByteArray& out, int& rStreamCodeExport);
    // Function number 2: no reply payload.
    long singleWriteSync(const QByteArray& in, int streamCodeImport);

    // Function numbers 5 and 6 (implemented in rykovvarsvcmulticmd.cpp):
    // reply stream codes 7 and 9.
    long multiReadSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut, int* pStreamCodeOutput);
    long multiWriteSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut, int* pStreamCodeOutput);

private:
    RyKovVarSvcCommon* m_pKovVarSvcCommon;
};

// Built on the servant's stack for one subscription request; owns nothing
// (implemented in rykovvarsvcsubcmd.cpp).
class RyKovVarSvcSubscriptionCmd
{
public:
    RyKovVarSvcSubscriptionCmd();
    explicit RyKovVarSvcSubscriptionCmd(RyKovVarSvcCommon* pKovVarSvcCommon);
    virtual ~RyKovVarSvcSubscriptionCmd();

    RyKovVarSvcSubscriptionCmd(const RyKovVarSvcSubscriptionCmd&) = delete;
    RyKovVarSvcSubscriptionCmd& operator=(const RyKovVarSvcSubscriptionCmd&) = delete;

    // Function number 3 (allAsync): 0 when the subscription was started (or
    // the request held no record), -1 for a missing context or callback
    // object and a damaged or truncated payload, 0x83501019 when the PLC
    // connection of the first record's target cannot be ensured, otherwise
    // the access layer's answer. A negative answer leaves nothing behind.
    long startDataSubscribe(const QByteArray& in, int streamCodeImport,
                            const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj);
    // Function number 4 (allSync): the stop's answer, -1 without a context.
    long stopDataSubscribe(int svcRequestId);

private:
    RyKovVarSvcCommon* m_pKovVarSvcCommon;
};

// Versioned stream records. Stream form: a signed 32-bit version, then the
// fields in order. The stream code is passed by reference: 0 resets the
// record without reading, -1 or the record's version reads it, and a refused
// record (other code, other stored version, damaged or truncated stream)
// leaves the code at -1. A request's importItem reads with Qt's stream
// operators: it is given only bytes that passed the request's walk
// (rykovvarsvcsinglecodec.h), as the commands do.
class RyKovVarSingleReadRequestItem
{
public:
    enum
    {
        Version = 1
    };

    RyKovVarSingleReadRequestItem();
    RyKovVarSingleReadRequestItem(const RyKovVarSingleReadRequestItem& other) = default;
    RyKovVarSingleReadRequestItem& operator=(const RyKovVarSingleReadRequestItem& other) = default;

    // The command's former reading of its request. The command now takes the
    // fields straight from the walked bytes (RyKovVarSingleCmd::
    // decodeReadRequest, which follows this record's rules); this stays only
    // because the tests (svccmd_test) hold those rules against it.
    QDataStream& importItem(QDataStream& stream, int& streamCode);
    // Writes the record the way a client does (not used by the service itself).
    QDataStream& exportItem(QDataStream& stream, int& streamCode) const;

    int version;
    QString target;
    QString varString;
};

class RyKovVarSingleReadReplyItem
{
public:
    enum
    {
        Version = 2
    };

    RyKovVarSingleReadReplyItem();
    explicit RyKovVarSingleReadReplyItem(const QVariant& v);

    QDataStream& exportItem(QDataStream& stream, int& streamCode) const;
    // Reads a reply the way a client does (not used by the service itself).
    QDataStream& importItem(QDataStream& stream, int& streamCode);

    int version;
    QVariant value;
};

class RyKovVarSingleWriteRequestItem
{
public:
    enum
    {
        Version = 3
    };

    RyKovVarSingleWriteRequestItem();
    RyKovVarSingleWriteRequestItem(const RyKovVarSingleWriteRequestItem& other) = default;
    RyKovVarSingleWriteRequestItem& operator=(const RyKovVarSingleWriteRequestItem& other) = default;

    QDataStream& importItem(QDataStream& stream, int& streamCode);
    // Writes the record the way a client does (not used by the service itself).
    QDataStream& exportItem(QDataStream& stream, int& streamCode) const;

    int version;
    QString target;
    QString varString;
    QVariant value;
};

// Diagnostic text of a variant, used by every value trace of the service.
QString qVariantToTraceString(const QVariant& v);
