#include <gtest/gtest.h>

#include <cctype>

#include "kiv/scheduler/task.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::scheduler {
namespace task_test {

struct Trip {
  std::string in;
  std::string out;
};
struct Fail {
  std::string in;
  std::string message;
  bool text_only = false;
};

// Each case read from text and from a parsed value; both written back give `out`.
template <class T>
void expect_round_trips(const std::vector<Trip>& cases) {
  for (const Trip& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::write(json::read<T>(c.in)), c.out);
    EXPECT_EQ(json::write(json::from_value<T>(json::parse(c.in))), c.out);
  }
}

template <class T>
void expect_failures(const std::vector<Fail>& cases) {
  for (const Fail& c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_NO_THROW((void)json::parse(c.in)) << c.in;
    EXPECT_EQ(kiv::testing::text_error<T>(c.in), c.message);
    if (!c.text_only) {
      EXPECT_EQ(kiv::testing::value_error<T>(c.in), c.message);
    }
  }
}

// A stored task with every required member; `extra` goes in before the closing brace.
std::string task_doc(const std::string& extra = "", const std::string& created = "\"2025-03-04T05:06:07Z\"") {
  return R"({"id":"t1","name":"n","prompt":"p","trigger":"interval","schedule":"1h","watch_path":"",)"
         R"("agent_metadata":{},"max_turns":10,"system_prompt":"","status":"pending","created_at":)" +
         created + R"(,"run_count":0,"executions":[],"enabled":true)" + extra + "}";
}

const std::string kWritten =
    R"({"id":"t1","name":"n","prompt":"p","trigger":"interval","schedule":"1h","watch_path":"",)"
    R"("agent_metadata":{},"max_turns":10,"system_prompt":"","status":"pending",)"
    R"("created_at":"2025-03-04T05:06:07Z","last_run_at":null,"run_count":0,"executions":[],"enabled":true})";

std::string without(std::string doc, const std::string& member) {
  const std::size_t at = doc.find("\"" + member + "\":");
  const std::size_t end = doc.find_first_of(",}", doc.find(':', at) + 1);
  // Values of the members removed here hold no comma or brace.
  if (doc[end] == ',') {
    doc.erase(at, end - at + 1);
  } else {
    doc.erase(at - 1, end - at + 1);  // the last member: its leading comma goes
  }
  return doc;
}

std::string replaced(std::string doc, const std::string& from, const std::string& to) {
  doc.replace(doc.find(from), from.size(), to);
  return doc;
}

TEST(TaskCodec, RoundTrips) {
  expect_round_trips<Task>({
      {task_doc(), kWritten},
      // Unknown members of any shape are skipped; a null command is a missing one.
      {task_doc(R"(,"x":{"a":[1,null]},"command":null,"last_run_at":null,"y":null)"), kWritten},
      // Lenient date-times: lower-case t and a UTC word, or a space and an offset.
      {task_doc("", R"("2025-03-04t05:06:07utc")"), kWritten},
      {task_doc("", R"("2025-03-04 07:06:07+02:00")"), kWritten},
      {task_doc("", R"("2025-03-04T05:06:07.120Z")"),
       R"({"id":"t1","name":"n","prompt":"p","trigger":"interval","schedule":"1h","watch_path":"","agent_metadata":{},)"
       R"("max_turns":10,"system_prompt":"","status":"pending","created_at":"2025-03-04T05:06:07.120Z",)"
       R"("last_run_at":null,"run_count":0,"executions":[],"enabled":true})"},
      {task_doc("", R"("2025-03-04T05:06:07.000001Z")"),
       R"({"id":"t1","name":"n","prompt":"p","trigger":"interval","schedule":"1h","watch_path":"","agent_metadata":{},)"
       R"("max_turns":10,"system_prompt":"","status":"pending","created_at":"2025-03-04T05:06:07.000001Z",)"
       R"("last_run_at":null,"run_count":0,"executions":[],"enabled":true})"},
      // An enumeration as {"text": null}; the command with only a program; an env key twice;
      // an execution with a whole-number duration; max_turns at its limit; text escapes.
      {R"({"enabled":false,"executions":[{"execution_id":"t1:int:0","started_at":"2025-03-04T05:06:07Z",)"
       R"("status":"completed","answer":"a","duration_ms":1500}],"run_count":4294967295,)"
       R"("created_at":"2025-03-04T05:06:07Z","status":{"scheduled":null},"command":{"program":"/bin/x",)"
       R"("env":{"B":"1","A":"2","B":"3"}},"system_prompt":"s\t\u0001","max_turns":4294967295,)"
       R"("agent_metadata":{"k":{"z":1,"a":-2.5}},"watch_path":"","schedule":"","trigger":{"cron":null},)"
       R"("prompt":"","name":"é","id":"t1"})",
       R"({"id":"t1","name":"é","prompt":"","trigger":"cron","schedule":"","watch_path":"",)"
       R"("agent_metadata":{"k":{"a":-2.5,"z":1}},"max_turns":4294967295,"system_prompt":"s\t\u0001",)"
       R"("command":{"program":"/bin/x","args":[],"env":{"A":"2","B":"3"}},"status":"scheduled",)"
       R"("created_at":"2025-03-04T05:06:07Z","last_run_at":null,"run_count":4294967295,"executions":[)"
       R"({"execution_id":"t1:int:0","started_at":"2025-03-04T05:06:07Z","finished_at":null,"status":"completed",)"
       R"("answer":"a","error":null,"duration_ms":1500.0}],"enabled":false})"},
      // The array form, command left absent by a null.
      {R"(["t1","n","p","once","","",{},1,"",null,"failed","2025-03-04T05:06:07Z",null,0,[],true])",
       R"({"id":"t1","name":"n","prompt":"p","trigger":"once","schedule":"","watch_path":"","agent_metadata":{},)"
       R"("max_turns":1,"system_prompt":"","status":"failed","created_at":"2025-03-04T05:06:07Z",)"
       R"("last_run_at":null,"run_count":0,"executions":[],"enabled":true})"},
  });
}

TEST(TaskCodec, CommandSpecForms) {
  expect_round_trips<CommandSpec>({
      {R"({"program":"p"})", R"({"program":"p","args":[],"env":{}})"},
      {R"(["p"])", R"({"program":"p","args":[],"env":{}})"},
      {R"({"timeout_secs":18446744073709551615,"working_dir":"/w","args":["a"],"program":"p"})",
       R"({"program":"p","args":["a"],"working_dir":"/w","env":{},"timeout_secs":18446744073709551615})"},
  });
  expect_failures<CommandSpec>({
      {"[]", "invalid length 0, expected struct CommandSpec with 5 elements"},
      {R"({"program":"p","args":null})", "invalid type: unit value, expected a sequence"},
      {R"({"program":"p","env":{"K":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"p","timeout_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"program":"p","timeout_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
  });
}

TEST(TaskCodec, StrictErrors) {
  const std::string execution_missing_status =
      R"(,"executions":[{"execution_id":"e","started_at":"2025-03-04T05:06:07Z"}])";
  std::string doc = task_doc();
  expect_failures<Task>({
      {without(doc, "enabled"), "missing field `enabled`"},
      // The first missing member in declaration order is named.
      {without(without(doc, "enabled"), "name"), "missing field `name`"},
      {R"({"id":"t1","id":"t1"})", "duplicate field `id`", true},
      {task_doc(R"(,"trigger":"interval")"), "duplicate field `trigger`", true},
      {without(doc, "trigger").insert(1, R"("trigger":"Cron",)"),
       "unknown variant `Cron`, expected one of `once`, `cron`, `interval`, `file_watch`, `manual`"},
      {without(doc, "trigger").insert(1, R"("trigger":5,)"), "expected value", true},
      {without(doc, "trigger").insert(1, R"("trigger":null,)"), "expected value", true},
      {without(doc, "max_turns").insert(1, R"("max_turns":4294967296,)"),
       "invalid value: integer `4294967296`, expected u32"},
      {without(doc, "max_turns").insert(1, R"("max_turns":-1,)"), "invalid value: integer `-1`, expected u32"},
      {without(doc, "max_turns").insert(1, R"("max_turns":10.0,)"),
       "invalid type: floating point `10.0`, expected u32"},
      {replaced(doc, R"("agent_metadata":{})", R"("agent_metadata":null)"),
       "invalid type: unit value, expected a map"},
      {without(doc, "name").insert(1, R"("name":null,)"), "invalid type: unit value, expected a string"},
      {without(doc, "created_at").insert(1, R"("created_at":5,)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {without(doc, "run_count") + "", "missing field `run_count`"},
      {without(doc, "executions").insert(1, execution_missing_status.substr(1) + ","), "missing field `status`"},
      {R"(["t1","n","p","once","","",{},1,""])", "invalid length 10, expected struct Task with 16 elements"},
      {R"("t")", R"(invalid type: string "t", expected struct Task)"},
  });
  // Text after the task, and bad date-time text.
  EXPECT_THROW(json::read<Task>(doc + " x"), json::Error);
  EXPECT_THROW(json::read<Task>(task_doc("", R"("2025-03-04T05:06:07+24:00")")), json::Error);
  EXPECT_NO_THROW(json::read<Task>(doc + " \n"));
}

TEST(TaskConstructors, NewTaskDefaults) {
  const Task task = new_task("n", "p");
  ASSERT_EQ(task.id.size(), 10u);
  for (std::size_t i = 0; i < task.id.size(); ++i) {
    if (i == 8) {
      EXPECT_EQ(task.id[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(task.id[i])) && !std::isupper(task.id[i])) << task.id;
    }
  }
  EXPECT_NE(new_task("n", "p").id, task.id);
  EXPECT_EQ(task.trigger, TaskTrigger::manual);
  EXPECT_EQ(task.max_turns, 10u);
  EXPECT_EQ(task.status, TaskStatus::pending);
  EXPECT_TRUE(task.enabled);
  EXPECT_FALSE(task.command);
  const Task command = new_command_task("c", CommandSpec{"/bin/x", {}, {}, {}, {}});
  EXPECT_EQ(command.prompt, "");
  ASSERT_TRUE(command.command);
  EXPECT_EQ(command.command->program, "/bin/x");
  const Task triggered = with_system_prompt(with_trigger(task, TaskTrigger::cron, "0 * * * *"), "sys");
  EXPECT_EQ(triggered.trigger, TaskTrigger::cron);
  EXPECT_EQ(triggered.schedule, "0 * * * *");
  EXPECT_EQ(triggered.system_prompt, "sys");
  // A whole task written and read back is the same task.
  EXPECT_EQ(json::read<Task>(json::write(triggered)), triggered);
}

}  // namespace
}  // namespace kiv::scheduler
