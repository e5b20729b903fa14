/*
 * Checks how jobs, signals, statuses, registrations and flash messages are read from JSON, written
 * back to JSON and turned into log fields. The expected bytes and messages are spelled out, so a
 * change in wording, member order or omission shows up as a failure. Decoding has two outcomes
 * besides success: a body that gives only an error, and a body that still gives a job, with the
 * cause in Invalid, so that the job can be reported. Texts and Map are the helpers that flatten
 * log fields and build data maps for the tables.
 */
#include "core/structs/structs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zvk::structs {
namespace {

std::string Texts(const std::vector<mvlog::Value>& values) {
  std::string out;
  for (const auto& v : values) {
    // The bar is added only once out holds something, so an empty value at the front leaves no
    // trace, while a later one does: job_type, plan, run_id and an empty value give
    // "job_type|plan|run_id|".
    if (!out.empty()) out += "|";
    out += mvlog::Text(v);
  }
  return out;
}

// A parse failure marks the test as failed but does not end it; the caller goes on with a default
// map.
JSONMap Map(std::string_view text) {
  auto m = JSONMap::Parse(text);
  EXPECT_TRUE(m.has_value());
  return m.value_or(JSONMap());
}

// The type decides which member of the data is the identifier. The result is empty when that
// member is missing, when it is not a string (run_id 7), or when the type has no identifier.
// stack_output_aggregation gives none here although its data holds stack_plan_operation_id; for
// signals it is stack_aggregate_outputs that goes without.
TEST(Job, IdentifierComesFromTheMemberTheTypeNames) {
  struct Case {
    const char* type;
    const char* data;
    const char* id;
  };
  // The element type is spelled out because the nested braces alone give the compiler nothing to
  // deduce it from.
  for (const Case& c : std::initializer_list<Case>{
           {"plan", R"({"run_id":"run-1"})", "run-1"},
           {"runtime_report", R"({"run_id":"run-2"})", "run-2"},
           {"plan", R"({"run_id":7})", ""},
           {"plan", R"({})", ""},
           {"task", R"({"task_result_id":"t"})", "t"},
           {"policy", R"({"policy_evaluation_id":"p"})", "p"},
           {"ingress", R"({"ingressable_entity_id":"i"})", "i"},
           {"stack_aggregate_outputs", R"({"stack_plan_operation_id":"s"})", "s"},
           {"stack_output_aggregation", R"({"stack_plan_operation_id":"s"})", ""},
           {"source_bundle", R"({"source_bundle_id":"b"})", "b"},
           {"stack_prepare", R"({"stack_configuration_id":"c"})", "c"},
           {"unknown", R"({"run_id":"r"})", ""},
       }) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    Job job{.Type = c.type, .Data = Map(c.data)};
    EXPECT_EQ(job.ID(), c.id);
    // The job_id key is logged even with an empty identifier, so a plan without run_id ends in
    // "job_id|".
    EXPECT_EQ(Texts(job.LogContext()), std::string("job_type|") + c.type + "|job_id|" + c.id);
  }
  EXPECT_EQ(Job{.Type = "plan"}.ID(), "");  // absent data
}

// A type in the signal table logs its member's name and value, the value being empty if the member
// is missing or not a string (stack_configuration_id 1). A type outside the table logs job_type
// alone, whatever its data holds: task has an identifier as a job but adds nothing as a signal.
TEST(JobSignal, LogContextFollowsTheSignalTable) {
  struct Case {
    const char* type;
    const char* data;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plan", R"({"run_id":"r"})", "job_type|plan|run_id|r"},
           {"plan", R"({})", "job_type|plan|run_id|"},
           {"test", R"({"run_id":"r"})", "job_type|test"},
           {"task", R"({"task_result_id":"t"})", "job_type|task"},
           {"stack_output_aggregation", R"({"stack_plan_operation_id":"s"})",
            "job_type|stack_output_aggregation|stack_plan_operation_id|s"},
           {"stack_aggregate_outputs", R"({"stack_plan_operation_id":"s"})",
            "job_type|stack_aggregate_outputs"},
           {"stack_prepare", R"({"stack_configuration_id":1})",
            "job_type|stack_prepare|stack_configuration_id|"},
       }) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    JobSignal s{.JobType = c.type, .Data = Map(c.data)};
    EXPECT_EQ(Texts(s.LogContext()), c.want);
  }
}

// Each encoding ends in a newline. Which empty members are left out differs by type: a status
// drops an unset job and a registration drops empty strings, while a signal writes null for both
// members and a receipt keeps an empty broker_address.
TEST(Encode, WritesTheBytesTheServiceExpects) {
  auto js = std::make_shared<JobStatus>(JobStatus{.Type = "plan", .Status = "running"});
  // The map keys are given out of order on both levels, z, a, m and y, b, so that the expected a,
  // m, z and b, y can only come from sorting.
  auto with_all = std::make_shared<JobStatus>(JobStatus{
      .Type = "plan",
      .Status = "errored",
      .Error = "failed <init> & more",
      .Data = Map(R"({"z":1,"a":{"y":true,"b":null},"m":"x"})"),
  });
  struct Case {
    const char* what;
    Result<std::string> got;
    const char* want;
  };
  // The encodings all run while this table is built; the loop below only compares the results.
  const Case cases[] = {
      {"status alone", Encode(Status{.Status = "idle"}), "{\"status\":\"idle\"}\n"},
      {"job status without error and data", Encode(Status{.Status = "busy", .Job = js}),
       "{\"status\":\"busy\",\"job\":{\"type\":\"plan\",\"status\":\"running\"}}\n"},
      {"empty data map left out",
       Encode(JobStatus{.Type = "plan", .Status = "running", .Data = JSONMap::Empty()}),
       "{\"type\":\"plan\",\"status\":\"running\"}\n"},
      {"every member, sorted map keys, escaped HTML", Encode(*with_all),
       "{\"type\":\"plan\",\"status\":\"errored\",\"error\":\"failed \\u003cinit\\u003e \\u0026 "
       "more\",\"data\":{\"a\":{\"b\":null,\"y\":true},\"m\":\"x\",\"z\":1}}\n"},
      {"registration without name", Encode(Registration{.Arch = "amd64", .OS = "linux"}),
       "{\"arch\":\"amd64\",\"os\":\"linux\"}\n"},
      {"full registration", Encode(Registration{.Name = "a1", .Arch = "amd64", .OS = "linux"}),
       "{\"name\":\"a1\",\"arch\":\"amd64\",\"os\":\"linux\"}\n"},
      {"empty registration", Encode(Registration{}), "{}\n"},
      {"receipt", Encode(RegistrationReceipt{.ID = "ag", .PoolID = "p", .BrokerAddress = ""}),
       "{\"id\":\"ag\",\"pool_id\":\"p\",\"broker_address\":\"\"}\n"},
      {"empty signal", Encode(Signal{}), "{\"job\":null,\"messages\":null}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(Decode, JobReadsKnownMembersAndIgnoresTheRest) {
  // The text after the closing brace is part of the test: decoding takes the first JSON value and
  // does not reject what follows it. Unknown members such as "extra" are skipped as well.
  auto job = DecodeJob(R"({"version":2,"type":"plan","extra":[1,2],
      "feature_flags":{"a":true,"b":"true"},"data":{"run_id":"r","n":{"x":1}}} trailing)");
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_EQ(job->Version, 2);
  EXPECT_EQ(job->Type, "plan");
  EXPECT_TRUE(job->Features.Enabled("a"));
  // Only the boolean true enables a feature; the string "true" does not.
  EXPECT_FALSE(job->Features.Enabled("b"));
  EXPECT_EQ(job->ID(), "r");
  EXPECT_EQ(job->Data.JSON()["n"]["x"], 1);

  // Absent "data" and null "data" both give an empty, present map.
  for (const char* body : {R"({"type":"plan"})", R"({"type":"plan","data":null})", "null"}) {
    SCOPED_TRACE(body);
    auto j = DecodeJob(body);
    ASSERT_TRUE(j.has_value());
    EXPECT_TRUE(j->Data.present());
    EXPECT_TRUE(j->Data.empty());
    EXPECT_EQ(j->ID(), "");
  }

  // A job written and read back is the same job.
  auto again = DecodeJob(*Encode(*job));
  ASSERT_TRUE(again.has_value());
  // The jobs are compared through their encoded text, which is a fair measure because map keys are
  // written in sorted order.
  EXPECT_EQ(*Encode(*again), *Encode(*job));
}

// An empty or blank body is "EOF", while one that breaks off inside a value is "unexpected EOF". A
// wrong type is reported with the member's path and the type it should have. The version
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is refused just as
// 1.5 is, neither wrapped nor rounded.
TEST(Decode, ReportsBodiesThatDoNotFit) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Offsets count bytes from 0 in the body as it was received. In {"type":} the unexpected brace
  // is byte 8. In the row with \xff\xfe inside the string, \xfd is byte 13; counted after those
  // two had each become a three-byte U+FFFD, it would be 17.
  for (const Case& c : std::initializer_list<Case>{
           {"", "EOF"},
           {"  \n", "EOF"},
           {R"({"type":"plan")", "unexpected EOF"},
           {R"({"type":})", "invalid character \"}\" in JSON at offset 8"},
           // Outside strings, an invalid byte is named itself, also after replaced ones.
           {"{\"type\":\xc3(}", "invalid character \"\\xc3\" in JSON at offset 8"},
           {"{\"type\":\"\xff\xfe\",\xfd}", "invalid character \"\\xfd\" in JSON at offset 13"},
           {R"([1])", "json: cannot unmarshal array into value of type Job"},
           {R"({"version":"1"})", "json: cannot unmarshal string into Job.version of type int"},
           {R"({"version":1.5})", "json: cannot unmarshal number into Job.version of type int"},
           {R"({"version":9223372036854775808})",
            "json: cannot unmarshal number into Job.version of type int"},
           {R"({"type":5})", "json: cannot unmarshal number into Job.type of type string"},
           {R"({"feature_flags":true})",
            "json: cannot unmarshal boolean into Job.feature_flags of type map"},
       }) {
    SCOPED_TRACE(c.body);
    auto j = DecodeJob(c.body);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().Message(), c.error);
  }
}

// Data that is no object still gives the job, empty, with the reason it could not be read: the
// core reports such a job errored instead of fetching it again and again.
TEST(Decode, AJobWhoseDataIsNotAnObjectKeepsItsTypeAndTheReason) {
  // Each pair is raw JSON text, pasted in as the value of "data", and the type name that the
  // message must give for it.
  for (const auto& [data, type] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "array"}, {R"("x")", "string"}, {"1.5", "number"}, {"true", "boolean"}}) {
    SCOPED_TRACE(data);
    auto j = DecodeJob(R"({"type":"plan","data":)" + data + "}");
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ(j->Type, "plan");
    EXPECT_TRUE(j->Data.present());
    EXPECT_TRUE(j->Data.empty());
    EXPECT_EQ(j->Invalid, "json: cannot unmarshal " + type + " into Job.data of type map");
  }
  // A null counts as no data, not as data of the wrong type, so no cause is recorded.
  auto null_data = DecodeJob(R"({"type":"plan","data":null})");
  ASSERT_TRUE(null_data);
  EXPECT_EQ(null_data->Invalid, "");
}

// Bytes that begin no valid UTF-8 sequence read as U+FFFD, one each, as lone surrogate escapes
// do: the job decodes and runs.
TEST(Decode, InvalidBytesInAJobBodyReadAsReplacementCharacters) {
  struct Case {
    std::string body, want;
  };
  // The first row's literals are split because a hex escape takes in every hex digit after it, and
  // b is one. In the last row \xe2, \x82 and the lone surrogate escape each give one U+FFFD, three
  // in all, while the valid \xc3\xa9 after them is unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"a\xff"
            "b",
            "a\xEF\xBF\xBD"
            "b"},
           {"\xc3(", "\xEF\xBF\xBD("},
           {"\xe2\x82\\udc80 \xc3\xa9", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9"},
       }) {
    SCOPED_TRACE(c.body);
    auto j = DecodeOwnedJob(R"({"type":"plan","data":{"run_id":"r","vars":[{"value":")" + c.body +
                            R"("}]}})");
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    EXPECT_EQ(j->Data.JSON()["vars"][0]["value"], c.want);
  }
}

// A number a double cannot hold never stops a job by itself: it is kept as its text, so a member
// the job ignores leaves the job as it is, and one the job reads as a number fails it there.
TEST(Decode, ANumberOutOfRangeInAJobBodyIsKeptAsItsText) {
  // Both directions are covered: 1e400 is too large for a double, and 1e-400 is too small to be
  // anything but zero.
  for (const std::string number : {"1e400", "-1e400", "1e-400", "0.0015e-999999", "12E+99999"}) {
    SCOPED_TRACE(number);
    // Also where the text of a string holds what looks like a number.
    auto j = DecodeOwnedJob(R"({"type":"plan","ignored":)" + number +
                            R"(,"data":{"run_id":"r-1","n":"1e400","x":[0,)" + number +
                            R"(,-0.5e-3,1e-300]}})");
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    EXPECT_EQ(j->Type, "plan");
    EXPECT_EQ(j->Invalid, "");
    EXPECT_EQ(j->ID(), "r-1");
    EXPECT_EQ(j->Data.JSON()["n"], "1e400");
    // Only the second element turns into a string; its neighbours, 1e-300 among them, stay
    // numbers.
    EXPECT_EQ(j->Data.JSON()["x"], nlohmann::json::parse(R"([0,")" + number +
                                                         R"(",-0.5e-3,1e-300])"));
  }
  // Zero in any form, and what lies within a double's range, stays a number.
  EXPECT_EQ(OutOfRangeNumbersAsText(R"({"a":[1e308,"1e400\"",2.5,0.000e-999999,-0e99999]})"),
            std::nullopt);
  // The reader's own words name a number out of range; they no longer read as a syntax error.
  auto status = DecodeJobStatus(R"({"type":"plan","data":{"n":1e400}})");
  ASSERT_FALSE(status);
  // rfind from position 0 compares the beginning only; what follows the offset is left open.
  EXPECT_EQ(status.error().Message().rfind("number out of range in JSON at offset 27", 0), 0u)
      << status.error().Message();
}

// Valid JSON that the agent cannot hold still names its job: the job is given with the
// identifiers read from its start and the cause, for the core to report it errored.
TEST(Decode, AJobThatCannotBeHeldNamesItselfAndTheCause) {
  // One level more than the 512 allowed, even before the enclosing objects are counted.
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  auto j = DecodeOwnedJob(R"({"version":1,"type":"plan","data":{"run_id":"r-1","operation":"plan",)"
                          R"("n":7,"nested":{"run_id":"inner"},"deep":)" +
                          deep + "}}");
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ(j->Version, 1);
  EXPECT_EQ(j->Type, "plan");
  EXPECT_EQ(j->ID(), "r-1");
  // The partial data keeps the plain members read before the failure. The nested object is left
  // out, and its run_id does not replace the outer "r-1".
  EXPECT_EQ(j->Data.JSON(), nlohmann::json::parse(R"({"run_id":"r-1","operation":"plan","n":7})"));
  EXPECT_EQ(j->Invalid, "JSON nested deeper than 512 levels");

  // The start of a body cut at any place (a body over the cap): what it holds so far.
  const std::string body =
      R"({"type":"policy","data":{"policy_evaluation_id":"pe-1","big":")" + std::string(100, 'x');
  // The body ends inside the string "big", after the type and the identifier are complete, and the
  // text passed in becomes the job's Invalid.
  auto cut = DecodeJobStart(body, "too large");
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_EQ(cut->Type, "policy");
  EXPECT_EQ(cut->ID(), "pe-1");
  EXPECT_EQ(cut->Invalid, "too large");
  // Without a type there is no job to report.
  for (const std::string start : {R"({"data":{"run_id":"r-1"})", R"([{"type":"plan"}])", ""}) {
    // The second start does hold a type, but inside an array, where it does not count as the job's
    // own.
    SCOPED_TRACE(start);
    auto none = DecodeJobStart(start, "too large");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "no job type at the start of the job");
  }
}

TEST(Decode, SignalWithJobSignalAndMessages) {
  auto s = DecodeSignal(
      R"({"job":{"type":"plan","data":{"run_id":"r","signal":"cancel"}},
          "messages":[{"text":"hello","level":"warn"},null,{"text":"x"}]})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_NE(s->JobSignal, nullptr);
  EXPECT_EQ(s->JobSignal->JobType, "plan");
  EXPECT_EQ(s->JobSignal->Data.String("signal"), "cancel");
  ASSERT_EQ(s->FlashMessages.size(), 3u);
  EXPECT_EQ(s->FlashMessages[0]->Text, "hello");
  EXPECT_EQ(s->FlashMessages[0]->Level, "warn");
  // A null message keeps its place as a null pointer, so code that walks the list must check each
  // element.
  EXPECT_EQ(s->FlashMessages[1], nullptr);
  EXPECT_EQ(s->FlashMessages[2]->Level, "");

  // The body null, "job" null and a job signal without data.
  auto none = DecodeSignal("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->JobSignal, nullptr);
  EXPECT_TRUE(none->FlashMessages.empty());
  auto null_job = DecodeSignal(R"({"job":null,"messages":null})");
  ASSERT_TRUE(null_job.has_value());
  EXPECT_EQ(null_job->JobSignal, nullptr);
  auto no_data = DecodeSignal(R"({"job":{"type":"plan","data":null}})");
  ASSERT_TRUE(no_data.has_value());
  ASSERT_NE(no_data->JobSignal, nullptr);
  // Unlike a job, whose null data becomes an empty map that is present, a signal's null data stays
  // absent.
  EXPECT_FALSE(no_data->JobSignal->Data.present());

  auto bad = DecodeSignal(R"({"messages":[{"text":1}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number into FlashMessage.text of type string");
}

TEST(Decode, ReceiptRegistrationAndStatusRoundTrip) {
  auto receipt = DecodeRegistrationReceipt(
      R"({"id":"agent-1","pool_id":"pool-1","broker_address":"tls://b:443","more":1})");
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->ID, "agent-1");
  EXPECT_EQ(receipt->PoolID, "pool-1");
  EXPECT_EQ(receipt->BrokerAddress, "tls://b:443");

  // Arch is left unset, so it is not written at all and must come back as an empty string.
  auto reg = DecodeRegistration(*Encode(Registration{.Name = "n", .OS = "linux"}));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->Name, "n");
  EXPECT_EQ(reg->Arch, "");

  auto st = DecodeStatus(R"({"status":"busy","job":{"type":"apply","status":"finished",
      "data":{"k":"v"}}})");
  ASSERT_TRUE(st.has_value());
  ASSERT_NE(st->Job, nullptr);
  EXPECT_EQ(st->Job->Status, "finished");
  EXPECT_EQ(st->Job->Data.String("k"), "v");
}

// A message must not be able to start a log line of its own. Newline, carriage return and tab get
// their short escapes and other control bytes a hex one, such as \x1b and \x7f, while UTF-8 text,
// quotes and backslashes pass unchanged.
TEST(FlashMessage, LogTextEscapesControlCharacters) {
  FlashMessage m{.Text = "line one\n2024-01-01 [ERROR] forged\r\t\x1b[31mred\x7f \xc3\xa9 \"q\" \\",
                 .Level = "info"};
  EXPECT_EQ(m.LogText(),
            "line one\\n2024-01-01 [ERROR] forged\\r\\t\\x1b[31mred\\x7f \xc3\xa9 \"q\" \\");
}

}  // namespace
}  // namespace zvk::structs
