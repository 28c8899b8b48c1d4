// Credential store in a private file, for systems without a Secret Service.

#include "Credentials.h"
#include "PoDebugLog.h"
#include "UserFiles.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

// One mebibyte, the limit given to UserFiles_Read; it also keeps the size within the 32 bits the
// plist parser takes.
constexpr size_t kMaxFileSize = 1 << 20;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Keeps no values in memory between calls: Lookup, Store and Clear each load the whole file, and a
// change writes all of it back. The mutex makes load, change and save one step for callers of the
// same object.
class CCredentialFile final : public CCredentialStore {
public:
    explicit CCredentialFile(std::string path) : m_path(std::move(path)) {}

    std::string Name() const override { return "file " + m_path; }

    int Lookup(const char* key, std::string* value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PlistPtr root;
        if (load(&root) != 0)
            return -1;
        // The node still belongs to root and must not be freed on its own.
        plist_t node = plist_dict_get_item(root.get(), key);
        // An item of another type than string counts as absent.
        if (!node || plist_get_node_type(node) != PLIST_STRING)
            return 0;
        char* text = nullptr;
        plist_get_string_val(node, &text);
        if (!text)
            return -1;
        value->assign(text);
        // libplist hands out an allocated copy of the string, which the caller has to free.
        free(text);
        return 1;
    }

    int Store(const char* key, const char* value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PlistPtr root;
        if (load(&root) != 0)
            return -1;
        // The dictionary takes over the new string node and replaces an item already under this
        // key.
        plist_dict_set_item(root.get(), key, plist_new_string(value));
        return save(root.get());
    }

    int Clear(const char* key) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PlistPtr root;
        if (load(&root) != 0)
            return -1;
        // Nothing to remove means nothing to write, so the file stays untouched and is not created
        // either.
        if (!plist_dict_get_item(root.get(), key))
            return 0;
        plist_dict_remove_item(root.get(), key);
        return save(root.get());
    }

private:
    // A missing file is an empty store. A file that cannot be opened is an
    // error; one that opens but is no property list is renamed aside (kept,
    // never overwritten) and the store starts empty, so it works again.
    int load(PlistPtr* root)
    {
        std::string data;
        if (UserFiles_Read(m_path, &data, kMaxFileSize) != 0) {
            // errno has to be read before another call can change it. Failures other than a
            // missing file stop here, so that Store cannot replace contents it was unable to read.
            if (errno != ENOENT)
                return -1;
            root->reset(plist_new_dict());
            return 0;
        }
        // Stays null for an empty file and for one that does not parse; both are then set aside
        // like a file whose root is no dictionary.
        plist_t parsed = nullptr;
        if (!data.empty())
            plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &parsed);
        // Ownership passes to root before the type is checked, so a root of the wrong type is
        // freed too.
        root->reset(parsed);
        if (parsed && plist_get_node_type(parsed) == PLIST_DICT)
            return 0;
        std::string aside = UserFiles_SetAside(m_path);
        // If the old file could not be moved, failing here keeps a later save from overwriting it.
        if (aside.empty())
            return -1;
        DEBUGLOG_OSX("[Credentials] unreadable secrets file kept as %s.", aside.c_str());
        root->reset(plist_new_dict());
        return 0;
    }

    int save(plist_t root)
    {
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        if (!xml)
            return -1;
        size_t slash = m_path.rfind('/');
        int rc = -1;
        // A path without a slash lies in the current directory and needs no directory made.
        if (slash == std::string::npos || UserFiles_MakeDirs(m_path.substr(0, slash), 0700) == 0)
            rc = UserFiles_WriteAtomic(m_path, xml, length, 0600);
        plist_to_xml_free(xml);
        return rc;
    }

    std::mutex m_mutex;
    std::string m_path;
};

} // namespace

std::unique_ptr<CCredentialStore> Credentials_NewFile(const std::string& path)
{
    return std::make_unique<CCredentialFile>(path);
}

std::string Credentials_DefaultFilePath()
{
    std::string dir = UserFiles_ConfigDir();
    // Empty when no configuration directory is known.
    return dir.empty() ? std::string() : dir + "/com.quenbrook.RavlonMac.secrets";
}
