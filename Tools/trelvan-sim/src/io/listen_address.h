// The IPv4 address a TCP listener binds, from the HOST and PORT a user gave.
#pragma once

#include <netinet/in.h>

#include <string>

namespace trelvan::sim {

// Checks PORT (decimal, 0 to 65535; 0 lets the system pick one) and HOST (not
// empty), then resolves HOST (a name or a dotted address) to its first IPv4
// address. Throws SimError with a message that begins with `what`.
sockaddr_in listen_address(const std::string& host, const std::string& port, const std::string& what);

}  // namespace trelvan::sim
