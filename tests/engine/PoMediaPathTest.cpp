// The media folders, the resolver every client path goes through, and the
// saved play positions.
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "PoConf.h"
#include "PoMediaPath.h"
#include "support/Subprocess.h"
#include "support/TempPreferences.h"

namespace {

// Widens each byte to one unit and adds no terminator. It is right for ASCII only: a byte above
// 0x7F would be sign-extended where char is signed.
std::vector<uint16_t> utf16(const std::string& ascii)
{
    return std::vector<uint16_t>(ascii.begin(), ascii.end());
}

class MediaPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = dir_ / "Movies";
        mkdir(root_.c_str(), 0700);
        mkdir((dir_ / "Movies2").c_str(), 0700);
        mkdir((root_ + "/sub").c_str(), 0700);
        touch(root_ + "/film.mp4");
        touch(root_ + "/sub/a b.mov");
        touch(dir_ / "Movies2/clip.mp4");
        touch(dir_ / "outside.mp4");
        // The targets of out.mp4 and sibling.mp4 exist, so refusing these links can only come from
        // where they lead, not from a missing file.
        symlink((dir_ / "outside.mp4").c_str(), (root_ + "/out.mp4").c_str());
        symlink((dir_ / "Movies2/clip.mp4").c_str(), (root_ + "/sibling.mp4").c_str());
        // A relative target is looked up from the directory that holds the link, so this one stays
        // within root_.
        symlink("sub/a b.mov", (root_ + "/in.mov").c_str());
        const char* folders[] = {root_.c_str()};
        PoMediaPath_SetFolders(folders, 1);
    }

    static void touch(const std::string& path) { std::ofstream(path) << "x"; }

    // The path of what PoMediaPath_Open opened, or "-" when it refused.
    static std::string openedPath(int folder, const std::vector<uint16_t>& sub, PO_MEDIA_PATH_KIND kind = PO_MEDIA_PATH_FILE)
    {
        return nameOf(PoMediaPath_Open(folder, sub.data(), int(sub.size()), kind));
    }
    // The path the descriptor names (closed), or "-" for -1.
    static std::string nameOf(int fd)
    {
        if (fd < 0)
            return "-";
        char target[PATH_MAX] = {};
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        int flags = fcntl(fd, F_GETFD);
        close(fd);
        if (n <= 0 || !(flags & FD_CLOEXEC))
            return "?";
        return target;
    }

    CTempPreferences prefs_;
    CTempDir dir_;
    std::string root_;
};

// Both ways of opening beneath the folder: openat2 and openat per component.
class MediaPathBothWays : public MediaPath, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        MediaPath::SetUp();
        PoMediaPath_SetOpenat2(GetParam());
    }
    void TearDown() override { PoMediaPath_SetOpenat2(true); }
};

INSTANTIATE_TEST_SUITE_P(Open, MediaPathBothWays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Openat2" : "PerComponent";
                         });

TEST_P(MediaPathBothWays, OpensInsideTheFolderAndRefusesEverythingElse)
{
    symlink("sub", (root_ + "/sublink").c_str());
    mkfifo((root_ + "/pipe").c_str(), 0600);
    struct Case {
        const char* subpath;
        const char* expected; // relative to the folder, "-" refused
    };
    const Case cases[] = {
        {"\\film.mp4", "/film.mp4"},
        {"\\sub\\a b.mov", "/sub/a b.mov"},
        {"/sub/a b.mov", "/sub/a b.mov"},
        {"\\in.mov", "/sub/a b.mov"},        // a link that stays inside: what it names
        {"\\sublink\\a b.mov", "/sub/a b.mov"}, // a link on the way that stays inside
        {"\\..\\..\\etc\\passwd", "-"},
        {"\\sub\\..\\film.mp4", "-"},        // ".." even where it would stay inside
        {"\\.\\film.mp4", "-"},
        {"\\sub\\\\a b.mov", "-"},         // empty component
        {"\\film.mp4\\", "-"},
        {"\\out.mp4", "-"},                  // a link out of the folder
        {"\\sibling.mp4", "-"},              // into "Movies2" beside "Movies"
        {"\\sub", "-"},                      // a folder, not a file
        {"\\pipe", "-"},                     // refused without waiting for a writer
        {"\\missing.mp4", "-"},
        {"", "-"},
        {"\\", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subpath);
        std::string want = std::string(c.expected) == "-" ? "-" : root_ + c.expected;
        EXPECT_EQ(openedPath(0, utf16(c.subpath)), want);
    }
    EXPECT_EQ(openedPath(1, utf16("\\film.mp4")), "-"); // folder index past the list
    EXPECT_EQ(openedPath(-1, utf16("\\film.mp4")), "-");

    // A file opens for reading and blocks as usual.
    std::vector<uint16_t> film = utf16("\\film.mp4");
    int fd = PoMediaPath_Open(0, film.data(), int(film.size()), PO_MEDIA_PATH_FILE);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
    close(fd);

    // Folders, the media folder itself among them, and where a link to one
    // inside leads.
    EXPECT_EQ(openedPath(0, utf16("\\sub"), PO_MEDIA_PATH_DIRECTORY), root_ + "/sub");
    EXPECT_EQ(openedPath(0, utf16(""), PO_MEDIA_PATH_DIRECTORY), root_);
    EXPECT_EQ(openedPath(0, utf16("\\"), PO_MEDIA_PATH_DIRECTORY), root_);
    EXPECT_EQ(openedPath(0, utf16("\\film.mp4"), PO_MEDIA_PATH_DIRECTORY), "-");
    EXPECT_EQ(openedPath(0, utf16("\\sublink"), PO_MEDIA_PATH_DIRECTORY), root_ + "/sub");
}

TEST_P(MediaPathBothWays, LinksLeadWhereverTheyNameInsideAMediaFolderAndNowhereElse)
{
    // Movies2 is a media folder too; Outside is none.
    const std::string movies2 = dir_ / "Movies2", outside = dir_ / "Outside";
    mkdir(outside.c_str(), 0700);
    touch(outside + "/clip.mp4");
    mkdir((root_ + "/Shows").c_str(), 0700);
    mkdir((root_ + "/Shows/S1").c_str(), 0700);
    touch(root_ + "/Shows/S1/ep.mp4");
    symlink("Shows/S1", (root_ + "/Series").c_str());                 // a linked series folder
    symlink(movies2.c_str(), (root_ + "/Other").c_str());             // another media folder
    symlink((movies2 + "/clip.mp4").c_str(), (root_ + "/clip link.mp4").c_str());
    symlink("../Series/ep.mp4", (root_ + "/sub/ep link.mp4").c_str()); // through another link
    symlink(".", (root_ + "/self").c_str());
    symlink("..", (root_ + "/up").c_str());
    symlink(outside.c_str(), (root_ + "/Out").c_str());
    symlink("../Outside/clip.mp4", (root_ + "/up.mp4").c_str());
    symlink("missing.mp4", (root_ + "/dangling.mp4").c_str());
    symlink("loop.mp4", (root_ + "/loop.mp4").c_str());
    const char* folders[] = {root_.c_str(), movies2.c_str()};
    PoMediaPath_SetFolders(folders, 2);
    struct Case {
        const char* subpath;
        PO_MEDIA_PATH_KIND kind;
        std::string expected; // "-" refused
    };
    const Case cases[] = {
        {"\\Series\\ep.mp4", PO_MEDIA_PATH_FILE, root_ + "/Shows/S1/ep.mp4"},
        {"\\Series", PO_MEDIA_PATH_DIRECTORY, root_ + "/Shows/S1"},
        {"\\Other\\clip.mp4", PO_MEDIA_PATH_FILE, movies2 + "/clip.mp4"},
        {"\\Other", PO_MEDIA_PATH_DIRECTORY, movies2},
        {"\\clip link.mp4", PO_MEDIA_PATH_FILE, movies2 + "/clip.mp4"},
        {"\\sibling.mp4", PO_MEDIA_PATH_FILE, movies2 + "/clip.mp4"},
        {"\\sub\\ep link.mp4", PO_MEDIA_PATH_FILE, root_ + "/Shows/S1/ep.mp4"},
        {"\\self\\self\\film.mp4", PO_MEDIA_PATH_FILE, root_ + "/film.mp4"},
        {"\\self", PO_MEDIA_PATH_DIRECTORY, root_},
        {"\\up", PO_MEDIA_PATH_DIRECTORY, "-"},                // the folder that holds the media folders
        {"\\up\\Movies2\\clip.mp4", PO_MEDIA_PATH_FILE, movies2 + "/clip.mp4"}, // back inside
        {"\\up\\outside.mp4", PO_MEDIA_PATH_FILE, "-"},
        {"\\Out", PO_MEDIA_PATH_DIRECTORY, "-"},
        {"\\Out\\clip.mp4", PO_MEDIA_PATH_FILE, "-"},
        {"\\up.mp4", PO_MEDIA_PATH_FILE, "-"},
        {"\\out.mp4", PO_MEDIA_PATH_FILE, "-"},
        {"\\dangling.mp4", PO_MEDIA_PATH_FILE, "-"},
        {"\\loop.mp4", PO_MEDIA_PATH_FILE, "-"},
        {"\\Series", PO_MEDIA_PATH_FILE, "-"},                 // a folder, not a file
        {"\\clip link.mp4", PO_MEDIA_PATH_DIRECTORY, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subpath);
        std::string resolved = "unchanged";
        std::vector<uint16_t> sub = utf16(c.subpath);
        EXPECT_EQ(nameOf(PoMediaPath_Open(0, sub.data(), int(sub.size()), c.kind, &resolved)), c.expected);
        EXPECT_EQ(resolved, c.expected == "-" ? "unchanged" : c.expected);
    }
    // From the other media folder back through the first.
    symlink((root_ + "/Series").c_str(), (movies2 + "/Series").c_str());
    EXPECT_EQ(openedPath(1, utf16("\\Series\\ep.mp4")), root_ + "/Shows/S1/ep.mp4");

    // The folder that holds an item, wherever its links lead; the item itself
    // is not resolved.
    struct Parent {
        std::string path;
        std::string folder; // "-" refused
        std::string name;
    };
    const Parent parents[] = {
        {root_ + "/Series/ep.mp4", root_ + "/Shows/S1", "ep.mp4"},
        {root_ + "/Other/clip.mp4", movies2, "clip.mp4"},
        {root_ + "/Other", root_, "Other"},
        {root_ + "/clip link.mp4", root_, "clip link.mp4"},
        {root_ + "/up/Movies2/clip.mp4", movies2, "clip.mp4"},
        {root_ + "/self/film.mp4", root_, "film.mp4"},
        {root_ + "/Out/clip.mp4", "-", ""},
        {root_ + "/up/outside.mp4", "-", ""},
        {root_ + "/up/Movies2", "-", ""},
        {root_ + "/dangling.mp4/x", "-", ""},
    };
    for (const Parent& c : parents) {
        SCOPED_TRACE(c.path);
        std::string name = "unchanged";
        EXPECT_EQ(nameOf(PoMediaPath_OpenParent(c.path.c_str(), &name)), c.folder);
        EXPECT_EQ(name, c.folder == "-" ? "unchanged" : c.name);
    }

    // What a link leads to, as the listing describes it: files and folders
    // inside, the media folders themselves among them.
    const std::pair<std::string, std::string> targets[] = {
        {root_ + "/Series", root_ + "/Shows/S1"}, {root_ + "/Other", movies2},
        {root_ + "/self", root_},                 {root_ + "/clip link.mp4", movies2 + "/clip.mp4"},
        {root_ + "/up", "-"},                     {root_ + "/Out", "-"},
        {root_ + "/up.mp4", "-"},                 {root_ + "/dangling.mp4", "-"},
        {root_ + "/loop.mp4", "-"},
    };
    mkfifo((root_ + "/pipe").c_str(), 0600);
    symlink("pipe", (root_ + "/pipe link").c_str());
    for (const auto& [link, target] : targets) {
        SCOPED_TRACE(link);
        EXPECT_EQ(nameOf(PoMediaPath_OpenTarget(link)), target);
    }
    EXPECT_EQ(PoMediaPath_OpenTarget(root_ + "/pipe link"), -1);
}

TEST_P(MediaPathBothWays, TheItemOfAWholePathIsFoundInItsFolder)
{
    // The folder as stored by way of a link, and with a separator too many.
    std::string viaLink = dir_ / "link to Movies";
    symlink(root_.c_str(), viaLink.c_str());
    symlink("sub", (root_ + "/sublink").c_str());
    const std::string stored[] = {viaLink + "/", dir_ / "Movies2"};
    const char* folders[] = {stored[0].c_str(), stored[1].c_str()};
    PoMediaPath_SetFolders(folders, 2);
    struct Case {
        std::string path;
        std::string folder; // what the descriptor names, "-" refused
        std::string name;
    };
    const Case cases[] = {
        {viaLink + "/sub/a b.mov", root_ + "/sub", "a b.mov"},
        {root_ + "/sub/a b.mov", root_ + "/sub", "a b.mov"},  // the canonical form
        {root_ + "/film.mp4", root_, "film.mp4"},
        {root_ + "/sub", root_, "sub"},
        {dir_ / "Movies2/clip.mp4", dir_ / "Movies2", "clip.mp4"},
        {root_ + "/sublink/a b.mov", root_ + "/sub", "a b.mov"}, // a link on the way, inside
        {root_ + "/sub/../../outside.mp4", "-", ""},
        {root_ + "/sub//a b.mov", "-", ""},
        {root_ + "/sub/", "-", ""},
        {root_, "-", ""},                                     // the folder itself
        {viaLink, "-", ""},
        {dir_ / "outside.mp4", "-", ""},
        {"film.mp4", "-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string name = "unchanged";
        EXPECT_EQ(nameOf(PoMediaPath_OpenParent(c.path.c_str(), &name)), c.folder);
        if (c.folder != "-") {
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST_F(MediaPath, RefusesNulInsideUnpairedSurrogatesAndPathsTheLimitWouldCut)
{
    std::vector<uint16_t> terminated = utf16("\\film.mp4");
    terminated.push_back(0);
    terminated.push_back(0);
    EXPECT_EQ(openedPath(0, terminated), root_ + "/film.mp4");

    std::vector<uint16_t> nul = utf16("\\film.mp4");
    nul.insert(nul.begin() + 3, 0);
    EXPECT_EQ(openedPath(0, nul), "-");

    // U+1F3AC as a pair is a name; either half alone is not.
    touch(root_ + "/\xF0\x9F\x8E\xAC.mp4");
    std::vector<uint16_t> pair = {'\\', 0xD83C, 0xDFAC, '.', 'm', 'p', '4'};
    EXPECT_EQ(openedPath(0, pair), root_ + "/\xF0\x9F\x8E\xAC.mp4");
    EXPECT_EQ(openedPath(0, {'\\', 0xD83C, '.', 'm', 'p', '4'}), "-");
    EXPECT_EQ(openedPath(0, {'\\', 0xDFAC, '.', 'm', 'p', '4'}), "-");

    // A path longer than the limit, even one that would name a file once cut.
    std::string longName(PO_MEDIA_PATH_MAX, 'a');
    EXPECT_EQ(openedPath(0, utf16("\\" + longName)), "-");
}

TEST_F(MediaPath, FoldersLoadFromTheSettingsCutToTheirLengthAndDefaultToTheVideosFolder)
{
    std::string home = dir_ / "home";
    mkdir(home.c_str(), 0700);
    // The new home directory is empty and the test creates neither Videos nor Filme, so the
    // default folder is taken from the configuration without having to exist.
    setenv("HOME", home.c_str(), 1);
    char folder[PO_MEDIA_PATH_MAX];

    // Nothing stored and no user-dirs.dirs: ~/Videos.
    EXPECT_EQ(ReloadMediaPath(), 1);
    ASSERT_GE(PoMediaPath_GetFolder(0, folder, sizeof folder), 0);
    EXPECT_EQ(std::string(folder), home + "/Videos");

    // $HOME inside the quoted value is expanded. The temporary stream closes at the end of the
    // statement, so the file is complete before the reload reads it.
    std::ofstream(prefs_.dir() + "/user-dirs.dirs") << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    EXPECT_EQ(ReloadMediaPath(), 1);
    ASSERT_GE(PoMediaPath_GetFolder(0, folder, sizeof folder), 0);
    EXPECT_EQ(std::string(folder), home + "/Filme");

    // Stored entries: each as long as its stored length says; 130 load as 128.
    std::vector<std::string> names, lengths;
    // Entry 3 is stored as "/media/folder3-extra" with length 14, which leaves "/media/folder3".
    // The two arrays are matched by position and must stay in step.
    for (int i = 0; i < 130; ++i) {
        names.push_back("/media/folder" + std::to_string(i) + "-extra");
        lengths.push_back(std::to_string(std::string("/media/folder" + std::to_string(i)).size()));
    }
    PoConf_WriteStringArray("MultimediaFoldersName", names);
    PoConf_WriteStringArray("MultimediaFoldersNameLength", lengths);
    EXPECT_EQ(ReloadMediaPath(), PO_MEDIA_FOLDER_MAX);
    ASSERT_GE(PoMediaPath_GetFolder(3, folder, sizeof folder), 0);
    EXPECT_EQ(std::string(folder), "/media/folder3");
    // With 128 entries the last valid index is 127.
    EXPECT_EQ(PoMediaPath_GetFolder(128, folder, sizeof folder), -1);
    EXPECT_EQ(PoMediaPath_GetFolder(3, folder, 5), -1); // not cut into a short buffer

    // Written back: names and lengths (units + 1) in table order.
    const char* two[] = {"/srv/Filme", "/srv/Serien"};
    PoMediaPath_SetFolders(two, 2);
    EXPECT_EQ(WriteMediaPath(), 1);
    PoConf_ReadStringArray("MultimediaFoldersName", &names);
    PoConf_ReadStringArray("MultimediaFoldersNameLength", &lengths);
    EXPECT_EQ(names, (std::vector<std::string>{"/srv/Filme", "/srv/Serien"}));
    // "/srv/Filme" has 10 units and is written as 11, "/srv/Serien" has 11 and is written as 12.
    EXPECT_EQ(lengths, (std::vector<std::string>{"11", "12"}));
    EXPECT_EQ(ReloadMediaPath(), 2);
}

TEST_F(MediaPath, PlayPositionsAreKeptPerFileName)
{
    std::vector<uint16_t> path = utf16("\\sub\\film.mp4");
    EXPECT_EQ(OSX_SetMediaInfo(path.data(), int(path.size()), 600, 5400), 1);
    std::map<std::string, std::string> info;
    ASSERT_EQ(PoConf_ReadDict("MediaInfo", &info), 1);
    // The key is the last path component only and the value is position, bar, length. Files of the
    // same name in different folders therefore share one entry.
    EXPECT_EQ(info["film.mp4"], "600|5400");

    int position = -1, length = -1;
    EXPECT_EQ(OSX_GetMediaInfo("film.mp4", &position, &length), 1);
    EXPECT_EQ(position, 600);
    EXPECT_EQ(length, 5400);
    // Reset so that a failed lookup can be seen to leave the position alone. "film" is only the
    // start of a stored name, and names must match whole.
    position = length = -1;
    EXPECT_EQ(OSX_GetMediaInfo("film", &position, &length), 0);
    EXPECT_EQ(position, -1);

    // A key of an earlier version with NULs after the name is updated, not
    // doubled.
    info.clear();
    // The explicit count of 9 keeps the two NULs after the seven characters; without it the string
    // would end at the first NUL.
    info[std::string("old.mp4\0\0", 9)] = "1|2";
    PoConf_WriteDict("MediaInfo", info);
    std::vector<uint16_t> old = utf16("old.mp4");
    EXPECT_EQ(OSX_SetMediaInfo(old.data(), int(old.size()), 0, 90), 1);
    PoConf_ReadDict("MediaInfo", &info);
    EXPECT_EQ(info.size(), 1u);
    EXPECT_EQ(OSX_GetMediaInfo("old.mp4", &position, &length), 1);
    // Position 0 is stored like any other value and replaces the old 1.
    EXPECT_EQ(position, 0);
    EXPECT_EQ(length, 90);

    // Nothing follows the last separator, so there is no name to store under and the call fails.
    std::vector<uint16_t> folderOnly = utf16("\\sub\\");
    EXPECT_EQ(OSX_SetMediaInfo(folderOnly.data(), int(folderOnly.size()), 1, 2), -1);
}

} // namespace
