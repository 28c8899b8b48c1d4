// The media library through the real RavlonMac and the test client: a
// listing of more than 64 KB arrives whole.
#include "RavlonMacProcess.h"
#include "ServedClient.h"
#include "TestClient.h"

#include "support/MediaListing.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kCode = "e2e-media-code";
constexpr const char* kMasterKey = "Test master key of 32 characters";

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

} // namespace
