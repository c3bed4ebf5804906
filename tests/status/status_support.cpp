#include "tests/status/status_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace brix::test {

brix::UniqueFd open_loopback(int port, int ms) {
    brix::UniqueFd fd = brix::connect_tcp("127.0.0.1:" + std::to_string(port));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (fd.valid()) setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool http_exchange(int port, const std::string& request, HttpAnswer* answer, int ms) {
    *answer = HttpAnswer();
    brix::UniqueFd fd = open_loopback(port, ms);
    if (!fd.valid()) return false;
    if (!brix::send_all(fd.get(), request.data(), request.size())) return false;
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    size_t end = all.find("\r\n\r\n");
    answer->head = all.substr(0, end);
    answer->body = end == std::string::npos ? "" : all.substr(end + 4);
    if (all.compare(0, 9, "HTTP/1.1 ") == 0) answer->status = atoi(all.c_str() + 9);
    return true;
}

HttpAnswer http_get(int port, const std::string& path) {
    HttpAnswer answer;
    http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &answer);
    return answer;
}

bool probe(const std::string& mode, const std::string& text, std::set<std::string>* lines) {
    lines->clear();
    char path[] = "/tmp/status_probe.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the shell opens the file.
    std::ofstream(path, std::ios::binary) << text;
    // Debian's own Python, which has the python3-prometheus-client package.
    std::string cmd = std::string("/usr/bin/python3 ") + STATUS_PROBE + " " + mode + " < " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = p ? pclose(p) : -1;
    unlink(path);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines->insert(line);
    // Standard error is merged into out, so this line carries the script's own complaint; a failed
    // popen arrives here as -1.
    if (status != 0) {
        lines->clear();
        lines->insert("probe failed: " + out);
        return false;
    }
    return true;
}

std::string value_of(const std::set<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines) {
        // The separator is checked too, so key slots.1 does not match slots.10=x.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            (line[key.size()] == '=' || line[key.size()] == ' '))
            return line.substr(key.size() + 1);
    }
    return "";
}

}  // namespace brix::test
