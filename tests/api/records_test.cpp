/*
 * Feeds JSON to the decoders of the service's replies and checks whether each input reads, which
 * values come out and, where the wording is fixed, the exact failure text. Most cases sit in
 * tables that are parsed and decoded row by row, with the input as the trace label. Several
 * records are accepted in two forms, as an object with named members or as an array with the
 * members by position, and both are covered. The last tests go the other way and compare the JSON
 * and the paths built for requests.
 */
#include "api/records.hpp"

#include <gtest/gtest.h>

#include "api/replies.hpp"

namespace tavrel {
namespace {

using json::Json;

// A decode case: the reply text, and the failure text expected (nullptr: it reads).
struct Case {
  const char* input;
  const char* error;
};

// `error`: nullptr, it reads; empty, it fails whatever the wording; else the failure text.
template <class R>
void expect_outcome(const R& r, const char* error) {
  // The null test has to come first, because a string_view must not be built from a null pointer.
  if (error == nullptr) {
    EXPECT_TRUE(r) << r.error().message();
  } else if (std::string_view(error).empty()) {
    EXPECT_FALSE(r);
  } else {
    // A failed ASSERT leaves only this function, so the error is never read from a success and the
    // caller's loop goes on with its next case.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

// The decoder is passed in, so one loop serves any function that takes a parsed value and returns
// a result.
template <class F>
void expect_cases(F read, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_outcome(read(json::parse_or_null(c.input)), c.error);
  }
}

constexpr const char* kFails = "";  // fails, whatever the wording

TEST(HeartbeatReply, Decodes) {
  // The count is an unsigned 64-bit number, and 18446744073709551615 is its largest value. It must
  // be written as an integer: 1e2 is a whole number but is refused, like 1.5. The list of ids may
  // be left out, yet null in its place fails. The one-element array is the positional form with
  // that list left out.
  expect_cases(api::read_heartbeat_reply,
               {
                   {R"({"queued":0})", nullptr},
                   {R"({"queued":18446744073709551615,"cancel_job_ids":[],"x":{}})", nullptr},
                   {R"([1])", nullptr},
                   {R"({})", "missing field `queued`"},
                   {R"({"queued":-1})", kFails},
                   {R"({"queued":1.5})", kFails},
                   {R"({"queued":1e2})", kFails},
                   {R"({"queued":"1"})", kFails},
                   {R"({"queued":null})", kFails},
                   {R"({"queued":1,"cancel_job_ids":null})", kFails},
                   {R"({"queued":1,"cancel_job_ids":[1]})", kFails},
                   {"", kFails},
               });
  auto r =
      api::read_heartbeat_reply(Json::parse(R"({"queued":3,"cancel_job_ids":["b","a"],"x":1})"));
  ASSERT_TRUE(r);
  // The ids come out in the order sent, "b" before "a", not sorted.
  EXPECT_EQ(*r, (api::HeartbeatReply{3, {"b", "a"}}));
  EXPECT_TRUE(api::read_heartbeat_reply(Json::parse(R"({"queued":0})"))->cancel_job_ids.empty());
}

// A job that reads as it stands, without members that may be absent, such as the title. Tests
// change one member at a time, so a failure can be put down to that member.
const char* const kJob =
    R"({"id":"j1","claim_token":"t","status":"queued","copies":2,"page_count":1,"options":{}})";

// Sets one member of the base job, adding it if it isn't there. A discarded value means that the
// member is to be removed; null can't serve as that signal, since a member sent as null is a case
// of its own.
Json job_with(const char* key, Json value) {
  Json j = Json::parse(kJob);
  if (value.is_discarded()) {
    j.erase(key);
  } else {
    j[key] = std::move(value);
  }
  return j;
}
const Json kErase = Json::value_t::discarded;

TEST(ClaimedJob, MemberRules) {
  struct Member {
    const char* key;
    const char* value;  // nullptr: the member is left out
    bool reads;
  };
  // Copies must fit 32 unsigned bits: 4294967295 reads and 4294967296 doesn't, while 0 is
  // accepted. Null is not treated alike everywhere: file_size, title and printer_system_name take
  // it as no value, but options and cancel_requested refuse it, although the latter may be left
  // out. Inside options a null member is fine. Unknown members are ignored at both levels.
  const Member cases[] = {
      {"copies", "2.0", false},
      {"copies", "-1", false},
      {"copies", "4294967296", false},
      {"copies", "4294967295", true},
      {"copies", "0", true},
      {"page_count", nullptr, false},
      {"options", nullptr, false},
      {"options", "null", false},
      {"options", R"({"color":1})", false},
      {"options", R"({"color":"mono","duplex":null,"extra":[1]})", true},
      {"cancel_requested", "null", false},
      {"cancel_requested", "true", true},
      {"file_size", "null", true},
      {"file_size", "0", true},
      {"file_size", "-5", false},
      {"file_size", "18446744073709551615", true},
      {"title", "null", true},
      {"id", nullptr, false},
      {"id", "7", false},
      {"printer_system_name", "null", true},
      {"unknown", R"({"deep":[null]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(left out)"));
    Json value = c.value ? Json::parse(c.value) : kErase;
    EXPECT_EQ(api::read_claimed_job(job_with(c.key, value)).ok(), c.reads);
  }
  // The table tells only whether a job reads; from here on the failure text and the decoded values
  // are checked.
  EXPECT_EQ(api::read_claimed_job(job_with("page_count", kErase)).error().message(),
            "missing field `page_count`");
  auto plain = api::read_claimed_job(Json::parse(kJob));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->cancel_requested);
  EXPECT_EQ(plain->title, std::nullopt);
  EXPECT_EQ(plain->options, api::JobOptions{});
  EXPECT_EQ(api::read_claimed_job(job_with("copies", Json::parse("4294967295")))->copies,
            4294967295u);
}

TEST(ClaimedJob, PaperIsKeptAsSent) {
  // Paper may be any kind of JSON value, and it is handed on without being interpreted.
  for (const char* paper :
       {R"("A4")", R"({"name":"A4","width_mm":210,"height_mm":297})", "[1,2]", "true", "5"}) {
    SCOPED_TRACE(paper);
    auto j = api::read_claimed_job(job_with("options", Json{{"paper", Json::parse(paper)}}));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->options.paper, Json::parse(paper));
  }
  // Null is the exception: it reads as no paper at all, not as a stored JSON null.
  auto none = api::read_claimed_job(job_with("options", Json{{"paper", nullptr}}));
  EXPECT_EQ(none->options.paper, std::nullopt);
}

TEST(ClaimedJob, ArrayForm) {
  // Stops before the last two positions, cancel_requested and title, which then take their
  // defaults. In this form the printer name is the fifth element and file_size the ninth.
  const char* eleven = R"(["j","t","queued",null,"P",1,2,{},10,"ab","https://x/f"])";
  auto j = api::read_claimed_job(Json::parse(eleven));
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->printer_system_name, "P");
  EXPECT_EQ(j->file_size, 10u);
  EXPECT_FALSE(j->cancel_requested);
  EXPECT_EQ(j->title, std::nullopt);

  // All thirteen positions are filled. The options are an array too, and its single element goes
  // to the first option, the color.
  auto thirteen = api::read_claimed_job(
      Json::parse(R"(["j","t","queued",null,null,1,2,["color"],null,null,null,true,"Doc"])"));
  ASSERT_TRUE(thirteen) << thirteen.error().message();
  EXPECT_TRUE(thirteen->cancel_requested);
  EXPECT_EQ(thirteen->title, "Doc");
  EXPECT_EQ(thirteen->options.color, "color");

  // One element fewer than the shortest form that reads. The tenth and eleventh may be null, but
  // their places must be there; the message names the full length of 13.
  auto ten = api::read_claimed_job(Json::parse(R"(["j","t","queued",null,null,1,2,{},null,null])"));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message(),
            "invalid length 10, expected struct ClaimedJob with 13 elements");
  // A fourteenth element is refused, whereas an unknown member of an object is ignored.
  EXPECT_FALSE(api::read_claimed_job(
      Json::parse(R"(["j","t","queued",null,null,1,2,{},null,null,null,false,null,1])")));
  EXPECT_TRUE(api::read_job_options(Json::parse(R"(["color","one_sided",{"w":1},"portrait"])")));
  // Options have four positions, so a fifth element fails even when it is null.
  EXPECT_FALSE(api::read_job_options(Json::parse(R"([null,null,null,null,null])")));
}

TEST(ClaimReply, Forms) {
  std::string job = kJob;
  struct C {
    std::string input;
    int outcome;  // 0 no job, 1 job, -1 decode failure
  };
  // An object without a job means that there is none, the same as null, but an empty array is a
  // failure: the positional form needs its one element. A job that is present but doesn't decode
  // fails the whole reply and is never taken for "no job".
  const C cases[] = {
      {R"({"job":null})", 0},
      {R"({})", 0},
      {R"({"other":1})", 0},
      {R"({"job":)" + job + R"(,"extra":true})", 1},
      {"[null]", 0},
      {"[" + job + "]", 1},
      {"[]", -1},
      {"[" + job + "," + job + "]", -1},
      {"null", -1},
      {"\"job\"", -1},
      {"5", -1},
      {"true", -1},
      {"", -1},
      {R"({"job":{"id":"x"}})", -1},
      {R"({"job":"x"})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = api::read_claim_reply(json::parse_or_null(c.input));
    if (c.outcome < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // Success has two shapes, so a reply that reads must also say whether it holds a job.
      EXPECT_EQ(r->has_value(), c.outcome == 1);
    }
  }
  // The later of two equal members is the one read.
  auto twice = api::read_claim_reply(json::parse_or_null(R"({"job":null,"job":)" + job + "}"));
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->has_value());
}

TEST(JobReplies, DownloadStatusAndInflight) {
  std::string job = kJob;
  EXPECT_TRUE(api::read_job_reply(Json::parse(R"({"job":)" + job + "}")));
  EXPECT_EQ(api::read_job_reply(Json::parse(R"({})")).error().message(), "missing field `job`");
  // Here the job is required, so null fails, while a claim reply takes it as no job.
  EXPECT_FALSE(api::read_job_reply(Json::parse(R"({"job":null})")));

  // The status is passed on as free text: even "x" reads. The cancel flag may be left out, which
  // means false, but may not be null.
  expect_cases(api::read_status_reply,
               {
                   {R"({"job":{"status":"printing"}})", nullptr},
                   {R"({"job":{"status":"x","cancel_requested":true,"more":1},"more":2})", nullptr},
                   {R"({})", "missing field `job`"},
                   {R"({"job":{}})", "missing field `status`"},
                   {R"({"job":null})", kFails},
                   {R"({"job":{"status":"x","cancel_requested":null}})", kFails},
                   {"", kFails},
               });
  EXPECT_FALSE(api::read_status_reply(Json::parse(R"({"job":{"status":"s"}})"))->cancel_requested);
  EXPECT_TRUE(
      api::read_status_reply(Json::parse(R"({"job":{"status":"s","cancel_requested":true}})"))
          ->cancel_requested);

  // Entries of both forms may stand in one list. A single bad entry, such as the one with a
  // numeric id, fails the whole list instead of being skipped.
  expect_cases(
      api::read_inflight_reply,
      {
          {R"({"jobs":[]})", nullptr},
          {R"({"jobs":[{"id":"a","status":"printing"},["b","sending",null,"7",true]]})", nullptr},
          {R"({})", "missing field `jobs`"},
          {R"({"jobs":[{"id":"a"}]})", "missing field `status`"},
          {R"({"jobs":[{"id":"a","status":"s"},{"id":1,"status":"s"}]})", kFails},
          {"", kFails},
      });
  auto list = api::read_inflight_reply(
      Json::parse(R"({"jobs":[{"id":"a","status":"printing"},["b","sending",null,"7",true]]})"));
  ASSERT_TRUE(list);
  // The short object fills only id and status; the rest take their defaults. In the array form,
  // "7" is the fourth element and the flag the fifth.
  EXPECT_EQ((*list)[0], (api::InflightJob{"a", "printing", std::nullopt, std::nullopt, false}));
  EXPECT_EQ((*list)[1], (api::InflightJob{"b", "sending", std::nullopt, "7", true}));
}

const char* const kRealtime = R"({"url":"wss://r","key":"k","topic":"t"})";

TEST(SessionInfo, Decodes) {
  // Builds the reply as text, since a duplicate member would be lost in a Json object. The extra
  // part goes just before the closing brace, so it has to start with its own comma.
  auto session = [](std::string extra) {
    return R"({"computer":{"name":"PC"},"account":null,"realtime":)" + std::string(kRealtime) +
           R"(,"heartbeat_seconds":30)" + extra + "}";
  };
  // Reading takes two steps, parsing the text and decoding the value; a failure of either comes
  // out as the same kind of error, so the table need not tell them apart.
  auto read = [](std::string text) -> Result<api::SessionInfo> {
    auto v = api::parse_session_text(text);
    if (!v) return Fail(v.error());
    return api::read_session_info(*v);
  };
  struct C {
    std::string text;
    const char* error;
  };
  // Entries of members are not decoded, so 1 is accepted there, but members itself must be an
  // array. In the rows that call replace, the first "30" in the text is the heartbeat value: one
  // turns it into 30.5, which fails, the other into 0, which reads. A min_supported sent as a
  // string fails, as the field is a flag. Duplicates are errors here, at the top and inside the
  // release, while a claim reply takes the later one. The array form needs its fifth element, the
  // release.
  const C cases[] = {
      {session(""), nullptr},
      {session(R"(,"latest_release":null,"members":[1,{"email":"a"}],"x":1)"), nullptr},
      {session(R"(,"members":null)"), kFails},
      {session(R"(,"members":{})"), kFails},
      {R"({"computer":null,"account":null,"realtime":{"url":"u","key":"k","topic":"t"},)"
       R"("heartbeat_seconds":-5})",
       kFails},
      {session("").replace(session("").find("30"), 2, "30.5"), kFails},
      {session("").replace(session("").find("30"), 2, "0"), nullptr},
      {R"({"account":null,"realtime":{"url":"u","key":"k","topic":"t"},"heartbeat_seconds":1})",
       "missing field `computer`"},
      {session(R"(,"latest_release":{"platform":"linux","version":"1.0.0","download_url":"d",)"
               R"("min_supported":"0.2.0"})"),
       kFails},
      {session(R"(,"latest_release":{"platform":"linux","download_url":"d"})"),
       "missing field `version`"},
      {session(R"(,"members":[],"members":[])"), "duplicate field `members`"},
      {session(
           R"(,"latest_release":{"platform":"p","version":"1","version":"2","download_url":"d"})"),
       "duplicate field `version`"},
      {R"([null,null,{"url":"u","key":"k","topic":"t"},20,["linux","1.0.0","d",null]])", nullptr},
      {R"([null,null,{"url":"u","key":"k","topic":"t"},20])", kFails},
      {"<html>", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_outcome(read(c.text), c.error);
  }

  auto full = read(session(R"(,"latest_release":{"platform":"linux","version":"1.2.0",)"
                           R"("download_url":"https://d","notes":null})"));
  ASSERT_TRUE(full) << full.error().message();
  // The computer is kept as the JSON that was sent, and a null account stays a JSON null.
  EXPECT_EQ(full->computer, Json::parse(R"({"name":"PC"})"));
  EXPECT_TRUE(full->account.is_null());
  EXPECT_EQ(full->realtime, (api::RealtimeConfig{"wss://r", "k", "t"}));
  // Notes sent as null become no value, and the flag that was left out becomes false.
  EXPECT_EQ(full->latest_release,
            (api::Release{"linux", "1.2.0", "https://d", std::nullopt, false}));
  EXPECT_TRUE(full->members.empty());
}

TEST(RealtimeConfig, Reads) {
  // Only presence and type are checked: an empty url reads, while a null key fails. The array form
  // must have exactly three elements.
  expect_cases(
      api::realtime_config_from_value,
      {
          {kRealtime, nullptr},
          {R"({"url":"","key":"k","topic":"t","extra":null})", nullptr},
          {R"(["u","k","t"])", nullptr},
          {R"({"url":"u","key":"k"})", "missing field `topic`"},
          {R"({"url":"u","key":null,"topic":"t"})", kFails},
          {R"(["u","k"])", "invalid length 2, expected struct RealtimeConfig with 3 elements"},
          {R"(["u","k","t","x"])", kFails},
          {R"("u")", kFails},
      });
  // A second entry point for the same record, which must give the same values.
  EXPECT_EQ(*api::realtime_config_from_map(Json::parse(kRealtime)),
            (api::RealtimeConfig{"wss://r", "k", "t"}));
}

TEST(DeviceInfo, AlwaysSixMembersInKeyOrder) {
  api::DeviceInfo d{"linux", std::nullopt, "", "0.2.3", "id-1", std::nullopt};
  // An absent value is written as null rather than dropped, and an empty os_version stays "", so
  // the two remain distinct for the receiver.
  EXPECT_EQ(json::write(api::device_info_to_value(d)),
            R"({"agent_version":"0.2.3","hostname":null,"install_id":"id-1","os_version":"",)"
            R"("platform":"linux","suggested_name":null})");
}

TEST(RequestBodies, PrintersReportAndJobPaths) {
  // Without printers the body still carries the member, as an empty array.
  EXPECT_EQ(json::write(api::printers_report_body({})), R"({"printers":[]})");
  // One printer has nothing but its name and the other nearly everything, to show what becomes of
  // unset values.
  printing::PrinterInfo bare;
  bare.system_name = "B";
  printing::PrinterInfo full;
  full.system_name = "A";
  full.capabilities = {true, false, {"A4", "Letter"}, 999};
  full.alerts = {{"toner_low", printing::AlertSeverity::Warning}};
  full.supplies = std::vector<printing::PrinterSupply>{{"Black", "toner", std::nullopt, 40}};
  // Unset values are written in two ways. The bare printer has null for color, duplex and
  // supplies, but max_copies and papers are left out of its capabilities; so is the unset third
  // value of the supply. Alerts are an empty array when there are none. Printers keep the order
  // given, B before A, while the keys are sorted.
  EXPECT_EQ(json::write(api::printers_report_body({bare, full})),
            R"({"printers":[{"alerts":[],"capabilities":{"color":null,"duplex":null},)"
            R"("driver_name":null,"is_default":false,"make":null,"model":null,)"
            R"("state":"unknown","supplies":null,"system_name":"B"},)"
            R"({"alerts":[{"code":"toner_low","severity":"warning"}],)"
            R"("capabilities":{"color":true,"duplex":false,"max_copies":999,)"
            R"("papers":["A4","Letter"]},"driver_name":null,"is_default":false,"make":null,)"
            R"("model":null,"state":"unknown","supplies":[{"kind":"toner","level":40,)"
            R"("name":"Black"}],"system_name":"A"}]})");

  EXPECT_EQ(api::job_path("abc-1.2_3~", "/status"), "/jobs/abc-1.2_3~/status");
  // The slash is escaped, so an id stays one segment of the path. Escaping works on UTF-8 bytes: ü
  // is two of them and becomes %C3%BC. Letters, digits and the signs - . _ ~ pass unchanged, as
  // the line above shows.
  EXPECT_EQ(api::job_path("a/b c?ü", "/release"), "/jobs/a%2Fb%20c%3F%C3%BC/release");
  EXPECT_EQ(api::job_path("..", "/download"), "/jobs/../download");
}

}  // namespace
}  // namespace tavrel
