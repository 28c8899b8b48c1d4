/*
 * Starts a private D-Bus daemon, and on request a gnome-keyring daemon on it, and makes that bus
 * this process's session bus. The constructor works in a fixed order: write the configuration,
 * start the bus, read its address from a pipe, switch the environment, then start the keyring and
 * poll until it owns its bus name. A step that fails leaves m_ready false and a reason in m_error.
 * The secret-tool helpers go through separate processes that are handed the same address.
 */
#include "SecretServiceSession.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

CSecretServiceSession::CSecretServiceSession(bool withKeyring)
{
    if (m_dir.path().empty()) {
        m_error = "no temporary folder";
        return;
    }
    const std::string home = m_dir / "home", runtime = m_dir / "run", config = m_dir / "bus.conf";
    mkdir(home.c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
    // No service activation: only the daemons started here answer.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << m_dir / "bus"
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "pipe";
        return;
    }
    SpawnOptions busOptions;
    busOptions.stdoutFd = fds[1];
    m_bus = Support_Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, busOptions);
    // With our copy closed, a dbus-daemon that dies early gives end of file here, and the loop
    // stops without waiting out the 10 seconds.
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The address may arrive in pieces; the newline marks it complete. The 100 ms poll lets the
    // deadline be checked again while nothing arrives.
    while (m_address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        m_address.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (m_address.find('\n') == std::string::npos) {
        m_error = "dbus-daemon gave no address";
        return;
    }
    // Cuts the newline and whatever follows it, since the rest is used as the value of an
    // environment variable.
    m_address.resize(m_address.find('\n'));

    if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) {
        m_hadAddress = true;
        m_oldAddress = old;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    if (!withKeyring) {
        m_ready = true;
        return;
    }

    SpawnOptions keyringOptions;
    // Only the keyring daemon gets these folders, which keep its files inside the temporary
    // folder; HOME of this process stays as it was.
    keyringOptions.env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "XDG_DATA_HOME=" + home + "/.local/share",
                          "XDG_CONFIG_HOME=" + home + "/.config", "DBUS_SESSION_BUS_ADDRESS=" + m_address};
    keyringOptions.stdinData = "test-password"; // creates and unlocks the login keyring
    m_keyring = Support_Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              keyringOptions);
    // This deadline was set before the bus address was awaited, so both waits share the 10
    // seconds: if the bus took 3, the keyring has 7 left.
    while (std::chrono::steady_clock::now() < deadline) {
        if (nameOwned("org.freedesktop.secrets")) {
            m_ready = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = "gnome-keyring-daemon did not come up on the private bus";
}

CSecretServiceSession::~CSecretServiceSession()
{
    // The keyring goes first, while the bus it is connected to still runs. A daemon that was not
    // started has pid -1, which Support_Stop ignores.
    Support_Stop(m_keyring);
    Support_Stop(m_bus);
    if (m_hadAddress)
        setenv("DBUS_SESSION_BUS_ADDRESS", m_oldAddress.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Asks the bus itself who owns the name, so the question can be put before the service is up.
// dbus-send must both exit with 0 and print "boolean true".
bool CSecretServiceSession::nameOwned(const std::string& name) const
{
    std::string out;
    SpawnOptions options;
    options.env = {"DBUS_SESSION_BUS_ADDRESS=" + m_address};
    int status = Support_Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                              "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                             &out, 5000, options);
    return status == 0 && out.find("boolean true") != std::string::npos;
}

// The exit status is not looked at; the output comes back unaltered, with no trimming.
std::string CSecretServiceSession::lookupWithSecretTool(const std::string& key) const
{
    std::string out;
    SpawnOptions options;
    options.env = {"DBUS_SESSION_BUS_ADDRESS=" + m_address};
    Support_Run({"secret-tool", "lookup", "service", "com.quenbrook.RavlonMac", "key", key}, &out, 10000, options);
    return out;
}

// The value travels over standard input, where secret-tool reads the secret, and not on the
// command line. A non-zero exit, a signal and a time-out all give false.
bool CSecretServiceSession::storeWithSecretTool(const std::string& key, const std::string& value) const
{
    SpawnOptions options;
    options.env = {"DBUS_SESSION_BUS_ADDRESS=" + m_address};
    options.stdinData = value;
    return Support_Run({"secret-tool", "store", "--label=test", "service", "com.quenbrook.RavlonMac", "key", key},
                       nullptr, 10000, options) == 0;
}

// A start that failed is kept as well and not tried again, so callers check ready().
CSecretServiceSession& SharedSecretServiceSession()
{
    static CSecretServiceSession session;
    return session;
}
