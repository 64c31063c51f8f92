/*
 * Answers requests from an in-memory map of repositories and files, which one mutex shares between
 * the server threads and the test that edits it. The main handler splits the path into repository
 * and file, then sends the bytes or, for a large file with a CDN set, a redirect that names the
 * content's hash. The CDN handler finds the file again by that hash. The true content and the
 * bytes sent are kept apart, so hashes and sizes in the headers describe the true content even
 * after corruption.
 */
#include "kiv/testing/fake_hub.hpp"

#include <optional>

#include "kiv/base/hash.hpp"

namespace kiv::testing {

namespace {

struct HubFile {
  std::string content;
  std::string served;  // what is sent (differs from content when corrupted)
  bool large = true;
  std::size_t downloads = 0;
  // Cleared by the first GET that sends the bytes; a HEAD leaves it set.
  bool break_next = false;
};

// The zero byte is appended as a char, so it enters the hash: for "hello" the input is "blob 5", a
// zero byte, then "hello".
std::string git_blob_id(const std::string& content) {
  // The 40-hex ETag of small files: their git blob id.
  return base::sha1_hex("blob " + std::to_string(content.size()) + '\0' + content);
}

}  // namespace

struct FakeHub::State {
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, HubFile>> repos;
  std::map<std::string, unsigned> generation;
  FakeHttpServer* cdn = nullptr;

  // The caller must hold mu; locking it here would deadlock, as handle calls this with the mutex
  // held. A repository without files added counts as generation 0.
  std::string commit_of(const std::string& repo) const {
    auto it = generation.find(repo);
    unsigned g = it == generation.end() ? 0 : it->second;
    return base::sha256_hex(repo + "#" + std::to_string(g)).substr(0, 40);
  }

  // Call with mu held, since it changes the counter and the break flag. A download cut short is
  // counted too.
  ScriptedReply serve_bytes(HubFile& f, bool get) {
    ScriptedReply r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = f.served;
    if (get) {
      ++f.downloads;
      if (f.break_next) {
        f.break_next = false;
        r.drop_mid_body = true;
      }
    }
    return r;
  }

  std::optional<ScriptedReply> handle_cdn(const RecordedRequest& req) {
    static constexpr std::string_view prefix = "/blobs/";
    if (!req.path.starts_with(prefix)) return std::nullopt;
    std::string sha = req.path.substr(prefix.size());
    std::lock_guard lock(mu);
    for (auto& [repo, files] : repos) {
      for (auto& [name, f] : files) {
        // Hashes the content rather than the served bytes, so a corrupted file is still found
        // under its announced hash. When two files have equal content, the first in map order
        // answers and is counted.
        if (base::sha256_hex(f.content) == sha) return serve_bytes(f, req.method == "GET");
      }
    }
    return ScriptedReply::text(404, "no such blob");
  }

  std::optional<ScriptedReply> handle(const RecordedRequest& req) {
    auto pos = req.path.find("/resolve/");
    // "/org/m/resolve/main/sub/f.bin" gives pos 6, repo "org/m" and file "sub/f.bin"; the revision
    // "main" is skipped, so any revision gets the same file. A pos below 2 would leave the
    // repository name empty.
    if (pos == std::string::npos || pos < 2) return std::nullopt;
    std::string repo = req.path.substr(1, pos - 1);
    std::string rest = req.path.substr(pos + 9);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string file = rest.substr(slash + 1);
    std::lock_guard lock(mu);
    auto rit = repos.find(repo);
    if (rit == repos.end()) {
      auto r = ScriptedReply::text(404, "Repository not found");
      r.headers.emplace_back("X-Error-Code", "RepoNotFound");
      return r;
    }
    auto fit = rit->second.find(file);
    if (fit == rit->second.end()) {
      auto r = ScriptedReply::text(404, "Entry not found");
      r.headers.emplace_back("X-Error-Code", "EntryNotFound");
      r.headers.emplace_back("X-Repo-Commit", commit_of(repo));
      return r;
    }
    HubFile& f = fit->second;
    std::string sha = base::sha256_hex(f.content);
    ScriptedReply r;
    bool get = req.method == "GET";
    if (f.large && cdn != nullptr) {
      r = ScriptedReply::redirect(302, cdn->url("/blobs/" + sha));
    } else {
      r = serve_bytes(f, get);
    }
    r.headers.emplace_back("X-Repo-Commit", commit_of(repo));
    // These headers go on the redirect as well, so a client learns hash and size before it
    // follows.
    if (f.large) {
      r.headers.emplace_back("X-Linked-Etag", "\"" + sha + "\"");
      r.headers.emplace_back("X-Linked-Size", std::to_string(f.content.size()));
      r.headers.emplace_back("ETag", "\"" + sha + "\"");
    } else {
      r.headers.emplace_back("ETag", "\"" + git_blob_id(f.content) + "\"");
    }
    return r;
  }
};

FakeHub::FakeHub(FakeHttpServer& server, FakeHttpServer* cdn) : state_(std::make_shared<State>()) {
  state_->cdn = cdn;
  // The handlers hold only a weak pointer, so a server may outlive the hub: its requests then get
  // no reply from here. The CDN itself is kept as a plain pointer and must outlive its use by
  // handle.
  std::weak_ptr<State> weak = state_;
  server.set_fallback([weak](const RecordedRequest& req) -> std::optional<ScriptedReply> {
    if (auto s = weak.lock()) return s->handle(req);
    return std::nullopt;
  });
  if (cdn != nullptr) {
    cdn->set_fallback([weak](const RecordedRequest& req) -> std::optional<ScriptedReply> {
      if (auto s = weak.lock()) return s->handle_cdn(req);
      return std::nullopt;
    });
  }
}

void FakeHub::add_file(const std::string& repo, const std::string& file, std::string content, bool large) {
  std::lock_guard lock(state_->mu);
  HubFile& f = state_->repos[repo][file];
  // Copied before content is moved from. Replacing a file undoes an earlier corruption but keeps
  // its download count.
  f.served = content;
  f.content = std::move(content);
  f.large = large;
  ++state_->generation[repo];
}

std::string FakeHub::commit(const std::string& repo) const {
  std::lock_guard lock(state_->mu);
  return state_->commit_of(repo);
}

std::size_t FakeHub::downloads(const std::string& repo, const std::string& file) const {
  std::lock_guard lock(state_->mu);
  auto rit = state_->repos.find(repo);
  if (rit == state_->repos.end()) return 0;
  auto fit = rit->second.find(file);
  return fit == rit->second.end() ? 0 : fit->second.downloads;
}

void FakeHub::break_next_download(const std::string& repo, const std::string& file) {
  std::lock_guard lock(state_->mu);
  state_->repos[repo][file].break_next = true;
}

void FakeHub::corrupt(const std::string& repo, const std::string& file, std::string content) {
  std::lock_guard lock(state_->mu);
  state_->repos[repo][file].served = std::move(content);
}

}  // namespace kiv::testing
