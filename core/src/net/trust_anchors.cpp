/*
 * Exposes the bytes between two externally defined symbols as one view, without copying them or
 * needing a terminator.
 */
#include "net/trust_anchors.hpp"

extern "C" const char tavrel_trust_anchors_begin[];
extern "C" const char tavrel_trust_anchors_end[];

namespace tavrel::net {

std::string_view trust_anchors_pem() {
  return {tavrel_trust_anchors_begin,
          static_cast<std::size_t>(tavrel_trust_anchors_end - tavrel_trust_anchors_begin)};
}

}  // namespace tavrel::net
