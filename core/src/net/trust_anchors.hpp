#pragma once

#include <string_view>

namespace tavrel::net {

// The PEM roots that every TLS peer (agent API, downloads, realtime) is verified against.
std::string_view trust_anchors_pem();

}  // namespace tavrel::net
