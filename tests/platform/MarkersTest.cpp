// Marker files: created without following links, counted only when they are
// this user's regular files, kept where a login does not remove them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Markers.h"
#include "support/ConfigHome.h"
#include "support/Subprocess.h"

namespace {

// Checks the marker functions on real files, with the runtime and configuration folders replaced
// by temporary ones. SetUp points XDG_RUNTIME_DIR at a fresh folder and TearDown restores the old
// value. The tests put a link, a foreign file or nothing at the path PoMarker_Path names and see
// what Exists, Create and Remove make of it.
class MarkersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = getenv("XDG_RUNTIME_DIR");
        // Unset and empty are different states, so a flag is kept beside the text for TearDown.
        m_hadRuntime = old != nullptr;
        // getenv points into the environment, which setenv below changes, so the text is copied.
        if (old)
            m_oldRuntime = old;
        m_runtime = m_dir / "run";
        mkdir(m_runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadRuntime)
            setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

    ScopedConfigHome m_config;
    CTempDir m_dir;
    std::string m_runtime;
    std::string m_oldRuntime;
    bool m_hadRuntime = false;
};

TEST_F(MarkersTest, PathsCreateExistsRemove)
{
    EXPECT_EQ(PoMarker_Path(PO_MARKER_QUIT), m_runtime + "/.RavlonMac.quit");
    EXPECT_EQ(PoMarker_Path(PO_MARKER_INSTALLER), m_runtime + "/.RavlonInstallerRunning");
    EXPECT_EQ(PoMarker_Path(PO_MARKER_NO_AUTO_START), m_config.path() + "/RavlonMac/.no_auto_start");

    for (PoMarker m : {PO_MARKER_QUIT, PO_MARKER_INSTALLER, PO_MARKER_NO_AUTO_START}) {
        EXPECT_EQ(PoMarker_Exists(m), 0);
        EXPECT_EQ(PoMarker_Remove(m), 0) << "a missing marker is no error";
        ASSERT_EQ(PoMarker_Create(m), 0);
        EXPECT_EQ(PoMarker_Create(m), 0) << "an existing marker stays";
        EXPECT_EQ(PoMarker_Exists(m), 1);
        EXPECT_EQ(PoMarker_Remove(m), 0);
        EXPECT_EQ(PoMarker_Exists(m), 0);
    }
}

TEST_F(MarkersTest, SymbolicLinkIsNeitherCountedNorFollowed)
{
    std::string target = m_dir / "target";
    std::string path = PoMarker_Path(PO_MARKER_QUIT);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_QUIT), 0);
    // The link dangles, so an open with O_CREAT that followed it would make the target. Create has
    // to fail instead.
    EXPECT_EQ(PoMarker_Create(PO_MARKER_QUIT), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";

    // A link to an existing file of ours does not count either.
    int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_QUIT), 0);
    // A missing marker gives 0, but here something exists that is not a marker, so Remove reports
    // -1.
    EXPECT_EQ(PoMarker_Remove(PO_MARKER_QUIT), -1);
}

TEST_F(MarkersTest, AnotherUsersFileIsIgnored)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    std::string path = PoMarker_Path(PO_MARKER_QUIT);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    // Root could open and delete this file, so the refusals here come from its owner and not from
    // file permissions.
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_QUIT), 0);
    EXPECT_EQ(PoMarker_Create(PO_MARKER_QUIT), -1);
    EXPECT_EQ(PoMarker_Remove(PO_MARKER_QUIT), -1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "another user's file was removed";
}

TEST_F(MarkersTest, RuntimeFolderFallsBackToConfig)
{
    // An empty, a relative and a missing folder each count as no runtime folder. The marker then
    // lies directly in the configuration folder, not in RavlonMac below it.
    for (const char* value : {"", "relative/run", "/nonexistent/run"}) {
        setenv("XDG_RUNTIME_DIR", value, 1);
        EXPECT_EQ(PoMarker_Path(PO_MARKER_QUIT), m_config.path() + "/.RavlonMac.quit") << value;
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(PoMarker_Path(PO_MARKER_QUIT), m_config.path() + "/.RavlonMac.quit");
    ASSERT_EQ(PoMarker_Create(PO_MARKER_QUIT), 0);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_QUIT), 1);
}

TEST_F(MarkersTest, OutsideTheRuntimeFolderAMarkerCountsOnlyInTheBootItWasMadeIn)
{
    // The config folder survives a restart: the quit and installer markers
    // made there before it no longer count, the no-auto-start marker does.
    unsetenv("XDG_RUNTIME_DIR");
    struct Case {
        const char* content;
        int counts;
    };
    const Case cases[] = {
        {"00000000-1111-2222-3333-444444444444\n", 0},   // an earlier boot
        {"", 0},                                         // no boot id
        {nullptr, 1},                                    // made now
    };
    for (PoMarker m : {PO_MARKER_QUIT, PO_MARKER_INSTALLER}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "marker " << m << ", content " << (c.content ? c.content : "(made now)"));
            ASSERT_EQ(PoMarker_Create(m), 0);
            if (c.content) {
                int fd = open(PoMarker_Path(m).c_str(), O_WRONLY | O_TRUNC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, c.content, strlen(c.content)), static_cast<ssize_t>(strlen(c.content)));
                close(fd);
            }
            EXPECT_EQ(PoMarker_Exists(m), c.counts);
            EXPECT_EQ(PoMarker_Create(m), 0) << "made again in this boot";
            EXPECT_EQ(PoMarker_Exists(m), 1);
            EXPECT_EQ(PoMarker_Remove(m), 0);
        }
    }

    ASSERT_EQ(PoMarker_Create(PO_MARKER_NO_AUTO_START), 0);
    int fd = open(PoMarker_Path(PO_MARKER_NO_AUTO_START).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_NO_AUTO_START), 1) << "automatic start stays off across restarts";

    // In the runtime folder (emptied by a restart) any marker of ours counts.
    setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
    fd = open(PoMarker_Path(PO_MARKER_QUIT).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_QUIT), 1);
}

} // namespace
