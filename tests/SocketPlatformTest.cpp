// The socket library layer.
#include "SocketPlatform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
TEST(SocketPlatform, SendToAPeerThatHasGoneFailsWithoutASignal) {
    // SIGPIPE would end the host's whole process, and this test with it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(CSocketPlatform::Send(pair[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}
}  // namespace
