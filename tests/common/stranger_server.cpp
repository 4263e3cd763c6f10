// A server of another user on one address of the engine port, as a test runs it with
// `runuser -u nobody`. It says on standard output what it got: "pid N", then "bound", then
// "listening" (or "error NAME" and exit 2), then "request PATH" for each request it answers.
//   stranger_server <address> <port> [--listen-when-told] [--no-reuseaddr] [--health VERSION]
// --listen-when-told: bound but not listening until a line arrives on standard input.
// --no-reuseaddr: holds the address as a server without SO_REUSEADDR (which servers usually set)
// would: no other socket may bind there, even one with SO_REUSEADDR.
// --health: answers /healthz as a healthy engine of that version would; every other path gets
// a page of its own.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void say(std::string const& line)
{
    std::string text = line + "\n";
    (void)!::write(1, text.data(), text.size());
}

[[noreturn]] void give_up(int err)
{
    char const* name = err == EADDRINUSE ? "EADDRINUSE" : err == EACCES ? "EACCES" : err == EADDRNOTAVAIL ? "EADDRNOTAVAIL" : nullptr;
    say(std::string("error ") + (name ? name : std::to_string(err)));
    std::exit(2);
}

void answer(int client, std::string const& health)
{
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p { client, POLLIN, 0 };
        if (::poll(&p, 1, 5000) <= 0)
            return;
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0)
            return;
        head.append(buf, static_cast<size_t>(n));
    }
    auto first = head.find(' ');
    auto second = head.find(' ', first + 1);
    std::string path = first == std::string::npos ? "?" : head.substr(first + 1, second - first - 1);
    say("request " + path);
    std::string type = "text/html; charset=utf-8";
    std::string body = "<!doctype html><title>Stranger</title><h1>Not the Quenmark engine</h1>";
    if (path == "/healthz" && !health.empty()) {
        type = "application/json";
        body = "{\"data\":{\"app\":\"quenmark\",\"bundleVersion\":\"" + health + "\"}}";
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(client, reply.data(), reply.size());
}

}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    std::string address = argv[1];
    int port = std::atoi(argv[2]);
    bool when_told = false;
    bool reuse = true;
    std::string health;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--listen-when-told")
            when_told = true;
        else if (arg == "--no-reuseaddr")
            reuse = false;
        else if (arg == "--health" && i + 1 < argc)
            health = argv[++i];
    }
    say("pid " + std::to_string(::getpid()));

    sockaddr_storage storage {};
    socklen_t len = 0;
    int family = AF_INET;
    if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage); ::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
        family = AF_INET6;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1)
            return 64;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a4;
    }
    int sock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (family == AF_INET6)
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Bound with SO_REUSEADDR in any case: connections that an earlier server closed there wait
    // out a minute (TIME_WAIT) and would keep a bind without it off the address. Cleared
    // afterwards, the option keeps every other bind off, and it is set again for listen(), which
    // checks those connections once more.
    int zero = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&storage), len) < 0)
        give_up(errno);
    if (!reuse)
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero);
    say("bound");
    if (when_told) {
        char c;
        while (::read(0, &c, 1) == 1 && c != '\n') {
        }
    }
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::listen(sock, 16) < 0)
        give_up(errno);
    say("listening");
    while (true) {
        int client = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        answer(client, health);
        ::close(client);
    }
}
