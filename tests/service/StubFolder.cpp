/*
 * Builds the test installation by copying the build's binaries into a temporary folder and making
 * them executable, then adds runtime and config folders that only their owner may enter.
 */
#include "StubFolder.h"

#include <filesystem>
#include <sys/stat.h>

CStubFolder::CStubFolder(bool withService)
{
    chmod(m_dir.path().c_str(), 0755);
    Stub_Copy(SERVICE_STUB_PATH, Program());
    if (withService)
        Stub_Copy(SERVICE_PATH, Service());
    mkdir(RuntimeDir().c_str(), 0700);
    mkdir(ConfigDir().c_str(), 0700);
}

bool Stub_Copy(const std::string& from, const std::string& to)
{
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && chmod(to.c_str(), 0755) == 0;
}
