// The back-end socket: creating, binding and connecting.
#include "BackendSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
bool IsOpenDescriptor(SOCKET hSocket) {
    // F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails with EBADF
    // once the descriptor is closed.
    return fcntl(hSocket, F_GETFD) != -1;
}

TEST(BackendSocket, CreateBindsOnceAndKeepsItsSocket) {
    CBackendSocket socket;
    ASSERT_TRUE(socket.Create(0, nullptr));
    const SOCKET hFirst = socket.m_hSocket;
    // A second Create must refuse rather than replace the socket, or the first descriptor would be
    // lost while still open.
    EXPECT_FALSE(socket.Create(0, nullptr));
    EXPECT_EQ(socket.m_hSocket, hFirst);
    EXPECT_TRUE(IsOpenDescriptor(hFirst));
    socket.CloseHandle();
}

TEST(BackendSocket, CreateRejectsAnAddressThatDoesNotParse) {
    CBackendSocket socket;
    EXPECT_FALSE(socket.Create(0, "not.an.address"));
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(CSocketPlatform::GetLastSocketError(), WSAEINVAL);
}

TEST(BackendSocket, DestroyingLeavesTheSocketOpen) {
    SOCKET hSocket = INVALID_SOCKET;
    {
        CBackendSocket socket;
        ASSERT_TRUE(socket.Create(0, "127.0.0.1"));
        // The handle is copied out because the object is gone after this scope. Its destructor
        // does not close the socket, so the test must.
        hSocket = socket.m_hSocket;
    }
    EXPECT_TRUE(IsOpenDescriptor(hSocket));
    close(hSocket);
}

TEST(BackendSocket, UnreachableBackendLeavesNoSocket) {
    CBackendSocket socket;
    ASSERT_TRUE(socket.Create(0, nullptr));
    // Relies on nothing listening on port 8080. A failed Connect also gives up the socket that
    // Create made, so a retry has to start with Create.
    EXPECT_FALSE(socket.Connect("127.0.0.1", 8080));
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
}

TEST(BackendSocket, UnresolvableHostFailsWithInvalidArgument) {
    CBackendSocket socket;
    ASSERT_TRUE(socket.Create(0, nullptr));
    // The .invalid top-level domain is reserved and does not resolve, whatever the network.
    EXPECT_FALSE(socket.Connect("no-such-host.invalid", 8080));
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(CSocketPlatform::GetLastSocketError(), WSAEINVAL);
}

TEST(BackendSocket, DetachHandsTheSocketOn) {
    CBackendSocket socket;
    ASSERT_TRUE(socket.Create(0, nullptr));
    const SOCKET hSocket = socket.m_hSocket;
    // After Detach the caller owns the descriptor and has to close it.
    EXPECT_EQ(socket.Detach(), hSocket);
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    EXPECT_TRUE(IsOpenDescriptor(hSocket));
    close(hSocket);
}
}  // namespace
