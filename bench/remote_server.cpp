// A file server for the remote benchmark: HTTP/1.1 GETs with Range of the
// files below ROOT on 127.0.0.1, every request answered DELAY ms late (a
// cloud round trip), one thread a connection, bodies sent with sendfile.
// Fast enough that the clients, not the server, are what is measured.
//
//   remote_server ROOT DELAY_MS      prints its port, serves until stdin closes
//   GET /_stats                      {"requests": N, "bytes": B}
//   GET /_reset                      sets both to 0
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Listens on a loopback port picked by the kernel, prints that port, and answers GET requests for
// files, whole or by byte range, after a fixed delay. A detached thread accepts connections and
// gives each its own detached thread, which handles requests in order until the peer closes or a
// file body cannot be sent. The root and the delay are set before any thread starts and only read
// afterwards; the two counters are atomic because all connections update them. The main thread
// just waits for the end of standard input.
std::string root;
int delay_ms = 0;
std::atomic<long> requests{0}, bytes_sent{0};

// send may take only part of the data, so it loops until all is gone. MSG_NOSIGNAL turns a closed
// peer into a false return instead of a SIGPIPE that would end the process.
bool send_all(int socket, const char *data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// Each line in headers must end with CRLF, because the blank line that closes the header block
// follows directly. These bodies are not added to bytes_sent.
bool answer(int socket, int status, const char *phrase, const std::string &headers, const std::string &body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
    return send_all(socket, text.data(), text.size());
}

void serve(int socket) {
    int one = 1;
    // Headers and file body go out in separate calls; without this a small segment could wait for
    // an acknowledgement and distort the delay.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keeps bytes received beyond the current request, so requests sent back to back are answered
    // in turn.
    std::string pending;
    char buffer[8192];
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            ssize_t got = recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) {
                close(socket);
                return;
            }
            pending.append(buffer, size_t(got));
        }
        std::string request = pending.substr(0, end);
        pending.erase(0, end + 4);
        size_t space = request.find(' '), second = request.find(' ', space + 1);
        // For "GET /files/a HTTP/1.1" the spaces are at 3 and 12, so the path is the 8 characters
        // from 4.
        std::string path = request.substr(space + 1, second - space - 1);
        if (path == "/_stats") {
            answer(socket, 200, "OK", "",
                   "{\"requests\": " + std::to_string(requests.load()) + ", \"bytes\": " + std::to_string(bytes_sent.load()) + "}");
            continue;
        }
        if (path == "/_reset") {
            requests = 0;
            bytes_sent = 0;
            answer(socket, 200, "OK", "", "");
            continue;
        }
        // The two control paths have already been answered, so they are neither counted nor
        // delayed; 404 and 416 answers are both.
        ++requests;
        if (delay_ms) usleep(useconds_t(delay_ms) * 1000);
        // Keeps the second slash: /files/a.h5 becomes /a.h5, the same file as a request for /a.h5.
        if (path.compare(0, 7, "/files/") == 0) path = path.substr(6);
        if (path.find("..") != std::string::npos) {
            answer(socket, 404, "Not Found", "", "");
            continue;
        }
        int file = open((root + path).c_str(), O_RDONLY);
        struct stat status;
        if (file < 0 || fstat(file, &status) != 0) {
            if (file >= 0) close(file);
            answer(socket, 404, "Not Found", "", "");
            continue;
        }
        long long size = status.st_size, first = 0, last = size - 1;
        bool ranged = false;
        size_t range_at = request.find("\r\nRange: bytes=");
        if (range_at == std::string::npos) range_at = request.find("\r\nrange: bytes=");
        if (range_at != std::string::npos) {
            // 15 is the length of the matched text including its CRLF. "100-199" sets both ends;
            // "100-" sets only first and leaves last at the end of the file.
            ranged = sscanf(request.c_str() + range_at + 15, "%lld-%lld", &first, &last) >= 1;
            if (last >= size) last = size - 1;
        }
        if (first >= size) {
            close(file);
            answer(socket, 416, "Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
            continue;
        }
        // Both ends are inclusive: 900-1999 of a 1000-byte file is cut to 900-999, which is 100
        // bytes.
        long long length = last - first + 1;
        std::string head = std::string("HTTP/1.1 ") + (ranged ? "206 Partial Content" : "200 OK") +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\n";
        if (ranged)
            head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(size) + "\r\n";
        head += "\r\n";
        bool ok = send_all(socket, head.data(), head.size());
        off_t offset = first;
        while (ok && length > 0) {
            // sendfile advances offset itself, so only length needs updating after a partial
            // transfer.
            ssize_t sent = sendfile(socket, file, &offset, size_t(length));
            if (sent <= 0) ok = false;
            else length -= sent, bytes_sent += sent;
        }
        close(file);
        // The announced length was not delivered, so the connection cannot carry another answer.
        if (!ok) {
            close(socket);
            return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: remote_server ROOT DELAY_MS\n");
        return 2;
    }
    root = argv[1];
    delay_ms = atoi(argv[2]);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left 0, so bind picks a free one and getsockname writes it back into address
    // for printing.
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 256) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        perror("remote_server");
        return 1;
    }
    printf("%d\n", ntohs(address.sin_port));
    // Standard output is buffered when piped, and the starting process needs the port now.
    fflush(stdout);
    std::thread([listener] {
        for (;;) {
            int socket = accept(listener, nullptr, nullptr);
            if (socket >= 0) std::thread(serve, socket).detach();
        }
    }).detach();
    // Ends with the process that started it.
    while (getchar() != EOF) {
    }
    // Returning from main ends the process together with its detached threads.
    return 0;
}
