#include "digest/sha1.h"

namespace kelvo {

void sha1_init(sha1_ctx&) {}
void sha1_update(sha1_ctx&, const void*, std::uint32_t) {}
void sha1_final(sha1_ctx&) {}
void sha1_transform(sha1_ctx&, const std::uint8_t*) {}

}  // namespace kelvo
