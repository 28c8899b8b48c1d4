#include "FirstRunQt.h"

#include <fstream>
#include <sstream>

namespace firstrun {

std::string Settings::PlistText() const
{
    PoConf_Sync();
    std::ifstream in(PoConf_GetFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace firstrun

// Fontconfig, which Qt's font database loads, keeps blocks that it frees only
// in FcFini, and Qt never calls that.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
