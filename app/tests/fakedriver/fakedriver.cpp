// morvane-fakedriver: a driver program for the application's tests, scripted by a file in its
// working directory. It records how it was started and what it read, then runs the script.
//
// The script is "fakedriver<first argument>.script" when there is a first argument and that file
// exists, else "fakedriver.script"; without either it only records and exits with 0. One command
// per line; blank lines and lines starting with "#" are skipped. TEXT takes the escapes \n \r \t
// \\ \e (ESC) and \xHH.
//
//   out TEXT | err TEXT          the line TEXT and a line feed on standard output | error
//   outraw TEXT | errraw TEXT    TEXT alone
//   flood out|err COUNT LENGTH   COUNT lines of LENGTH bytes ("x")
//   bytes out|err COUNT          COUNT bytes "x" and no line feed, in pieces of 1 MiB
//   paced out|err COUNT RATE [event]  COUNT lines at RATE lines a second (log lines, or event
//                                lines "@mrv {"event":"tick","n":N}")
//   timed COUNT INTERVAL_US      COUNT event lines "@mrv {"event":"tick","n":N,"t":NS}" on
//                                standard output, NS the CLOCK_MONOTONIC time of the write
//   sleep MS                     waits
//   wait-file NAME               waits until NAME exists (in its working folder when relative)
//   pause                        waits for ever (a driver that ignores the end of its input)
//   wait-input                   reads standard input to its end and records what it read
//   stop-on-eof [CODE]           from now on a thread reads standard input; at its end it records
//                                it, writes "@mrv {"event":"stopping"}" and exits with CODE (0)
//   ignore SIGNAL                the signal is ignored (15: SIGTERM)
//   kill SIGNAL                  sends itself the signal
//   note TEXT                    records {"note": TEXT, "pid": its process id}
//   serve STATUS DELAY_MS BODY   serves HTTP on a loopback port of its own (TEXT of out and err
//                                lines then has $PORT replaced by that port): each request is
//                                recorded as {"request": {"method", "target", "headers" (name and
//                                value pairs in order), "body"}, "t": the CLOCK_MONOTONIC time it
//                                arrived} and answered DELAY_MS later with
//                                STATUS and BODY (as application/json)
//   close-out                    closes its standard output
//   exit CODE                    ends with CODE (also the end of the script: 0)
//   bg COMMAND                   runs one command on a thread of its own and goes on
//   grandchild ... end           the lines up to "end" run in a child of this process that keeps
//                                its standard streams; this process goes on after "end"
//
// The record is "fakedriver.record" in the working directory, one JSON object a line: at the
// start {"argv", "env" (sorted), "cwd", "pid", "ppid", "pgid", "fds" (the open descriptors),
// "fd_targets" (what each descriptor above 2 is open on, by its number), "t" (CLOCK_MONOTONIC)},
// {"input": text} for each input read, and the notes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane/core/json.h"

extern char **environ;

namespace {

using morvane::Json;
using morvane::JsonArray;

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

int64_t monotonicNs();

void record(const Json &entry) {
    auto text = morvane::WriteJson(entry, {});
    if (!text.ok())
        return;
    int fd = ::open("fakedriver.record", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    writeAll(fd, *text + "\n");
    ::close(fd);
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    int own = ::dirfd(dir);
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = -1;
        std::string_view name(e->d_name);
        std::from_chars(name.data(), name.data() + name.size(), fd);
        if (fd >= 0 && fd != own)
            fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

void recordStart(int argc, char **argv) {
    JsonArray args, env, fds;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<std::string> names;
    for (char **e = environ; *e; ++e)
        names.emplace_back(*e);
    std::sort(names.begin(), names.end());
    for (auto &n : names)
        env.emplace_back(n);
    std::vector<std::pair<std::string, Json>> targets;
    for (int fd : openDescriptors()) {
        fds.emplace_back(fd);
        if (fd <= 2)
            continue;
        char target[PATH_MAX];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        targets.emplace_back(std::to_string(fd),
                             n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string());
    }
    char cwd[PATH_MAX] = "";
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    record(Json::object({{"argv", Json(std::move(args))},
                         {"env", Json(std::move(env))},
                         {"cwd", cwd},
                         {"pid", static_cast<int64_t>(::getpid())},
                         {"ppid", static_cast<int64_t>(::getppid())},
                         {"pgid", static_cast<int64_t>(::getpgrp())},
                         {"fds", Json(std::move(fds))},
                         {"fd_targets", Json::object(std::move(targets))},
                         {"t", monotonicNs()}}));
}

std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'e':
            out += '\x1b';
            break;
        case 'x':
            if (i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            }
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The port of the HTTP server of "serve", 0 before it.
std::atomic<int> gPort{0};

// TEXT with $PORT replaced by the server's port.
std::string withPort(std::string text) {
    for (size_t at; (at = text.find("$PORT")) != std::string::npos;)
        text.replace(at, 5, std::to_string(gPort.load()));
    return text;
}

// One request read from `fd`: its head and a body of its Content-Length; false when the client
// closed first.
bool readRequest(int fd, std::string &head, std::string &body) {
    std::string data;
    char buf[65536];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<size_t>(n));
    }
    head = data.substr(0, headEnd);
    body = data.substr(headEnd + 4);
    size_t length = 0;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
        std::string lower = line;
        for (auto &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("content-length:", 0) == 0)
            length = std::stoul(line.substr(15));
    }
    while (body.size() < length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        body.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void answer(int fd, int status, long delayMs, const std::string &body) {
    std::string head, requestBody;
    if (!readRequest(fd, head, requestBody))
        return;
    int64_t arrived = monotonicNs();
    std::istringstream lines(head);
    std::string requestLine;
    std::getline(lines, requestLine);
    std::istringstream words(requestLine);
    std::string method, target;
    words >> method >> target;
    JsonArray headers;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        headers.emplace_back(JsonArray{Json(line.substr(0, colon)), Json(value)});
    }
    record(Json::object({{"request", Json::object({{"method", method},
                                                   {"target", target},
                                                   {"headers", Json(std::move(headers))},
                                                   {"body", requestBody}})},
                         {"t", arrived}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    writeAll(fd, "HTTP/1.1 " + std::to_string(status) +
                     " X\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void serve(int status, long delayMs, const std::string &body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        _exit(98);
    gPort = ntohs(addr.sin_port);
    std::thread([fd, status, delayMs, body] {
        while (true) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::thread([client, status, delayMs, body] {
                answer(client, status, delayMs, body);
                ::close(client);
            }).detach();
        }
    }).detach();
}

int streamFd(const std::string &name) { return name == "err" ? 2 : 1; }

std::string readInput() {
    std::string input;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        input.append(buf, static_cast<size_t>(n));
    }
    return input;
}

int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void paced(int fd, long count, long rate, bool events) {
    auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < count; ++n) {
        auto due = start + std::chrono::microseconds(n * 1000000 / std::max(rate, 1L));
        std::this_thread::sleep_until(due);
        std::string line = events ? "@mrv {\"event\":\"tick\",\"n\":" + std::to_string(n) + "}\n"
                                  : "INF linia de jurnal " + std::to_string(n) + "\n";
        writeAll(fd, line);
    }
}

// Runs one command of the script.
void run(const std::string &line);

void runLines(const std::vector<std::string> &lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line == "grandchild") {
            std::vector<std::string> block;
            for (++i; i < lines.size() && lines[i] != "end"; ++i)
                block.push_back(lines[i]);
            pid_t pid = ::fork();
            if (pid == 0) {
                runLines(block);
                _exit(0);
            }
            continue;
        }
        run(line);
    }
}

void run(const std::string &line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    auto rest = [&]() {
        std::string r;
        std::getline(in, r);
        return r.empty() ? r : r.substr(1);
    };
    if (op == "out" || op == "err") {
        writeAll(streamFd(op), withPort(unescape(rest())) + "\n");
    } else if (op == "outraw" || op == "errraw") {
        writeAll(op == "errraw" ? 2 : 1, withPort(unescape(rest())));
    } else if (op == "flood") {
        std::string stream;
        long count = 0, length = 0;
        in >> stream >> count >> length;
        std::string text(static_cast<size_t>(length), 'x');
        text += '\n';
        for (long n = 0; n < count; ++n)
            writeAll(streamFd(stream), text);
    } else if (op == "bytes") {
        std::string stream;
        long long count = 0;
        in >> stream >> count;
        std::string chunk(1 << 20, 'x');
        while (count > 0) {
            size_t n = std::min(static_cast<size_t>(count), chunk.size());
            writeAll(streamFd(stream), std::string_view(chunk).substr(0, n));
            count -= static_cast<long long>(n);
        }
    } else if (op == "paced") {
        std::string stream, kind;
        long count = 0, rate = 0;
        in >> stream >> count >> rate >> kind;
        paced(streamFd(stream), count, rate, kind == "event");
    } else if (op == "timed") {
        long count = 0, interval = 0;
        in >> count >> interval;
        for (long n = 0; n < count; ++n) {
            if (interval > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(interval));
            writeAll(1, "@mrv {\"event\":\"tick\",\"n\":" + std::to_string(n) +
                            ",\"t\":" + std::to_string(monotonicNs()) + "}\n");
        }
    } else if (op == "wait-file") {
        std::string name;
        in >> name;
        while (::access(name.c_str(), F_OK) != 0)
            sleepMs(1);
    } else if (op == "sleep") {
        long ms = 0;
        in >> ms;
        sleepMs(ms);
    } else if (op == "pause") {
        while (true)
            ::pause();
    } else if (op == "wait-input") {
        record(Json::object({{"input", readInput()}}));
    } else if (op == "stop-on-eof") {
        int code = 0;
        in >> code;
        std::thread([code] {
            record(Json::object({{"input", readInput()}}));
            writeAll(1, "@mrv {\"event\":\"stopping\"}\n");
            _exit(code);
        }).detach();
    } else if (op == "note") {
        record(Json::object({{"note", rest()}, {"pid", static_cast<int64_t>(::getpid())}}));
    } else if (op == "ignore") {
        int sig = 0;
        in >> sig;
        ::signal(sig, SIG_IGN);
    } else if (op == "kill") {
        int sig = 0;
        in >> sig;
        ::kill(::getpid(), sig);
        sleepMs(1000);
    } else if (op == "exit") {
        int code = 0;
        in >> code;
        _exit(code);
    } else if (op == "serve") {
        int status = 200;
        long delayMs = 0;
        in >> status >> delayMs;
        serve(status, delayMs, unescape(rest()));
    } else if (op == "close-out") {
        ::close(1);
    } else if (op == "bg") {
        std::thread([command = rest()] { run(command); }).detach();
    } else if (!op.empty() && op[0] != '#') {
        writeAll(2, "fakedriver: unknown command " + op + "\n");
        _exit(99);
    }
}

std::vector<std::string> scriptLines(int argc, char **argv) {
    std::string name = "fakedriver.script";
    if (argc > 1) {
        std::string own = std::string("fakedriver") + argv[1] + ".script";
        struct stat st {};
        if (::stat(own.c_str(), &st) == 0)
            name = own;
    }
    std::ifstream file(name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

} // namespace

int main(int argc, char **argv) {
    recordStart(argc, argv);
    runLines(scriptLines(argc, argv));
    _exit(0);
}
