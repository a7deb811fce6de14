#include "digest/file_digest.h"

namespace kelvo {

int hash_file(const char*, char*, int) { return -1; }
bool hash_stream(std::FILE*, file_hash_ctx&) { return false; }
void digest_to_hex(const std::uint8_t*, char*) {}
void print_digest_line(std::FILE*, const char*, const std::uint8_t*) {}

}  // namespace kelvo
