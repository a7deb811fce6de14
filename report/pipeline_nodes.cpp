// SPDX-License-Identifier: GPL-2.0-or-later
// The nodes of a package's list, carved from its pool.
#include <cstring>

#include "pkgdb/package_files.h"
#include "report/pipeline.h"

namespace kelvo::pipeline {
namespace {

// A node and its strings share one pool block: new_node takes the node's size plus the extra bytes
// its caller counted, and the append functions lay their strings behind it. That count must cover
// all that is then written, as nothing checks it. A failed append links nothing; after a
// successful one the caller moves the list's tail itself.
file_node* new_node(node_pool& pool, std::size_t extra) {
  void* const block = pool.take(sizeof(file_node) + extra);
  if (block == nullptr) {
    return nullptr;
  }
  auto* const node = static_cast<file_node*>(block);
  *node = file_node{};
  // look_for sets a reason only on failure, so a path it finds keeps this one.
  node->reason = file_reason::has_digest;
  return node;
}

char* after_node(file_node* node) { return reinterpret_cast<char*>(node + 1); }

// Copies length bytes of text to at and a terminator; returns the copy and moves at past it.
char* put(char*& at, const char* text, std::size_t length) {
  char* const copy = at;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  at += length + 1;
  return copy;
}

void link_behind(file_node* tail, file_node* node) { tail->next = node; }

}  // namespace

// The head stands for no file: digest_all starts at the node after it, and an append always has a
// tail to link behind.
file_node* new_head(node_pool& pool) {
  file_node* const head = new_node(pool, 0);
  if (head != nullptr) {
    head->reason = file_reason::not_in_manifest;
  }
  return head;
}

file_node* append_declared(node_pool& pool, file_node* tail, const char* relative,
                           const char* digest, bool room) {
  // For "usr/bin/x" without room or digest the extra is 1 + 9 + 1 = 11 bytes: the slash, the text
  // and its terminator. A digest of 32 characters adds 33.
  const std::size_t length = std::strlen(relative);
  const std::size_t digest_length = digest != nullptr ? std::strlen(digest) : 0;
  const std::size_t computed = room ? hex_digest_size : 0;
  file_node* const node =
      new_node(pool, computed + 1 + length + 1 + (digest != nullptr ? digest_length + 1 : 0));
  if (node == nullptr) {
    return nullptr;
  }
  char* at = after_node(node);
  if (room) {
    node->computed = at;
    at += computed;
  }
  node->path = at;
  *at++ = '/';
  put(at, relative, length);
  if (digest != nullptr) {
    node->digest = put(at, digest, digest_length);
  } else {
    node->reason = file_reason::not_in_manifest;
  }
  link_behind(tail, node);
  return node;
}

// read_path is not set here: the caller fills it in from the diversions before the file is
// digested.
file_node* append_listed(node_pool& pool, file_node* tail, std::string_view path, bool in_root) {
  const std::string_view tail_of_path = dpkg_path_tail(path);
  // Already so spelt: taken as it stands.
  const bool as_given = tail_of_path.size() + 1 == path.size();
  // The size fits both spellings: with "etc/motd" as the tail, 1 + 8 + 1 = 10 bytes hold
  // "/etc/motd" and its terminator, whether copied whole or built behind a slash.
  file_node* const node = new_node(pool, hex_digest_size + 1 + tail_of_path.size() + 1);
  if (node == nullptr) {
    return nullptr;
  }
  node->computed = after_node(node);
  char* at = node->computed + hex_digest_size;
  if (as_given) {
    node->path = put(at, path.data(), path.size());
  } else {
    node->path = at;
    *at++ = '/';
    put(at, tail_of_path.data(), tail_of_path.size());
  }
  node->origin = entry_origin::listed;
  node->in_root = in_root;
  link_behind(tail, node);
  return node;
}

file_node* append_installed_script(node_pool& pool, file_node* tail, const dpkg_location& where,
                                   const char* package, const char* script) {
  const std::size_t size = info_file_path_size(where.admin_dir, package, script);
  file_node* const node = new_node(pool, hex_digest_size + size);
  if (node == nullptr) {
    return nullptr;
  }
  node->computed = after_node(node);
  char* const read_path = node->computed + hex_digest_size;
  write_info_file_path(read_path, where.admin_dir, package, script);
  node->path = const_cast<char*>(path_seen_in_root(where, read_path));
  // In the root's database it is read inside the root, as the installed system would run it.
  node->in_root = node->path != read_path;
  // digest_entry reads an in_root path against the root's descriptor, so it must be the path as
  // seen from the root; otherwise the full path written above serves.
  node->read_path = node->in_root ? node->path : read_path;
  node->origin = entry_origin::installed_script;
  link_behind(tail, node);
  return node;
}

// Null without *no_memory set means that the path names none of the package's scripts, and the
// caller turns to append_declared. The flag is never cleared here, so it must start false.
file_node* append_declared_script(node_pool& pool, file_node* tail, const dpkg_location& where,
                                  const char* package, const char* relative, const char* digest,
                                  bool room, bool* no_memory) {
  const maintainer_script* const found = own_script_named(relative, package);
  if (found == nullptr) {
    return nullptr;
  }
  const char* const what = script_name(*found);
  const std::size_t size = info_file_path_size(where.admin_dir, package, what);
  const std::size_t digest_size = digest != nullptr ? std::strlen(digest) + 1 : 0;
  file_node* const node = new_node(pool, (room ? hex_digest_size : 0) + size + digest_size);
  if (node == nullptr) {
    *no_memory = true;
    return nullptr;
  }
  char* at = after_node(node);
  if (room) {
    node->computed = at;
    at += hex_digest_size;
  }
  char* const read_path = at;
  write_info_file_path(read_path, where.admin_dir, package, what);
  at += size;
  node->path = const_cast<char*>(path_seen_in_root(where, read_path));
  node->in_root = node->path != read_path;
  node->read_path = node->in_root ? node->path : read_path;
  node->request_path = node->path;  // a script of the database: no diversion applies
  if (digest != nullptr) {
    // digest_size counts the terminator, which put adds itself: 33 for 32 characters, of which 32
    // are copied.
    node->digest = put(at, digest, digest_size - 1);
  } else {
    node->reason = file_reason::not_in_manifest;
  }
  link_behind(tail, node);
  return node;
}

}  // namespace kelvo::pipeline
