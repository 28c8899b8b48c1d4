/*
 * Checks that typed preferences survive in a property list file while secrets go to a separate
 * credential store. Tests work from both sides: some plant a file with writeFile and read it
 * through the PoConf calls, others write through those calls and inspect the file. A reopen
 * between the two makes the next read start from what is stored. The store can be swapped on
 * reopen, which lets the tests cover a file store, one that fails and the Secret Service.
 */
#include "PoConf.h"

#include "Credentials.h"
#include "PoUtils.h"
#include "UserFiles.h"
#include "support/SecretServiceSession.h"
#include "support/Subprocess.h"
#include "support/TempPreferences.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Binary mode keeps the bytes as they are for exact comparison. A missing file reads as an empty
// string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the content is written out before
// the caller reopens.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The body goes in unescaped, so callers pass finished XML elements.
std::string plistWith(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Takes ownership of the string and frees it after copying. A null becomes the text "(null)", so
// it cannot pass for an empty value.
std::string takeString(char* s)
{
    std::string out = s ? s : "(null)";
    PoUtils_Free(s);
    return out;
}

// A credential store that cannot be reached, like a locked or absent keyring.
class CDeadStore final : public CCredentialStore {
public:
    std::string Name() const override { return "dead"; }
    // An error is -1, distinct from the 1 of a value that was found, and the output string is left
    // untouched.
    int Lookup(const char*, std::string*) override { return -1; }
    int Store(const char*, const char*) override { return -1; }
    int Clear(const char*) override { return -1; }
};

// Gives each test its own preference folder and file store paths.
class PoConfTest : public ::testing::Test {
protected:
    // The hook is global, so it is cleared after each test and cannot fire in the next one.
    void TearDown() override { UserFiles_SetBeforeRenameHook(nullptr); }
    void reopen(std::unique_ptr<CCredentialStore> secrets = nullptr) { prefs.reopen(std::move(secrets)); }
    CTempPreferences prefs;
    // These are built from prefs and must stay declared after it, since members are initialised in
    // the order of declaration.
    const std::string& dirPath = prefs.dir();
    const std::string file = prefs.plistPath();
    const std::string secretsPath = prefs.secretsPath();
};

TEST_F(PoConfTest, IntegersRoundTripAndBadValuesGiveTheDefault)
{
    // A value must lie between 0 and INT_MAX: 2147483647 is kept, one more or -7 gives the default
    // 2500. A real is cut, 12.9 to 12, and a string counts only if all of it is a number, so "12a"
    // is refused.
    struct Case {
        const char* stored; // XML of the value, or NULL for an absent key
        int expected;
    } cases[] = {
        {nullptr, 2500},
        {"<integer>-7</integer>", 2500},
        {"<integer>0</integer>", 0},
        {"<integer>2147483647</integer>", INT_MAX},
        {"<integer>2147483648</integer>", 2500},
        {"<true/>", 1},
        {"<real>12.9</real>", 12},
        {"<string>123</string>", 123},
        {"<string>12a</string>", 2500},
        {"<array/>", 2500},
    };
    for (const Case& c : cases) {
        // The null case writes a valid file with an empty dictionary, so it tests a missing key
        // and not a missing file.
        writeFile(file, plistWith(c.stored ? std::string("<key>ServerPort</key>") + c.stored + "\n" : ""));
        reopen();
        EXPECT_EQ(PoConf_ReadInt("ServerPort", 2500), c.expected) << (c.stored ? c.stored : "absent");
    }
    EXPECT_EQ(PoConf_WriteInt("ServerPort", 2517), 1);
    EXPECT_EQ(PoConf_ReadInt("ServerPort", 2500), 2517); // seen at once, before any sync
    EXPECT_EQ(PoConf_Sync(), 1);
    reopen();
    EXPECT_EQ(PoConf_ReadInt("ServerPort", 2500), 2517);
}

TEST_F(PoConfTest, StringsAreStoredAsUtf8Unchanged)
{
    // Mixes UTF-8 sequences of one to four bytes with the characters XML has to escape, so both
    // the encoding and the escaping must be undone on reading.
    const std::string name = "Wohnzimmer-Mäc ☃ 日本 \xF0\x9F\x98\x80 <&>";
    EXPECT_EQ(PoConf_WriteString("RendevousUserId", name.c_str()), 1);
    reopen();
    EXPECT_EQ(takeString(PoConf_ReadString("RendevousUserId", "")), name);
    // Searches only the part without <&>, which looks different in the file because it is escaped.
    EXPECT_NE(readFile(file).find("Wohnzimmer-Mäc ☃ 日本"), std::string::npos);
    // Absent and empty give a fresh copy of the default; numbers read as text.
    EXPECT_EQ(takeString(PoConf_ReadString("ServerVersion", "1.0")), "1.0");
    EXPECT_EQ(PoConf_WriteString("ServerVersion", ""), 1);
    EXPECT_EQ(takeString(PoConf_ReadString("ServerVersion", "1.0")), "1.0");
    // Even an empty default comes back as an allocated string that the caller has to free.
    char* empty = PoConf_ReadString("SecurityCode", "");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    PoUtils_Free(empty);
    PoConf_WriteInt("EncBitRate", 2000);
    EXPECT_EQ(takeString(PoConf_ReadString("EncBitRate", "")), "2000");
}

TEST_F(PoConfTest, ArraysAndDictionariesRoundTrip)
{
    // The empty last entry must survive as an entry and not be dropped.
    const std::vector<std::string> folders = {"/home/u/Movies", "/media/ä ö", ""};
    const std::map<std::string, std::string> info = {{"a.mp4", "10|100"}, {"Film ☃.mkv", "0|5400"}};
    EXPECT_EQ(PoConf_WriteStringArray("MultimediaFoldersName", folders), 1);
    EXPECT_EQ(PoConf_WriteDict("MediaInfo", info), 1);
    reopen();
    std::vector<std::string> gotFolders;
    std::map<std::string, std::string> gotInfo;
    EXPECT_EQ(PoConf_ReadStringArray("MultimediaFoldersName", &gotFolders), 1);
    EXPECT_EQ(gotFolders, folders);
    EXPECT_EQ(PoConf_ReadDict("MediaInfo", &gotInfo), 1);
    EXPECT_EQ(gotInfo, info);
    // The wrong kind, or nothing, reads as empty.
    EXPECT_EQ(PoConf_ReadStringArray("MediaInfo", &gotFolders), 0);
    // The vector still held the folders from the earlier read, so this shows that a failed read
    // clears the output.
    EXPECT_TRUE(gotFolders.empty());
    EXPECT_EQ(PoConf_ReadDict("Missing", &gotInfo), 0);
    EXPECT_TRUE(gotInfo.empty());
    // Entries that are not text are skipped.
    writeFile(file, plistWith("<key>L</key><array><string>a</string><integer>3</integer><string>b</string></array>\n"));
    reopen();
    EXPECT_EQ(PoConf_ReadStringArray("L", &gotFolders), 1);
    EXPECT_EQ(gotFolders, (std::vector<std::string>{"a", "b"}));
}

// Checks place, permissions and format of the file, then the fallback folder under HOME.
TEST_F(PoConfTest, FileIsAPrivateXmlPropertyListInTheConfigFolder)
{
    EXPECT_EQ(PoConf_GetFilePath(), file);
    PoConf_WriteInt("ShowInLan", 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(readFile(file).rfind("<?xml", 0), 0u);
    EXPECT_NE(readFile(file).find("<key>ShowInLan</key>"), std::string::npos);

    // Without XDG_CONFIG_HOME: ~/.config, created when missing.
    CTempDir home;
    const char* oldHome = getenv("HOME");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    std::string savedHome = oldHome ? oldHome : "";
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", home.path().c_str(), 1);
    // The reset comes after the environment change, so that the path is worked out anew, and
    // before the store is set, so that secrets stay in the test's own file.
    PoConf_Reset();
    PoConf_SetCredentialStore(Credentials_NewFile(secretsPath));
    EXPECT_EQ(PoConf_WriteInt("ShowInLan", 0), 1);
    EXPECT_TRUE(std::filesystem::exists(home / ".config/com.quenbrook.RavlonMac.plist"));
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
}

// The other process is played by a rename over the file, without a reopen. The default is 1 as
// well, so a read of 0 can only come from the new file.
TEST_F(PoConfTest, ChangesByAnotherProcessAreSeen)
{
    PoConf_WriteInt("AutoMute", 1);
    writeFile(file + ".new", plistWith("<key>AutoMute</key><integer>0</integer>\n"));
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    EXPECT_EQ(PoConf_ReadInt("AutoMute", 1), 0);
}

// The write runs in a forked child, so the hook and the exit do not touch this process. Code 9
// shows that the hook was reached; 0 would mean the write finished without calling it.
TEST_F(PoConfTest, CrashBeforeTheRenameLeavesTheOldFileIntact)
{
    ASSERT_EQ(PoConf_WriteString("RendevousUserId", "old-account"), 1);
    const std::string before = readFile(file);
    // The child writes a new value and dies after its temporary file is
    // complete, before the rename: the moment a power cut would hurt most.
    EXPECT_EXIT(
        {
            UserFiles_SetBeforeRenameHook([](const char*) { _exit(9); });
            PoConf_WriteString("RendevousUserId", "new-account");
            _exit(0);
        },
        ::testing::ExitedWithCode(9), "");
    // Compares every byte, not just the one value, so a partly written file would show.
    EXPECT_EQ(readFile(file), before);
    reopen();
    EXPECT_EQ(takeString(PoConf_ReadString("RendevousUserId", "")), "old-account");
    // The next write goes through as usual.
    EXPECT_EQ(PoConf_WriteString("RendevousUserId", "new-account"), 1);
    reopen();
    EXPECT_EQ(takeString(PoConf_ReadString("RendevousUserId", "")), "new-account");
}

TEST_F(PoConfTest, CorruptFileGivesDefaultsAndIsKeptAside)
{
    // Three kinds of damage: XML that breaks off, an empty file, and well-formed XML whose top
    // element is an array instead of a dictionary.
    for (const std::string& junk : {std::string("<?xml version=\"1.0\"?><plist><dict><key>Ser"), std::string(),
                                    std::string("<plist version=\"1.0\"><array/></plist>")}) {
        writeFile(file, junk);
        reopen();
        EXPECT_EQ(PoConf_ReadInt("ServerPort", 2500), 2500);
        EXPECT_FALSE(std::filesystem::exists(file));
        int asideCount = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dirPath)) {
            if (entry.path().filename().string().find(".corrupt-") == std::string::npos)
                continue;
            ++asideCount;
            // Only a copy with exactly the damaged bytes is removed. One that was altered would
            // stay behind and raise the count of the next round to 2.
            if (readFile(entry.path()) == junk)
                std::filesystem::remove(entry.path());
        }
        EXPECT_EQ(asideCount, 1) << "junk '" << junk << "'";
        // The damaged file was moved away, so this write has to start a new one.
        EXPECT_EQ(PoConf_WriteInt("ServerPort", 2600), 1);
        EXPECT_EQ(PoConf_ReadInt("ServerPort", 2500), 2600);
    }
}

// Neither the secret nor the name of its key may appear in the file; the ordinary ServerPort is
// written along with them so that there is a file to look at.
TEST_F(PoConfTest, SecretsNeverReachThePreferenceFile)
{
    ASSERT_EQ(PoConf_WriteString("SecurityCode", "s3cr3t-code"), 1);
    ASSERT_EQ(PoConf_WriteString("RendevousUserPw", "hub-pässword"), 1);
    ASSERT_EQ(PoConf_WriteInt("ServerPort", 2500), 1);
    EXPECT_EQ(takeString(PoConf_ReadString("SecurityCode", "")), "s3cr3t-code");
    reopen();
    EXPECT_EQ(takeString(PoConf_ReadString("SecurityCode", "")), "s3cr3t-code");
    EXPECT_EQ(takeString(PoConf_ReadString("RendevousUserPw", "")), "hub-pässword");
    const std::string content = readFile(file);
    EXPECT_EQ(content.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(content.find("SecurityCode"), std::string::npos);
    EXPECT_EQ(content.find("RendevousUserPw"), std::string::npos);
    // A secret key takes only a string; an array is refused rather than written to the file as an
    // ordinary preference.
    EXPECT_EQ(PoConf_WriteStringArray("SecurityCode", {"x"}), -1);

    // A store that refuses: the write fails, and still nothing goes to the file.
    reopen(std::make_unique<CDeadStore>());
    EXPECT_EQ(PoConf_WriteString("SecurityCode", "other"), -1);
    EXPECT_EQ(readFile(file).find("other"), std::string::npos);
}

// A secret found in the preference file is moved to the store on first access, but deleted from
// the file only once the store has it.
TEST_F(PoConfTest, PlainSecretOfAnEarlierInstallationMovesToTheStore)
{
    writeFile(file, plistWith("<key>SecurityCode</key><string>legacy-code</string>\n"
                              "<key>ServerPort</key><integer>2600</integer>\n"));
    // The store is down at first: the value is still read and left in place.
    reopen(std::make_unique<CDeadStore>());
    // The file holds the only copy while the store fails, so deleting it now would lose the
    // secret.
    EXPECT_EQ(takeString(PoConf_ReadString("SecurityCode", "")), "legacy-code");
    EXPECT_NE(readFile(file).find("legacy-code"), std::string::npos);

    reopen();
    EXPECT_EQ(PoConf_ReadInt("ServerPort", 2500), 2600); // any first access migrates
    EXPECT_EQ(readFile(file).find("legacy-code"), std::string::npos);
    EXPECT_EQ(readFile(file).find("SecurityCode"), std::string::npos);
    EXPECT_EQ(takeString(PoConf_ReadString("SecurityCode", "")), "legacy-code");
    std::string inStore;
    // Looks into the store through a separate object on the same path, bypassing PoConf, to show
    // that the value really arrived there.
    EXPECT_EQ(Credentials_NewFile(secretsPath)->Lookup("SecurityCode", &inStore), 1);
    EXPECT_EQ(inStore, "legacy-code");
    EXPECT_EQ(PoConf_ReadInt("ServerPort", 2500), 2600);
}

// Both places hold a value here. The one in the store is kept, and the plain one is dropped from
// the file without replacing it.
TEST_F(PoConfTest, StoreValueWinsOverAStalePlainValue)
{
    ASSERT_EQ(Credentials_NewFile(secretsPath)->Store("RendevousUserPw", "current"), 0);
    writeFile(file, plistWith("<key>RendevousUserPw</key><string>stale</string>\n"));
    reopen();
    EXPECT_EQ(takeString(PoConf_ReadString("RendevousUserPw", "")), "current");
    EXPECT_EQ(readFile(file).find("stale"), std::string::npos);
}

// Repeats the migration against the real service on the session bus instead of the file store.
TEST_F(PoConfTest, SecretsGoToTheSecretServiceAndMigrateThere)
{
    CSecretServiceSession& session = SharedSecretServiceSession();
    ASSERT_TRUE(session.ready()) << session.error();
    writeFile(file, plistWith("<key>RendevousUserPw</key><string>legacy-hub-pw</string>\n"));
    // No store injected: the Secret Service on the bus is chosen.
    PoConf_Reset();
    EXPECT_EQ(takeString(PoConf_ReadString("RendevousUserPw", "")), "legacy-hub-pw");
    // An outside tool reads the secret, so the check does not rely on the code that wrote it.
    EXPECT_EQ(session.lookupWithSecretTool("RendevousUserPw"), "legacy-hub-pw");
    EXPECT_EQ(readFile(file).find("legacy-hub-pw"), std::string::npos);
    ASSERT_EQ(PoConf_WriteString("SecurityCode", "kc-code"), 1);
    EXPECT_EQ(session.lookupWithSecretTool("SecurityCode"), "kc-code");
    EXPECT_EQ(readFile(file).find("kc-code"), std::string::npos);
    // With the service in use, no secrets file may appear beside the preferences.
    EXPECT_FALSE(std::filesystem::exists(dirPath + "/com.quenbrook.RavlonMac.secrets"));
    // The session is shared, so what this test stored is removed again.
    EXPECT_EQ(PoConf_Remove("SecurityCode"), 1);
    EXPECT_EQ(PoConf_Remove("RendevousUserPw"), 1);
    EXPECT_EQ(session.lookupWithSecretTool("SecurityCode"), "");
}

// Joins two bytes per unit, low byte first: F6 00 gives 0x00F6. It stops at a zero unit or after
// 16, since a full name leaves no room for a terminator.
std::vector<uint16_t> unitsOf(const uint8_t* buffer)
{
    std::vector<uint16_t> units;
    for (int i = 0; i < 16 && (buffer[2 * i] || buffer[2 * i + 1]); ++i)
        units.push_back(static_cast<uint16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8)));
    return units;
}

TEST_F(PoConfTest, ComputerNamesAreSixteenUtf16Units)
{
    // Null means that no name is stored, unlike the zeroed buffer that an unusable name gives
    // below.
    EXPECT_EQ(PoConf_GetComputerName(), nullptr);
    EXPECT_EQ(PoConf_GetComputerNameTmp(), nullptr);
    // The limit counts UTF-16 units: 16 letters fit, while 17 give an empty name and are not cut.
    // The emoji takes two units, D83D and DE00, so it makes 17 after 15 letters. Invalid UTF-8
    // gives an empty name as well.
    struct Case {
        std::string name;
        std::vector<uint16_t> units;
    } cases[] = {
        {"ABCDEFGHIJKLMNOP", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'}},
        {"ABCDEFGHIJKLMNOPQ", {}},
        {"Größe", {'G', 'r', 0xF6, 0xDF, 'e'}},
        {"\xF0\x9F\x98\x80" "x", {0xD83D, 0xDE00, 'x'}},
        {"ABCDEFGHIJKLMNO\xF0\x9F\x98\x80", {}}, // 17 units
        {"bad\xFF", {}},
    };
    for (const Case& c : cases) {
        PoConf_WriteString("ComputerName", c.name.c_str());
        PoConf_WriteString("ComputerNameTmp", c.name.c_str());
        for (uint8_t* buffer : {PoConf_GetComputerName(), PoConf_GetComputerNameTmp()}) {
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(unitsOf(buffer), c.units) << c.name;
            // Everything behind the name must be zero; for "Größe" with its 5 units that starts at
            // byte 10.
            for (int i = 2 * static_cast<int>(c.units.size()); i < PO_CONF_COMPUTER_NAME_BYTES; ++i)
                EXPECT_EQ(buffer[i], 0);
            PoUtils_Free(buffer);
        }
    }
}

// A host name that is too long is cut, unlike a stored name: of 20 letters the first 16 remain.
// The child exits with 2 if its setup failed and with 1 if the name is wrong, so the two can be
// told apart.
TEST_F(PoConfTest, DefaultComputerNameIsTheHostNameCutToSixteen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a private UTS namespace (root)";
    // In a child with its own host name, so the machine's stays as it is.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("abcdefghijklmnopqrst", 20) != 0)
                _exit(2);
            uint8_t* buffer = PoConf_GetDefaultComputerName();
            std::vector<uint16_t> units = unitsOf(buffer);
            _exit(units == std::vector<uint16_t>(std::begin(u"abcdefghijklmnop"), std::end(u"abcdefghijklmnop") - 1)
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// All keys share one file, so a write that worked from an old state of it would lose another
// thread's value.
TEST_F(PoConfTest, ManyThreadsReadAndWrite)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::string key = "Key" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                PoConf_WriteInt(key.c_str(), i);
                // No other thread writes this key, so the value must match exactly even while the
                // rest changes.
                EXPECT_EQ(PoConf_ReadInt(key.c_str(), -1), i);
                // Key0 changes all the time, so its value is not checked; the call only adds reads
                // that compete with the writes.
                takeString(PoConf_ReadString("Key0", ""));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Each loop ends at 49, and the reopen shows that the last value of all four threads reached
    // the file.
    reopen();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(PoConf_ReadInt(("Key" + std::to_string(t)).c_str(), -1), 49);
}

} // namespace
