// Small rules shared by the object layer's exchanges with a device.
#pragma once

#include <cstdint>
#include <memory>

#include "devlib/common/aError.h"
#include "devlib/common/aPacket.h"

namespace Halvorix::Corvantis {

// Owns a packet of the C layer.
struct PacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Module addresses are even and non-zero; odd addresses are the link-control codes.
inline bool isModuleAddress(uint8_t module) {
  return module != 0 && (module & 1) == 0;
}

// The result for an error reply carrying code. An error reply is a failure whatever it carries: a
// code of 0 (which would read as success) and a code beyond the known ones become aErrUnknown;
// the others pass unchanged.
inline aErr replyError(uint8_t code) {
  return code == aErrNone || code > aErrUnknown ? aErrUnknown : static_cast<aErr>(code);
}

}  // namespace Halvorix::Corvantis
