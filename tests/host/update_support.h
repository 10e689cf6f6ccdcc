// Pieces of the updater tests: a signer that writes minisign's format (so a
// test can make every kind of signature), .tar.gz bundles built entry by
// entry, and a loopback HTTP server whose answers a test writes byte by byte.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace paperwick::testing {

inline std::string to_base64(const std::string& bytes) {
  // The encoded length libsodium reports includes a terminating NUL, which sodium_bin2base64
  // writes into the buffer.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL so the string holds only the base64 text.
  out.resize(out.size() - 1);
  return out;
}

// A signing key pair in minisign's format.
struct TestKey {
  // An 8-byte key id chosen at random, which signatures carry to name their key, alongside an
  // Ed25519 key pair from crypto_sign_keypair.
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};

  TestKey() {
    // libsodium must be initialized before keys or random bytes are made; failing that, the test
    // process stops.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  // The configured form: base64 of the public key file.
  std::string configured() const {
    // The public key line is "Ed", the id and the key, in base64. The whole key file is then
    // base64-encoded again, so the configured form is base64 of a text file.
    std::string raw = "Ed" + std::string(id.begin(), id.end()) + std::string(pk.begin(), pk.end());
    return to_base64("untrusted comment: minisign public key\n" + to_base64(raw) + "\n");
  }

  // The text of a .minisig file for `data`; `as_id` signs under another key id.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1\tfile:x",
                   const std::array<unsigned char, 8>* as_id = nullptr) const {
    std::string message = data;
    // Prehashed signing signs the 64-byte crypto_generichash (BLAKE2b) of the data instead of the
    // data, and is marked "ED" rather than "Ed".
    if (prehashed) {
      std::array<unsigned char, 64> hash{};
      crypto_generichash(hash.data(), hash.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      message.assign(hash.begin(), hash.end());
    }
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    // `as_id` lets a signature claim a different key id while still using this key's secret.
    const auto& key_id = as_id ? *as_id : id;
    std::string line = std::string(prehashed ? "ED" : "Ed") +
                       std::string(key_id.begin(), key_id.end()) +
                       std::string(sig.begin(), sig.end());
    // The global signature covers the data signature followed by the trusted comment, so the
    // comment cannot be altered without the secret key.
    std::string covered = std::string(sig.begin(), sig.end()) + trusted;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                         sk.data());
    // Four lines: an untrusted comment, the signature line in base64, the trusted comment, and the
    // global signature in base64.
    return "untrusted comment: signature from minisign secret key\n" + to_base64(line) +
           "\ntrusted comment: " + trusted + "\n" +
           to_base64(std::string(global.begin(), global.end())) + "\n";
  }
};

// One entry of a test archive.
struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content{};
  // Used only for links: the target of a symlink, or the path a hard link points to when `hard` is
  // set.
  std::string link{};  // symlink target, or hard link source when `hard`
  bool hard = false;
  // Applied to every type except folders, which always get 0755 in make_tar_gz.
  int perm = 0644;
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  std::vector<char> buf(1 << 20);
  std::string out;
  // The write callback appends each compressed block to `out`, so the archive is built in memory.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* bytes, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(bytes), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A hard link is written as a regular-file header naming the linked path, with no data of its
    // own.
    if (e.hard) {
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
    } else {
      archive_entry_set_filetype(entry, e.type);
    }
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // Only plain regular files carry a size and data; links, folders and special files are written
    // with size 0.
    archive_entry_set_size(
        entry, e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hard && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the last tar blocks and the gzip trailer into `out`; returning before this
  // would give a truncated archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A bundle as tools/package lays it out: one top folder, the program inside.
inline std::vector<TarEntry> bundle_entries(const std::string& top = "paperwick-9.9.9-linux-x86_64",
                                            const std::string& program = "#!/bin/sh\necho new\n") {
  // No entries are given for the share or share/applications folders; the files under them imply
  // them.
  return {
      {top, AE_IFDIR},
      {top + "/bin", AE_IFDIR},
      {top + "/bin/paperwick", AE_IFREG, program, "", false, 0755},
      {top + "/share/applications/com.paperwick.app.desktop", AE_IFREG, "[Desktop Entry]\n"},
      {top + "/install.sh", AE_IFREG, "#!/bin/sh\n", "", false, 0755},
  };
}

// Serves raw answers on 127.0.0.1: each path gets the bytes written for it
// (status line, headers and body, or any part of them), then the connection
// closes.
class LoopbackServer {
 public:
  LoopbackServer() {
    // The address is left at port 0, so bind gets a free port from the kernel; getsockname below
    // reads back which one.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // One thread accepts and answers connections one after another until the server is stopped.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // `stop_` is set before the listening socket is shut down, so the accept that then fails makes
    // serve() return instead of retrying.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // A whole 200 answer with this body.
  void ok(const std::string& path, const std::string& body) {
    // A complete answer: the length and Connection: close are filled in, so a client reads exactly
    // `body`.
    raw(path, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
  }
  void raw(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    answers_[path] = bytes;
  }
  // `head` at once, then `body` one byte every `interval` (a slow or
  // hostile server that never stalls long enough to time out).
  void trickle(const std::string& path, const std::string& head, const std::string& body,
               std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    // The head is sent as the ordinary answer, and the body follows byte by byte from the trickle
    // entry.
    answers_[path] = head;
    trickles_[path] = {body, interval};
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Counts every request for this path, answered or not, so a test can show a package was never
    // fetched.
    return hits_[path];
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string request;
      char buf[4096];
      // Reads only until the blank line that ends the headers; any request body is ignored.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string path;
      // The path is the text between the first and second spaces of the request line. A request
      // with no space leaves it empty.
      if (auto sp = request.find(' '); sp != std::string::npos)
        path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      std::string answer =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      std::pair<std::string, std::chrono::milliseconds> slow;
      {
        std::lock_guard lock(mutex_);
        // Counted under the lock, since a test may read hits() from its own thread while this
        // runs.
        ++hits_[path];
        if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
        if (auto it = trickles_.find(path); it != trickles_.end()) slow = it->second;
      }
      size_t sent = 0;
      while (sent < answer.size()) {
        // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE; the send fails and the
        // answer is dropped instead.
        ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      for (char byte : slow.first) {
        // The trickle stops early when the server is being destroyed, so the destructor's join
        // does not wait for the whole body.
        if (stop_) break;
        std::this_thread::sleep_for(slow.second);
        if (send(c, &byte, 1, MSG_NOSIGNAL) <= 0) break;
      }
      // Shutting down the write side ends the stream, which is how a client sees the end of a body
      // sent without a length.
      shutdown(c, SHUT_WR);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> trickles_;
  std::thread thread_;
};

}  // namespace paperwick::testing
