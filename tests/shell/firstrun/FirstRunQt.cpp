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
