#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "kiv/scheduler/store.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::scheduler {
namespace store_test {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using kiv::testing::slurp;

Task task_at(std::string id, std::string created) {
  Task task = new_task("n-" + id, "p");
  task.id = std::move(id);
  task.created_at = json::parse_rfc3339(created);
  return task;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(TaskStore, SavesWholeOwnerOnlyFilesAndListsOldestFirst) {
  TempDir dir;
  const TaskStore store = new_task_store(dir.path() / "deep" / "tasks");
  EXPECT_TRUE(list_tasks(store).empty());
  EXPECT_FALSE(fs::exists(store.dir));  // listing creates nothing

  const fs::path path = save_task(store, task_at("b", "2025-01-01T10:00:00Z"));
  EXPECT_EQ(path, store.dir / "b.json");
  (void)save_task(store, task_at("c", "2025-01-01T09:00:00Z"));
  (void)save_task(store, task_at("a", "2025-01-01T11:00:00Z"));
  Task renamed = task_at("b", "2025-01-01T10:00:00Z");
  renamed.name = "second";
  (void)save_task(store, renamed);

  const std::string text = slurp(path);
  EXPECT_EQ(text.substr(0, 11), "{\n  \"id\": \"");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("\"command\""), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"second\""), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // No temporary is left beside the files.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(store.dir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u);

  std::vector<std::string> order;
  for (const Task& task : list_tasks(store)) order.push_back(task.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(TaskStore, ListingSkipsWhatIsNotATaskFile) {
  TempDir dir;
  const TaskStore store = new_task_store(dir.path());
  (void)save_task(store, task_at("a", "2025-01-01T10:00:00Z"));
  const std::string valid = slurp(dir.path() / "a.json");
  write_text(dir.path() / "b.json", "{ not json");
  write_text(dir.path() / "c.txt", valid);
  write_text(dir.path() / "d.JSON", valid);
  write_text(dir.path() / "x.json.tmp", valid);
  write_text(dir.path() / ".json", valid);
  write_text(dir.path() / "cut.json", valid.substr(0, valid.size() / 2));
  write_text(dir.path() / "bad-utf8.json", "\xff" + valid);
  fs::create_directory(dir.path() / "e.json");
  ASSERT_EQ(list_tasks(store).size(), 1u);
  // A dotted name is read; the file name is not compared with the id.
  write_text(dir.path() / "a.b.json", valid);
  EXPECT_EQ(list_tasks(store).size(), 2u);
}

TEST(TaskStore, DeleteAndRefusedIds) {
  TempDir dir;
  const TaskStore store = new_task_store(dir.path() / "tasks");
  EXPECT_FALSE(delete_task(store, "x"));
  (void)save_task(store, task_at("x", "2025-01-01T10:00:00Z"));
  EXPECT_TRUE(delete_task(store, "x"));
  EXPECT_FALSE(delete_task(store, "x"));

  write_text(dir.path() / "x.json", "outside");
  for (const char* id : {"../x", "..\\x", "a/b"}) {
    SCOPED_TRACE(id);
    try {
      (void)save_task(store, task_at(id, "2025-01-01T10:00:00Z"));
      ADD_FAILURE() << "saved";
    } catch (const TaskStoreError& e) {
      EXPECT_EQ(e.kind(), TaskStoreError::Kind::invalid_input);
    }
    EXPECT_FALSE(delete_task(store, id));
  }
  EXPECT_EQ(slurp(dir.path() / "x.json"), "outside");
}

TEST(TaskStore, UnreadableDirectoryIsAnErrorNotAnEmptyStore) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  TempDir dir;
  const TaskStore store = new_task_store(dir.path() / "tasks");
  (void)save_task(store, task_at("a", "2025-01-01T10:00:00Z"));
  fs::permissions(store.dir, fs::perms::none);
  EXPECT_THROW((void)list_tasks(store), TaskStoreError);
  EXPECT_TRUE(list_tasks_or_empty(store).empty());
  fs::permissions(store.dir, fs::perms::owner_all);
}

TEST(TaskStore, DefaultDirectoryFollowsHomeAndRefusesWithoutOne) {
  {
    ScopedEnv env{"HOME", "USERPROFILE"};
    env.set("USERPROFILE", "/Users/a");
    EXPECT_EQ(default_tasks_dir(), fs::path("/Users/a/.kiv/tasks"));
    env.set("HOME", "");
    EXPECT_EQ(default_tasks_dir(), fs::path(".kiv/tasks"));
  }
  ScopedEnv env{"HOME", "USERPROFILE"};
  try {
    (void)default_tasks_dir();
    ADD_FAILURE() << "a directory without a home";
  } catch (const TaskStoreError& e) {
    EXPECT_STREQ(e.what(), "could not resolve home directory");
  }
}

TEST(IntervalText, Table) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"1h", 3600},  {" 2H ", 7200}, {"1.5h", 5400}, {"30m", 1800}, {"90s", 90},    {"45", 45},
      {"", 60},      {"m", 3600},    {"h", 3600},    {"s", 60},     {"abc", 60},    {"10 m", 3600},
      {"1d", 60},    {"-5m", -300},  {"0.5s", 0.5},  {"1e1s", 10},  {"+2m", 120},   {"xm", 3600},
      {"0 * * * *", 60},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_interval_secs(text), secs) << text;
  EXPECT_TRUE(std::isinf(parse_interval_secs("inf")));
  EXPECT_TRUE(std::isnan(parse_interval_secs("nan")));
}

}  // namespace
}  // namespace kiv::scheduler
