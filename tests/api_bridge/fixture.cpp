/*
 * Supports the api_bridge tests by optionally moving the process into a fresh network namespace,
 * holding a loopback listener on the engine port, counting SIGTERMs, and setting up per-test
 * directories. SetUp links node into the prefix bin directory and installs testing overrides in
 * api_bridge and bundle_manager. TearDown stops the bridge, clears those overrides and checks that
 * no child process survived.
 */
#include "fixture.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sched.h>
#endif

namespace bridge_test {

namespace {
// Shared by every SigtermCounter because the handler is a plain function; atomic so the handler
// can update it.
std::atomic<int> sigterms { 0 };
void on_sigterm(int) { sigterms.fetch_add(1); }
}

bool use_private_network()
{
#ifdef __linux__
    // Returns false when the namespace cannot be created, so callers can fall back to the host
    // network.
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed: " + support::os_error(errno));
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with loopback down; the flags are read first so that only IFF_UP is
    // added.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!up)
        throw std::runtime_error("cannot bring up the private loopback: " + support::os_error(err));
    return true;
#else
    return false;
#endif
}

OwnListener::OwnListener(int family)
{
    m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(api_bridge::PORT);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(api_bridge::PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc < 0 || ::listen(m_fd, 8) < 0) {
        ::close(m_fd);
        throw std::runtime_error("cannot listen on the engine port: " + support::os_error(errno));
    }
}

SigtermCounter::SigtermCounter()
{
    // Reset so that count reports only signals received after construction.
    sigterms.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &m_old);
}

SigtermCounter::~SigtermCounter() { ::sigaction(SIGTERM, &m_old, nullptr); }

int SigtermCounter::count() const { return sigterms.load(); }

void BridgeTest::SetUp()
{
    fs::create_directories(prefix_bin());
    fs::create_symlink(node_program(), prefix_bin() / "node");
    api_bridge::testing::set_current_exe(prefix_bin() / "Quenmark");
    api_bridge::testing::set_start_deadline(GENEROUS_START);
    bundle_manager::testing::set_app_data_dir(data_dir());
}

void BridgeTest::TearDown()
{
    api_bridge::stop();
    api_bridge::testing::set_current_exe(std::nullopt);
    api_bridge::testing::set_lsof_path(std::nullopt);
    api_bridge::testing::set_start_deadline(std::nullopt);
    // An empty path resets the data directory override.
    bundle_manager::testing::set_app_data_dir({});
    EXPECT_TRUE(no_children_left()) << "a child process was left behind";
}

bundle_manager::Bundle BridgeTest::make_bundle(std::string const& engine, std::string const& version)
{
    // For example, version "1.2" gives data_dir/bundles/v1.2.
    fs::path folder = data_dir() / "bundles" / ("v" + version);
    fs::create_directories(folder);
    fs::copy(source_dir() / "tools/engines" / engine, folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return { version, folder };
}

}
