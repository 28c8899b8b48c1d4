/*
 * Tests the shared segment with a single process on both sides: CreateSharedMemory gives the
 * helper's owning handle, and OpenSharedMemoryFrom with our own pid gives the engine's. The tests
 * pin the byte layout, the handing over of the id, the frame counters, the access checks and the
 * removal of the segment. Each test enters a fresh IPC namespace first, so SegmentExists reports
 * only what that test left. Where both handles are open, the engine's is normally closed first,
 * because the owner's close waits for it to detach.
 */
#include "SharedStream.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HelperHarness.h"

namespace {

using namespace helpertest;
using Clock = std::chrono::steady_clock;

class SharedStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test touches the segments
        // of the surrounding system.
        if (!EnterPrivateIpc())
            GTEST_SKIP() << "no private IPC namespace (needs CAP_SYS_ADMIN)";
        // The wait outlives a single test, so it is set before and after each one; otherwise the
        // shortened wait of one test would carry over to the next.
        SharedStream_SetDetachWait(10, 1000);
    }
    void TearDown() override { SharedStream_SetDetachWait(10, 1000); }
};

// Two separate programs read this memory by offset, so a field that moves breaks the stream
// without any compile error. The words at 0x00, 0x10 to 0x18, 0x28 and 0x48 are not listed here; a
// shift in them would show in the fields behind them.
TEST_F(SharedStream, HeaderFieldsSitAtTheirOffsets)
{
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    };
    const Field fields[] = {
        {"frames written", offsetof(SharedStreamHeader, framesWritten), 0x04},
        {"frames read", offsetof(SharedStreamHeader, framesRead), 0x08},
        {"slot count", offsetof(SharedStreamHeader, slotCount), 0x0C},
        {"duration", offsetof(SharedStreamHeader, duration), 0x1C},
        {"media time base", offsetof(SharedStreamHeader, mediaTimeBase), 0x20},
        {"command pending", offsetof(SharedStreamHeader, commandPending), 0x24},
        {"force key frame", offsetof(SharedStreamHeader, forceKeyFrame), 0x2C},
        {"state", offsetof(SharedStreamHeader, state), 0x30},
        {"quit", offsetof(SharedStreamHeader, quit), 0x34},
        {"pause", offsetof(SharedStreamHeader, pause), 0x38},
        {"channel value", offsetof(SharedStreamHeader, channelValue), 0x3C},
        {"half rate", offsetof(SharedStreamHeader, halfRate), 0x40},
        {"seek target", offsetof(SharedStreamHeader, seekTarget), 0x44},
        {"rate", offsetof(SharedStreamHeader, rate), 0x4C},
        {"bitrate", offsetof(SharedStreamHeader, bitrate), 0x50},
        {"source width", offsetof(SharedStreamHeader, sourceWidth), 0x54},
        {"source height", offsetof(SharedStreamHeader, sourceHeight), 0x58},
        {"encode width", offsetof(SharedStreamHeader, encodeWidth), 0x5C},
        {"encode height", offsetof(SharedStreamHeader, encodeHeight), 0x60},
        {"requested width", offsetof(SharedStreamHeader, requestedWidth), 0x64},
        {"requested height", offsetof(SharedStreamHeader, requestedHeight), 0x68},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.offset, f.expected) << f.name;
    // The last field starts at 0x68 = 104 and takes 4 bytes, which makes 108 bytes or 27 words.
    // The first slot begins right there.
    EXPECT_EQ(sizeof(SharedStreamHeader), 108u);
}

TEST_F(SharedStream, SlotHeadLayout)
{
    EXPECT_EQ(offsetof(SharedFrameSlot, time), 0u);
    EXPECT_EQ(offsetof(SharedFrameSlot, position), 4u);
    EXPECT_EQ(offsetof(SharedFrameSlot, loaded), 8u);
    EXPECT_EQ(offsetof(SharedFrameSlot, width), 12u);
    EXPECT_EQ(offsetof(SharedFrameSlot, height), 16u);
    EXPECT_EQ(offsetof(SharedFrameSlot, length), 20u);
    EXPECT_EQ(offsetof(SharedFrameSlot, data), 24u);
    // A slot takes 524288 bytes. Less its 24-byte head and the 108 bytes the header takes from the
    // segment, 524156 remain for data.
    EXPECT_EQ(SHARED_FRAME_MAX_DATA, 524156);
}

TEST_F(SharedStream, EveryHelperGetsAFreshSegmentOfItsOwn)
{
    SharedStreamHandle* h = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->owner, 1);
    EXPECT_EQ(h->size, SHARED_STREAM_SIZE);
    // A stream that runs; a second helper of the same user starts meanwhile.
    memset(h->base, 0xA5, sizeof(SharedStreamHeader));
    // Made while the first is still attached: it must neither reuse nor clear the running stream's
    // segment.
    SharedStreamHandle* again = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->shmid, h->shmid);
    const auto* words = reinterpret_cast<const uint32_t*>(again->base);
    // The 27 words are the whole header. Word 3, at offset 0x0C, is the slot count and is the only
    // one that starts out nonzero.
    for (int i = 0; i < 27; ++i)
        EXPECT_EQ(words[i], i == 3 ? 4u : 0u) << "field at " << i * 4;
    const auto* first = reinterpret_cast<const uint32_t*>(h->base);
    // The pattern must be untouched in every header word, which shows that creating the second
    // segment wrote nothing into the first.
    for (int i = 0; i < 27; ++i)
        EXPECT_EQ(first[i], 0xA5A5A5A5u) << "field at " << i * 4;
    // Neither has a key that anybody could take first.
    shmid_ds ds{};
    ASSERT_EQ(shmctl(again->shmid, IPC_STAT, &ds), 0);
    // Segments with the private key cannot be found by shmget, so they are reachable by id alone.
    EXPECT_EQ(ds.shm_perm.__key, IPC_PRIVATE);
    CloseSharedMemory(again);
    CloseSharedMemory(h);
    EXPECT_FALSE(SegmentExists());
}

TEST_F(SharedStream, TheIdGoesOnlyToTheSocketTheEngineHandedOver)
{
    SharedStreamHandle* h = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(h, nullptr);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Asking for a number from 10 up keeps clear of the standard descriptors. The same number is
    // used again below, so the variable stays right for the second round.
    const int fd = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    close(ends[1]);
    setenv(SHARED_STREAM_ID_FD_ENV, std::to_string(fd).c_str(), 1);
    SharedStream_AnnounceId(h);
    // F_GETFD fails on a closed descriptor, so -1 shows that announcing also closed the socket.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
    EXPECT_EQ(SharedStream_ReadAnnouncedId(ends[0]), h->shmid);
    close(ends[0]);

    // A helper that could not make its segment only closes it; the engine
    // then reads the end at once.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The announcement closed this number, so the new socket can be put on it without changing the
    // variable.
    ASSERT_EQ(dup3(ends[1], fd, O_CLOEXEC), fd);
    close(ends[1]);
    SharedStream_AnnounceId(nullptr);
    // The end of the stream arrives with no line before it, and that counts as no id.
    EXPECT_EQ(SharedStream_ReadAnnouncedId(ends[0]), -1);
    close(ends[0]);

    // A variable naming no socket (or nothing usable) is left alone.
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    // In turn: an open descriptor that is a pipe, standard error, no number at all, and a valid
    // number with a letter behind it.
    for (const std::string& value : {std::to_string(pipeEnds[1]), std::string("2"), std::string("x"),
                                     std::to_string(pipeEnds[1]) + "x"}) {
        SCOPED_TRACE(value);
        setenv(SHARED_STREAM_ID_FD_ENV, value.c_str(), 1);
        SharedStream_AnnounceId(h);
        // Both descriptors must still be open after each value, as neither was handed over for the
        // id.
        EXPECT_NE(fcntl(pipeEnds[1], F_GETFD), -1);
        EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    }
    // Our write end has to go first, or the read below would block on the empty pipe instead of
    // returning 0.
    close(pipeEnds[1]);
    char byte;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0); // nothing was written
    close(pipeEnds[0]);
    unsetenv(SHARED_STREAM_ID_FD_ENV);

    // What the engine takes for an id.
    const std::pair<std::string, int> lines[] = {{"17\n", 17}, {"17", -1}, {"-3\n", -1}, {"x\n", -1},
                                                 {"99999999999\n", -1}, {"", -1}};
    // Only a complete line with a non-negative number that fits an int counts. "17" without its
    // newline may be cut short, and 99999999999 is above the int limit of 2147483647.
    for (const auto& [text, id] : lines) {
        SCOPED_TRACE(text);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_EQ(write(ends[1], text.data(), text.size()), ssize_t(text.size()));
        // Closed before the read, so that the texts without a newline end in end of file rather
        // than in a wait for more.
        close(ends[1]);
        EXPECT_EQ(SharedStream_ReadAnnouncedId(ends[0]), id);
        close(ends[0]);
    }
    CloseSharedMemory(h);
}

TEST_F(SharedStream, SegmentIsPrivateToTheUser)
{
    SharedStreamHandle* h = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(h, nullptr);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(h->shmid, IPC_STAT, &ds), 0);
    // The mask drops the status flags that the kernel keeps in the same field above the permission
    // bits.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.uid, geteuid());
    EXPECT_EQ(ds.shm_segsz, size_t(SHARED_STREAM_SIZE));
    CloseSharedMemory(h);
}

TEST_F(SharedStream, SlotAddresses)
{
    SharedStreamHandle* h = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(h, nullptr);
    uint8_t* base = h->base;
    // Frame numbers wrap around the four slots: frame 3 is at 108 + 3 * 524288 = 1572972, and
    // frame 5 falls into slot 1 at 108 + 524288 = 524396.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(GetFramePtr(h, 0)), base + 108);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(GetFramePtr(h, 3)), base + 1572972);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(GetFramePtr(h, 5)), base + 524396);
    // The largest frame fits into the last slot and ends with the segment.
    EXPECT_EQ(GetFramePtr(h, 3)->data + SHARED_FRAME_MAX_DATA, base + SHARED_STREAM_SIZE);
    CloseSharedMemory(h);
}

TEST_F(SharedStream, ReaderSeesFramesInOrderAndRequestsGoToTheHeader)
{
    SharedStreamHandle* h = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(h, nullptr);
    // This process created the segment, so its own pid passes as the helper's.
    SharedStreamHandle* r = OpenSharedMemoryFrom(getpid(), h->shmid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->owner, 0);
    EXPECT_EQ(r->size, 0);
    SharedStreamHeader* hh = GetSharedStreamMemory(h);
    SharedStreamHeader* rh = GetSharedStreamMemory(r);
    // Both counters are still 0, and equal counters mean that no frame waits.
    EXPECT_EQ(GetReadFrame(r), nullptr);
    // With 6 read and 7 written, one frame waits. Its number is 6, which lies in slot 6 % 4 = 2,
    // the address checked below.
    hh->framesRead = 6;
    hh->framesWritten = 7;
    GetFramePtr(h, 6)->length = 1234;
    SharedFrameSlot* slot = GetReadFrame(r);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->length, 1234);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(slot) - r->base, 108 + 2 * 524288);
    ReleaseReadFrame(r);
    // Releasing moved the read count from 6 to 7, level with the written count, so the next read
    // finds nothing.
    EXPECT_EQ(rh->framesRead, 7);
    EXPECT_EQ(GetReadFrame(r), nullptr);
    hh->mediaTimeBase = 4242;
    EXPECT_EQ(GetMediaStartTime(r), 4242u);
    SeekRequest(r, 42.5f);
    // The request went in through the engine's mapping and is read back through the helper's, so
    // both share one header.
    EXPECT_FLOAT_EQ(hh->seekTarget, 42.5f);
    EXPECT_EQ(hh->commandPending, 1);
    CloseSharedMemory(r); // the engine only detaches
    EXPECT_TRUE(SegmentExists());
    CloseSharedMemory(h);
    EXPECT_FALSE(SegmentExists());
}

TEST_F(SharedStream, OwnerWaitsTenChecksForTheEngineToDetachThenRemoves)
{
    SharedStream_SetDetachWait(10, 50);
    SharedStreamHandle* h = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(h, nullptr);
    SharedStreamHandle* r = OpenSharedMemoryFrom(getpid(), h->shmid);
    ASSERT_NE(r, nullptr);
    auto start = Clock::now();
    CloseSharedMemory(h); // the reader never detaches
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Ten checks 50 ms apart take at least 500 ms; the upper bound leaves 400 ms for a slow
    // machine.
    EXPECT_GE(waited, 10 * 50);
    EXPECT_LT(waited, 10 * 50 + 400);
    EXPECT_FALSE(SegmentExists()); // removed anyway; the reader keeps its mapping
    // Removing a segment does not unmap it where it is attached, so this write must still work.
    // The memory is freed when the last handle detaches.
    GetSharedStreamMemory(r)->framesRead = 1;
    CloseSharedMemory(r);
}

TEST_F(SharedStream, OwnerStopsWaitingOnceTheEngineHasDetached)
{
    SharedStreamHandle* h = CreateSharedMemory(SHARED_STREAM_SIZE);
    ASSERT_NE(h, nullptr);
    auto start = Clock::now();
    CloseSharedMemory(h); // default wait of 10 x 1 s, but nobody is attached
    // The bound is below a single 1 s wait, so it fails if the owner sleeps before it first looks
    // at who is attached.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(SegmentExists());
}

TEST_F(SharedStream, TheEngineRefusesSegmentsOfOtherUsersOrProcessesTooSmallOnesAndLooseModes)
{
    struct Case {
        const char* what;
        size_t size;
        uid_t uid;
        unsigned mode;
        pid_t creator;
        bool engineMayOpen;
    };
    // Each refused row differs from the last, accepted one in a single property, so its refusal
    // can be due to that property alone.
    const Case cases[] = {
        {"another user's", SHARED_STREAM_SIZE, 65534, 0600, getpid(), false},
        {"too small", 4096, geteuid(), 0600, getpid(), false},
        {"readable by all", SHARED_STREAM_SIZE, geteuid(), 0644, getpid(), false},
        {"another process's", SHARED_STREAM_SIZE, geteuid(), 0600, getpid() + 1, false},
        {"the helper's own", SHARED_STREAM_SIZE, geteuid(), 0600, getpid(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int id = shmget(IPC_PRIVATE, c.size, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0);
        shmid_ds ds{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        ds.shm_perm.uid = c.uid;
        ds.shm_perm.mode = c.mode;
        // Owner and mode are changed after creation, as shmget would give our own user. The
        // creator stays the same, which is why we may still remove the segment below.
        ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
        SharedStreamHandle* r = OpenSharedMemoryFrom(c.creator, id);
        EXPECT_EQ(r != nullptr, c.engineMayOpen);
        // Detached before the removal, so that the segment is gone at once and not merely marked.
        if (r)
            CloseSharedMemory(r);
        shmctl(id, IPC_RMID, nullptr);
    }
    // Neither a negative id nor a pid of 0 names anything that could be opened.
    EXPECT_EQ(OpenSharedMemoryFrom(getpid(), -1), nullptr);
    EXPECT_EQ(OpenSharedMemoryFrom(0, 0), nullptr);
}

TEST_F(SharedStream, SizesBelowTheLayoutAreRefused)
{
    EXPECT_EQ(CreateSharedMemory(4096), nullptr);
    // The refusal must not leave a segment behind, since the caller gets no handle with which to
    // remove it.
    EXPECT_FALSE(SegmentExists());
}

} // namespace
