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
// The name table holds each entry compactly, in the order stored: the name's
// UTF-16 code units big-endian (as a request carries them) in one array of
// names, the address record's words up to its last non-zero one in one array
// of words, and the fields in a small fixed record; an open-addressing index
// of (hash, entry number) pairs finds it. About 160 bytes per name at 100,000
// names, where a QString key and a full 35-word record took some 340. A
// lookup reads one index slot (another name is told apart by its hash alone),
// the entry, its name and its words. The hash (ryKovVarNameHash) is the same
// for a QString and for the wire bytes of a name, so a batch request's names
// are looked up as views of its bytes, without a QString each (lookupBatch).
// setAddress takes the caller's entry over into that form and frees it;
// getAddressFromCache still hands out a deep copy in the caller's form, the
// record's words beyond the stored ones 0, as they were stored.
//
// The name table is bounded: names learnt from clients could otherwise fill
// the memory (a million distinct spellings of absolute addresses cost no
// library call). The analysis stores at most maxEntries() names besides the
// predefined ones, which always stay; a name beyond the bound is resolved as
// usual, only not stored. The bound's first hit after each (re)filling is
// traced once. The RID table needs no bound: it holds the PLC's own data
// blocks.
//
// A result resolved before a clearing is of the old program: the analysis
// reads the clearing count (generation) before it asks the PLC and hands it
// to the store, which drops the result, under the mutex, when a clearing has
// come in between (the PLC went down, the program changed). A store without
// a count stores as before.
//
// Thread safety: one recursive mutex guards both tables in every operation
// that reads or changes them; operations that call each other take it again
// on the same thread. lookupBatch takes it once for a whole batch.
// setAddressState changes nothing and takes no lock. A copy handed out by
// getAddressFromCache, like address data filled by takeAddressInto and batch
// items filled by lookupBatch, belongs to the caller and stays valid after a
// clearing.
// Lock order: the subscription database's map mutex may be held while this
// mutex is taken, never the reverse; while holding it the cache calls out
// only to the caller's address data (which takes no lock) and the trace.
#pragma once

#include <QHash>
#include <QRecursiveMutex>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstring>
#include <vector>

#include "kov.h"
#include "rykovvaraccessdata.h"
#include "rykovvarresults.h"

class ryKovVarBatch;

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

    // Everything the entry holds besides its record.
    ryKOVVarCachedFields fields() const
    {
        ryKOVVarCachedFields f;
        f.targetType = targetType;
        f.softDataType = softDataType;
        f.k4StrLen = k4StrLen;
        f.arrayLength = arrayLength;
        f.addressState = addressState;
        f.absolute = absolute;
        return f;
    }
};

class ryKOVVarConnectIdCache
{
public:
    // Names stored besides the predefined ones unless the setting
    // "cache_maxEntries" says otherwise: room for the 100,000 names of the
    // benchmarks and for real programs.
    static constexpr int DefaultMaxEntries = 200000;

    explicit ryKOVVarConnectIdCache(bool enabled);
    virtual ~ryKOVVarConnectIdCache();

    ryKOVVarConnectIdCache(const ryKOVVarConnectIdCache&) = delete;
    ryKOVVarConnectIdCache& operator=(const ryKOVVarConnectIdCache&) = delete;

    // The bound of insertAddress; a negative value counts as 0. Names stored
    // already stay when it is lowered.
    void setMaxEntries(int maxEntries);
    int maxEntries();

    bool isAddressInCache(QString name);
    // 0 and a new deep copy the caller frees; 0x80000128 (out untouched).
    // The service does not use it (the analysis takes takeAddressInto); it
    // stays only because the tests (connectidcache_test) hold the stored
    // entries and the concurrent stores against its copies.
    qint32 getAddressFromCache(QString name, ryKOVVarCacheEntry** ppEntry);
    // The address analysis's lookup: one search, and on a hit the entry taken
    // over into the address data under the mutex (setCachedAddress), with the
    // trace of getAddressFromCache first. 0; 0x80000128 (data untouched);
    // 0x80000133 for null data.
    qint32 takeAddressInto(const QString& name, ryKOVVarAccessData* pVarData);
    // 0 and the cache owns the entry (it is taken over and freed at once);
    // 0x80000129 (the entry stays the caller's).
    qint32 setAddress(QString name, ryKOVVarCacheEntry* pEntry);
    // 0x80000134 when not enabled, or when the name is new and maxEntries()
    // names besides the predefined ones are stored; else the result of
    // setAddress.
    qint32 insertAddress(const ryKOVVarAccessData* pVarData);
    // The same for a result resolved while generation() was resolvedIn; a
    // clearing since then: 0x80000134, nothing stored.
    qint32 insertAddress(const ryKOVVarAccessData* pVarData, quint64 resolvedIn);
    // The batch road's lookup (rykovvarbatch.h): under one hold of the mutex,
    // every item named by wire bytes whose name is cached gets the entry's
    // library record and fields, as takeAddressInto gives address data, with
    // the same traces, and is marked cached; the others stay as they are.
    // Returns the number of items found.
    int lookupBatch(ryKovVarBatch& batch);
    // Accepted and ignored: an entry never changes once stored, so the report
    // takes no lock. Returns 0. The second form is the batch road's, for a
    // name given as its wire bytes.
    qint32 setAddressState(const QString& name, int state)
    {
        Q_UNUSED(name);
        Q_UNUSED(state);
        return 0;
    }
    qint32 setAddressState(const uchar* nameBE, quint32 units, int state)
    {
        Q_UNUSED(nameBE);
        Q_UNUSED(units);
        Q_UNUSED(state);
        return 0;
    }

    bool isRIDInCache(quint32 blockNumber);
    qint32 getRIDFromCache(quint32 blockNumber, KOV::Rid* pRid);
    qint32 setRID(quint32 blockNumber, KOV::Rid rid);
    // The same for a RID listed while generation() was resolvedIn; a clearing
    // since then: 0x80000134, nothing stored.
    qint32 setRID(quint32 blockNumber, KOV::Rid rid, quint64 resolvedIn);
    int getRIDCount();
    int getAddressCount();

    // Empties both tables; with reload the predefined entries come back.
    // Counts the clearing (generation).
    qint32 clearAllData(bool reload);
    // Number of clearings so far; read without a lock, compared by the stores
    // under the mutex.
    quint64 generation() const { return m_generation.load(); }
    // Bitwise OR of the results of storing each predefined entry.
    qint32 loadPredefinedAddresses();

    static qint32 copyAddressRecord(const KOV::_LIDAddress* pSource, KOV::_LIDAddress* pTarget);

    // Number of predefined (szl) names.
    static int predefinedAddressCount();

private:
    // Names to entries; entries are never removed one by one.
    class NameTable
    {
    public:
        struct Entry
        {
            quint32 hash;        // ryKovVarNameHash of the name
            quint32 nameOffset;  // byte offset into m_names
            quint32 nameUnits;   // UTF-16 code units
            quint32 wordsOffset; // into m_words
            quint32 trailing;    // word 34 of the record
            quint32 targetType;
            quint32 softDataType;
            qint32 k4StrLen;
            qint32 arrayLength;
            qint32 addressState;
            quint8 wordCount; // words 0 .. wordCount - 1 of the record are stored
            bool absolute;
        };

        const Entry* find(const QString& name) const;
        // The batch road's lookup, once per item: inline.
        const Entry* find(const uchar* nameBE, quint32 units, quint32 hash) const
        {
            return findWith(hash, [this, nameBE, units](const Entry& e) { return names(e, nameBE, units); });
        }
        // The entry stored right after <e>, or null.
        const Entry* after(const Entry* e) const
        {
            return e != nullptr && e + 1 < m_entries.data() + m_entries.size() ? e + 1 : nullptr;
        }
        // <e> is the entry of this name.
        bool names(const Entry& e, const uchar* nameBE, quint32 units) const
        {
            return e.nameUnits == units &&
                   sameBytes(m_names.data() + e.nameOffset, nameBE, 2 * size_t(units));
        }
        // The n bytes at a and b are the same: names are a few dozen bytes,
        // compared eight at a time in place, without a library call per item.
        static bool sameBytes(const uchar* a, const uchar* b, size_t n)
        {
            if (n >= 8) {
                size_t i = 0;
                for (; i + 8 <= n; i += 8)
                    if (load64(a + i) != load64(b + i))
                        return false;
                // The last one to seven bytes within the last eight.
                return i == n || load64(a + n - 8) == load64(b + n - 8);
            }
            if (n >= 4)
                return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
            return n == 0 || (a[0] == b[0] && (n == 1 || a[1] == b[1]));
        }
        static quint64 load64(const uchar* p)
        {
            quint64 v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        static quint32 load32(const uchar* p)
        {
            quint32 v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        // False (and nothing stored) when the name is already there.
        bool insert(const QString& name, const KOV::_LIDAddress& address, const ryKOVVarCachedFields& fields);
        // The entry's whole record, the words not stored 0.
        void record(const Entry& e, KOV::_LIDAddress& out) const;
        const quint32* words(const Entry& e) const { return m_words.data() + e.wordsOffset; }
        static ryKOVVarCachedFields fields(const Entry& e)
        {
            ryKOVVarCachedFields f;
            f.targetType = e.targetType;
            f.softDataType = e.softDataType;
            f.k4StrLen = e.k4StrLen;
            f.arrayLength = e.arrayLength;
            f.addressState = e.addressState;
            f.absolute = e.absolute;
            return f;
        }
        // Brings the index slot of a hash into the cache ahead of its lookup.
        void prefetch(quint32 hash) const
        {
            if (!m_slots.empty())
                __builtin_prefetch(&m_slots[hash & (m_slots.size() - 1)]);
        }
        // Brings the entry stored <ahead> entries after <e>, its name and its
        // words into the cache.
        // (The entry itself twice as far ahead: its offsets are read here.)
        void prefetchEntry(const Entry* e, int ahead) const
        {
            if (e == nullptr)
                return;
            const size_t at = static_cast<size_t>(e - m_entries.data()) + static_cast<size_t>(ahead);
            if (at >= m_entries.size())
                return;
            if (at + static_cast<size_t>(ahead) < m_entries.size())
                __builtin_prefetch(&m_entries[at + static_cast<size_t>(ahead)]);
            const Entry& next = m_entries[at];
            __builtin_prefetch(m_names.data() + next.nameOffset);
            __builtin_prefetch(m_words.data() + next.wordsOffset);
        }
        int size() const { return static_cast<int>(m_entries.size()); }
        // Empties the table and releases its memory.
        void clear();

    private:
        struct Slot
        {
            quint32 hash;
            qint32 entry; // -1: free
        };
        // The walk of the index from <hash>'s slot: the entry for which <equal>
        // holds, or null. The index is never full, so the walk ends at the name
        // or a free slot.
        template <class Equal> const Entry* findWith(quint32 hash, Equal equal) const
        {
            if (m_slots.empty())
                return nullptr;
            const size_t mask = m_slots.size() - 1;
            for (size_t i = hash & mask;; i = (i + 1) & mask) {
                const Slot& slot = m_slots[i];
                if (slot.entry < 0)
                    return nullptr;
                if (slot.hash == hash) {
                    const Entry& e = m_entries[static_cast<size_t>(slot.entry)];
                    if (equal(e))
                        return &e;
                }
            }
        }
        void grow();

        std::vector<Entry> m_entries;
        std::vector<uchar> m_names;   // every name's code units, big-endian
        std::vector<quint32> m_words; // every record's stored words
        std::vector<Slot> m_slots;    // a power of two long, at most half full
    };

    QRecursiveMutex m_mutex;
    QHash<quint32, KOV::Rid> m_ridTable;
    NameTable m_nameTable;
    bool m_enabled;
    int m_maxEntries;
    bool m_fullTraced; // the bound was hit since the last clearing
    // Changed only under m_mutex, by clearAllData.
    std::atomic<quint64> m_generation{0};
};
