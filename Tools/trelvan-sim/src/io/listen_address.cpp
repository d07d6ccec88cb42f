/*
 * Turns host and port text into a socket address: the port is checked as text first, then the
 * resolver gets both, and its first result is copied out before the list is freed.
 */
#include "listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

sockaddr_in listen_address(const std::string& host, const std::string& port, const std::string& what) {
    // The order matters: std::stoul throws on empty text, and five digits cannot overflow it, so
    // 65536 reaches the last test and fails there.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        throw SimError(what + ": expected [HOST:]PORT with a port from 0 to 65535");
    if (host.empty()) throw SimError(what + ": empty host");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
        throw SimError(what + ": " + gai_strerror(e));
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, std::min<size_t>(sizeof addr, found->ai_addrlen));
    freeaddrinfo(found);
    return addr;
}

}  // namespace trelvan::sim
