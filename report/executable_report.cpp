#include "report/executable_report.h"

#include "digest/file_digest.h"
#include "report/channel.h"

namespace kelvo {
namespace {

// Owner, group and others execute bits.
constexpr mode_t any_execute_bit = 0111;

}  // namespace

int report_executable_file(const char* package, const char* path, mode_t mode) {
  return report_executable_file_at(dpkg_location{default_admin_dir, ""}, package, path, mode);
}

int report_executable_file_at(const dpkg_location& where, const char* package, const char* path,
                              mode_t mode) {
  // Tested before anything else: a file nobody can execute costs no environment lookup and no
  // read.
  if ((mode & any_execute_bit) == 0) {
    return 0;
  }
  hash_fds fds{};
  if (get_hash_fds(fds.read_fd, fds.write_fd) != 0) {
    return -1;
  }
  char digest[hex_digest_size];
  const heap_text read_at = path_under_root(where, path);
  if (!read_at || hash_file(read_at.get(), digest, hex_digest_size) != 0) {
    return -2;
  }
  if (send_hash_request(package, path, digest, true, fds.read_fd, fds.write_fd) != 0) {
    return -3;
  }
  return 0;
}

}  // namespace kelvo
