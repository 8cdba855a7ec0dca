// The connect-id cache: what address resolution has learnt, so that the PLC
// is not asked again. For each variable name a copy of its library address
// and target types, for each data-block number the block's object id (RID).
// It starts filled with the predefined addresses of the szl pseudo
// variables, and it is emptied (and the predefined entries loaded again) when
// the PLC goes down and when the PLC-program change counter changes.
//
// Absolute or not is kept in the entry itself, not read from a target type
// of 0: a name that the PLC found only through the area fallbacks is stored
// with target type 0 too (its symbolic path is too short for the address
// data to accept it as symbol). The analysis takes such a name over as an
// absolute address when the PLC gave it absolute LIDs ({0xE98, 3, offset,
// bytes [, bit]} on an area); it is then stored marked absolute and comes back
// like the equivalent parsed address. Any other address found that way is
// stored not absolute and must not come back with an offset and a bit read
// from LID words that mean something else. The entry's `absolute` flag is
// copied from the address data when the entry is stored, and only an entry
// marked absolute restores offset, bit and width.
//
// Thread safety: one recursive mutex guards both tables in every operation;
// operations that call each other take it again on the same thread. A copy
// handed out by getAddressFromCache belongs to the caller and stays valid
// after a clearing. Lock order: the subscription database's map mutex may be
// held while this mutex is taken, never the reverse; nothing here calls out
// of the cache while holding it.
#ifndef RYKOVVARCONNECTIDCACHE_H
#define RYKOVVARCONNECTIDCACHE_H

#include <QHash>
#include <QRecursiveMutex>
#include <QString>
#include <QtGlobal>

#include "kov.h"

class ryKOVVarAccessData;

// Result codes of the cache.
enum ryKovVarCacheCode : quint32
{
    RYKOVVAR_CACHE_NOT_CACHED = 0x80000128,
    RYKOVVAR_CACHE_ALREADY_CACHED = 0x80000129,
    RYKOVVAR_CACHE_RID_NOT_CACHED = 0x80000130,
    RYKOVVAR_CACHE_RID_ALREADY_CACHED = 0x80000131,
    RYKOVVAR_CACHE_NULL_RECORD = 0x80000133,
    RYKOVVAR_CACHE_NOT_ENABLED = 0x80000134
};

// One cached address; the entry owns its address record.
struct ryKOVVarCacheEntry
{
    ryKOVVarCacheEntry();
    ~ryKOVVarCacheEntry();
    ryKOVVarCacheEntry(const ryKOVVarCacheEntry&) = delete;
    ryKOVVarCacheEntry& operator=(const ryKOVVarCacheEntry&) = delete;

    KOV::_LIDAddress* pAddress;
    quint32 targetType;
    quint32 softDataType;
    qint32 k4StrLen;
    qint32 arrayLength;
    qint32 addressState; // 0 when stored; nothing changes it
    bool absolute;       // the address data was an absolute address
};

class ryKOVVarConnectIdCache
{
public:
    explicit ryKOVVarConnectIdCache(bool enabled);
    virtual ~ryKOVVarConnectIdCache();

    ryKOVVarConnectIdCache(const ryKOVVarConnectIdCache&) = delete;
    ryKOVVarConnectIdCache& operator=(const ryKOVVarConnectIdCache&) = delete;

    bool isEnabled() const { return m_enabled; }

    bool isAddressInCache(QString name);
    // 0 and a new deep copy the caller frees; 0x80000128 (out untouched).
    qint32 getAddressFromCache(QString name, ryKOVVarCacheEntry** ppEntry);
    // 0 and the cache owns the entry; 0x80000129 (the entry stays the caller's).
    qint32 setAddress(QString name, ryKOVVarCacheEntry* pEntry);
    // 0x80000134 when not enabled; else the result of setAddress.
    qint32 insertAddress(const ryKOVVarAccessData* pVarData);
    // Accepted and ignored: an entry never changes once stored. Returns 0.
    qint32 setAddressState(QString name, int state);

    bool isRIDInCache(quint32 blockNumber);
    qint32 getRIDFromCache(quint32 blockNumber, KOV::Rid* pRid);
    qint32 setRID(quint32 blockNumber, KOV::Rid rid);
    int getRIDCount();
    int getAddressCount();

    // Empties both tables; with reload the predefined entries come back.
    qint32 clearAllData(bool reload);
    // Bitwise OR of the results of storing each predefined entry.
    qint32 loadPredefinedAddresses();

    static qint32 copyAddressRecord(const KOV::_LIDAddress* pSource, KOV::_LIDAddress* pTarget);

    // Number of predefined (szl) names.
    static int predefinedAddressCount();

private:
    QRecursiveMutex m_mutex;
    QHash<quint32, KOV::Rid> m_ridTable;
    QHash<QString, ryKOVVarCacheEntry*> m_nameTable;
    bool m_enabled;
};

#endif // RYKOVVARCONNECTIDCACHE_H
