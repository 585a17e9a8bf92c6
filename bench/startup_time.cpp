// Time from exec to the first answered request: starts COMMAND, asks
// 127.0.0.1:PORT for PATH until an answer comes, stops the program with
// SIGTERM, RUNS times; prints the median, the fastest and the slowest.
//
//     startup_time PORT PATH RUNS COMMAND ARGS...

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's output goes nowhere: writing it is not what is measured.
pid_t launch(char** argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv);
        _exit(127);
    }
    return pid;
}

bool stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT PATH RUNS COMMAND ARGS...\n", argv[0]);
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::string request = loopback::getRequest(argv[2]);
    int runs = std::atoi(argv[3]);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        pid_t pid = launch(argv + 4);
        if (pid < 0) return 1;
        bool answered = false;
        while (!answered && Clock::now() - start < 10s) {
            int fd = loopback::dial(port);
            if (fd < 0) {
                // Asking again at once would take the core the program
                // needs to start.
                std::this_thread::sleep_for(100us);
                continue;
            }
            answered = loopback::sendAll(fd, request) && loopback::readAnswer(fd, 5s);
            ::close(fd);
        }
        if (answered) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        stop(pid);
        if (!answered) {
            std::fprintf(stderr, "startup_time: no answer within 10 s\n");
            return 1;
        }
    }
    std::ranges::sort(ms);
    std::size_t h = ms.size() / 2;
    double median = ms.size() % 2 ? ms[h] : (ms[h - 1] + ms[h]) / 2;
    std::printf("median %.2f ms, fastest %.2f ms, slowest %.2f ms (%d runs)\n", median, ms.front(), ms.back(), runs);
    return 0;
}
