#include "platform/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/clock.h"

namespace brix {

namespace {

struct SocketState {
    int fd;
    int send_flags;
    int64_t read_until;
};

SocketState* state_of(BIO* b) {
    return static_cast<SocketState*>(BIO_get_data(b));
}

int fd_of(BIO* b) {
    return state_of(b)->fd;
}

int socket_read(BIO* b, char* out, int len) {
    if (!out) return 0;
    SocketState* s = state_of(b);
    BIO_clear_retry_flags(b);
    if (s->read_until != 0 && monotonic_ms() >= s->read_until) {
        BIO_set_retry_read(b);
        errno = EAGAIN;
        return -1;
    }
    errno = 0;
    const ssize_t n = ::recv(s->fd, out, static_cast<size_t>(len), 0);
    if (n <= 0) {
        // As the socket BIO: a non-blocking socket with nothing to read asks for the
        // read again, and the peer's end is remembered for BIO_eof.
        if (BIO_sock_should_retry(static_cast<int>(n)))
            BIO_set_retry_read(b);
        else if (n == 0)
            BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
    return static_cast<int>(n);
}

int socket_write(BIO* b, const char* data, int len) {
    errno = 0;
    const SocketState* s = state_of(b);
    const ssize_t n = ::send(s->fd, data, static_cast<size_t>(len), s->send_flags);
    BIO_clear_retry_flags(b);
    // As the socket BIO: a full non-blocking socket asks for the write again.
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

__attribute__((noinline)) long fd_asked(BIO* b, void* ptr) {
    const int fd = fd_of(b);
    if (ptr) *static_cast<int*>(ptr) = fd;
    return fd;
}

__attribute__((noinline)) long at_eof(BIO* b) {
    return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
}

// OpenSSL asks at every record whether the BIO does kernel TLS, among other things that
// it does not: those answers (0) take the fewest instructions.
long socket_ctrl(BIO* b, int cmd, long, void* ptr) {
    if (cmd > BIO_CTRL_DUP) return cmd == BIO_C_GET_FD ? fd_asked(b, ptr) : 0;
    if (cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP) return 1;
    return cmd == BIO_CTRL_EOF ? at_eof(b) : 0;
}

int socket_destroy(BIO* b) {
    delete state_of(b);
    BIO_set_data(b, nullptr);
    return 1;
}

// The method of those BIOs, made once for the process; it is never changed after.
const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
        if (m && (BIO_meth_set_read(m, socket_read) != 1 || BIO_meth_set_write(m, socket_write) != 1 ||
                  BIO_meth_set_ctrl(m, socket_ctrl) != 1 || BIO_meth_set_destroy(m, socket_destroy) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

BIO* new_bio(int fd, int send_flags) {
    const BIO_METHOD* method = socket_method();
    auto* state = new (std::nothrow) SocketState{fd, send_flags, 0};
    BIO* b = method && state ? BIO_new(method) : nullptr;
    if (!b) {
        delete state;
        return nullptr;
    }
    BIO_set_data(b, state);
    BIO_set_init(b, 1);
    return b;
}

}  // namespace

BIO* socket_bio_new(int fd) {
    return new_bio(fd, MSG_NOSIGNAL);
}

BIO* socket_bio_new_reading_blocked(int fd) {
    return new_bio(fd, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void socket_bio_reads_until(BIO* b, int64_t deadline) {
    state_of(b)->read_until = deadline;
}

}  // namespace brix
