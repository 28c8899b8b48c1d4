/*
 * Puts the file store and the Secret Service store through the same storing, lookup, overwriting
 * and clearing, then tests what is special to each. The fixture builds the backend under test in a
 * fresh folder and gives each test its own key, cleared before and after. Lookup answers 1 for
 * found, 0 for not found and -1 for an error; Store and Clear answer 0 on success. Cases that need
 * a session bus without the service, or no bus, run in a child process and report through its exit
 * code.
 */
#include "Credentials.h"

#include "support/SecretServiceSession.h"
#include "support/Subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace {

// The factory takes a folder for the file backend; the Secret Service one ignores it.
struct Backend {
    const char* name;
    std::function<std::unique_ptr<CCredentialStore>(const std::string& dir)> make;
};

void PrintTo(const Backend& backend, std::ostream* os)
{
    *os << backend.name;
}

class CredentialsTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        store = GetParam().make(dir.path());
        ASSERT_TRUE(store) << "backend " << GetParam().name << " did not open";
        // Keys differ per test so that tests sharing one keyring stay apart.
        key = std::string("Test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterised test contains a slash: "StoreLookupOverwriteClear/File" ends
        // up as the key "Test.StoreLookupOverwriteClear.File".
        for (char& c : key)
            if (c == '/')
                c = '.';
        // The keyring can outlive a single test, so an entry left under this key would spoil the
        // first lookup.
        store->Clear(key.c_str());
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even if SetUp stopped at its assertion, and then there is no
        // store.
        if (store)
            store->Clear(key.c_str());
    }
    // Declared before the store and so destroyed after it: the folder is still there while the
    // store shuts down.
    CTempDir dir;
    std::unique_ptr<CCredentialStore> store;
    std::string key;
};

TEST_P(CredentialsTest, StoreLookupOverwriteClear)
{
    std::string value = "stale";
    EXPECT_EQ(store->Lookup(key.c_str(), &value), 0);
    ASSERT_EQ(store->Store(key.c_str(), "first"), 0);
    ASSERT_EQ(store->Lookup(key.c_str(), &value), 1);
    EXPECT_EQ(value, "first");
    ASSERT_EQ(store->Store(key.c_str(), "second"), 0);
    ASSERT_EQ(store->Lookup(key.c_str(), &value), 1);
    EXPECT_EQ(value, "second");
    EXPECT_EQ(store->Clear(key.c_str()), 0);
    EXPECT_EQ(store->Lookup(key.c_str(), &value), 0);
    EXPECT_EQ(store->Clear(key.c_str()), 0); // clearing nothing is fine
}

TEST_P(CredentialsTest, KeysAreSeparateAndTextIsKeptExactly)
{
    // This key begins with the other one, so a store that matched by prefix would mix them up.
    const std::string other = key + ".other";
    // Characters beyond ASCII, markup signs, quotes and a tab have to come back byte for byte,
    // whatever escaping the backend uses.
    const std::string text = "pässwörd ☃ <&> \"'\t end";
    ASSERT_EQ(store->Store(key.c_str(), text.c_str()), 0);
    ASSERT_EQ(store->Store(other.c_str(), "x"), 0);
    std::string value;
    ASSERT_EQ(store->Lookup(key.c_str(), &value), 1);
    EXPECT_EQ(value, text);
    // TearDown clears only key, so the second entry has to go here. That also shows that clearing
    // one leaves the other alone.
    EXPECT_EQ(store->Clear(other.c_str()), 0);
    ASSERT_EQ(store->Lookup(key.c_str(), &value), 1);
    EXPECT_EQ(value, text);
}

std::unique_ptr<CCredentialStore> makeFile(const std::string& dir)
{
    // Nothing here creates the folder "sub"; the store has to make it before it can write.
    return Credentials_NewFile(dir + "/sub/secrets");
}

std::unique_ptr<CCredentialStore> makeSecretService(const std::string&)
{
    // The session comes first, because the store needs its bus. If it is not ready, the reason is
    // recorded and SetUp still gets the result of the attempt.
    CSecretServiceSession& session = SharedSecretServiceSession();
    if (!session.ready())
        ADD_FAILURE() << session.error();
    return Credentials_NewSecretService();
}

INSTANTIATE_TEST_SUITE_P(Backends, CredentialsTest,
                         ::testing::Values(Backend{"File", makeFile}, Backend{"SecretService", makeSecretService}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks both directions, writing here and reading with the tool, then the reverse. This works
// only if both sides label an item in the same way.
TEST(CredentialsSecretService, ItemsAreSharedWithSecretTool)
{
    CSecretServiceSession& session = SharedSecretServiceSession();
    ASSERT_TRUE(session.ready()) << session.error();
    auto store = Credentials_NewSecretService();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Name(), "Secret Service");
    ASSERT_EQ(store->Store("Interop.Ours", "from-us"), 0);
    EXPECT_EQ(session.lookupWithSecretTool("Interop.Ours"), "from-us");
    ASSERT_TRUE(session.storeWithSecretTool("Interop.Theirs", "from-tool"));
    std::string value;
    ASSERT_EQ(store->Lookup("Interop.Theirs", &value), 1);
    EXPECT_EQ(value, "from-tool");
    // The session is shared with other tests, so both items are removed.
    store->Clear("Interop.Ours");
    store->Clear("Interop.Theirs");
}

TEST(CredentialsSecretService, NoBusMeansNoSecretService)
{
    // Run in a fresh process: libsecret keeps its connection for the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program anew for the child, so it inherits no open
    // connection. Both variables are removed because a session bus can be found by its address or
    // by its socket in the runtime folder.
    EXPECT_EXIT(
        {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("XDG_RUNTIME_DIR");
            exit(Credentials_NewSecretService() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CredentialsSecretService, BusWithoutServiceFallsBackToTheFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes 2 to 5 tell which step failed: the bus, a service found where none should be, no
    // default store, or the wrong store name. The inner block is needed because exit does not
    // destroy local objects; the folder and the bus are cleaned up at its end. The last argument
    // must match what the child writes to stderr.
    EXPECT_EXIT(
        {
            int result;
            {
                CTempDir home;
                CSecretServiceSession bareBus(false);
                setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
                std::unique_ptr<CCredentialStore> store;
                if (!bareBus.ready())
                    result = 2;
                else if (Credentials_NewSecretService() != nullptr)
                    result = 3;
                else if (!(store = Credentials_NewDefault()))
                    result = 4;
                else
                    result = store->Name() == "file " + home.path() + "/com.quenbrook.RavlonMac.secrets" ? 0 : 5;
            }
            exit(result);
        },
        ::testing::ExitedWithCode(0), "secrets are kept in the file");
}

TEST(CredentialsFile, FileIsPrivateAndAnUnreadableOneIsKeptAside)
{
    CTempDir dir;
    const std::string path = dir / "secrets";
    auto store = Credentials_NewFile(path);
    ASSERT_EQ(store->Store("SecurityCode", "1234"), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the lookup. That lookup finds nothing, and the store after it must work again.
    std::ofstream(path) << "not a property list";
    std::string value;
    EXPECT_EQ(store->Lookup("SecurityCode", &value), 0);
    EXPECT_EQ(store->Store("SecurityCode", "5678"), 0);
    ASSERT_EQ(store->Lookup("SecurityCode", &value), 1);
    EXPECT_EQ(value, "5678");
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // rfind with position 0 can match only at the start, so this skips names without the
        // prefix.
        if (entry.path().filename().string().rfind("secrets.corrupt-", 0) != 0)
            continue;
        std::ifstream in(entry.path());
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                  "not a property list");
        ++kept;
    }
    // Exactly one copy, although several calls followed the damage.
    EXPECT_EQ(kept, 1);

    // A file that cannot be opened at all (here: a folder) is an error, not an empty store.
    auto broken = Credentials_NewFile(dir.path());
    EXPECT_EQ(broken->Lookup("SecurityCode", &value), -1);
    EXPECT_EQ(broken->Store("SecurityCode", "x"), -1);
}

} // namespace
