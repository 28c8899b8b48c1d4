// The media folders, the resolver every client path goes through, and the
// saved play positions.
#include <cstdlib>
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

// Builds a real directory tree for each test, with root_ as the one registered media folder at
// index 0. "Movies2" lies beside "Movies" so that a check that only compared the leading text of
// two paths would wrongly take it as inside.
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

    // The resolved path, or "-" when refused.
    std::string resolve(int folder, const std::vector<uint16_t>& sub, PO_MEDIA_PATH_KIND kind = PO_MEDIA_PATH_FILE,
                        size_t size = PO_MEDIA_PATH_MAX)
    {
        // Size 0 still allocates one byte, so data() points at real storage, while the resolver is
        // told the true size. The 'z' fill means no terminator is there by luck.
        std::vector<char> out(size ? size : 1, 'z');
        if (PoMediaPath_Resolve(folder, sub.data(), int(sub.size()), kind, out.data(), size) != 0)
            return "-";
        // Builds the string up to the first NUL, so it relies on the resolver to terminate what it
        // writes on success.
        return out.data();
    }

    CTempPreferences prefs_;
    CTempDir dir_;
    std::string root_;
};

// Both separators are accepted from the client, and the result is the real path: "\in.mov" comes
// back as the file the link names, not as the link.
TEST_F(MediaPath, ResolvesInsideTheFolderAndRefusesEverythingElse)
{
    struct Case {
        const char* subpath;
        const char* expected; // relative to the folder, "-" refused
    };
    const Case cases[] = {
        {"\\film.mp4", "/film.mp4"},
        {"\\sub\\a b.mov", "/sub/a b.mov"},
        {"/sub/a b.mov", "/sub/a b.mov"},
        {"\\in.mov", "/sub/a b.mov"},       // a link that stays inside
        {"\\..\\..\\etc\\passwd", "-"},
        {"\\sub\\..\\film.mp4", "-"},        // ".." even where it would stay inside
        {"\\.\\film.mp4", "-"},
        {"\\sub\\\\a b.mov", "-"},           // empty component
        {"\\film.mp4\\", "-"},
        {"\\out.mp4", "-"},                  // a link out of the folder
        {"\\sibling.mp4", "-"},              // into "Movies2" beside "Movies"
        {"\\sub", "-"},                      // a folder, not a file
        {"\\missing.mp4", "-"},
        {"", "-"},
        {"\\", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subpath);
        std::string want = std::string(c.expected) == "-" ? "-" : root_ + c.expected;
        EXPECT_EQ(resolve(0, utf16(c.subpath)), want);
    }
    EXPECT_EQ(resolve(1, utf16("\\film.mp4")), "-"); // folder index past the list
    EXPECT_EQ(resolve(-1, utf16("\\film.mp4")), "-");
}

TEST_F(MediaPath, RefusesNulInsideUnpairedSurrogatesAndPathsTheLimitWouldCut)
{
    // Zero units at the end are dropped, two as well as one, so a length that counts the
    // terminator still resolves.
    std::vector<uint16_t> terminated = utf16("\\film.mp4");
    terminated.push_back(0);
    terminated.push_back(0);
    EXPECT_EQ(resolve(0, terminated), root_ + "/film.mp4");

    std::vector<uint16_t> nul = utf16("\\film.mp4");
    // The units become "\fi", NUL, "lm.mp4". The whole path is refused instead of being read as
    // "\fi".
    nul.insert(nul.begin() + 3, 0);
    EXPECT_EQ(resolve(0, nul), "-");

    // U+1F3AC as a pair is a name; either half alone is not.
    touch(root_ + "/\xF0\x9F\x8E\xAC.mp4");
    // 0x1F3AC less 0x10000 is 0xF3AC: its upper bits 0x3C give 0xD83C and its lower ten bits 0x3AC
    // give 0xDFAC. The file on disk carries the same character as four UTF-8 bytes.
    std::vector<uint16_t> pair = {'\\', 0xD83C, 0xDFAC, '.', 'm', 'p', '4'};
    EXPECT_EQ(resolve(0, pair), root_ + "/\xF0\x9F\x8E\xAC.mp4");
    EXPECT_EQ(resolve(0, {'\\', 0xD83C, '.', 'm', 'p', '4'}), "-");
    EXPECT_EQ(resolve(0, {'\\', 0xDFAC, '.', 'm', 'p', '4'}), "-");

    // An output one byte short of the path is refused, not cut.
    std::string full = root_ + "/film.mp4";
    // The size counts the terminating NUL, so length + 1 is the smallest buffer that works.
    EXPECT_EQ(resolve(0, utf16("\\film.mp4"), PO_MEDIA_PATH_FILE, full.size() + 1), full);
    EXPECT_EQ(resolve(0, utf16("\\film.mp4"), PO_MEDIA_PATH_FILE, full.size()), "-");
    // A path longer than the limit, even one that would name a file once cut.
    std::string longName(PO_MEDIA_PATH_MAX, 'a');
    EXPECT_EQ(resolve(0, utf16("\\" + longName)), "-");
}

TEST_F(MediaPath, KindsAndWholePaths)
{
    EXPECT_EQ(resolve(0, utf16("\\sub"), PO_MEDIA_PATH_DIRECTORY), root_ + "/sub");
    // An empty subpath names the media folder itself, which only resolves when a folder is
    // allowed; as a file it is refused in the first test.
    EXPECT_EQ(resolve(0, utf16(""), PO_MEDIA_PATH_DIRECTORY), root_);
    EXPECT_EQ(resolve(0, utf16("\\film.mp4"), PO_MEDIA_PATH_DIRECTORY), "-");
    EXPECT_EQ(resolve(0, utf16("\\sub"), PO_MEDIA_PATH_ANY), root_ + "/sub");

    char out[PO_MEDIA_PATH_MAX];
    // ResolveFull gets a host path instead of an index and a subpath, and has to find for itself
    // that the path lies under a registered folder.
    EXPECT_EQ(PoMediaPath_ResolveFull((root_ + "/sub/a b.mov").c_str(), PO_MEDIA_PATH_ANY, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root_ + "/sub/a b.mov");
    // This climbs to the existing outside.mp4 beside the folder, so the refusal is not due to a
    // missing file.
    EXPECT_EQ(PoMediaPath_ResolveFull((root_ + "/sub/../../outside.mp4").c_str(), PO_MEDIA_PATH_ANY, out, sizeof out),
              -1);
    EXPECT_EQ(PoMediaPath_ResolveFull((dir_ / "Movies2/clip.mp4").c_str(), PO_MEDIA_PATH_ANY, out, sizeof out), -1);
    EXPECT_EQ(PoMediaPath_ResolveFull(root_.c_str(), PO_MEDIA_PATH_ANY, out, sizeof out), -1); // the folder itself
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
