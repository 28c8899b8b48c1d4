#include "RavlonMacProcess.h"

#include "PoCrypt.h"

#include "support/FreePort.h"
#include "support/MediaListing.h"
#include "support/WaitFor.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Works character by character, so the '&' of an inserted entity is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Quotes stay as they are, because the text goes only between tags, not
// into attributes.
std::string escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

} // namespace

CRavlonMacProcess::CRavlonMacProcess()
{
    m_logPath = m_runtime / "stderr.log";
    if (const char* other = getenv("RAVLON_E2E_PROGRAM"); other && *other)
        m_program = other;
}

CRavlonMacProcess::~CRavlonMacProcess()
{
    // The pid is -1 once Running has reaped the child, so a number the system may have reused is
    // not signalled. This runs before the folder members are destroyed.
    if (m_pid > 0)
        Support_Stop(m_pid, 2000);
}

void CRavlonMacProcess::Prepare(int port, const std::string& code)
{
    SetInt("FirstStartAfterInstall", 0);
    SetInt("InitialStatus", 0);
    SetInt("ServerPort", port);
    SetString("SecurityCode", code);
    PrepareNoOutsideContact();
}

void CRavlonMacProcess::PrepareNoOutsideContact()
{
    SetInt("ShowInLan", 0);
    SetInt("AutoPortforward", 0);
    std::string dead = "127.0.0.1:" + std::to_string(Support_FreeLoopbackPort());
    SetString("PublicAddressHost", dead);
    SetString("HubHost", "127.0.0.1");
    SetInt("HubPort", Support_FreeLoopbackPort());
    SetString("ReachabilityHost", "127.0.0.1");
    SetString("UpdateCheckAddress", "http://" + dead + "/version.txt");
}

int CRavlonMacProcess::StartServing(const std::string& code, const std::string& masterKey,
                                    const std::string& display)
{
    if (PoCrypt_SetMasterKey(masterKey.c_str()) != 0)
        return 0;
    int port = Support_FreeLoopbackPort();
    Prepare(port, code);
    SetString("MasterKey", masterKey);
    if (!display.empty())
        SetDisplay(display);
    // The port is returned only when both calls succeed. If just the log line is missing, the
    // child keeps running until the destructor stops it.
    return Start() && WaitForLog("RavlonMac build:", 10000) ? port : 0;
}

void CRavlonMacProcess::SetMediaFolders(const std::vector<std::string>& folders)
{
    std::vector<std::string> lengths;
    for (const std::string& folder : folders)
        lengths.push_back(std::to_string(Support_Utf16(folder).size() + 1));
    SetStringArray("MultimediaFoldersName", folders);
    SetStringArray("MultimediaFoldersNameLength", lengths);
}

std::string CRavlonMacProcess::PreferenceFile() const
{
    return m_config / "com.quenbrook.RavlonMac.plist";
}

bool CRavlonMacProcess::Start()
{
    std::ofstream plist(PreferenceFile());
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n";
    // Each value type has its own map, so a key set through two different setters would be written
    // twice.
    for (const auto& [key, value] : m_ints)
        plist << "  <key>" << escape(key) << "</key><integer>" << value << "</integer>\n";
    for (const auto& [key, value] : m_strings)
        plist << "  <key>" << escape(key) << "</key><string>" << escape(value) << "</string>\n";
    for (const auto& [key, values] : m_arrays) {
        plist << "  <key>" << escape(key) << "</key><array>";
        for (const std::string& value : values)
            plist << "<string>" << escape(value) << "</string>";
        plist << "</array>\n";
    }
    plist << "</dict>\n</plist>\n";
    // Closing flushes the buffered text; the child must find the complete file when it starts.
    plist.close();
    chmod(PreferenceFile().c_str(), 0600);

    // Truncating keeps WaitForLog from matching a line left by an earlier start.
    int log = open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    SpawnOptions options;
    options.env = {"XDG_CONFIG_HOME=" + m_config.path(), "XDG_RUNTIME_DIR=" + m_runtime.path(),
                   "HOME=" + m_runtime.path(), "QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=",
                   "DISPLAY=" + m_display};
    // An added variable replaces one set above.
    for (const std::string& extra : m_extraEnv) {
        // The name keeps its '=', so "DISPLAY=:5" replaces "DISPLAY=" but not a longer name that
        // begins with DISPLAY. An entry must contain '=': without one the prefix is empty and
        // matches every variable.
        std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(options.env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        options.env.push_back(extra);
    }
    options.stderrFd = log;
    std::vector<std::string> argv = m_launcher;
    argv.push_back(m_program);
    m_pid = Support_Spawn(argv, options);
    close(log);
    return m_pid > 0;
}

std::string CRavlonMacProcess::Log() const
{
    std::ifstream in(m_logPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool CRavlonMacProcess::Running()
{
    if (m_pid <= 0)
        return false;
    int status;
    // With WNOHANG, waitpid returns 0 at once while the child is still running.
    if (waitpid(m_pid, &status, WNOHANG) != m_pid)
        return true;
    // A child can be reaped only once, so the status is stored here for Signal to return later.
    m_exitStatus = status;
    m_pid = -1;
    return false;
}

bool CRavlonMacProcess::WaitForLog(const std::string& text, int timeoutMs)
{
    Support_WaitFor([&] { return Log().find(text) != std::string::npos || !Running(); }, timeoutMs);
    // Searched again because the wait also ends when the process does, and the text may be among
    // its last lines.
    return Log().find(text) != std::string::npos;
}

int CRavlonMacProcess::Signal(int signal, int timeoutMs)
{
    // The check matters: kill with pid -1 would signal every process the user is allowed to
    // signal.
    if (m_pid > 0)
        kill(m_pid, signal);
    if (!Support_WaitFor([&] { return !Running(); }, timeoutMs))
        return -1;
    // This is the raw wait status, not the exit code: on Linux an exit code of 3 reads as 768, and
    // death by SIGTERM as 15.
    return m_exitStatus;
}
