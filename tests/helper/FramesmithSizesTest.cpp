/*
 * Checks the helper's size arithmetic and number parsing as plain function calls, without starting
 * the helper or opening a movie. The size tests run through tables of inputs and expected results,
 * and the parsing test switches the process's numeric locale for its duration.
 */
#include <clocale>
#include <gtest/gtest.h>

#include "CaptureStream.h"
#include "FramesmithMain.h"

namespace {

TEST(FramesmithSizes, MoviePicturesAreAtMost1024Wide)
{
    struct Case {
        int w, h, expectW, expectH;
    };
    // 2048x858 halves to 1024x429 and is expected as 430, an even height, while 1000x563 already
    // fits and keeps its odd one.
    const Case cases[] = {
        {1920, 1080, 1024, 576}, {1366, 768, 1024, 576}, {2048, 858, 1024, 430},
        {1000, 563, 1000, 563},  {1024, 768, 1024, 768}, {4096, 2160, 1024, 540},
    };
    for (const Case& c : cases) {
        int w, h;
        MovieOutputSize(c.w, c.h, &w, &h);
        EXPECT_EQ(w, c.expectW) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.expectH) << c.w << "x" << c.h;
    }
}

TEST(FramesmithSizes, EncodeSizeKeepsTheAspectAndNeverScalesUp)
{
    struct Case {
        unsigned sw, sh;
        int rw, rh, expectW, expectH;
    };
    // The tighter side decides: 1024x576 in 640x480 is limited by width, 576 * 640 / 1024 = 360.
    const Case cases[] = {
        {1024, 576, 640, 480, 640, 360}, // wider than the request
        {480, 640, 320, 240, 180, 240},  // portrait
        {640, 480, 1920, 1080, 640, 480}, // request larger than the source
        {640, 480, 320, 240, 320, 240},  // same aspect
    };
    for (const Case& c : cases) {
        int w, h;
        Framesmith_EncodeSize(c.sw, c.sh, float(c.sw) / float(c.sh), c.rw, c.rh, &w, &h);
        EXPECT_EQ(w, c.expectW) << c.sw << "x" << c.sh << " for " << c.rw << "x" << c.rh;
        EXPECT_EQ(h, c.expectH) << c.sw << "x" << c.sh << " for " << c.rw << "x" << c.rh;
    }
}

TEST(FramesmithSizes, NumbersAreReadInTheCLocale)
{
    // A decimal comma locale must not turn 12.500000 into 12.
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied, because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_FLOAT_EQ(Framesmith_ParseFloat("12.500000"), 12.5f);
    EXPECT_FLOAT_EQ(Framesmith_ParseFloat("junk"), 0.0f);
    EXPECT_EQ(Framesmith_ParseInt("640"), 640);
    EXPECT_EQ(Framesmith_ParseInt("-3"), -3);
    // Too large a number is clamped to the largest int.
    EXPECT_EQ(Framesmith_ParseInt("99999999999"), 2147483647);
    EXPECT_EQ(Framesmith_ParseInt("x"), 0);
    setlocale(LC_NUMERIC, saved.c_str());
}

} // namespace
