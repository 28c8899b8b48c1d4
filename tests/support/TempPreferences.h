#pragma once
// For tests that link the foundation library: points the preference store
// and its secrets at a fresh private folder for the fixture's life, so that
// no test reads or writes the user's own settings.

#include "Credentials.h"
#include "PoConf.h"
#include "support/Subprocess.h"

#include <cstdlib>
#include <string>

class CTempPreferences {
public:
    CTempPreferences()
    {
        setenv("XDG_CONFIG_HOME", m_dir.path().c_str(), 1);
        reopen();
    }
    ~CTempPreferences()
    {
        PoConf_Reset();
        unsetenv("XDG_CONFIG_HOME");
    }
    CTempPreferences(const CTempPreferences&) = delete;
    CTempPreferences& operator=(const CTempPreferences&) = delete;

    // As a new process would see the settings; secrets in the private file
    // unless another store is given.
    void reopen(std::unique_ptr<CCredentialStore> secrets = nullptr)
    {
        PoConf_Reset();
        PoConf_SetCredentialStore(secrets ? std::move(secrets) : Credentials_NewFile(secretsPath()));
    }
    const std::string& dir() const { return m_dir.path(); }
    std::string plistPath() const { return m_dir / "com.quenbrook.RavlonMac.plist"; }
    std::string secretsPath() const { return m_dir / "secrets"; }

private:
    CTempDir m_dir;
};
