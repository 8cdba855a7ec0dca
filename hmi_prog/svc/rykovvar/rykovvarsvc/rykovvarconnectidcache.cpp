// The connect-id cache of resolved addresses and data-block RIDs.
#include "rykovvarconnectidcache.h"

#include <cstring>

#include "rykovvaraccessdata.h"
#include "rykovvarbatch.h"
#include "rykovvarlockers.h"
#include "rykovvarresults.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarconnectidcache");

namespace {

// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;
// Level 2, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L2 = 0x20100001;
// Level 2, "Service" and "internals prio2".
constexpr unsigned int kTrcPrio2L2 = 0x20200001;

// Predefined addresses of the szl pseudo variables. The last row only ends
// the table: its name is not loaded, so that a client variable named "end"
// is resolved like any other name.
struct SzlAddressRow
{
    const char* name;
    quint32 rid;
    quint32 lidCount;
    quint32 lids[RYKOVVAR_MAX_LIDS];
    qint32 targetType;
    qint32 arrayLength;
};

const SzlAddressRow szlAddressTable[] = {
    {"szl[c284,8]", 0x33, 1, {0xEA9}, 20, -1},
    {"szl.clock", 0x32, 1, {0x975}, 16, -1},
    {"szl.700.108", 0x33, 1, {0xEA9}, 20, -1},
    {"szl.ASRoot.ChangeCounter", 1, 1, {0x9AF}, 4, -1},
    {"szl.PLCProgram.ChangeCounter", 3, 1, {0x9AF}, 4, -1},
    {"szl.TextContainer.ChangeCounter", 0x72, 1, {0x9AF}, 4, -1},
    {"szl.HWConfiguration.ChangeCounter", 2, 1, {0x9AF}, 4, -1},
    {"end", 0, 0, {0}, 0, 0},
};

bool isTerminatorRow(const SzlAddressRow& row)
{
    return std::strcmp(row.name, "end") == 0;
}

} // namespace

// ---------------------------------------------------------------------------

ryKOVVarCacheEntry::ryKOVVarCacheEntry()
    : pAddress(nullptr), targetType(0), softDataType(0), k4StrLen(0), arrayLength(0), addressState(0),
      absolute(false)
{
}

ryKOVVarCacheEntry::~ryKOVVarCacheEntry()
{
    delete pAddress;
}

// ---------------------------------------------------------------------------
// Name table

const ryKOVVarConnectIdCache::NameTable::Entry*
ryKOVVarConnectIdCache::NameTable::find(const QString& name) const
{
    return findWith(ryKovVarNameHash(name), [this, &name](const Entry& e) {
        return ryKovVarNameEquals(m_names.data() + e.nameOffset, e.nameUnits, name);
    });
}

bool ryKOVVarConnectIdCache::NameTable::insert(const QString& name, const KOV::_LIDAddress& address,
                                               const ryKOVVarCachedFields& fields)
{
    if (find(name) != nullptr)
        return false;
    if (2 * (m_entries.size() + 1) > m_slots.size())
        grow();

    const quint32 hash = ryKovVarNameHash(name);
    Entry e = {};
    e.hash = hash;
    e.nameOffset = static_cast<quint32>(m_names.size());
    e.nameUnits = static_cast<quint32>(name.size());
    m_names.resize(m_names.size() + 2 * size_t(e.nameUnits));
    qToBigEndian<quint16>(name.utf16(), name.size(), m_names.data() + e.nameOffset);

    // Words after the last non-zero one of 0 .. 33 come back as 0.
    quint32 count = ryKOVVarAccessData::LIDW_TRAILING;
    while (count > 0 && address.words[count - 1] == 0)
        --count;
    e.wordsOffset = static_cast<quint32>(m_words.size());
    e.wordCount = static_cast<quint8>(count);
    m_words.insert(m_words.end(), address.words, address.words + count);
    e.trailing = address.words[ryKOVVarAccessData::LIDW_TRAILING];

    e.targetType = fields.targetType;
    e.softDataType = fields.softDataType;
    e.k4StrLen = fields.k4StrLen;
    e.arrayLength = fields.arrayLength;
    e.addressState = fields.addressState;
    e.absolute = fields.absolute;
    m_entries.push_back(e);

    const size_t mask = m_slots.size() - 1;
    size_t i = hash & mask;
    while (m_slots[i].entry >= 0)
        i = (i + 1) & mask;
    m_slots[i] = Slot{hash, static_cast<qint32>(m_entries.size() - 1)};
    return true;
}

void ryKOVVarConnectIdCache::NameTable::record(const Entry& e, KOV::_LIDAddress& out) const
{
    std::memset(out.words, 0, sizeof(out.words));
    if (e.wordCount > 0)
        std::memcpy(out.words, words(e), sizeof(quint32) * e.wordCount);
    out.words[ryKOVVarAccessData::LIDW_TRAILING] = e.trailing;
}

void ryKOVVarConnectIdCache::NameTable::clear()
{
    std::vector<Entry>().swap(m_entries);
    std::vector<uchar>().swap(m_names);
    std::vector<quint32>().swap(m_words);
    std::vector<Slot>().swap(m_slots);
}

void ryKOVVarConnectIdCache::NameTable::grow()
{
    std::vector<Slot> old(m_slots.empty() ? 16 : 2 * m_slots.size(), Slot{0, -1});
    old.swap(m_slots);
    const size_t mask = m_slots.size() - 1;
    for (const Slot& moved : old) {
        if (moved.entry < 0)
            continue;
        size_t i = moved.hash & mask;
        while (m_slots[i].entry >= 0)
            i = (i + 1) & mask;
        m_slots[i] = moved;
    }
}

// ---------------------------------------------------------------------------

ryKOVVarConnectIdCache::ryKOVVarConnectIdCache(bool enabled)
    : m_enabled(enabled), m_maxEntries(DefaultMaxEntries), m_fullTraced(false)
{
    loadPredefinedAddresses();
}

ryKOVVarConnectIdCache::~ryKOVVarConnectIdCache()
{
    clearAllData(false);
}

int ryKOVVarConnectIdCache::predefinedAddressCount()
{
    int n = 0;
    for (const SzlAddressRow& row : szlAddressTable) {
        if (isTerminatorRow(row))
            break;
        ++n;
    }
    return n;
}

void ryKOVVarConnectIdCache::setMaxEntries(int maxEntries)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::setMaxEntries"));
    m_maxEntries = maxEntries < 0 ? 0 : maxEntries;
}

int ryKOVVarConnectIdCache::maxEntries()
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::maxEntries"));
    return m_maxEntries;
}

bool ryKOVVarConnectIdCache::isAddressInCache(QString name)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::isAddressInCache"));
    return m_nameTable.find(name) != nullptr;
}

qint32 ryKOVVarConnectIdCache::getAddressFromCache(QString name, ryKOVVarCacheEntry** ppEntry)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::getAddressFromCache"));
    const NameTable::Entry* found = m_nameTable.find(name);
    if (found == nullptr)
        return RyKovVarSvcResult::CacheNotCached;
    if (ppEntry == nullptr)
        return RyKovVarSvcResult::CacheNullRecord;

    const NameTable::Entry& stored = *found;
    ryKOVVarCacheEntry* copy = new ryKOVVarCacheEntry;
    copy->targetType = stored.targetType;
    copy->softDataType = stored.softDataType;
    copy->k4StrLen = stored.k4StrLen;
    copy->addressState = stored.addressState;
    copy->arrayLength = stored.arrayLength;
    copy->absolute = stored.absolute;
    copy->pAddress = new KOV::_LIDAddress;
    m_nameTable.record(stored, *copy->pAddress);
    *ppEntry = copy;
    RYKOVVAR_TRACE(kTrcPrio2L2,
                   "ryKOVVarConnectIdCache::getAddressFromCache() [CACHE] variable %s taken from Cache!",
                   RYKOVVAR_QS(name));
    return 0;
}

qint32 ryKOVVarConnectIdCache::takeAddressInto(const QString& name, ryKOVVarAccessData* pVarData)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::takeAddressInto"));
    const NameTable::Entry* found = m_nameTable.find(name);
    if (found == nullptr)
        return RyKovVarSvcResult::CacheNotCached;
    if (pVarData == nullptr)
        return RyKovVarSvcResult::CacheNullRecord;
    RYKOVVAR_TRACE(kTrcPrio2L2,
                   "ryKOVVarConnectIdCache::getAddressFromCache() [CACHE] variable %s taken from Cache!",
                   RYKOVVAR_QS(name));
    KOV::_LIDAddress address;
    m_nameTable.record(*found, address);
    pVarData->setCachedAddress(&address, NameTable::fields(*found));
    return 0;
}

int ryKOVVarConnectIdCache::lookupBatch(ryKovVarBatch& batch)
{
    // A client that reads the same list again and again asks for its names in
    // the order in which its first batch stored them: the entry after the
    // previous item's is tried first, so that such a batch walks the entries
    // in order and never touches the index. Otherwise the index slot is
    // fetched this far ahead: a table of a hundred thousand names does not
    // stay in the processor's caches, and the slots of successive names lie
    // anywhere in it.
    constexpr int kAhead = 8;
    const int count = batch.count();
    int found = 0;
    // The take-over's own trace, whose arguments are built only when it is on.
    const bool traceTakeOver = ryKovVarSvcTrcIsActive(0x20000000u, 0x00100001u);
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::lookupBatch"));
    const NameTable::Entry* previous = nullptr;
    bool inOrder = false;
    for (int i = 0; i < count; ++i) {
        if (i + kAhead < count) {
            // A batch of a hundred thousand items does not fit the processor's
            // caches: its item, its name in the request and the record it
            // fills are fetched ahead too, and, for a list in stored order,
            // the entry that comes next.
            const ryKovVarBatchItem& ahead = batch.item(i + kAhead);
            __builtin_prefetch(&batch.item(i + 2 * kAhead < count ? i + 2 * kAhead : i + kAhead));
            __builtin_prefetch(ahead.nameBE);
            const char* record = reinterpret_cast<const char*>(&batch.record(i + kAhead));
            __builtin_prefetch(record, 1);
            __builtin_prefetch(record + 128, 1);
            if (inOrder)
                m_nameTable.prefetchEntry(previous, kAhead);
            else
                m_nameTable.prefetch(ahead.hash);
        }
        ryKovVarBatchItem& item = batch.item(i);
        if (item.nameBE == nullptr && item.nameUnits != 0)
            continue;
        const NameTable::Entry* e = m_nameTable.after(previous);
        inOrder = e != nullptr && e->hash == item.hash && m_nameTable.names(*e, item.nameBE, item.nameUnits);
        if (!inOrder)
            e = m_nameTable.find(item.nameBE, item.nameUnits, item.hash);
        previous = e;
        if (e == nullptr)
            continue;
        RYKOVVAR_TRACE(kTrcPrio2L2,
                       "ryKOVVarConnectIdCache::getAddressFromCache() [CACHE] variable %s taken from Cache!",
                       RYKOVVAR_QS(item.nameString()));

        // The record as fillLIDAddress makes it of the taken-over address;
        // the words after the stored ones are 0. The first seven words carry
        // the fields; an entry of fewer words has them padded here.
        const quint32* w = m_nameTable.words(*e);
        const quint32 stored = e->wordCount;
        quint32 padded[7] = {};
        const quint32* head = w;
        if (stored < 7) {
            for (quint32 k = 0; k < stored; ++k)
                padded[k] = w[k];
            head = padded;
        }
        ryKovVarMultiItem& record = batch.record(i);
        quint32 lids = head[ryKOVVarAccessData::LIDW_COUNT];
        if (lids > RYKOVVAR_MAX_LIDS)
            lids = 0;
        record.m_oid = head[ryKOVVarAccessData::LIDW_RID];
        record.m_lidCount = lids;
        if (ryKOVVarAccessData::LIDW_FIRST + lids <= stored) {
            for (quint32 k = 0; k < lids; ++k)
                record.m_lids[k] = w[ryKOVVarAccessData::LIDW_FIRST + k];
        } else {
            for (quint32 k = 0; k < lids; ++k)
                record.m_lids[k] =
                    ryKOVVarAccessData::LIDW_FIRST + k < stored ? w[ryKOVVarAccessData::LIDW_FIRST + k] : 0u;
        }
        record.m_trailing = e->trailing;
        record.m_result = 0;
        ryKOVVarAccessData::cachedToBatchFields(head, NameTable::fields(*e), item.fields);
        if (traceTakeOver)
            ryKOVVarAccessData::traceCachedTakeOver(item.nameString(), item.fields);
        item.cached = true;
        ++found;
    }
    return found;
}

qint32 ryKOVVarConnectIdCache::setAddress(QString name, ryKOVVarCacheEntry* pEntry)
{
    if (pEntry == nullptr)
        return RyKovVarSvcResult::CacheNullRecord;
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::setAddress"));
    if (isAddressInCache(name))
        return RyKovVarSvcResult::CacheAlreadyCached;
    // An entry without record reads back as a record of zeros.
    KOV::_LIDAddress address;
    if (pEntry->pAddress != nullptr)
        address = *pEntry->pAddress;
    else
        std::memset(address.words, 0, sizeof(address.words));
    m_nameTable.insert(name, address, pEntry->fields());
    delete pEntry;
    RYKOVVAR_TRACE(kTrcPrio2L2, "ryKOVVarConnectIdCache::setAddress() [CACHE] variable %s push in Cache!",
                   RYKOVVAR_QS(name));
    return 0;
}

qint32 ryKOVVarConnectIdCache::insertAddress(const ryKOVVarAccessData* pVarData)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::insertAddress"));
    return insertAddress(pVarData, m_generation.load());
}

qint32 ryKOVVarConnectIdCache::insertAddress(const ryKOVVarAccessData* pVarData, quint64 resolvedIn)
{
    if (!m_enabled)
        return RyKovVarSvcResult::CacheNotEnabled;
    if (pVarData == nullptr)
        return RyKovVarSvcResult::CacheNullRecord;

    // The bound and the store under one hold of the mutex, so that names
    // stored at once from many threads cannot pass it together; the clearing
    // count too, so that no clearing comes between its test and the store.
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::insertAddress"));
    if (resolvedIn != m_generation.load()) {
        RYKOVVAR_TRACE(kTrcPrio1L2,
                       "ryKOVVarConnectIdCache::insertAddress() [CACHE] variable %s resolved before the last "
                       "clearing, not cached",
                       RYKOVVAR_QS(*pVarData->getVarName()));
        return RyKovVarSvcResult::CacheNotEnabled;
    }
    const qint64 learnt = static_cast<qint64>(m_nameTable.size()) - predefinedAddressCount();
    if (learnt >= m_maxEntries && m_nameTable.find(*pVarData->getVarName()) == nullptr) {
        if (!m_fullTraced) {
            m_fullTraced = true;
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKOVVarConnectIdCache::insertAddress() [CACHE] full: %d names besides the "
                           "predefined ones (cache_maxEntries), variable %s and further new names are "
                           "resolved but not cached",
                           static_cast<int>(m_maxEntries), RYKOVVAR_QS(*pVarData->getVarName()));
        }
        return RyKovVarSvcResult::CacheNotEnabled;
    }

    ryKOVVarCacheEntry* entry = new ryKOVVarCacheEntry;
    entry->targetType = pVarData->getTargetType();
    entry->addressState = 0;
    entry->pAddress = new KOV::_LIDAddress(*pVarData->getAddressBlock());
    entry->arrayLength = pVarData->getArrayLength();
    entry->softDataType = pVarData->getTargetSoftDataType();
    entry->k4StrLen = pVarData->getTargetK4StrLen();
    entry->absolute = pVarData->isAbsoluteAddress();

    RYKOVVAR_TRACE(kTrcPrio1L2,
                   "ryKOVVarConnectIdCache::insertAddress() [-> CACHE] variable %s, arrayLen=%d (with "
                   "varData->isArray() is %d), targetK4StrLen=%d, targetType=0x%x, targetSoftType=0x%x/%d",
                   RYKOVVAR_QS(*pVarData->getVarName()), static_cast<int>(entry->arrayLength),
                   static_cast<int>(pVarData->isArray()), static_cast<int>(entry->k4StrLen),
                   static_cast<unsigned int>(entry->targetType),
                   static_cast<unsigned int>(entry->softDataType), static_cast<int>(entry->softDataType));

    const qint32 r = setAddress(*pVarData->getVarName(), entry);
    if (r != 0)
        delete entry;
    return r;
}

bool ryKOVVarConnectIdCache::isRIDInCache(quint32 blockNumber)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::isRIDInCache"));
    return m_ridTable.contains(blockNumber);
}

qint32 ryKOVVarConnectIdCache::getRIDFromCache(quint32 blockNumber, KOV::Rid* pRid)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::getRIDFromCache"));
    const auto it = m_ridTable.constFind(blockNumber);
    if (it == m_ridTable.constEnd())
        return RyKovVarSvcResult::CacheRidNotCached;
    if (pRid != nullptr)
        *pRid = it.value();
    return 0;
}

qint32 ryKOVVarConnectIdCache::setRID(quint32 blockNumber, KOV::Rid rid)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::setRID"));
    return setRID(blockNumber, rid, m_generation.load());
}

qint32 ryKOVVarConnectIdCache::setRID(quint32 blockNumber, KOV::Rid rid, quint64 resolvedIn)
{
    if (!m_enabled)
        return RyKovVarSvcResult::CacheNotEnabled;
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::setRID"));
    if (resolvedIn != m_generation.load())
        return RyKovVarSvcResult::CacheNotEnabled;
    if (m_ridTable.contains(blockNumber))
        return RyKovVarSvcResult::CacheRidAlreadyCached;
    m_ridTable.insert(blockNumber, rid);
    return 0;
}

int ryKOVVarConnectIdCache::getRIDCount()
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::getRIDCount"));
    return static_cast<int>(m_ridTable.size());
}

int ryKOVVarConnectIdCache::getAddressCount()
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::getAddressCount"));
    return m_nameTable.size();
}

qint32 ryKOVVarConnectIdCache::clearAllData(bool reload)
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::clearAllData"));
    m_ridTable = QHash<quint32, KOV::Rid>();
    m_nameTable.clear();
    m_fullTraced = false;
    ++m_generation;
    if (reload)
        loadPredefinedAddresses();
    return 0;
}

qint32 ryKOVVarConnectIdCache::loadPredefinedAddresses()
{
    RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKOVVarConnectIdCache::loadPredefinedAddresses"));
    quint32 total = 0;
    for (const SzlAddressRow& row : szlAddressTable) {
        if (isTerminatorRow(row))
            break;
        ryKOVVarCacheEntry* entry = new ryKOVVarCacheEntry;
        entry->targetType = static_cast<quint32>(row.targetType);
        entry->arrayLength = row.arrayLength;
        entry->addressState = 0;
        entry->pAddress = new KOV::_LIDAddress;
        std::memset(entry->pAddress->words, 0, sizeof(entry->pAddress->words));
        entry->pAddress->words[0] = row.rid;
        entry->pAddress->words[1] = row.lidCount;
        for (quint32 i = 0; i < row.lidCount && i < RYKOVVAR_MAX_LIDS; ++i)
            entry->pAddress->words[2 + i] = row.lids[i];
        entry->pAddress->words[34] = 0;
        const qint32 r = setAddress(QString::fromLatin1(row.name), entry);
        if (r != 0)
            delete entry;
        total |= static_cast<quint32>(r);
    }
    return static_cast<qint32>(total);
}

qint32 ryKOVVarConnectIdCache::copyAddressRecord(const KOV::_LIDAddress* pSource, KOV::_LIDAddress* pTarget)
{
    if (pSource == nullptr || pTarget == nullptr)
        return RyKovVarSvcResult::CacheNullRecord;
    std::memcpy(pTarget->words, pSource->words, sizeof(pTarget->words));
    return 0;
}
