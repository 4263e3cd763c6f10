// A stale listener that dies the way a multi-threaded engine can: on SIGTERM its main thread
// exits at once, so the system tool stops listing the process, while another thread still
// holds the listening socket. That thread lets one connection in, then ends the process.
//   lingering_listener <port>
// Prints "listening" once the port is bound.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int listener = -1;

void* hold_on(void*)
{
    int conn = ::accept(listener, nullptr, nullptr);
    (void)conn;
    ::_exit(0);
}

}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    // Every thread leaves SIGTERM blocked; the main thread takes it with sigwait.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0
        || ::listen(listener, 8) < 0) {
        std::perror("lingering_listener");
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, hold_on, nullptr) != 0)
        return 1;
    std::puts("listening");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&term, &sig);
    pthread_exit(nullptr);  // the process lives on in its other thread
}
