// The socket BIO that the PLIX server and client give OpenSSL: it must answer as
// OpenSSL's own socket BIO does wherever the TLS library acts on the answer (retry,
// end of the peer's data, the descriptor), and never raise SIGPIPE.
#include "platform/socket_bio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace brix {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Until the socket's buffers are full every write goes; then, without a wait, the
// write is asked for again.
void expect_writes_until_full(BIO* bio) {
    const std::string block(4096, 'x');
    int n = 0;
    for (int i = 0; i < 10000 && (n = BIO_write(bio, block.data(), static_cast<int>(block.size()))) > 0; ++i) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_write(bio));
}

// A connected pair of stream sockets: ours behind the BIO, and the peer's.
class SocketBio : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours_ = fds[0];
        peer_ = fds[1];
        fcntl(ours_, F_SETFL, fcntl(ours_, F_GETFL) | O_NONBLOCK);
        bio_.reset(socket_bio_new(ours_));
        ASSERT_TRUE(bio_);
    }
    void TearDown() override {
        bio_.reset();
        close(ours_);
        if (peer_ >= 0) close(peer_);
    }
    int ours_ = -1, peer_ = -1;
    BioPtr bio_;
};

TEST_F(SocketBio, ReadsWritesAndTellsWhatTheSocketBioTells) {
    EXPECT_EQ(BIO_get_fd(bio_.get(), nullptr), ours_);
    int fd = -1;
    BIO_get_fd(bio_.get(), &fd);
    EXPECT_EQ(fd, ours_);
    // SSL_get_fd finds the descriptor by this type.
    EXPECT_EQ(BIO_find_type(bio_.get(), BIO_TYPE_DESCRIPTOR), bio_.get());
    EXPECT_EQ(BIO_flush(bio_.get()), 1);

    // Nothing has arrived: the read is asked for again, and it is no end.
    char buf[64];
    EXPECT_EQ(BIO_read(bio_.get(), buf, sizeof buf), -1);
    EXPECT_TRUE(BIO_should_retry(bio_.get()));
    EXPECT_TRUE(BIO_should_read(bio_.get()));
    EXPECT_EQ(BIO_eof(bio_.get()), 0);

    ASSERT_EQ(write(peer_, "hello", 5), 5);
    ASSERT_EQ(BIO_read(bio_.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_FALSE(BIO_should_retry(bio_.get()));
    EXPECT_EQ(BIO_write(bio_.get(), "world", 5), 5);
    ASSERT_EQ(read(peer_, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "world");

    // The peer's end: a read of nothing that is not asked for again, and BIO_eof says
    // so (OpenSSL tells an unexpected end of the peer's data by it).
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(BIO_read(bio_.get(), buf, sizeof buf), 0);
    EXPECT_FALSE(BIO_should_retry(bio_.get()));
    EXPECT_EQ(BIO_eof(bio_.get()), 1);
}

TEST_F(SocketBio, FullSocketAsksAgainAndAGonePeerRaisesNoSignal) {
    expect_writes_until_full(bio_.get());

    // With SIGPIPE's default action a signal would end this test program.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    close(peer_);
    peer_ = -1;
    errno = 0;
    EXPECT_EQ(BIO_write(bio_.get(), "late", 4), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(BIO_should_retry(bio_.get()));
    sigaction(SIGPIPE, &old, nullptr);

    // The BIO never closes the socket: its owner does.
    bio_.reset();
    EXPECT_NE(fcntl(ours_, F_GETFD), -1);
}

// The server's BIO on a socket whose reads block: its writes never wait, and a read
// past its deadline is asked for again without touching the socket, so that a peer
// trickling bytes cannot hold an SSL_read beyond it.
TEST_F(SocketBio, BlockedReadsHaveADeadlineAndWritesNeverWait) {
    fcntl(ours_, F_SETFL, fcntl(ours_, F_GETFL) & ~O_NONBLOCK);
    timeval limit{2, 0};
    setsockopt(ours_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    BioPtr bio(socket_bio_new_reading_blocked(ours_));
    ASSERT_TRUE(bio);
    ASSERT_EQ(write(peer_, "ab", 2), 2);
    char buf[8];
    socket_bio_reads_until(bio.get(), 1);  // long past
    EXPECT_EQ(BIO_read(bio.get(), buf, sizeof buf), -1);
    EXPECT_TRUE(BIO_should_retry(bio.get()));
    EXPECT_TRUE(BIO_should_read(bio.get()));
    // The bytes are still there for the next read without a deadline.
    socket_bio_reads_until(bio.get(), 0);
    ASSERT_EQ(BIO_read(bio.get(), buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");

    expect_writes_until_full(bio.get());
}

}  // namespace
}  // namespace brix
