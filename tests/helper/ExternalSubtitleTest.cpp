// Which subtitle file the helper draws into a movie: the one beside it with
// its base name, and only while the setting is on.
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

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

    ASSERT_EQ(PoConf_WriteInt(SHARED_SETTING_EXTERNAL_SUBTITLES, 0), 1);
    EXPECT_EQ(ExternalSubtitleFile((dir / "film.mp4").c_str()), "");
}

} // namespace
