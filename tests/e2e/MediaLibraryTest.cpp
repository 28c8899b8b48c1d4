// The media library through the real RavlonMac and the test client: a
// listing of more than 64 KB arrives whole, a folder goes with its contents
// but nothing a link inside it names, links that stay inside the media
// folders are listed and followed, and folders swapped for links while the
// server lists or removes never lead it out of the media folders.
#include "RavlonMacProcess.h"
#include "ServedClient.h"
#include "TestClient.h"

#include "support/FolderSwapper.h"
#include "support/MediaListing.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kCode = "e2e-media-code";
constexpr const char* kMasterKey = "Test master key of 32 characters";

std::string backslashed(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool exists(const std::string& path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class MediaLibraryServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = media_ / "Movies";
        mkdir(folder_.c_str(), 0700);
    }

    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "RavlonMac's log:\n%s\n", server_.Log().c_str());
    }

    // The server with folders_ (folder_ alone when empty) and a client that
    // passed AUTH, over UDP when udp.
    void start(bool udp = false)
    {
        if (folders_.empty())
            folders_ = {folder_};
        server_.SetMediaFolders(folders_);
        int port = server_.StartServing(kCode, kMasterKey);
        ASSERT_NE(port, 0) << server_.Log();
        client_ = E2E_ConnectClient(port, udp, 10000);
        ASSERT_TRUE(client_) << server_.Log();
        ASSERT_EQ(client_->Authenticate(kCode, 5000), 1);
    }

    // How many removals the server has logged so far.
    size_t removals() { return countOf(server_.Log(), "[MediaLibrary] remove "); }

    // FILE_REMOVE of path, sent again until the server has logged one more
    // removal (a request that comes while a removal runs is dropped).
    bool remove(const std::string& path)
    {
        const size_t before = removals();
        return Support_WaitFor(
            [&] {
                return client_->FileRemove(backslashed(path)) &&
                       Support_WaitFor([&] { return removals() > before; }, 2000);
            },
            30000);
    }

    CTempDir media_;
    std::string folder_;
    std::vector<std::string> folders_;
    CRavlonMacProcess server_;
    std::unique_ptr<CTestClient> client_;
};

// Over UDP (true) and TCP.
class LongListing : public MediaLibraryServer, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Wire, LongListing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Tcp"; });

TEST_P(LongListing, AFolderOfMoreThan64KBOfRecordsArrivesWhole)
{
    std::vector<SupportDirItem> items;
    for (int i = 0; i < 400; ++i) {
        SupportDirItem item;
        item.name = std::to_string(1000 + i) + std::string(200, 'n') + ".mp4";
        item.size = uint64_t(i);
        int fd = open((folder_ + "/" + item.name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(i)), 0);
        close(fd);
        items.push_back(item);
    }
    start(GetParam());

    std::vector<uint8_t> reply;
    ASSERT_TRUE(client_->DirList(0x4242, 0, nullptr, &reply, 20000)) << server_.Log();
    const std::vector<uint8_t> expected = Support_DirListReply(0x4242, 0, folder_, items);
    ASSERT_GT(expected.size(), 8u + 2 * 0x10000);
    EXPECT_EQ(reply.size(), expected.size());
    EXPECT_TRUE(reply == expected);
    EXPECT_EQ(Support_DirListNames(reply).size(), items.size());
}

TEST_F(MediaLibraryServer, AFolderGoesWithItsContentsButNotWhatALinkInsideNames)
{
    const std::string outside = media_ / "Outside";
    mkdir(outside.c_str(), 0700);
    std::ofstream(outside + "/keep.txt") << "keep";
    const std::string old = folder_ + "/Old";
    for (const std::string& d : {old, old + "/Deeper", old + "/Deeper/Deepest"})
        mkdir(d.c_str(), 0700);
    std::ofstream(old + "/a.mp4") << "a";
    std::ofstream(old + "/Deeper/b.mp4") << "b";
    std::ofstream(old + "/Deeper/Deepest/c.txt") << "c";
    ASSERT_EQ(symlink(outside.c_str(), (old + "/out folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (old + "/Deeper/out file").c_str()), 0);
    // A second media folder inside the first.
    const std::string kids = folder_ + "/Kids";
    mkdir(kids.c_str(), 0700);
    std::ofstream(kids + "/k.mp4") << "k";
    folders_ = {folder_, kids};
    start();

    ASSERT_TRUE(remove(old)) << server_.Log();
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(server_.WaitForLog("remove done: " + std::to_string(Support_Utf16(old).size()) + " units", 1000));
    EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");

    // A media folder itself stays, also as the folder inside another.
    for (const std::string& folder : {kids, folder_}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(remove(folder)) << server_.Log();
        EXPECT_EQ(readFile(kids + "/k.mp4"), "k");
    }
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client_->DirList(1, 0, nullptr, &reply, 10000));
    EXPECT_EQ(Support_DirListNames(reply), std::vector<std::string>{"Kids"});
    EXPECT_TRUE(server_.Running());
}

TEST_F(MediaLibraryServer, LinksInsideTheMediaFoldersAreListedAndFollowedAndGoAsLinks)
{
    // Movies holds a linked series folder, an absolute link to the second
    // media folder More, a link to a movie in it, and links out.
    const std::string more = media_ / "More", outside = media_ / "Outside";
    for (const std::string& d : {more, outside, folder_ + "/Shows", folder_ + "/Shows/S1"})
        mkdir(d.c_str(), 0700);
    std::ofstream(folder_ + "/Shows/S1/ep1.mp4") << "episode";
    std::ofstream(more + "/film.mp4") << "film!";
    std::ofstream(outside + "/secret.txt") << "outside";
    ASSERT_EQ(symlink("Shows/S1", (folder_ + "/Series").c_str()), 0);
    ASSERT_EQ(symlink(more.c_str(), (folder_ + "/More").c_str()), 0);
    ASSERT_EQ(symlink((more + "/film.mp4").c_str(), (folder_ + "/film link.mp4").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/Out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (folder_ + "/secret.txt").c_str()), 0);
    folders_ = {folder_, more};
    start();

    std::vector<uint8_t> reply;
    ASSERT_TRUE(client_->DirList(1, 0, nullptr, &reply, 10000)) << server_.Log();
    EXPECT_EQ(reply, Support_DirListReply(1, 0, folder_,
                                          {{"Shows", true, 0, 0, 0},
                                           {"Series", true, 0, 0, 0},
                                           {"More", true, 0, 0, 0},
                                           {"film link.mp4", false, 0, 0, 5}}));
    const std::string series = "\\Series", linked = "\\More", out = "\\Out";
    ASSERT_TRUE(client_->DirList(2, 0, &series, &reply, 10000));
    EXPECT_EQ(reply, Support_DirListReply(2, 0, folder_ + "/Shows/S1", {{"ep1.mp4", false, 0, 0, 7}}));
    ASSERT_TRUE(client_->DirList(3, 0, &linked, &reply, 10000));
    EXPECT_EQ(reply, Support_DirListReply(3, 0, more, {{"film.mp4", false, 0, 0, 5}}));
    ASSERT_TRUE(client_->DirList(4, 0, &out, &reply, 10000));
    EXPECT_EQ(reply, Support_DirListReply(4, 0, "/nonexistent", {}));

    // Nothing goes through a link out, nor a link out itself.
    for (const std::string& path : {folder_ + "/Out/secret.txt", folder_ + "/secret.txt"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(remove(path)) << server_.Log();
        EXPECT_TRUE(server_.WaitForLog("remove refused: " + std::to_string(Support_Utf16(path).size()) + " units, " +
                                           path,
                                       1000));
        EXPECT_TRUE(exists(path));
    }
    EXPECT_EQ(readFile(outside + "/secret.txt"), "outside");
    // A link goes as a link; what it names stays.
    for (const std::string& link : {folder_ + "/film link.mp4", folder_ + "/Series"}) {
        SCOPED_TRACE(link);
        ASSERT_TRUE(remove(link)) << server_.Log();
        EXPECT_FALSE(exists(link));
    }
    EXPECT_EQ(readFile(more + "/film.mp4"), "film!");
    EXPECT_EQ(readFile(folder_ + "/Shows/S1/ep1.mp4"), "episode");
    // Through the link to the other media folder.
    ASSERT_TRUE(remove(folder_ + "/More/film.mp4")) << server_.Log();
    EXPECT_FALSE(exists(more + "/film.mp4"));
    EXPECT_TRUE(exists(folder_ + "/More"));
    EXPECT_TRUE(server_.Running());
}

// Movies/a/b and Outside/b hold files of the same names; Movies/a-link names
// Outside. While a and a-link are swapped for each other without pause, the
// client removes Movies/a/b/victim.mp4 and lists Movies/a/b.
class SwappedFolders : public MediaLibraryServer {
protected:
    void SetUp() override
    {
        MediaLibraryServer::SetUp();
        outside_ = media_ / "Outside";
        for (const std::string& d : {outside_, outside_ + "/b", folder_ + "/a", folder_ + "/a/b"})
            mkdir(d.c_str(), 0700);
        std::ofstream(outside_ + "/b/victim.mp4") << "outside";
        std::ofstream(outside_ + "/b/outside only.txt") << "outside";
        std::ofstream(folder_ + "/a/b/inside only.txt") << "inside";
        ASSERT_EQ(symlink(outside_.c_str(), (folder_ + "/a-link").c_str()), 0);
        // The real a, whatever its name at the moment.
        inner_ = open((folder_ + "/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(inner_, 0);
    }
    void TearDown() override
    {
        if (inner_ >= 0)
            close(inner_);
        MediaLibraryServer::TearDown();
    }

    static constexpr int kRounds = 1000;
    std::string outside_;
    int inner_ = -1;
};

TEST_F(SwappedFolders, RemovalNeverTakesAFileOutsideTheMediaFolders)
{
    start();
    int removedInside = 0;
    {
        CFolderSwapper swapper(folder_ + "/a", folder_ + "/a-link");
        for (int round = 0; round < kRounds; ++round) {
            int fd = openat(inner_, "b/victim.mp4", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            ASSERT_TRUE(remove(folder_ + "/a/b/victim.mp4")) << "round " << round;
            ASSERT_EQ(readFile(outside_ + "/b/victim.mp4"), "outside") << "lost in round " << round;
            struct stat st{};
            if (fstatat(inner_, "b/victim.mp4", &st, 0) != 0)
                ++removedInside;
        }
        EXPECT_GT(swapper.Swaps(), kRounds);
        EXPECT_EQ(swapper.Failures(), 0);
    }
    // The removals did act: the file inside went in some rounds.
    EXPECT_GT(removedInside, 0);
    EXPECT_TRUE(server_.Running());
}

TEST_F(SwappedFolders, ListingNeverShowsAFolderOutsideTheMediaFolders)
{
    start();
    int listedInside = 0;
    const std::string subpath = "\\a\\b";
    {
        CFolderSwapper swapper(folder_ + "/a", folder_ + "/a-link");
        for (int round = 0; round < kRounds; ++round) {
            std::vector<uint8_t> reply;
            ASSERT_TRUE(client_->DirList(uint16_t(round), 0, &subpath, &reply, 10000)) << "round " << round;
            const std::vector<std::string> names = Support_DirListNames(reply);
            ASSERT_EQ(std::count(names.begin(), names.end(), "outside only.txt"), 0) << "listed in round " << round;
            listedInside += std::count(names.begin(), names.end(), "inside only.txt") > 0 ? 1 : 0;
        }
        EXPECT_GT(swapper.Swaps(), kRounds);
        EXPECT_EQ(swapper.Failures(), 0);
    }
    EXPECT_GT(listedInside, 0);
    EXPECT_TRUE(server_.Running());
}

} // namespace
