/*
 * Checks how cached model files are found on disk: where the cache root comes from, which snapshot
 * directory a repository resolves to, and when a directory counts as holding complete weights. The
 * tests build small snapshot trees under a temporary root with write_text and then query the
 * lookup functions, so the files, their modification times and the environment are the inputs and
 * nothing is downloaded. Several tests change a tree and ask again, so the order of writes and
 * checks matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "download/hub_cache.hpp"
#include "remote/text_collection.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace hub_cache_test {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Call this after the last write into a directory, because creating an entry there moves the
// directory's own modification time back to now.
void set_mtime(const fs::path& p, long sec) {
  struct timeval times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

TEST(HubCacheRoot, FromTheEnvironment) {
  {
    ScopedEnv hf("HF_HOME", "/data/hf");
    EXPECT_EQ(hub_cache_root(), fs::path("/data/hf/hub"));
    // The slash between owner and name becomes two dashes, which keeps the repository in a single
    // directory level.
    EXPECT_EQ(repo_cache_dir("mlx-community/Qwen3-4B-4bit"), fs::path("/data/hf/hub/models--mlx-community--Qwen3-4B-4bit"));
  }
  {
    // An empty value still counts as set: it is joined with "hub" into a relative path instead of
    // falling back to the home directory.
    ScopedEnv hf("HF_HOME", "");
    EXPECT_EQ(hub_cache_root(), fs::path("hub"));
  }
  ScopedEnv home_a("HOME", "/Users/a");
  {
    // The byte 0xff cannot occur in UTF-8, and such a value is passed over in favour of HOME.
    ScopedEnv hf("HF_HOME", "/bad\xff");
    EXPECT_EQ(hub_cache_root(), fs::path("/Users/a/.cache/huggingface/hub"));
  }
  // This guard and the later ones last to the end of the test, so each step takes away one more
  // source: HF_HOME, then HOME, then USERPROFILE, until only "." is left.
  ScopedEnv hf("HF_HOME", nullptr);
  EXPECT_EQ(hub_cache_root(), fs::path("/Users/a/.cache/huggingface/hub"));
  ScopedEnv home("HOME", nullptr);
  {
    ScopedEnv profile("USERPROFILE", "/profiles/b");
    EXPECT_EQ(hub_cache_root(), fs::path("/profiles/b/.cache/huggingface/hub"));
  }
  ScopedEnv profile("USERPROFILE", nullptr);
  EXPECT_EQ(hub_cache_root(), fs::path("./.cache/huggingface/hub"));
}

class SnapshotTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, as repo is from root, so the declaration order of these members must stay.
  fs::path root = tmp / "hub";
  fs::path repo = repo_cache_dir(root, "org/model");
  fs::path snap(const std::string& hash) { return repo / "snapshots" / hash; }
};

TEST_F(SnapshotTest, RefsMainWhenComplete) {
  // The newline must be trimmed from the ref, or the lookup would miss the directory abc123.
  write_text(repo / "refs" / "main", "abc123\n");
  write_text(snap("abc123") / "config.json", "{}");
  EXPECT_EQ(resolve_snapshot_dir(root, "org/model"), snap("abc123"));
  ScopedEnv hf("HF_HOME", tmp.path().c_str());
  EXPECT_EQ(resolve_snapshot_dir("org/model"), fs::path(tmp.path()) / "hub" / "models--org--model" / "snapshots" / "abc123")
      << "the environment's root is used without one given";
}

TEST_F(SnapshotTest, NewestCompleteSnapshotOtherwise) {
  // The ref points at a snapshot holding only a README. Its directory time is the present, far
  // later than the times set below, so it would win if completeness were not checked.
  write_text(repo / "refs" / "main", "incomplete");
  write_text(snap("incomplete") / "README.md", "x");
  write_text(snap("old") / "model_index.json", "{}");
  write_text(snap("new") / "w" / "model.safetensors", "weights");
  // A zero-byte weight file does not make a snapshot complete, so time 3000 is skipped and 2000
  // beats 1000.
  write_text(snap("newest-but-empty") / "model.safetensors", "");
  set_mtime(snap("old"), 1000);
  set_mtime(snap("new"), 2000);
  set_mtime(snap("newest-but-empty"), 3000);
  EXPECT_EQ(resolve_snapshot_dir(root, "org/model"), snap("new"));

  // Equal times: the greatest path wins.
  set_mtime(snap("old"), 2000);
  // "old" sorts after "new", so the result flips once the times tie.
  set_mtime(snap("new"), 2000);
  EXPECT_EQ(resolve_snapshot_dir(root, "org/model"), snap("old"));
  EXPECT_EQ(resolve_snapshot_dir(root, "org/absent"), std::nullopt);
}

TEST_F(SnapshotTest, TheTwoSafetensorsSearchesDiffer) {
  fs::path d = snap("s");
  // The upper-case name separates the searches: one ignores case, the other does not.
  write_text(d / "MODEL.SAFETENSORS", "w");
  EXPECT_TRUE(snapshot_is_complete(d));
  EXPECT_TRUE(dir_has_safetensors(d));
  EXPECT_FALSE(safetensors_weights_complete(d));

  fs::path deep = snap("deep");
  // Five directories down is too deep for has_safetensors_weights, while four, written next, is
  // within its reach.
  write_text(deep / "1" / "2" / "3" / "4" / "5" / "model.safetensors", "w");
  EXPECT_TRUE(dir_has_safetensors(deep));
  EXPECT_FALSE(has_safetensors_weights(deep, 0));
  write_text(deep / "1" / "2" / "3" / "4" / "model.safetensors", "w");
  EXPECT_TRUE(has_safetensors_weights(deep, 0));

  fs::path linked = snap("linked");
  fs::create_directories(linked);
  // Through the link the file sits four levels down (sub, 2, 3, 4), so depth is not the reason for
  // the refusal below: this search does not follow directory links.
  fs::create_directory_symlink(deep / "1", linked / "sub");
  EXPECT_TRUE(dir_has_safetensors(linked));
  EXPECT_FALSE(has_safetensors_weights(linked, 0));

  fs::path empty = snap("empty");
  write_text(empty / "model.safetensors", "");
  EXPECT_FALSE(safetensors_weights_complete(empty));
  EXPECT_FALSE(dir_has_safetensors(empty));
}

TEST_F(SnapshotTest, LinkCycleEndsTheSearch) {
  fs::path d = snap("cycle");
  fs::create_directories(d / "a");
  // The two links make endless paths such as a/loop/a/loop, so a search that follows links must
  // remember where it has been. The file added under z shows that the cycle does not hide real
  // weights.
  fs::create_directory_symlink(d, d / "a" / "loop");
  fs::create_directory_symlink(d / "a", d / "back");
  EXPECT_FALSE(dir_has_safetensors(d));
  EXPECT_FALSE(snapshot_is_complete(d));
  write_text(d / "z" / "weights.safetensors", "w");
  EXPECT_TRUE(dir_has_safetensors(d));
}

TEST_F(SnapshotTest, ShardIndex) {
  fs::path d = snap("sharded");
  // Three tensors name two distinct shards, and the entry with a number is no obstacle. With only
  // shard 00001 present the set is incomplete; adding 00002 completes it.
  write_text(d / "model.safetensors.index.json",
             R"({"weight_map":{"a":"model-00002.safetensors","b":"model-00001.safetensors","c":"model-00001.safetensors","d":3}})");
  write_text(d / "model-00001.safetensors", "w");
  EXPECT_FALSE(safetensors_weights_complete(d));
  EXPECT_FALSE(read_safetensors_index(d));
  write_text(d / "model-00002.safetensors", "w");
  EXPECT_TRUE(safetensors_weights_complete(d));
  EXPECT_TRUE(read_safetensors_index(d));

  fs::path e = snap("empty-map");
  // An index that parses but lists nothing is decisive: the weight file beside it does not rescue
  // the directory, unlike the unparsable index below.
  write_text(e / "model.safetensors.index.json", R"({"weight_map":{}})");
  write_text(e / "model.safetensors", "w");
  EXPECT_FALSE(safetensors_weights_complete(e));
  EXPECT_FALSE(read_safetensors_index(e));

  // An index that does not parse falls back to the weight search.
  fs::path bad = snap("bad-index");
  write_text(bad / "model.safetensors.index.json", "{not json");
  write_text(bad / "model.safetensors", "w");
  EXPECT_TRUE(safetensors_weights_complete(bad));
}

TEST_F(SnapshotTest, MlxDirectoryUsable) {
  fs::path d = snap("mlx");
  write_text(d / "config.json", "{}");
  write_text(d / "tokenizer.json", "{}");
  write_text(d / "model.safetensors", "w");
  EXPECT_TRUE(mlx_directory_usable("Qwen3-4B-MLX", d));
  // The model name changes what is required: this one also needs tokenizer_2/tokenizer.json.
  EXPECT_FALSE(mlx_directory_usable("Flux-1.lite-8B-MLX-Q4", d));
  write_text(d / "tokenizer_2" / "tokenizer.json", "{}");
  EXPECT_TRUE(mlx_directory_usable("Flux-1.lite-8B-MLX-Q4", d));
  // An emptied file counts as missing.
  write_text(d / "tokenizer.json", "");
  EXPECT_FALSE(mlx_directory_usable("Qwen3-4B-MLX", d));
}

}  // namespace
}  // namespace kiv::inference
