// Which subtitle file the helper draws into a movie: the one beside it with
// its base name (also for a movie handed over as a descriptor), and only
// while the setting is on.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CaptureStream.h"
#include "PoConf.h"
#include "SharedStream.h"
#include "support/Subprocess.h"
#include "support/TempPreferences.h"

namespace {

TEST(ExternalSubtitles, TheFileBesideTheMovieWhileTheSettingIsOn)
{
    CTempPreferences prefs;
    CTempDir dir;
    for (const char* name : {"film.mp4", "film.ass", "film.ssa", "other.srt", "clip.v2.mkv", "clip.v2.srt", "bare",
                             "bare.ssa"})
        std::ofstream(dir / name) << "x";
    mkdir((dir / "dir.srt").c_str(), 0700);
    std::ofstream(dir / "dir.mp4") << "x";

    // Off by default.
    EXPECT_EQ(ExternalSubtitleFile((dir / "film.mp4").c_str()), "");
    ASSERT_EQ(PoConf_WriteInt(SHARED_SETTING_EXTERNAL_SUBTITLES, 1), 1);
    struct Case {
        std::string movie, subtitles;
    };
    const Case cases[] = {
        {dir / "film.mp4", dir / "film.ass"},   // .srt first, then .ass, then .ssa
        {dir / "clip.v2.mkv", dir / "clip.v2.srt"},
        {dir / "bare", dir / "bare.ssa"},
        {dir / "dir.mp4", ""},                  // a folder is no subtitle file
        {dir / "none.mp4", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExternalSubtitleFile(c.movie.c_str()), c.subtitles) << c.movie;
    std::ofstream(dir / "film.srt") << "x";
    EXPECT_EQ(ExternalSubtitleFile((dir / "film.mp4").c_str()), dir / "film.srt");
    EXPECT_EQ(ExternalSubtitleFile(nullptr), "");

    // A movie handed over as a descriptor: beside the file it is now.
    int fd = open((dir / "clip.v2.mkv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string number = std::to_string(fd);
    EXPECT_EQ(ExternalSubtitleFile(("/proc/self/fd/" + number).c_str()), dir / "clip.v2.srt");
    mkdir((dir / "moved").c_str(), 0700);
    ASSERT_EQ(rename((dir / "clip.v2.mkv").c_str(), (dir / "moved/clip.v2.mkv").c_str()), 0);
    EXPECT_EQ(ExternalSubtitleFile(("/dev/fd/" + number).c_str()), "");
    std::ofstream(dir / "moved/clip.v2.ass") << "x";
    EXPECT_EQ(ExternalSubtitleFile(("/dev/fd/" + number).c_str()), dir / "moved/clip.v2.ass");
    close(fd);
    EXPECT_EQ(ExternalSubtitleFile(("/proc/self/fd/" + number).c_str()), "");

    ASSERT_EQ(PoConf_WriteInt(SHARED_SETTING_EXTERNAL_SUBTITLES, 0), 1);
    EXPECT_EQ(ExternalSubtitleFile((dir / "film.mp4").c_str()), "");
}

} // namespace
