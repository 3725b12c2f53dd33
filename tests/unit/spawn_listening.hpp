// Starts a helper server process (such as `openssl s_server`) on a loopback port
// and waits until it accepts connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tarnwick::testing_support {

struct SpawnedServer {
    pid_t pid = -1;
    int port = 0;
};

// spawn(port) starts the process listening on 127.0.0.1:port and gives its pid
// (or -1). The port is free when picked, but another test may take it before
// the process binds it: then the process exits and a fresh port is tried.
// Waits up to a minute for each start (a busy machine is slow to start one).
inline SpawnedServer spawn_listening(const std::function<pid_t(int port)>& spawn) {
    auto pick = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        return port;
    };
    auto accepts = [](int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = pick();
        const pid_t pid = port ? spawn(port) : -1;
        if (pid <= 0) return {};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // it could not listen there
            if (accepts(port)) return {pid, port};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return {};
}

}  // namespace tarnwick::testing_support
