// IPv4 multicast sockets for one direction each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "devlib/common/aDiscovery.h"

struct aMulticast {
  int fd;
  sockaddr_in group;             // destination of sends: the group address and port
  sockaddr_in networkInterface;  // the interface joined and sent through (port 0)
  bool sender;
  uint16_t magic;  // aMULTICAST_MAGIC while live
};

namespace {

constexpr int kNoHandle = -2;
constexpr int kWrongDirection = -3;

bool IsLive(const aMulticast* handle) {
  return handle != nullptr && handle->magic == aMULTICAST_MAGIC;
}

sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = address;
  result.sin_port = htons(port);
  return result;
}

// Joins, picks the sending interface and sets the socket's options; false at the first failure.
bool Configure(aMulticast* handle) {
  const int fd = handle->fd;
  ip_mreq membership{};
  membership.imr_multiaddr = handle->group.sin_addr;
  membership.imr_interface = handle->networkInterface.sin_addr;
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  timeval timeout = {aMULTICAST_RECEIVE_TIMEOUT_MS / 1000, (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0 &&
         setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof(membership.imr_interface)) ==
             0 &&
         setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0 &&
         setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
}

}  // namespace

extern "C" {

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, bool sender) {
  if (networkInterface == htonl(INADDR_ANY)) networkInterface = htonl(INADDR_LOOPBACK);
  aMulticast* handle = static_cast<aMulticast*>(calloc(1, sizeof(aMulticast)));
  if (handle == nullptr) return nullptr;
  handle->group = Address(group, port);
  handle->networkInterface = Address(networkInterface, 0);
  handle->sender = sender;
  handle->magic = aMULTICAST_MAGIC;
  handle->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ready = handle->fd >= 0;
  // Reuse off: a receiver's bind fails while another socket holds the port, which is how the
  // searches for sharing servers tell an occupied slot from a free one.
  const int off = 0;
  if (ready) ready = setsockopt(handle->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) == 0;
  if (ready && !sender) {
    const sockaddr_in local = Address(htonl(INADDR_ANY), port);
    ready = bind(handle->fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
  }
  if (ready) ready = Configure(handle);
  if (!ready) aMulticast_Destroy(&handle);
  return handle;
}

int aMulticast_Send(aMulticast* handle, const void* data, size_t length) {
  if (!IsLive(handle)) return kNoHandle;
  if (!handle->sender) return kWrongDirection;
  if (data == nullptr || length > INT_MAX) return -1;
  ssize_t sent;
  do {
    sent =
        sendto(handle->fd, data, length, 0, reinterpret_cast<const sockaddr*>(&handle->group), sizeof(handle->group));
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* handle, void* buffer, size_t size) {
  if (!IsLive(handle) || buffer == nullptr) return kNoHandle;
  if (handle->sender) return kWrongDirection;
  if (size > INT_MAX) size = INT_MAX;
  // MSG_TRUNC reports a datagram's whole length, so one longer than the buffer is recognised.
  const ssize_t got = recv(handle->fd, buffer, size, MSG_TRUNC);
  if (got < 0 || static_cast<size_t>(got) > size) return -1;
  return static_cast<int>(got);
}

int aMulticast_Descriptor(const aMulticast* handle) {
  return IsLive(handle) ? handle->fd : -1;
}

int aMulticast_Destroy(aMulticast** handle) {
  if (handle == nullptr) return kNoHandle;
  aMulticast* record = *handle;
  *handle = nullptr;
  if (!IsLive(record)) return kNoHandle;
  if (record->fd >= 0) close(record->fd);
  record->magic = 0;
  free(record);
  return 0;
}

}  // extern "C"
