/*
 * Builds a small routed network out of three namespaces with ip commands, loads an nft ruleset
 * into the middle one and runs miniupnpd there. The constructor does all of it and keeps the first
 * failure as text, which later decides whether a thread may enter the LAN. Queries either run a
 * tool inside a namespace or read the daemon's files in the private folder. Changing namespace
 * concerns a single thread: the daemon's child does it before exec, and a test thread does it
 * between EnterLan and LeaveLan.
 */
#include "TestRouter.h"

#include "Subprocess.h"
#include "WaitFor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
// Tells apart several routers in one process; the pid in the name tells apart processes.
std::atomic<int> g_counter{0};

// The hooked chains jump into the empty miniupnpd chains, where the daemon puts its rules. They
// have to exist before it starts. Because the forward policy is drop, a forwarded packet passes
// only when a rule accepts it.
const char* kRuleset =
    "table inet filter {\n"
    "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
    "  chain miniupnpd { }\n"
    "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
    "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
    "  chain prerouting_miniupnpd { }\n"
    "  chain postrouting_miniupnpd { }\n"
    "}\n";

// A file that cannot be opened reads as empty text, so callers may poll a log or lease file that
// does not exist yet.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// Namespaces "rv?-<pid>-<n>" whose process has gone.
void removeStaleNamespaces()
{
    DIR* dir = opendir(kNetnsDir);
    if (dir == nullptr)
        return;
    // Names are collected first and deleted after closedir, so the folder does not change while it
    // is being read.
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        std::smatch m;
        static const std::regex ours("^rv[lrw]-([0-9]+)-[0-9]+$");
        if (!std::regex_match(name, m, ours))
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(m[1]));
        // Signal 0 only probes. EPERM would mean that the process exists, so ESRCH alone marks the
        // namespace as stale: "rvr-4711-0" goes once no process 4711 is left.
        if (kill(pid, 0) < 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale)
        Support_Run({"ip", "netns", "del", name}, nullptr, 10000);
}

int openNamespace(const std::string& name)
{
    return open((std::string(kNetnsDir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

} // namespace

CTestRouter::CTestRouter() : CTestRouter(Options{}) {}

CTestRouter::CTestRouter(const Options& options) : m_options(options)
{
    // With pid 4711 the first router gets the suffix "4711-0" and the namespaces rvr-4711-0,
    // rvl-4711-0 and rvw-4711-0. removeStaleNamespaces relies on this form to find the pid.
    std::string suffix = std::to_string(getpid()) + "-" + std::to_string(g_counter++);
    m_router = "rvr-" + suffix;
    m_lan = "rvl-" + suffix;
    m_wan = "rvw-" + suffix;
    // These checks come before anything is created. They set m_unavailable so that a test can
    // skip, whereas other failures set only the text.
    if (geteuid() != 0) {
        m_failure = "network namespaces need root";
        m_unavailable = true;
        return;
    }
    if (access(kMiniupnpd, X_OK) != 0) {
        m_failure = "miniupnpd is not installed";
        m_unavailable = true;
        return;
    }
    char tmpl[] = "/tmp/ravlon-router-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        m_failure = "no temporary folder";
        return;
    }
    m_dir = tmpl;
    removeStaleNamespaces();
    // A failure in build() has already left its own message. For the daemon the log is copied into
    // the message, since the destructor removes the folder that holds it.
    if (build() && m_options.daemon && !StartDaemon() && m_failure.empty())
        m_failure = "miniupnpd did not start: " + fileText(m_dir + "/miniupnpd.log");
}

CTestRouter::~CTestRouter()
{
    // The order matters: a namespace lives on after its name is deleted while a thread, process or
    // open descriptor still uses it. So the thread goes home and the daemon ends first. After an
    // early return in the constructor the deletions merely find nothing.
    LeaveLan();
    StopDaemon();
    for (const std::string& ns : {m_lan, m_router, m_wan})
        Support_Run({"ip", "netns", "del", ns}, nullptr, 10000);
    if (!m_dir.empty())
        Support_Run({"rm", "-rf", m_dir}, nullptr, 10000);
}

bool CTestRouter::ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (Support_Run(argv, &out, 10000) == 0)
        return true;
    // Only the first failed command is kept, as later failures tend to follow from it.
    if (m_failure.empty()) {
        m_failure = "could not run:";
        for (const std::string& a : argv)
            m_failure += " " + a;
    }
    return false;
}

bool CTestRouter::build()
{
    for (const std::string& ns : {m_router, m_lan, m_wan}) {
        // A retry: parallel first uses of /run/netns can race on its mount.
        bool added = false;
        for (int attempt = 0; attempt < 3 && !added; ++attempt) {
            std::string out;
            added = Support_Run({"ip", "netns", "add", ns}, &out, 10000) == 0;
        }
        if (!added) {
            m_failure = "cannot create network namespaces here";
            m_unavailable = true;  // no namespaces in this environment
            return false;
        }
        if (!ip({"-n", ns, "link", "set", "lo", "up"}))
            return false;
    }
    // Each step builds on the earlier ones, and the chain stops at the first that fails. Both ends
    // of a veth pair are created directly in their namespaces. The default routes come after the
    // addresses and "up", because the kernel refuses a gateway it cannot reach over a connected
    // link.
    bool ok = ip({"link", "add", "veth-r", "netns", m_router, "type", "veth", "peer", "name", "veth-l", "netns", m_lan})
        && ip({"link", "add", "wan0", "netns", m_router, "type", "veth", "peer", "name", "wan-w", "netns", m_wan})
        && ip({"-n", m_router, "addr", "add", "10.77.0.1/24", "dev", "veth-r"})
        && ip({"-n", m_router, "addr", "add", "10.78.0.1/24", "dev", "wan0"})
        && ip({"-n", m_lan, "addr", "add", "10.77.0.2/24", "dev", "veth-l"})
        && ip({"-n", m_wan, "addr", "add", "10.78.0.2/24", "dev", "wan-w"})
        && ip({"-n", m_router, "link", "set", "veth-r", "up"}) && ip({"-n", m_router, "link", "set", "wan0", "up"})
        && ip({"-n", m_lan, "link", "set", "veth-l", "up"}) && ip({"-n", m_wan, "link", "set", "wan-w", "up"})
        && ip({"-n", m_lan, "route", "add", "default", "via", "10.77.0.1"})
        && ip({"-n", m_router, "route", "add", "default", "via", "10.78.0.2"})
        && ip({"netns", "exec", m_router, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    if (!ok)
        return false;
    if (!writeFile(m_dir + "/rules.nft", kRuleset) || !ip({"netns", "exec", m_router, "nft", "-f", m_dir + "/rules.nft"}))
        return false;
    std::string conf = "ext_ifname=wan0\n"
                       "ext_ip=" + m_options.externalIp + "\n"
                       "listening_ip=veth-r\n"
                       "http_port=5000\n"
                       "enable_natpmp=" + std::string(m_options.natpmp ? "yes" : "no") + "\n"
                       "enable_upnp=" + std::string(m_options.upnp ? "yes" : "no") + "\n"
                       "secure_mode=" + std::string(m_options.secureMode ? "yes" : "no") + "\n"
                       "system_uptime=yes\n"
                       "lease_file=" + m_dir + "/leases\n"
                       "uuid=3c5ac1a2-8a3b-4f0e-9b3d-5e6f7a8b9c0d\n"
                       "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                       "deny 0-65535 0.0.0.0/0 0-65535\n";
    return writeFile(m_dir + "/miniupnpd.conf", conf);
}

bool CTestRouter::StartDaemon()
{
    if (m_daemon > 0)
        return true;
    // Opened before the fork, so that the child needs only setns; O_CLOEXEC keeps the descriptor
    // out of miniupnpd.
    int ns = openNamespace(m_router);
    if (ns < 0)
        return false;
    std::string log = m_dir + "/miniupnpd.log";
    // O_TRUNC matters for a restart: the readiness check below searches this log and must not find
    // the lines of the previous run.
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string conf = m_dir + "/miniupnpd.conf";
    std::string pidFile = m_dir + "/miniupnpd.pid";
    pid_t pid = fork();
    if (pid == 0) {
        // Never outlives the test, and never sees any network but the router's.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setns(ns, CLONE_NEWNET) != 0)
            _exit(126);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        // With -d miniupnpd stays in the foreground and logs to the console. So the forked pid
        // remains the daemon's pid, and the log receives the lines awaited below.
        execl(kMiniupnpd, kMiniupnpd, "-f", conf.c_str(), "-P", pidFile.c_str(), "-d", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ns);
    if (logFd >= 0)
        close(logFd);
    if (pid < 0)
        return false;
    m_daemon = pid;
    // Ready means that each enabled service has logged that it listens; a disabled one is not
    // waited for. After 10 seconds without that the child is stopped, so a false result leaves no
    // daemon behind.
    bool ready = Support_WaitFor(
        [&] {
            std::string text = fileText(log);
            return (!m_options.upnp || text.find("HTTP listening") != std::string::npos)
                && (!m_options.natpmp || text.find("Listening for NAT-PMP") != std::string::npos);
        },
        10000);
    if (!ready)
        StopDaemon();
    return ready;
}

void CTestRouter::StopDaemon()
{
    if (m_daemon > 0)
        Support_Stop(m_daemon, 3000);
    // Makes a second call do nothing and lets StartDaemon start a new daemon.
    m_daemon = -1;
}

std::string CTestRouter::EnterLanOrWhy()
{
    if (!m_failure.empty())
        return "test router: " + m_failure;
    return EnterLan() ? std::string() : "cannot enter the LAN namespace";
}

bool CTestRouter::EnterLan()
{
    if (!m_failure.empty())
        return false;
    int ns = openNamespace(m_lan);
    if (ns < 0)
        return false;
    // Saved only once, so a second EnterLan without LeaveLan does not take the LAN for home.
    // thread-self is needed because the network namespace belongs to the thread, not to the whole
    // process.
    if (m_homeNs < 0)
        m_homeNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool ok = m_homeNs >= 0 && setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    return ok;
}

// Has to run on the thread that called EnterLan, since setns moves only its caller. Does nothing
// when no home namespace is held.
void CTestRouter::LeaveLan()
{
    if (m_homeNs < 0)
        return;
    setns(m_homeNs, CLONE_NEWNET);
    close(m_homeNs);
    m_homeNs = -1;
}

// Returns what the command printed whatever its exit status, so a failure shows only in the text.
std::string CTestRouter::inNamespace(const std::string& ns, std::vector<std::string> argv, int timeoutMs) const
{
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    std::string out;
    Support_Run(argv, &out, timeoutMs);
    return out;
}

std::string CTestRouter::Upnpc(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{"upnpc", "-u", std::string("http://") + kRouterAddress + ":5000/rootDesc.xml"};
    argv.insert(argv.end(), args.begin(), args.end());
    return inNamespace(m_lan, argv);
}

std::vector<std::string> CTestRouter::Mappings() const
{
    static const std::regex line(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([0-9.]+:\d+)\s+'([^']*)')");
    std::vector<std::string> mappings;
    std::istringstream in(Upnpc({"-l"}));
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (std::regex_search(text, m, line))
            mappings.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " '" + m[4].str() + "'");
    }
    return mappings;
}

std::string CTestRouter::NftRules() const
{
    return inNamespace(m_router, {"nft", "list", "ruleset"});
}

std::string CTestRouter::Leases() const
{
    return fileText(m_dir + "/leases");
}
