/*
 * Keeps settings as a libplist dictionary in memory, mirrored to one XML file. Functions that
 * touch them lock a single process-wide store and reach the dictionary through root(), which loads
 * it on first use and again when the file's stamp has changed. Changes end in save(), which
 * rewrites the whole file; a failed file write marks the store dirty, and that blocks reloading
 * until a later save succeeds or the store is reset. Values under the secret keys are looked up in
 * a credential store first, and loading tries to move plain ones there. Computer names are
 * converted from UTF-8 into fixed UTF-16LE buffers.
 */
#include "PoConf.h"

#include "Credentials.h"
#include "PoDebugLog.h"
#include "PoUtils.h"
#include "UserFiles.h"

#include <plist/plist.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// 16 MiB, the read limit load() passes; it also keeps the size well inside the uint32_t that
// plist_from_memory takes.
constexpr size_t kMaxFileSize = 16 << 20;
constexpr const char* kSecretKeys[] = {"SecurityCode", "RendevousUserPw"};

bool isSecret(const char* key)
{
    for (const char* secret : kSecretKeys)
        if (strcmp(key, secret) == 0)
            return true;
    return false;
}

// Freeing the root frees every node below it, so a node pointer taken from the dictionary dies
// when the root is replaced.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// What identifies the file on disk as the one we last read or wrote.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    // The inode matters: a file replaced by rename usually differs there even when its size and
    // time happen to match.
    bool operator==(const FileStamp& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// A failed stat gives the default stamp, so a missing file compares equal to the FileStamp{} that
// load() starts from.
FileStamp stampOf(const std::string& path)
{
    FileStamp s;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
    }
    return s;
}

// The mutex guards all the other fields. Helpers that take a Store& don't lock, so their caller
// must already hold it.
struct Store {
    std::mutex mutex;
    bool loaded = false;
    bool dirty = false;  // in memory but not yet on disk
    std::string path;
    FileStamp stamp;
    PlistPtr root;
    std::unique_ptr<CCredentialStore> secrets;
};

Store& store()
{
    static Store s;
    return s;
}

std::string currentPath()
{
    // An empty result means there is no config directory: load() then keeps an empty dictionary
    // and save() fails.
    std::string dir = UserFiles_ConfigDir();
    return dir.empty() ? std::string() : dir + "/" + PO_CONF_DOMAIN + ".plist";
}

// Created at first need. It can still be null afterwards, so callers check, and the next call
// tries again.
CCredentialStore* secrets(Store& s)
{
    if (!s.secrets)
        s.secrets = Credentials_NewDefault();
    return s.secrets.get();
}

// Keeps an unreadable file for the user to inspect instead of overwriting it.
void setAside(const std::string& path)
{
    std::string aside = UserFiles_SetAside(path);
    if (!aside.empty())
        DEBUGLOG_OSX("[PoConf] unreadable settings file kept as %s; using defaults.", aside.c_str());
    else
        DEBUGLOG_OSX("[PoConf] unreadable settings file %s (%s); using defaults.", path.c_str(), strerror(errno));
}

int save(Store& s)
{
    if (s.path.empty())
        return -1;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(s.root.get(), &xml, &length);
    if (!xml)
        return -1;
    // currentPath() always joins the directory and file name with a slash, so rfind finds one in
    // any path that isn't empty.
    size_t slash = s.path.rfind('/');
    int rc = UserFiles_MakeDirs(s.path.substr(0, slash), 0700);
    if (rc == 0)
        rc = UserFiles_WriteAtomic(s.path, xml, length, 0600);
    plist_to_xml_free(xml);
    if (rc != 0) {
        DEBUGLOG_OSX("[PoConf] can't write %s (%s).", s.path.c_str(), strerror(errno));
        // The change lives only in memory now; the flag stops root() from reloading the file over
        // it.
        s.dirty = true;
        return -1;
    }
    s.dirty = false;
    // Taken after the write, so that root() doesn't mistake our own new file for someone else's
    // change.
    s.stamp = stampOf(s.path);
    return 0;
}

// A secret left in the file by an earlier installation goes to the
// credential store and out of the file. It stays where it is only when the
// store cannot take it, so that it is never lost.
void migrateSecrets(Store& s)
{
    bool changed = false;
    for (const char* key : kSecretKeys) {
        plist_t node = plist_dict_get_item(s.root.get(), key);
        if (!node)
            continue;
        CCredentialStore* vault = secrets(s);
        std::string existing;
        // 1 means the vault has a value, 0 that it has none, and below 0 that it can't tell; in
        // the last case the plain value stays in the file.
        int found = vault ? vault->Lookup(key, &existing) : -1;
        if (found < 0)
            continue;
        // A value already in the vault wins over the one in the file. An empty string or a node
        // that isn't a string is dropped without being stored.
        if (found == 0 && plist_get_node_type(node) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            int stored = text && text[0] ? vault->Store(key, text) : 0;
            free(text);
            if (stored != 0)
                continue;
        }
        plist_dict_remove_item(s.root.get(), key);
        changed = true;
    }
    if (changed)
        save(s);
}

void load(Store& s)
{
    s.loaded = true;
    s.dirty = false;
    // An empty dictionary goes in first, so every early return below leaves a usable root.
    s.root.reset(plist_new_dict());
    s.stamp = FileStamp{};
    if (s.path.empty())
        return;
    std::string data;
    if (UserFiles_Read(s.path, &data, kMaxFileSize) != 0) {
        if (errno == ENOENT)
            return;
        setAside(s.path);
        return;
    }
    plist_t parsed = nullptr;
    if (!data.empty())
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &parsed);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) {
        plist_free(parsed);
        setAside(s.path);
        return;
    }
    // The store takes ownership of the parsed tree here; the empty dictionary is freed.
    s.root.reset(parsed);
    s.stamp = stampOf(s.path);
    // Comes after the stamp is set, because a save in here refreshes that stamp.
    migrateSecrets(s);
}

// Under the lock: the settings as on disk now (another process, such as the
// uninstaller or an editor, may have replaced the file).
plist_t root(Store& s)
{
    if (!s.loaded) {
        // The path is fixed at the first load; later changes to the environment don't count until
        // PoConf_Reset().
        s.path = currentPath();
        load(s);
    } else if (!s.dirty && !(stampOf(s.path) == s.stamp)) {
        load(s);
    }
    return s.root.get();
}

// The node is borrowed from the dictionary: use it under the lock and don't free it.
plist_t item(Store& s, const char* key)
{
    return plist_dict_get_item(root(s), key);
}

// The dictionary takes ownership of the node and replaces any earlier value of the key. If the
// file can't be written, the new value still serves reads from memory.
int setItem(Store& s, const char* key, plist_t node)
{
    plist_dict_set_item(root(s), key, node);
    return save(s) == 0 ? 1 : -1;
}

bool stringOf(plist_t node, std::string* out)
{
    if (!node)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        if (!text)
            return false;
        out->assign(text);
        free(text);
        return true;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        // The signed cast restores negatives from PoConf_WriteInt: -1 is held as
        // 18446744073709551615 and comes out as "-1".
        plist_get_uint_val(node, &v);
        *out = std::to_string(static_cast<int64_t>(v));
        return true;
    }
    default:
        return false;
    }
}

// Numbers, booleans and reals; a string only when it is exactly a decimal integer.
bool numberOf(plist_t node, int64_t* out)
{
    if (!node)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        *out = static_cast<int64_t>(v);
        return true;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        *out = b ? 1 : 0;
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too. The bounds keep the cast to int64_t defined; it drops the fraction, so 2.9 gives 2.
        if (!(d > -9.2e18 && d < 9.2e18))
            return false;
        *out = static_cast<int64_t>(d);
        return true;
    }
    case PLIST_STRING: {
        std::string text;
        stringOf(node, &text);
        if (text.empty())
            return false;
        // strtoll reports overflow through errno and doesn't clear it on success, so an old value
        // would reject good text.
        errno = 0;
        char* end = nullptr;
        long long v = strtoll(text.c_str(), &end, 10);
        // The whole text must be used up: "12" gives 12, while "12px" stops at 'p' and is refused.
        if (errno != 0 || *end != '\0')
            return false;
        *out = v;
        return true;
    }
    default:
        return false;
    }
}

char* copyText(const std::string& text)
{
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// UTF-8 to UTF-16LE in a zero-filled 34-byte buffer; more than 16 units (or
// text that is not UTF-8) leaves the buffer empty.
uint8_t* computerNameBuffer(const std::string& name)
{
    uint8_t* buffer = static_cast<uint8_t*>(PoUtils_Malloc0(PO_CONF_COMPUTER_NAME_BYTES));
    if (!buffer)
        return nullptr;
    // 16 units fill 32 of the 34 bytes, so the last two stay zero and end the text. Units are
    // collected here first, so text refused halfway leaves nothing in the buffer.
    uint16_t units[16];
    size_t count = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
    const unsigned char* end = p + name.size();
    while (p < end) {
        uint32_t cp;
        int extra;
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        // For C3 A9, 0xC3 & 0x1F is 3 and one byte follows; (3 << 6) | 0x29 makes U+00E9.
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            return buffer;
        }
        // The sequence needs extra + 1 bytes; this check keeps the loop below from reading past
        // the end.
        if (end - p <= extra)
            return buffer;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return buffer;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by extra. It refuses overlong
        // forms: C0 80 decodes to 0, below 0x80.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return buffer;
        p += extra + 1;
        size_t need = cp >= 0x10000 ? 2 : 1;
        // A pair is not split: with 15 units used, a character that needs two leaves the whole
        // buffer empty.
        if (count + need > 16)
            return buffer;
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
            // lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            units[count++] = static_cast<uint16_t>(0xD800 | (cp >> 10));
            units[count++] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
        } else {
            units[count++] = static_cast<uint16_t>(cp);
        }
    }
    // Written byte by byte, low byte first, so the layout doesn't depend on the host's byte order.
    for (size_t i = 0; i < count; ++i) {
        buffer[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
        buffer[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    return buffer;
}

// Null means no text or number is stored under the key; a stored empty string gives a zeroed
// buffer instead. The name is copied under the lock and converted after it is released.
uint8_t* storedComputerName(const char* key)
{
    Store& s = store();
    std::string name;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!stringOf(item(s, key), &name))
            return nullptr;
    }
    return computerNameBuffer(name);
}

// Runs read(node) under the lock when key holds a node of that type: 1, else 0.
template <typename Read>
int readTyped(const char* key, plist_type type, Read read)
{
    if (!key)
        return 0;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    plist_t node = item(s, key);
    if (!node || plist_get_node_type(node) != type)
        return 0;
    // The mutex isn't recursive, so the callback must not call a PoConf function that locks.
    read(node);
    return 1;
}

} // namespace

int PoConf_ReadInt(const char* key, int defaultValue)
{
    if (!key)
        return defaultValue;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    int64_t v;
    // A negative number from PoConf_WriteInt is stored but reads back as the default: -5 returns
    // from numberOf as -5 and fails v < 0. Text such as "42" is accepted as 42.
    if (!numberOf(item(s, key), &v) || v < 0 || v > INT_MAX)
        return defaultValue;
    return static_cast<int>(v);
}

char* PoConf_ReadString(const char* key, const char* defaultValue)
{
    const char* fallback = defaultValue ? defaultValue : "";
    if (!key)
        return copyText(fallback);
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string value;
    bool found;
    if (isSecret(key)) {
        root(s); // loading moves a plain value into the credential store
        CCredentialStore* vault = secrets(s);
        found = vault && vault->Lookup(key, &value) == 1;
        if (!found) // the store is unreachable and could not take it yet
            found = stringOf(item(s, key), &value);
    } else {
        found = stringOf(item(s, key), &value);
    }
    return copyText(found && !value.empty() ? value : fallback);
}

int PoConf_WriteInt(const char* key, int value)
{
    if (!key)
        return -1;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Widening through int64_t extends the sign, which is what lets the readers' signed cast
    // recover a negative value.
    return setItem(s, key, plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(value))));
}

int PoConf_WriteString(const char* key, const char* value)
{
    if (!key || !value)
        return -1;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (isSecret(key)) {
        // Must come first: it makes s.root valid for the lookup below, and it lets a first load
        // migrate an old plain value before the new one is stored or cleared, not after.
        root(s);
        CCredentialStore* vault = secrets(s);
        if (!vault)
            return -1;
        // Writing an empty string clears the secret.
        int rc = value[0] ? vault->Store(key, value) : vault->Clear(key);
        if (rc != 0)
            return -1;
        // A plain value the store could not take earlier is stale now.
        if (plist_dict_get_item(s.root.get(), key)) {
            plist_dict_remove_item(s.root.get(), key);
            save(s);
        }
        return 1;
    }
    return setItem(s, key, plist_new_string(value));
}

int PoConf_Remove(const char* key)
{
    if (!key)
        return -1;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    int rc = 1;
    if (isSecret(key)) {
        CCredentialStore* vault = secrets(s);
        if (!vault || vault->Clear(key) != 0)
            rc = -1;
    }
    // The check avoids rewriting the file for a key that isn't there; an absent key is not an
    // error.
    if (plist_dict_get_item(root(s), key)) {
        plist_dict_remove_item(s.root.get(), key);
        if (save(s) != 0)
            rc = -1;
    }
    return rc;
}

int PoConf_Sync()
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Unsaved changes survive this call, since root() doesn't reload while the store is dirty.
    root(s);
    if (!s.dirty)
        return 1;
    return save(s) == 0 ? 1 : 0;
}

int PoConf_ReadStringArray(const char* key, std::vector<std::string>* out)
{
    out->clear();
    return readTyped(key, PLIST_ARRAY, [out](plist_t node) {
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            std::string text;
            plist_t entry = plist_array_get_item(node, i);
            // The type is checked before stringOf() because that would also turn numbers into
            // text.
            if (entry && plist_get_node_type(entry) == PLIST_STRING && stringOf(entry, &text))
                out->push_back(std::move(text));
        }
    });
}

int PoConf_WriteStringArray(const char* key, const std::vector<std::string>& values)
{
    if (!key || isSecret(key))
        return -1;
    plist_t array = plist_new_array();
    for (const std::string& v : values)
        plist_array_append_item(array, plist_new_string(v.c_str()));
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The array already owns its strings; setItem() now hands the array to the dictionary, so
    // nothing is freed here.
    return setItem(s, key, array);
}

int PoConf_ReadDict(const char* key, std::map<std::string, std::string>* out)
{
    out->clear();
    return readTyped(key, PLIST_DICT, [out](plist_t node) {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (!iter)
            return;
        for (;;) {
            char* name = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &name, &value);
            // A null name marks the end. Each name is a copy to be freed, while the value still
            // belongs to the dictionary.
            if (!name)
                break;
            std::string text;
            if (value && plist_get_node_type(value) == PLIST_STRING && stringOf(value, &text))
                (*out)[name] = std::move(text);
            free(name);
        }
        free(iter);
    });
}

int PoConf_WriteDict(const char* key, const std::map<std::string, std::string>& values)
{
    if (!key || isSecret(key))
        return -1;
    plist_t dict = plist_new_dict();
    for (const auto& [name, value] : values)
        plist_dict_set_item(dict, name.c_str(), plist_new_string(value.c_str()));
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces the whole stored dictionary; entries missing from values are not kept.
    return setItem(s, key, dict);
}

uint8_t* PoConf_GetComputerName()
{
    return storedComputerName("ComputerName");
}

uint8_t* PoConf_GetComputerNameTmp()
{
    return storedComputerName("ComputerNameTmp");
}

uint8_t* PoConf_GetDefaultComputerName()
{
    utsname u{};
    if (uname(&u) != 0)
        u.nodename[0] = 0;
    size_t full = strnlen(u.nodename, sizeof u.nodename);
    // 16 bytes of UTF-8 make at most 16 units, so the cut name fits. With 15 ASCII letters and a
    // two-byte character, full is 17 and byte 16 is a continuation byte, so len drops to 15 and
    // the character is left out whole.
    size_t len = full < 16 ? full : 16;
    // Never cut inside a UTF-8 sequence.
    while (len > 0 && len < full && (static_cast<unsigned char>(u.nodename[len]) & 0xC0) == 0x80)
        --len;
    return computerNameBuffer(std::string(u.nodename, len));
}

std::string PoConf_GetFilePath()
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Before the first load this works out the path without reading the file or fixing the
    // location.
    return s.loaded ? s.path : currentPath();
}

void PoConf_SetCredentialStore(std::unique_ptr<CCredentialStore> store)
{
    // The parameter hides the function store(), hence the :: prefix. Passing null makes secrets()
    // create the default store at next need.
    Store& s = ::store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.secrets = std::move(store);
}

// Unsaved changes are dropped, and so is a credential store set by PoConf_SetCredentialStore(),
// which must be set again afterwards. The stamp can stay, as load() overwrites it.
void PoConf_Reset()
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded = false;
    s.dirty = false;
    s.path.clear();
    s.root.reset();
    s.secrets.reset();
}
