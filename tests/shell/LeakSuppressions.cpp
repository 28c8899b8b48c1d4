// The leak checker's defaults for this program: fontconfig keeps its
// font cache for the life of the process, found through Qt's text layout.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
