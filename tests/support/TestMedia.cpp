/*
 * Makes test media by running ffmpeg, ffprobe and localedef through Support_Run, each with a limit
 * of 60 seconds. The movie functions share makeMovie, which builds the ffmpeg command line; the
 * cut movie is then truncated at a byte offset that Support_MovieByteAt finds in ffprobe's packet
 * list.
 */
#include "TestMedia.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "Subprocess.h"

namespace {

bool makeMovie(const std::string& source, const std::string& path, int width, int height, int seconds, int fps,
               bool sound, bool indexFirst = false)
{
    // The first option follows the source name after "=", later ones after ":". So testsrc2
    // becomes testsrc2=size=640x480:rate=30, and color=c=black becomes
    // color=c=black:size=640x480:rate=30.
    std::string size = source + (source.find('=') == std::string::npos ? "=" : ":") + "size=" + std::to_string(width) + "x" + std::to_string(height) +
                       ":rate=" + std::to_string(fps);
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", size};
    if (sound)
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    // The generated sources have no end of their own, so -t sets the length.
    argv.insert(argv.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                             "-pix_fmt", "yuv420p"});
    if (sound)
        argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
    // Moves the MP4 index ahead of the media data, so that it survives when the file's tail is cut
    // off.
    if (indexFirst)
        argv.insert(argv.end(), {"-movflags", "+faststart"});
    argv.push_back(path);
    std::string out;
    return Support_Run(argv, &out, 60000) == 0;
}

} // namespace

bool Support_MakeMovie(const std::string& path, int width, int height, int seconds, int fps, bool sound)
{
    return makeMovie("testsrc2", path, width, height, seconds, fps, sound);
}

long long Support_MovieByteAt(const std::string& path, double seconds)
{
    std::string out;
    if (Support_Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,pos",
                     "-of", "csv=p=0", path},
                    &out, 60000) != 0)
        return -1;
    std::istringstream lines(out);
    std::string line;
    // Each line is a time and a position: for seconds = 2, "2.000000,81234" returns 81234. strtod
    // stops at the comma by itself.
    while (std::getline(lines, line)) {
        size_t comma = line.find(',');
        if (comma != std::string::npos && strtod(line.c_str(), nullptr) >= seconds)
            return strtoll(line.c_str() + comma + 1, nullptr, 10);
    }
    return -1;
}

bool Support_MakeCutMovie(const std::string& path, int width, int height, int seconds, int fps, double cutSeconds)
{
    if (!makeMovie("testsrc2", path, width, height, seconds, fps, true, true))
        return false;
    long long at = Support_MovieByteAt(path, cutSeconds);
    // Both -1 (no packet at or after cutSeconds) and 0 count as failure, and the file then keeps
    // its full length.
    return at > 0 && truncate(path.c_str(), off_t(at)) == 0;
}

bool Support_MakeBlackMovie(const std::string& path, int width, int height, int seconds, int fps)
{
    return makeMovie("color=c=black", path, width, height, seconds, fps, false);
}

bool Support_MakeLocale(const std::string& dir, const std::string& name)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos)
        return false;
    std::string out;
    // The result is waitpid's raw status, which holds the exit code in its second byte: exit code
    // 1 arrives as 256.
    int status = Support_Run({"localedef", "-i", name.substr(0, dot), "-f", name.substr(dot + 1), dir + "/" + name},
                             &out, 60000);
    // localedef warns (status 1) about trifles and still writes the locale.
    return status == 0 || status == (1 << 8);
}
