#pragma once
// A folder laid out as an installation, for the service tests: a copy of the
// stub as "RavlonMac" (and of the service, when asked) in a folder that every
// user may enter, with private runtime and config folders for the markers.
#include "support/Subprocess.h"

#include <string>

class CStubFolder {
public:
    explicit CStubFolder(bool withService = false);
    std::string Program() const { return m_dir / "RavlonMac"; }
    std::string Service() const { return m_dir / "RavlonMacService"; }
    std::string RuntimeDir() const { return m_dir / "run"; }
    std::string ConfigDir() const { return m_dir / "config"; }

private:
    CTempDir m_dir;
};

bool Stub_Copy(const std::string& from, const std::string& to);
