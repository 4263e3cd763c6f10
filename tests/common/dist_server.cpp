/*
 * Runs a node HTTP or HTTPS test server script as a child process and drives it through its stdin
 * and stdout. Each command goes in as one JSON line and comes back answered by one JSON line. The
 * constructor starts the child and reads its first line as the port. From then on command() pairs
 * each write with its reply under a mutex, and rules, request logs, clearing and hold/release all
 * pass through it. make_test_tls uses the openssl command-line tool to make a throwaway CA and a
 * server certificate that can be handed to the constructor. Failures throw std::runtime_error.
 */
#include "common/dist_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_common {

namespace {

// Upper bound on waiting for any one line from the server, the start-up port line included.
constexpr int REPLY_TIMEOUT_MS = 30'000;

[[noreturn]] void die(std::string const& what)
{
    throw std::runtime_error("dist server: " + what);
}

// Tries the usual fixed locations first. The bare name is the fallback, which posix_spawnp then
// looks up on the search path.
std::string node_program()
{
    for (char const* candidate : { "/usr/bin/node", "/usr/local/bin/node" })
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return "node";  // found on the search path by posix_spawnp
}

// Starts argv with the given descriptors as its standard input and output (-1: inherit).
pid_t spawn(std::vector<std::string> const& argv, int in_fd, int out_fd, int err_fd)
{
    // The pointers stay valid only while argv lives, which covers the spawn call.
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, not errno, hence strerror(rc).
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        die(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    return pid;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death becomes 128 plus the signal number, so a SIGKILL (9) reads as 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_checked(std::vector<std::string> const& argv, std::filesystem::path const& log)
{
    // O_APPEND lets the three openssl runs share one log. O_CLOEXEC keeps this descriptor out of
    // the child except through the dup2 onto its output.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        die(fmt::format("open {}: {}", log.string(), std::strerror(errno)));
    pid_t pid = spawn(argv, -1, fd, fd);
    ::close(fd);
    if (int rc = wait_exit(pid); rc != 0)
        die(fmt::format("{} exited with {} (see {})", argv[0], rc, log.string()));
}

void write_text(std::filesystem::path const& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Checked after the write, so a failed open and a failed write both end in the error.
    if (!out)
        die("cannot write " + path.string());
}

// Only the fields a Rule sets are sent, under camelCase names, and absent options are left out of
// the command.
nlohmann::json rule_json(Rule const& r)
{
    nlohmann::json j;
    j["cmd"] = "rule";
    j["path"] = r.path;
    if (r.status)
        j["status"] = *r.status;
    if (r.body)
        j["body"] = *r.body;
    if (r.file)
        j["file"] = *r.file;
    if (r.generate)
        j["generate"] = *r.generate;
    if (r.fill)
        j["fill"] = *r.fill;
    if (r.pause_ms)
        j["pauseMs"] = *r.pause_ms;
    if (!r.headers.empty()) {
        nlohmann::json h = nlohmann::json::object();
        for (auto const& [k, v] : r.headers)
            h[k] = v;
        j["headers"] = h;
    }
    // no_content_length wins over content_length and is sent as JSON null, which is distinct from
    // leaving the field out.
    if (r.no_content_length)
        j["contentLength"] = nullptr;
    else if (r.content_length)
        j["contentLength"] = *r.content_length;
    if (r.delay_ms)
        j["delayMs"] = *r.delay_ms;
    if (r.stall)
        j["stall"] = true;
    if (r.hold)
        j["hold"] = true;
    if (r.hold_body)
        j["holdBody"] = true;
    if (r.stall_after)
        j["stallAfter"] = *r.stall_after;
    if (r.drop_after)
        j["dropAfter"] = *r.drop_after;
    if (r.times)
        j["times"] = *r.times;
    return j;
}

}

// Three openssl runs in order: a self-signed CA, then a server key with a signing request, then
// the CA signing that request with the extension file. Each step needs the previous step's files,
// and both certificates last 2 days.
TlsFiles make_test_tls(std::filesystem::path const& dir)
{
    std::filesystem::create_directories(dir);
    TlsFiles files { dir / "ca.pem", dir / "server.pem", dir / "server.key" };
    auto ca_key = dir / "ca.key";
    auto csr = dir / "server.csr";
    auto ext = dir / "server.ext";
    auto log = dir / "openssl.log";
    write_text(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n");
    run_checked({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", ca_key.string(), "-out", files.ca_cert.string(), "-days", "2", "-subj",
                  "/CN=Quenmark Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign" },
                log);
    run_checked({ "openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", files.key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1" },
                log);
    run_checked({ "openssl", "x509", "-req", "-in", csr.string(), "-CA", files.ca_cert.string(), "-CAkey",
                  ca_key.string(), "-CAcreateserial", "-out", files.cert.string(), "-days", "2", "-extfile",
                  ext.string() },
                log);
    return files;
}

DistServer::DistServer(std::filesystem::path root, std::optional<TlsFiles> tls)
    : m_root(std::move(root))
    , m_tls(tls.has_value())
{
    std::filesystem::create_directories(m_root);
    std::string script = std::string(QUENMARK_SOURCE_DIR) + "/tools/dist-server/server.js";
    std::vector<std::string> argv { node_program(), script, "--root", m_root.string() };
    if (tls) {
        argv.insert(argv.end(), { "--cert", tls->cert.string(), "--key", tls->key.string() });
    }

    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions hand it only its
    // stdin and stdout ends.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        die(std::strerror(errno));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        die(std::strerror(errno));
    }
    try {
        // err_fd -1 leaves the server's stderr shared with this process, where a crash message
        // shows up.
        m_pid = spawn(argv, in_pipe[0], out_pipe[1], -1);
    } catch (...) {
        for (int fd : { in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1] })
            ::close(fd);
        throw;
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent keeps the write end of the child's stdin and the read end of its stdout. Its
    // copies of the child's ends are closed just above, so the child exiting shows up as end of
    // file in read_line.
    m_stdin = in_pipe[1];
    m_stdout = out_pipe[0];

    try {
        // The first line is the port, e.g. "43125". A timeout, non-numeric text (std::stoi throws)
        // or an out-of-range number is caught below.
        std::string first = read_line();
        int port = std::stoi(first);
        if (port <= 0 || port > 65535)
            die("bad port line " + first);
        m_port = static_cast<uint16_t>(port);
    } catch (std::exception const& e) {
        // stop() is called here because a throwing constructor never runs the destructor, so the
        // child would otherwise be left running.
        stop();
        throw std::runtime_error(std::string("dist server did not start: ") + e.what());
    }
}

DistServer::~DistServer()
{
    stop();
}

void DistServer::stop()
{
    // SIGKILL followed by a wait reaps the child. Setting m_pid to -1 makes a second stop, such as
    // the destructor's, do nothing.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        wait_exit(m_pid);
        m_pid = -1;
    }
    if (m_stdin >= 0)
        ::close(m_stdin);
    if (m_stdout >= 0)
        ::close(m_stdout);
    // Reset after closing, so a later stop does not close descriptor numbers that may have been
    // reused since.
    m_stdin = m_stdout = -1;
}

std::string DistServer::base_url() const
{
    return fmt::format("{}://127.0.0.1:{}", m_tls ? "https" : "http", m_port);
}

std::string DistServer::url(std::string_view path) const
{
    return base_url() + std::string(path);
}

void DistServer::put_file(std::filesystem::path const& relative, std::string_view bytes) const
{
    auto full = m_root / relative;
    // Missing folders are created, so tests can place files at any depth under the served root.
    std::filesystem::create_directories(full.parent_path());
    write_text(full, bytes);
}

std::string DistServer::read_line()
{
    for (;;) {
        // m_pending holds whatever was read past the last newline, so a read that brought two
        // lines serves the second on the next call.
        if (auto nl = m_pending.find('\n'); nl != std::string::npos) {
            std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return line;
        }
        pollfd p { m_stdout, POLLIN, 0 };
        // Polling before each read bounds the wait at 30 s, so a hung server fails the test
        // instead of blocking it.
        int rc = ::poll(&p, 1, REPLY_TIMEOUT_MS);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0)
            die("no answer within 30 s");
        if (rc < 0)
            die(std::strerror(errno));
        char buf[65536];
        ssize_t n = ::read(m_stdout, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means end of file: the server exited or closed its output.
        if (n <= 0)
            die("the server closed its output (did it crash? see stderr)");
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

std::string DistServer::command(std::string const& json_line)
{
    // The lock keeps each command paired with its own answer when several threads call in.
    std::lock_guard lock(m_mutex);
    std::string line = json_line + "\n";
    size_t done = 0;
    // Loops because write may accept only part of the line.
    while (done < line.size()) {
        ssize_t n = ::write(m_stdin, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die(std::string("write command: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    std::string answer = read_line();
    auto j = nlohmann::json::parse(answer, nullptr, false);
    // Parsing is done without exceptions. Anything other than an object with "ok": true throws, so
    // callers only ever see successful answers.
    if (j.is_discarded() || !j.is_object() || !j.value("ok", false))
        die("command failed: " + answer);
    return answer;
}

void DistServer::rule(Rule const& rule)
{
    command(rule_json(rule).dump());
}

void DistServer::clear_rules()
{
    command(R"({"cmd":"clear"})");
}

std::vector<SeenRequest> DistServer::requests()
{
    // at() requires the "requests" array. Within each entry, absent fields become empty strings
    // and non-string header values are skipped.
    auto j = nlohmann::json::parse(command(R"({"cmd":"requests"})"));
    std::vector<SeenRequest> out;
    for (auto const& r : j.at("requests")) {
        SeenRequest s;
        s.method = r.value("method", "");
        s.path = r.value("path", "");
        s.query = r.value("query", "");
        if (r.contains("headers") && r["headers"].is_object())
            for (auto const& [k, v] : r["headers"].items())
                if (v.is_string())
                    s.headers[k] = v.get<std::string>();
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<SeenRequest> DistServer::requests_for(std::string_view path)
{
    std::vector<SeenRequest> out;
    // Compares the path exactly; the query is held separately and is not part of the match.
    for (auto& r : requests())
        if (r.path == path)
            out.push_back(std::move(r));
    return out;
}

void DistServer::forget_requests()
{
    command(R"({"cmd":"forget"})");
}

int DistServer::release(std::string_view path)
{
    nlohmann::json c { { "cmd", "release" }, { "path", std::string(path) } };
    // The count comes from "released", or 0 when the answer omits it; held() reads "held" the same
    // way.
    return nlohmann::json::parse(command(c.dump())).value("released", 0);
}

int DistServer::held(std::string_view path)
{
    nlohmann::json c { { "cmd", "held" }, { "path", std::string(path) } };
    return nlohmann::json::parse(command(c.dump())).value("held", 0);
}

}
