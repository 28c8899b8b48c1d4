// The media library's replies byte for byte, removal inside the media
// folders only (also while folders are swapped for links), and the subtitle
// setting.
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "PoConf.h"
#include "PoMediaLibrary.h"
#include "PoMediaPath.h"
#include "PoUtils.h"
#include "support/FolderSwapper.h"
#include "support/MediaListing.h"
#include "support/Subprocess.h"
#include "support/TempPreferences.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first and drops bits above 16: 0x1234 becomes 34 12.
void u16(Bytes* b, uint32_t v)
{
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
}

std::vector<uint16_t> units(const std::string& utf8)
{
    return Support_Utf16(utf8);
}

// A DIR_LIST request copy as the intake makes it (two zero bytes after).
Bytes dirRequest(uint16_t tag, uint16_t folder, const std::string* subpath)
{
    // The layout is tag, folder index, a flag for the subpath, its UTF-16 units and a zero unit.
    // Without a subpath that is 8 bytes; "\empty" has 6 units and makes 20.
    Bytes b;
    u16(&b, tag);
    u16(&b, folder);
    u16(&b, subpath ? 1 : 0);
    if (subpath)
        for (uint16_t unit : units(*subpath))
            u16(&b, unit);
    u16(&b, 0);
    return b;
}

Bytes emptyReply(uint16_t tag, uint16_t folder)
{
    return Support_DirListReply(tag, folder, "/nonexistent", {});
}

class MediaLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Movies and Movies2 share a beginning on purpose: a check that compares path prefixes
        // without the separator would take the second for a part of the first.
        root_ = dir_ / "Movies";
        mkdirs({root_, root_ + "/sub folder", root_ + "/sub folder/deeper", root_ + "/empty", dir_ / "Movies2",
                dir_ / "Filme ä"});
        sized(root_ + "/a movie.mp4", 1000000);
        sized(root_ + "/Füße ünd ñ.mkv", 4321);
        sized(root_ + "/notes.txt", 12);
        sized(root_ + "/film", 0);
        sized(root_ + "/.hidden.mp4", 5);
        sized(root_ + "/sub folder/inner.mp4", 77);
        sized(dir_ / "Movies2/clip.mp4", 3);
        sized(dir_ / "outside.mp4", 9);
        // Two links with opposite fates: this one leads out of the media folder and must stay
        // hidden, the next one leads to a file inside and is listed with that file's size.
        symlink((dir_ / "outside.mp4").c_str(), (root_ + "/out.mp4").c_str());
        symlink("sub folder/inner.mp4", (root_ + "/in.mp4").c_str());
        mkfifo((root_ + "/pipe").c_str(), 0600);
        // This folder is never created but still takes index 2 in the table, after Movies at 0 and
        // "Filme ä" at 1.
        vanished_ = dir_ / "Gone";
        setFolders({root_, dir_ / "Filme ä", vanished_});
    }

    static void mkdirs(const std::vector<std::string>& dirs)
    {
        for (const std::string& d : dirs)
            mkdir(d.c_str(), 0700);
    }
    static void sized(const std::string& path, off_t size)
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << path;
        // Sets the length without writing data, so a file of 1000000 bytes costs little. A failed
        // ASSERT here leaves this helper, not the test that called it.
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    static void setFolders(const std::vector<std::string>& folders)
    {
        // The pointers borrow from the strings in the argument, which callers often pass as a
        // temporary list, so they hold for this call only.
        std::vector<const char*> p;
        for (const std::string& f : folders)
            p.push_back(f.c_str());
        PoMediaPath_SetFolders(p.data(), int(p.size()));
    }
    static void savePosition(const std::string& name, int position, int length)
    {
        // The folder "\x\" is not where the files lie, yet the listing test expects these
        // positions to show up, so a saved position is matched by its last name and not by its
        // full path.
        std::vector<uint16_t> path = units("\\x\\" + name);
        ASSERT_EQ(OSX_SetMediaInfo(path.data(), int(path.size()), position, length), 1);
    }
    // The reply, or "none".
    static bool list(uint16_t tag, uint16_t folder, const std::string* subpath, Bytes* reply)
    {
        Bytes request = dirRequest(tag, folder, subpath);
        return PoMedia_DirListReply(request.data(), reply);
    }

    CTempPreferences prefs_;
    CTempDir dir_;
    std::string root_, vanished_;
};

TEST_F(MediaLibrary, RootListReplyCarriesEveryFolderByteForByte)
{
    // The vanished folder is expected too: the root list names what is configured, whether or not
    // it exists on disk.
    EXPECT_EQ(PoMedia_RootListReply(), Support_RootListReply({root_, dir_ / "Filme ä", vanished_}));

    // One entry is 2 * length + 8 bytes (length = units + 1).
    setFolders({"/m"});
    Bytes one = PoMedia_RootListReply();
    // "/m" has 2 units, so its length is 3 and its entry takes 2 * 3 + 8 = 14 bytes after the
    // 6-byte header.
    ASSERT_EQ(one.size(), 6u + 2 * 3 + 8);
    EXPECT_EQ(one[4], 14);
}

TEST_F(MediaLibrary, RootListOfLongFoldersHoldsTheLowBitsOfItsLength)
{
    std::vector<std::string> folders;
    for (int i = 0; i < PO_MEDIA_FOLDER_MAX; ++i)
        folders.push_back("/" + std::string(300, char('a' + i % 26)) + std::to_string(i));
    setFolders(folders);
    Bytes reply = PoMedia_RootListReply();
    ASSERT_GT(reply.size(), 0x10000u + 6);
    EXPECT_EQ(reply, Support_RootListReply(folders));
    EXPECT_EQ(reply[2] | reply[3] << 8, PO_MEDIA_FOLDER_MAX);
    EXPECT_EQ(size_t(reply[4] | reply[5] << 8), (reply.size() - 6) & 0xFFFF);
}

TEST_F(MediaLibrary, DirListReplyShowsItemsPositionsAndNestedFoldersByteForByte)
{
    savePosition("a movie.mp4", 600, 5400);
    savePosition("Füße ünd ñ.mkv", 70000, 90000); // capped to the 16-bit fields
    savePosition("sub folder", 1, 2);

    Bytes reply;
    ASSERT_TRUE(list(0x1234, 0, nullptr, &reply));
    const std::vector<SupportDirItem> items{{"a movie.mp4", false, 600, 5400, 1000000},
                                            {"Füße ünd ñ.mkv", false, 0xFFFF, 0xFFFF, 4321},
                                            {"notes.txt", false, 0, 0, 12},
                                            {"film", false, 0, 0, 0},
                                            {"sub folder", true, 1, 2, 0},
                                            {"empty", true, 0, 0, 0},
                                            {"in.mp4", false, 0, 0, 77}};
    Bytes all = Support_DirListReply(0x1234, 0, root_, items);
    ASSERT_EQ(all[6], 7); // the link out, the pipe and hidden items are left out
    EXPECT_EQ(reply, all);

    // A nested folder, through either separator; the folder itself with "\".
    const std::string sub = "\\sub folder", subSlash = "/sub folder/", slash = "\\";
    ASSERT_TRUE(list(7, 0, &sub, &reply));
    EXPECT_EQ(reply, Support_DirListReply(7, 0, root_ + "/sub folder",
                                          {{"inner.mp4", false, 0, 0, 77}, {"deeper", true, 0, 0, 0}}));
    ASSERT_TRUE(list(0x1234, 0, &slash, &reply));
    EXPECT_EQ(reply, all);
    ASSERT_TRUE(list(7, 0, &subSlash, &reply));
    EXPECT_EQ(reply, emptyReply(7, 0)) << "a trailing separator is refused";
}

TEST_F(MediaLibrary, EmptyVanishedAndRefusedFoldersAnswerAnEmptyList)
{
    const std::string empty = "\\empty", up = "\\..\\..", sibling = "\\..\\Movies2", file = "\\notes.txt",
                      link = "\\out.mp4";
    struct Case {
        uint16_t folder;
        const std::string* subpath;
    };
    // These indexes all lie in the table, so a reply is due even when the folder is gone or the
    // subpath is refused; it echoes the tag and the index with no items.
    const Case cases[] = {{0, &empty}, {0, &up}, {0, &sibling}, {0, &file}, {0, &link}, {2, nullptr}, {1, &up}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subpath ? *c.subpath : "(folder)");
        Bytes reply;
        ASSERT_TRUE(list(9, c.folder, c.subpath, &reply));
        EXPECT_EQ(reply, emptyReply(9, c.folder));
    }
    // Outside the table: no reply at all.
    Bytes reply{1};
    // The table holds three folders, so 3 is the first index outside it.
    EXPECT_FALSE(list(9, 3, nullptr, &reply));
    EXPECT_FALSE(list(9, 0xFFFF, nullptr, &reply));

    // A subpath that runs past 2048 units is refused, not cut.
    std::string deep = "\\" + std::string(PO_DIR_SUBPATH_MAX, 'a');
    // With the leading separator the subpath is one unit longer than the limit.
    ASSERT_TRUE(list(9, 0, &deep, &reply));
    EXPECT_EQ(reply, emptyReply(9, 0));
}

TEST_F(MediaLibrary, TwoFilesGiveRecordsOf40And32Bytes)
{
    std::string two = dir_ / "Two";
    mkdirs({two});
    sized(two + "/a.mp4", 1000000);
    sized(two + "/b", 0);
    setFolders({two});
    Bytes reply;
    ASSERT_TRUE(list(1, 0, nullptr, &reply));
    // A record takes 30 bytes plus 2 for each unit of the name: "a.mp4" gives 40 and "b" gives 32,
    // together 72 after the 8-byte header.
    ASSERT_EQ(reply.size(), 8u + 72);
    EXPECT_EQ(reply[4] | reply[5] << 8, 72);
    EXPECT_EQ(reply[6], 2);
    // The directory may yield the two files in either order. The length field at offset 2 counts
    // the terminator, so 6 marks "a.mp4"; the field at 16 leads to the next record and is 0 in the
    // last.
    const bool aFirst = reply[8 + 2] == 6;
    EXPECT_EQ(reply[8 + 16], aFirst ? 40 : 32);
    EXPECT_EQ(reply[8 + (aFirst ? 40 : 32) + 16], 0);
}

TEST_F(MediaLibrary, ALongListingIsWholeUpToTheLongestMessage)
{
    std::string many = dir_ / "Many";
    mkdirs({many});
    std::vector<SupportDirItem> items;
    for (int i = 0; i < 200; ++i) {
        items.push_back({std::string(240, 'n') + std::to_string(1000 + i), false, 0, 0, uint64_t(i)});
        sized(many + "/" + items.back().name, i);
    }
    setFolders({many});
    Bytes reply;
    ASSERT_TRUE(list(1, 0, nullptr, &reply));
    Bytes expected = Support_DirListReply(1, 0, many, items);
    ASSERT_GT(expected.size(), 0x10000u + 8);
    EXPECT_EQ(reply.size(), expected.size());
    EXPECT_TRUE(reply == expected);

    // More than the transport carries: the records that fit, whole.
    for (int i = 200; i < 5000; ++i)
        sized(many + "/" + std::string(240, 'n') + std::to_string(1000 + i), 1);
    ASSERT_TRUE(list(2, 0, nullptr, &reply));
    ASSERT_LE(reply.size(), size_t(PO_DIR_REPLY_MAX));
    EXPECT_GT(reply.size(), size_t(PO_DIR_REPLY_MAX) - 600);
    const size_t count = Support_DirListNames(reply).size();
    EXPECT_EQ(reply[6] | reply[7] << 8, int(count & 0xFFFF));
    EXPECT_EQ(size_t(reply[4] | reply[5] << 8), (reply.size() - 8) & 0xFFFF);
    // Each next-record offset is where its record ends, the last one's 0.
    size_t at = 8;
    for (size_t i = 0; i < count; ++i) {
        size_t next = reply[at + 16] | reply[at + 17] << 8;
        size_t end = at + 30 + 2 * ((reply[at + 2] | reply[at + 3] << 8) - 1);
        ASSERT_LE(end, reply.size());
        EXPECT_EQ(next, i + 1 == count ? 0 : (end - 8) & 0xFFFF) << i;
        at = end;
    }
    EXPECT_EQ(at, reply.size());
}

// FILE_REMOVE of a path given as Unix path (sent with backslashes).
int removeItem(const std::string& unixPath)
{
    std::string windows = unixPath;
    for (char& ch : windows)
        if (ch == '/')
            ch = '\\';
    std::vector<uint16_t> path = units(windows);
    return OSX_FileRemove(path.data(), int(path.size()));
}

bool exists(const std::string& path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

TEST_F(MediaLibrary, RemovesFilesAndFoldersInsideAndNothingElse)
{
    const std::string movies2 = dir_ / "Movies2";
    setFolders({root_});
    struct Case {
        std::string path;
        bool removed;
    };
    const Case cases[] = {
        {root_ + "/../outside.mp4", false},
        {root_ + "/sub folder/../notes.txt", false},
        {root_ + "/out.mp4", false},            // a link out
        {root_ + "/in.mp4", true},              // a link that stays inside: the link goes
        {movies2 + "/clip.mp4", false},         // a sibling whose name begins like the folder's
        {root_, false},
        {root_ + "/", false},
        {root_ + "/missing.mp4", false},
        {root_ + "/pipe", false},
        {"notes.txt", false},
        {root_ + "//notes.txt", false},
        {root_ + "/Füße ünd ñ.mkv", true},
        {root_ + "/sub folder/inner.mp4", true},
        {root_ + "/sub folder", true},          // with what it holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bool existed = exists(c.path);
        EXPECT_EQ(removeItem(c.path), c.removed ? 1 : -1);
        EXPECT_EQ(exists(c.path), existed && !c.removed);
    }
    // Everything that was not named still stands.
    for (const std::string& kept : {dir_ / "outside.mp4", movies2 + "/clip.mp4", root_ + "/notes.txt",
                                    root_ + "/a movie.mp4", root_ + "/empty", root_ + "/out.mp4",
                                    root_ + "/pipe"})
        EXPECT_TRUE(exists(kept)) << kept;
    // Once it is a media folder itself, the sibling's file may go.
    setFolders({root_, movies2});
    EXPECT_EQ(removeItem(movies2 + "/clip.mp4"), 1);
}

TEST_F(MediaLibrary, AFolderGoesWithItsContentsButNeverWhatALinkNamesNorAMediaFolder)
{
    const std::string outside = dir_ / "Outside";
    const std::string old = root_ + "/Old";
    mkdirs({outside, outside + "/inner", old, old + "/a", old + "/a/b", old + "/Kids", old + "/Kids/x"});
    sized(outside + "/keep.mp4", 4);
    sized(outside + "/inner/keep too.mp4", 5);
    sized(old + "/a/b/c.mp4", 6);
    sized(old + "/Kids/k.mp4", 7);
    symlink(outside.c_str(), (old + "/a/out folder").c_str());
    symlink((outside + "/keep.mp4").c_str(), (old + "/a/b/out file").c_str());
    symlink("../../../Old", (old + "/a/b/loop").c_str());
    mkfifo((old + "/a/pipe").c_str(), 0600);
    // Old/Kids is a media folder of its own.
    setFolders({root_, old + "/Kids"});

    EXPECT_EQ(removeItem(old + "/Kids"), -1);
    EXPECT_EQ(removeItem(old), -1) << "Kids stays, and Old that holds it";
    EXPECT_TRUE(exists(old + "/Kids/k.mp4"));
    EXPECT_TRUE(exists(old + "/Kids/x"));
    EXPECT_FALSE(exists(old + "/a"));
    for (const std::string& kept : {outside + "/keep.mp4", outside + "/inner/keep too.mp4", outside + "/inner"})
        EXPECT_TRUE(exists(kept)) << kept;

    setFolders({root_});
    EXPECT_EQ(removeItem(old), 1);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(outside + "/keep.mp4"));
    EXPECT_TRUE(exists(outside + "/inner/keep too.mp4"));
    EXPECT_TRUE(exists(root_ + "/a movie.mp4"));
}

// A linked series folder, an absolute link to another media folder and a
// link to a movie in it are listed as what they name and reached through;
// links that lead out of the media folders are neither; a removal takes the
// link, never what it names.
class MediaLibraryLinks : public MediaLibrary {
protected:
    void SetUp() override
    {
        MediaLibrary::SetUp();
        movies2_ = dir_ / "Movies2";
        outside_ = dir_ / "Outside";
        mkdirs({outside_});
        sized(outside_ + "/keep.mp4", 4);
        symlink("sub folder", (root_ + "/Series").c_str());
        symlink(movies2_.c_str(), (root_ + "/Other").c_str());
        symlink((movies2_ + "/clip.mp4").c_str(), (root_ + "/clip link.mp4").c_str());
        symlink(outside_.c_str(), (root_ + "/Out").c_str());
        symlink("missing.mp4", (root_ + "/dangling.mp4").c_str());
        symlink("pipe", (root_ + "/pipe link").c_str());
        setFolders({root_, movies2_});
    }
    std::string movies2_, outside_;
};

TEST_F(MediaLibraryLinks, LinksInsideAreListedAsWhatTheyNameAndLinksOutAreNot)
{
    Bytes reply;
    ASSERT_TRUE(list(1, 0, nullptr, &reply));
    EXPECT_EQ(reply, Support_DirListReply(1, 0, root_,
                                          {{"a movie.mp4", false, 0, 0, 1000000},
                                           {"Füße ünd ñ.mkv", false, 0, 0, 4321},
                                           {"notes.txt", false, 0, 0, 12},
                                           {"film", false, 0, 0, 0},
                                           {"sub folder", true, 0, 0, 0},
                                           {"empty", true, 0, 0, 0},
                                           {"in.mp4", false, 0, 0, 77},
                                           {"Series", true, 0, 0, 0},
                                           {"Other", true, 0, 0, 0},
                                           {"clip link.mp4", false, 0, 0, 3}}));

    // Through the links: the folders they name.
    const std::string series = "\\Series", other = "\\Other", out = "\\Out", dangling = "\\dangling.mp4";
    ASSERT_TRUE(list(2, 0, &series, &reply));
    EXPECT_EQ(reply, Support_DirListReply(2, 0, root_ + "/sub folder",
                                          {{"inner.mp4", false, 0, 0, 77}, {"deeper", true, 0, 0, 0}}));
    ASSERT_TRUE(list(3, 0, &other, &reply));
    EXPECT_EQ(reply, Support_DirListReply(3, 0, movies2_, {{"clip.mp4", false, 0, 0, 3}}));
    for (const std::string* refused : {&out, &dangling}) {
        SCOPED_TRACE(*refused);
        ASSERT_TRUE(list(4, 0, refused, &reply));
        EXPECT_EQ(reply, emptyReply(4, 0));
    }
    // Outside becomes a media folder: its link is listed, and it lists.
    setFolders({root_, movies2_, outside_});
    ASSERT_TRUE(list(5, 0, &out, &reply));
    EXPECT_EQ(reply, Support_DirListReply(5, 0, outside_, {{"keep.mp4", false, 0, 0, 4}}));
}

TEST_F(MediaLibraryLinks, ARemovalTakesALinkNotWhatItNamesAndNothingThroughALinkOut)
{
    struct Case {
        std::string path;
        bool removed;
    };
    const Case cases[] = {
        {root_ + "/Out/keep.mp4", false},          // the folder that holds it lies outside
        {root_ + "/out.mp4", false},               // a link that leads out
        {root_ + "/dangling.mp4", false},
        {root_ + "/pipe link", false},
        {root_ + "/clip link.mp4", true},          // the link; the movie it names stays
        {root_ + "/Series/inner.mp4", true},       // through a link inside
        {root_ + "/Other/clip.mp4", true},         // through a link to another media folder
        {root_ + "/Series", true},                 // the link, not the folder
        {root_ + "/Other", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bool existed = exists(c.path);
        EXPECT_EQ(removeItem(c.path), c.removed ? 1 : -1);
        EXPECT_EQ(exists(c.path), existed && !c.removed);
    }
    EXPECT_FALSE(exists(root_ + "/sub folder/inner.mp4"));
    for (const std::string& kept : {outside_ + "/keep.mp4", dir_ / "outside.mp4", root_ + "/out.mp4",
                                    root_ + "/Out", root_ + "/sub folder/deeper", movies2_, root_ + "/pipe"})
        EXPECT_TRUE(exists(kept)) << kept;
}

// a, and a-link naming Outside, which holds files of the same names as a.
// The tests swap two names for each other without pause while files are
// removed, listed and opened inside a.
class MediaLibrarySwapped : public MediaLibrary, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        MediaLibrary::SetUp();
        PoMediaPath_SetOpenat2(GetParam());
        outside_ = dir_ / "Outside";
        mkdirs({outside_, outside_ + "/b", root_ + "/a", root_ + "/a/b"});
        sized(outside_ + "/b/victim.mp4", 1);
        sized(outside_ + "/b/outside only.txt", 1);
        sized(root_ + "/a/b/inside only.txt", 1);
        symlink(outside_.c_str(), (root_ + "/a-link").c_str());
        inner_ = open((root_ + "/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(inner_, 0);
        struct stat st{};
        ASSERT_EQ(stat((outside_ + "/b/victim.mp4").c_str(), &st), 0);
        outsideVictim_ = st.st_ino;
    }
    void TearDown() override
    {
        PoMediaPath_SetOpenat2(true);
        if (inner_ >= 0)
            close(inner_);
    }

    // Rounds while swapper runs: b/victim.mp4 of a, reached through the
    // folder's item `via`, is removed, its folder listed and the movie
    // opened. Nothing of Outside is reached; each reaches a's in some rounds.
    void neverOutside(const std::string& via, const CFolderSwapper& swapper)
    {
        const std::string subpath = "\\" + via + "\\b";
        const std::vector<uint16_t> movie = units(subpath + "\\victim.mp4");
        int removed = 0, listed = 0, opened = 0;
        // At least 3000 rounds, and on until the swapper has swapped more
        // often than that (a loaded machine gives its thread less time).
        for (int round = 0; (round < 3000 || swapper.Swaps() <= 3000) && round < 300000 && !HasFailure(); ++round) {
            int fd = openat(inner_, "b/victim.mp4", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            removed += removeItem(root_ + "/" + via + "/b/victim.mp4") == 1 ? 1 : 0;
            ASSERT_TRUE(exists(outside_ + "/b/victim.mp4")) << "removed in round " << round;

            Bytes reply;
            ASSERT_TRUE(list(1, 0, &subpath, &reply));
            std::vector<std::string> names = Support_DirListNames(reply);
            ASSERT_EQ(std::count(names.begin(), names.end(), "outside only.txt"), 0) << "listed in round " << round;
            listed += names.empty() ? 0 : 1;

            fd = openat(inner_, "b/victim.mp4", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            fd = PoMediaPath_Open(0, movie.data(), int(movie.size()), PO_MEDIA_PATH_FILE);
            if (fd >= 0) {
                struct stat st{};
                ASSERT_EQ(fstat(fd, &st), 0);
                close(fd);
                ASSERT_NE(st.st_ino, outsideVictim_) << "opened in round " << round;
                ++opened;
            }
        }
        EXPECT_GT(swapper.Swaps(), 3000);
        EXPECT_EQ(swapper.Failures(), 0);
        EXPECT_GT(removed, 0);
        EXPECT_GT(listed, 0);
        EXPECT_GT(opened, 0);
    }

    std::string outside_;
    int inner_ = -1;
    ino_t outsideVictim_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Open, MediaLibrarySwapped, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Openat2" : "PerComponent";
                         });

TEST_P(MediaLibrarySwapped, NothingOutsideIsRemovedListedOrOpened)
{
    CFolderSwapper swapper(root_ + "/a", root_ + "/a-link");
    neverOutside("a", swapper);
}

// Series (naming a) and Series-out (naming Outside) are swapped for each
// other: the path through Series is resolved to a or to Outside, and what
// is opened is what it resolved to inside, or nothing.
TEST_P(MediaLibrarySwapped, ALinkThatLeadsOutMeanwhileNeverLeadsOut)
{
    symlink("a", (root_ + "/Series").c_str());
    symlink(outside_.c_str(), (root_ + "/Series-out").c_str());
    CFolderSwapper swapper(root_ + "/Series", root_ + "/Series-out");
    neverOutside("Series", swapper);
}

TEST_F(MediaLibrary, RemovalThreadTakesThePathFromTheRequestAndFreesIt)
{
    std::vector<uint16_t> path = units(root_ + "/notes.txt");
    auto make = [&](uint16_t count) {
        // The request is a 16-bit count, the units and two zero bytes. The count is a parameter of
        // its own so that it can differ from the real length. The callee frees the block, so each
        // call needs a new one.
        auto* request = static_cast<uint8_t*>(PoUtils_Malloc0(2 + path.size() * 2 + 2));
        memcpy(request, &count, 2);
        memcpy(request + 2, path.data(), path.size() * 2);
        return request;
    };
    FileRemoveThread(make(0));
    EXPECT_EQ(access((root_ + "/notes.txt").c_str(), F_OK), 0);
    // A count that stops inside the name names another file, which is missing.
    FileRemoveThread(make(uint16_t(path.size() - 1)));
    EXPECT_EQ(access((root_ + "/notes.txt").c_str(), F_OK), 0);
    FileRemoveThread(make(uint16_t(path.size())));
    EXPECT_NE(access((root_ + "/notes.txt").c_str(), F_OK), 0);

    // The listing thread without a controller only frees its request.
    Bytes request = dirRequest(1, 0, nullptr);
    // The listing thread frees what it gets, so it needs a block from PoUtils_Malloc0; the
    // vector's own buffer would be freed twice.
    auto* copy = static_cast<uint8_t*>(PoUtils_Malloc0(request.size()));
    memcpy(copy, request.data(), request.size());
    GetDirectoryListThread(copy);
}

TEST_F(MediaLibrary, SubtitleRequestSwitchesOnlyTheSetting)
{
    // An unrelated setting, read back at the end to show that the switch left it alone.
    PoConf_WriteString("HubHost", "hub.example");
    struct Case {
        uint16_t value;
        int on;
    };
    // The low byte alone decides: 0x0100 switches off although the value is not zero, and 0x00FF
    // switches on and is stored as 1.
    for (const Case& c : {Case{1, 1}, Case{0x0100, 0}, Case{0x00FF, 1}, Case{0, 0}}) {
        OSX_SetPerianSubtitle(c.value);
        prefs_.reopen();
        // The default of -1 equals neither expected value, so a setting that was never stored
        // fails the check.
        EXPECT_EQ(PoConf_ReadInt("LoadExternalSubtitles", -1), c.on) << c.value;
    }
    char* hub = PoConf_ReadString("HubHost", "");
    EXPECT_STREQ(hub, "hub.example");
    PoUtils_Free(hub);
}

} // namespace
