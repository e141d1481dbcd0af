/*
 * Checks that a loopback TCP client starts with TCP_NODELAY off and that set_no_delay turns it on,
 * with quick_ack called between.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tandrel {
namespace {

int no_delay_of(const Socket& s) {
  // The value stays -1 if getsockopt fails, which the expectation reports.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  return value;
}

TEST(Socket, NoDelayIsSetOnATcpConnection) {
  Result<TcpListener> listener = TcpListener::bind_loopback(0, 1);
  ASSERT_TRUE(listener.ok());
  Result<Socket> client = connect_loopback(listener->local_port());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(no_delay_of(*client), 0);
  client->set_no_delay();
  client->quick_ack();
  EXPECT_NE(no_delay_of(*client), 0);
}

}  // namespace
}  // namespace tandrel
