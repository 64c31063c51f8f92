// FakeHub: a stand-in for the model hub's file API on a FakeHttpServer.
//
// It answers GET and HEAD of "/{repo}/resolve/{revision}/{file}" for the files added to it, the way
// the hub does: the body, "X-Repo-Commit" with the repository's commit, "ETag" (for large files
// "X-Linked-Etag" too, holding the SHA-256 of the content) and "X-Linked-Size". An unknown file
// gets 404 with "X-Error-Code: EntryNotFound". With a CDN server set, large-file requests are
// answered with a 302 to "/blobs/{sha256}" on that server instead (as the hub redirects to its
// storage), and the CDN serves the bytes.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/testing/fake_http_server.hpp"

namespace kiv::testing {

class FakeHub {
 public:
  // Installs itself as the fallback handler of `server` (and of `cdn` when given).
  explicit FakeHub(FakeHttpServer& server, FakeHttpServer* cdn = nullptr);

  // Adds or replaces a file; `large` files are served as the hub serves LFS files.
  void add_file(const std::string& repo, const std::string& file, std::string content, bool large = true);
  // The commit that the repository's main branch names (changes with every add_file).
  std::string commit(const std::string& repo) const;
  // Number of GET requests that received this file's bytes (through the CDN included).
  std::size_t downloads(const std::string& repo, const std::string& file) const;
  // The next GET of this file is answered with a body cut short and a dropped connection.
  void break_next_download(const std::string& repo, const std::string& file);
  // Serves this file with a wrong content (the headers keep announcing the right hash).
  void corrupt(const std::string& repo, const std::string& file, std::string content);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv::testing
