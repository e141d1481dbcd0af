// Research sessions and steps through the running service: create defaults and the initial
// state, the three-state patch fields, session fields read from the top level only, states
// that SQLite could not read back refused, steps with their default ids and order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "library/library_fixture.h"
#include "support/byte_text.h"

namespace tandrel::testing {
namespace {

// Every test starts with no sessions and no steps. The helpers post or get, record any non-200
// status as a failure, and parse the body as JSON. A body that is not JSON makes the parse throw.
class Research : public LibraryTest {
 protected:
  void SetUp() override { exec("DELETE FROM research_sessions; DELETE FROM research_steps;"); }
  static nlohmann::json create(const std::string& body) {
    const HttpReply reply = post("/research/session/create", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  }
  static nlohmann::json update(const std::string& body) {
    const HttpReply reply = post("/research/session/update", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  }
  static nlohmann::json fetch(const std::string& id) {
    // The id is percent-encoded, so hostile ids containing spaces, `&` or quotes reach the route
    // intact.
    const HttpReply reply = get("/research/session/get?id=" + percent_encoded(id));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  }
};

// A create with only a query takes its id from the creation time (`research-session-<createdAt>`).
// It sets `updatedAt` to the same value, fills every default, and seeds the state with `gaps`
// holding just the query.
TEST_F(Research, CreateWithOnlyAQueryStoresTheDefaults) {
  const std::int64_t before = now_unix_ms();
  const HttpReply reply = post("/research/session/create", R"({"query":"cats"})");
  const std::int64_t after = now_unix_ms();
  // Bounding `createdAt` by the clock on both sides shows that the service stamps the time itself.
  const auto at = nlohmann::json::parse(reply.body)["createdAt"].get<std::int64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  const std::string t = std::to_string(at);
  const std::string state =
      R"({"gaps":["cats"],"knowledge":[],"visitedUrls":[],"candidateUrls":[],"badUrls":[],)"
      R"("step":0,"totalStep":0,"budgetUsed":0,"lastAnswerAttempt":null})";
  const std::string expected =
      "{\"id\":\"research-session-" + t +
      "\",\"profileId\":\"profile-default\",\"workspaceId\":\"workspace-default\","
      "\"query\":\"cats\",\"status\":\"idle\",\"provider\":\"openai-compatible\",\"model\":\"\","
      "\"budgetTokens\":20000,\"state\":" +
      state + ",\"finalAnswer\":null,\"errorMessage\":null,\"createdAt\":" + t +
      ",\"startedAt\":null,\"finishedAt\":null,\"updatedAt\":" + t + "}";
  EXPECT_EQ(reply.raw, reply_bytes(200, expected));
  // The reply, the single read and the list all carry byte-identical session text.
  EXPECT_EQ(get_raw("/research/session/get?id=research-session-" + t), reply_bytes(200, expected));
  EXPECT_EQ(get_raw("/research/sessions/list"), reply_bytes(200, "[" + expected + "]"));
  // An absent query gives an empty `gaps` array, not one holding "".
  EXPECT_EQ(create("{}")["state"]["gaps"], nlohmann::json::array());
  // Quotes and newlines in the query survive escaping into the seeded gap.
  EXPECT_EQ(create(R"({"id":"q","query":"say \"hi\"\n"})")["state"]["gaps"],
            nlohmann::json::array({"say \"hi\"\n"}));
}

TEST_F(Research, EmptyStoreAnswersNullAndEmptyLists) {
  EXPECT_EQ(get_raw("/research/session/get?id=nope"), reply_bytes(200, "null"));
  EXPECT_EQ(get_raw("/research/session/get"), reply_bytes(200, "null"));
  EXPECT_EQ(get_raw("/research/sessions/list"), reply_bytes(200, "[]"));
  EXPECT_EQ(get_raw("/research/steps/list?sessionId=s"), reply_bytes(200, "[]"));
}

// A sent state is kept as sent, spacing included. It appears that way in the create reply and in
// `state_json`, but the read answers it re-serialised without whitespace.
TEST_F(Research, AGivenStateIsStoredAsSentAndListedMinified) {
  const std::string state = R"({ "a" : [1, {"b": null}], "gaps": [] })";
  const HttpReply reply =
      post("/research/session/create", R"({"id":"s","query":"q","state":)" + state + "}");
  EXPECT_NE(reply.body.find(",\"state\":" + state + ","), std::string::npos) << reply.body;
  EXPECT_EQ(sql("SELECT state_json FROM research_sessions WHERE id = 's';"), state);
  const std::string got = get("/research/session/get?id=s").body;
  EXPECT_NE(got.find(R"(,"state":{"a":[1,{"b":null}],"gaps":[]},)"), std::string::npos) << got;
}

// Every session key appears inside the state before the real members. The created session still
// takes only top-level values, and falls back to defaults for the rest: `query` is "" rather than
// "evil", and `provider` stays `openai-compatible`.
TEST_F(Research, SessionFieldsAreReadFromTheTopLevelNotFromTheState) {
  // The state names every session key before the session's own members come.
  const std::string inner =
      R"({"id":"evil","query":"evil","status":"evil","finalAnswer":null,"errorMessage":"evil",)"
      R"("startedAt":1,"finishedAt":null,"createdAt":1,"updatedAt":1,"budgetTokens":1,)"
      R"("model":"evil","provider":"evil","profileId":"evil","workspaceId":"evil"})";
  const auto created = create(R"({"state":)" + inner +
                              R"(,"id":"real","status":"running","finalAnswer":"ans",)"
                              R"("model":"m","budgetTokens":7})");
  EXPECT_EQ(created["id"], "real");
  EXPECT_EQ(created["query"], "");
  EXPECT_EQ(created["status"], "running");
  EXPECT_EQ(created["finalAnswer"], "ans");
  EXPECT_EQ(created["errorMessage"], nullptr);
  EXPECT_EQ(created["startedAt"], nullptr);
  EXPECT_EQ(created["model"], "m");
  EXPECT_EQ(created["provider"], "openai-compatible");
  EXPECT_EQ(created["profileId"], "profile-default");
  EXPECT_EQ(created["budgetTokens"], 7);
  EXPECT_EQ(created["state"], nlohmann::json::parse(inner));
  // The update re-reads the stored object, whose state comes before the session's fields.
  const auto updated = update(R"({"id":"real"})");
  EXPECT_EQ(updated["status"], "running");
  EXPECT_EQ(updated["finalAnswer"], "ans");
  EXPECT_EQ(updated["errorMessage"], nullptr);
  EXPECT_EQ(updated["startedAt"], nullptr);
  // An update never moves `createdAt`.
  EXPECT_EQ(updated["createdAt"], created["createdAt"]);
  EXPECT_EQ(updated["budgetTokens"], 7);
  EXPECT_EQ(updated["model"], "m");
  // An update body whose state comes first: its members are not the patch.
  const auto patched =
      update(R"({"state":{"id":"evil","finalAnswer":null,"startedAt":5,"status":"evil"},)"
             R"("id":"real"})");
  EXPECT_EQ(patched["id"], "real");
  EXPECT_EQ(patched["finalAnswer"], "ans");
  EXPECT_EQ(patched["status"], "running");
  EXPECT_EQ(patched["startedAt"], nullptr);
  EXPECT_EQ(patched["state"], nlohmann::json::parse(R"({"id":"evil","finalAnswer":null,)"
                                                    R"("startedAt":5,"status":"evil"})"));
  EXPECT_EQ(fetch("real")["finalAnswer"], "ans");
  // No session was ever created under the id that appears only inside the state.
  EXPECT_EQ(fetch("evil"), nullptr);
}

// Each state is text that SQLite's JSON reader rejects. Creates and updates both answer 500 and
// store nothing. Depth counts the state object itself: 2000 brackets inside it make 2001 levels
// and are refused, while 1999 are taken.
TEST_F(Research, StatesThatSqliteCouldNotReadBackAreRefused) {
  const std::string deep_ok = std::string(1999, '[') + std::string(1999, ']');
  const std::string deep_bad = std::string(2000, '[') + std::string(2000, ']');
  const std::string refused[] = {R"({"a":})",
                                 R"({"a":1,})",
                                 R"({'a':1})",
                                 R"({"a":"\x"})",
                                 R"({"a":01})",
                                 R"({"a":.5})",
                                 R"({"a":NaN})",
                                 "{\"a\":\"tab\there\"}",
                                 std::string("{\"a\":\"\0\"}", 9),
                                 "{\"a\":" + deep_bad + "}"};
  for (const std::string& state : refused) {
    SCOPED_TRACE(state.substr(0, 40));
    EXPECT_EQ(post_raw("/research/session/create", R"({"id":"x","state":)" + state + "}"),
              error_reply(500, "invalid research session state"));
  }
  EXPECT_EQ(count("research_sessions"), 0);
  create(R"({"id":"x"})");
  for (const std::string& state : refused) {
    SCOPED_TRACE(state.substr(0, 40));
    EXPECT_EQ(post_raw("/research/session/update", R"({"id":"x","state":)" + state + "}"),
              error_reply(500, "invalid research session state"));
  }
  // Refused updates leave the stored state alone. It still holds the empty `gaps` seeded from the
  // missing query.
  EXPECT_EQ(fetch("x")["state"]["gaps"], nlohmann::json::array());
  // The deepest state SQLite reads, and one not closed (no state at all), are taken.
  create("{\"id\":\"deep\",\"state\":{\"a\":" + deep_ok + "}}");
  EXPECT_EQ(get("/research/sessions/list").status, 200);
  EXPECT_TRUE(fetch("deep")["state"].is_object());
  // The unclosed body still yields its top-level query, so the state is seeded from "q" instead.
  EXPECT_EQ(create(R"({"id":"open","query":"q","state":{"a":1)")["state"]["gaps"],
            nlohmann::json::array({"q"}));
}

// Each state is accepted and stored byte for byte: lone or reversed surrogate halves, out-of-range
// exponents, `-0` and duplicate keys.
TEST_F(Research, StatesThatSqliteReadsAreStoredAsSent) {
  // The deepest nesting the sqlite3 in use (3.40) reads is 2000, the state object counted.
  const std::string deepest = std::string(1999, '[') + std::string(1999, ']');
  const std::string accepted[] = {
      R"({"cut":"\ud83d"})",        // half an emoji, as a front end cuts it
      R"({"low":"\ude00\ud83d"})",  // halves in the wrong order
      R"({"pair":"\ud83d\ude00"})",
      R"({"big":1e400,"small":-1e400,"tiny":1e-400})",
      R"({"e":1E5,"z":-0,"dup":1,"dup":2})",
      "{\"d\":" + deepest + "}",
  };
  for (const std::string& state : accepted) {
    SCOPED_TRACE(state.substr(0, 40));
    // The replies carry the state raw, which a strict parser would refuse; the table tells.
    EXPECT_EQ(post("/research/session/create", R"({"id":"c","state":)" + state + "}").status, 200);
    EXPECT_EQ(sql("SELECT state_json FROM research_sessions WHERE id = 'c';"), state);
    // Resetting the state to `{}` before the update makes sure the text checked below was written
    // by the update, not left over from the create.
    exec("UPDATE research_sessions SET state_json = '{}';");
    EXPECT_EQ(
        post("/research/session/update", R"({"id":"c","status":"s","state":)" + state + "}").status,
        200);
    EXPECT_EQ(sql("SELECT status || ' ' || state_json FROM research_sessions WHERE id = 'c';"),
              "s " + state);
    EXPECT_EQ(get("/research/session/get?id=c").status, 200);
    EXPECT_EQ(get("/research/sessions/list").status, 200);
  }
}

// A patch field has three states. Absent leaves the value, null clears it, and a value of the
// right type sets it. Wrong types count as absent: `"startedAt":"5"` leaves null, and
// `"finalAnswer":5` leaves "x". An update touching neither field keeps both values.
TEST_F(Research, PatchFieldsHaveThreeStates) {
  create(R"({"id":"p","startedAt":null,"finalAnswer":"first"})");
  EXPECT_EQ(fetch("p")["startedAt"], nullptr);
  struct Step {
    std::string patch;
    nlohmann::json started_at;
    nlohmann::json final_answer;
  };
  const Step steps[] = {
      {R"("startedAt":123)", 123, "first"},      {R"("status":"x")", 123, "first"},
      {R"("startedAt": null)", 123, "first"},  // a blank before null: absent
      {R"("startedAt":null)", nullptr, "first"}, {R"("finalAnswer":null)", nullptr, nullptr},
      {R"("finalAnswer":"x")", nullptr, "x"},    {R"("finalAnswer":5)", nullptr, "x"},
      {R"("startedAt":"5")", nullptr, "x"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.patch);
    const auto updated = update(R"({"id":"p",)" + step.patch + "}");
    EXPECT_EQ(updated["startedAt"], step.started_at);
    EXPECT_EQ(updated["finalAnswer"], step.final_answer);
    const auto stored = fetch("p");
    EXPECT_EQ(stored["startedAt"], step.started_at);
    EXPECT_EQ(stored["finalAnswer"], step.final_answer);
    // The stored `updatedAt` matches the one the update answered.
    EXPECT_EQ(stored["updatedAt"], updated["updatedAt"]);
  }
  // An empty status is stored as given, not replaced by a default.
  const auto finished = update(R"({"id":"p","finishedAt":9,"errorMessage":"e","status":""})");
  EXPECT_EQ(finished["finishedAt"], 9);
  EXPECT_EQ(finished["errorMessage"], "e");
  EXPECT_EQ(finished["status"], "");
}

// A body that is not JSON, or that holds an id only inside its state, counts as having no id. The
// not-found message echoes the id verbatim, quotes and all.
TEST_F(Research, UpdateFailuresNameTheirCause) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "research session id is required"},
      {R"({"id":""})", "research session id is required"},
      {"not json", "research session id is required"},
      {R"({"state":{"id":"x"}})", "research session id is required"},
      {R"({"id":"missing 'one'"})", "research session not found: missing 'one'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post_raw("/research/session/update", c.body), error_reply(500, c.message));
  }
  // No failed update creates a session.
  EXPECT_EQ(count("research_sessions"), 0);
}

// The second create keeps nothing from the first. The `finalAnswer` "x" is gone, and the stored
// row equals the second reply.
TEST_F(Research, ASecondCreateReplacesTheSessionWhole) {
  create(R"({"id":"r","query":"a","finalAnswer":"x"})");
  const auto second = create(R"({"id":"r","query":"b"})");
  EXPECT_EQ(fetch("r"), second);
  EXPECT_EQ(count("research_sessions"), 1);
}

// The 105 rows get `updated_at` values 0 to 104. The list is the 100 newest by that value,
// descending, so it runs from s104 down to s5.
TEST_F(Research, SessionsListIsTheNewestHundred) {
  std::string rows;
  for (int i = 0; i < 105; ++i) {
    rows += sql_statement(
        "INSERT INTO research_sessions (id, profile_id, workspace_id, query, status, provider, "
        "model, budget_tokens, state_json, created_at, updated_at) VALUES (?, '', '', '', '', "
        "'', '', 0, '{}', 0, ?);\n",
        {"s" + std::to_string(i), std::int64_t{i}});
  }
  exec("BEGIN;\n" + rows + "COMMIT;");
  const auto list = nlohmann::json::parse(get("/research/sessions/list").body);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["id"], "s104");
  EXPECT_EQ(list[99]["id"], "s5");
}

// A step without an id gets `<sessionId>-step-<index>`, with action `reflect`, an empty `think`,
// and `{}` for both JSON texts. Steps list by index, then by `createdAt`: `b` at 80 comes before
// `s1-step-1` at 90 within index 1.
TEST_F(Research, StepsTakeDefaultIdsAndListByIndexThenTime) {
  const HttpReply first = post("/research/step/append", R"({"sessionId":"s1","index":3})");
  const auto step = nlohmann::json::parse(first.body);
  const std::string t = std::to_string(step["createdAt"].get<std::int64_t>());
  const std::string expected =
      R"({"id":"s1-step-3","sessionId":"s1","index":3,"action":"reflect","think":"",)"
      R"("inputJson":"{}","outputJson":"{}","createdAt":)" +
      t + "}";
  EXPECT_EQ(first.raw, reply_bytes(200, expected));
  EXPECT_EQ(get_raw("/research/steps/list?sessionId=s1"), reply_bytes(200, "[" + expected + "]"));
  // The same session and index replace it; objects for inputJson count as absent.
  post("/research/step/append",
       R"({"sessionId":"s1","index":3,"action":"search","inputJson":{"q":1},)"
       R"("outputJson":"{\"r\":2}","createdAt":50})");
  post("/research/step/append", R"({"sessionId":"s1","index":1,"createdAt":90})");
  post("/research/step/append", R"({"id":"b","sessionId":"s1","index":1,"createdAt":80})");
  post("/research/step/append", R"({"sessionId":"s2","index":0})");
  EXPECT_EQ(
      get_raw("/research/steps/list?sessionId=s1"),
      reply_bytes(200, R"([{"id":"b","sessionId":"s1","index":1,"action":"reflect","think":"",)"
                       R"("inputJson":"{}","outputJson":"{}","createdAt":80},)"
                       R"({"id":"s1-step-1","sessionId":"s1","index":1,"action":"reflect",)"
                       R"("think":"","inputJson":"{}","outputJson":"{}","createdAt":90},)"
                       R"({"id":"s1-step-3","sessionId":"s1","index":3,"action":"search",)"
                       R"("think":"","inputJson":"{}","outputJson":"{\"r\":2}","createdAt":50}])"));
  // Listing steps without a `sessionId` answers an empty array.
  EXPECT_EQ(get_raw("/research/steps/list"), reply_bytes(200, "[]"));
  // Clear needs a sessionId and touches only that session.
  for (const std::string body : {"{}", R"({"sessionId":""})", R"({"sessionId":1})"}) {
    EXPECT_EQ(post_raw("/research/steps/clear", body), error_reply(500, "missing sessionId"));
  }
  EXPECT_EQ(post_raw("/research/steps/clear", R"({"sessionId":"s1"})"),
            reply_bytes(200, R"({"ok":true})"));
  EXPECT_EQ(post_raw("/research/steps/clear", R"({"sessionId":"none"})"),
            reply_bytes(200, R"({"ok":true})"));
  // Clearing s1 and an unknown session leaves only s2's step.
  EXPECT_EQ(count("research_steps"), 1);
}

// 2^63 overflows int64, so `budgetTokens` takes its default of 20000. The fraction 1.5 leaves
// `startedAt` null, while INT64_MIN itself is kept. The overflowing index becomes 0, which also
// sets the default id `s-step-0`.
TEST_F(Research, NumbersOutOfRangeTakeTheirDefaults) {
  const auto session = create(
      R"({"id":"n","budgetTokens":9223372036854775808,"startedAt":1.5,"finishedAt":-9223372036854775808})");
  EXPECT_EQ(session["budgetTokens"], 20000);
  EXPECT_EQ(session["startedAt"], nullptr);
  EXPECT_EQ(session["finishedAt"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(fetch("n"), session);
  const auto step = nlohmann::json::parse(
      post("/research/step/append", R"({"sessionId":"s","index":99999999999999999999})").body);
  EXPECT_EQ(step["index"], 0);
  EXPECT_EQ(step["id"], "s-step-0");
}

// Each hostile text goes into every text field at once, ids included. A large text goes only into
// `finalAnswer` for the session or `think` for the step, with "h" everywhere else, so one body
// never repeats it nine times.
TEST_F(Research, HostileTextsAreStoredAndReadBackVerbatim) {
  // Every text field at once (the 1 MiB text in one field only), ids included.
  const std::vector<std::string> session_fields = {"id",    "profileId",   "workspaceId",
                                                   "query", "status",      "provider",
                                                   "model", "finalAnswer", "errorMessage"};
  const std::vector<std::string> step_fields = {"id",    "sessionId", "action",
                                                "think", "inputJson", "outputJson"};
  const std::string nul = "Sql error: sqlite3 exec failed: nul byte found in provided data";
  auto body_of = [](const HostileText& text, const std::vector<std::string>& fields,
                    const std::string& large_field) {
    std::string body;
    for (const std::string& field : fields) {
      // The field gets the hostile text when the text is small, or when this is the one field
      // chosen for a large text.
      const bool carries = !text.large || field == large_field;
      body += (body.empty() ? "{\"" : ",\"") + field + "\":" + (carries ? text.json : "\"h\"");
    }
    return body + "}";
  };
  for (const HostileText& text : hostile_texts()) {
    SCOPED_TRACE(text.name);
    const HttpReply created =
        post("/research/session/create", body_of(text, session_fields, "finalAnswer"));
    const HttpReply appended = post("/research/step/append", body_of(text, step_fields, "think"));
    // Refused texts fail on the write with the runner's NUL message, and nothing further is
    // checked for them.
    if (text.refused) {
      EXPECT_EQ(created.raw, error_reply(500, nul));
      EXPECT_EQ(appended.raw, error_reply(500, nul));
      continue;
    }
    ASSERT_EQ(created.status, 200);
    ASSERT_EQ(appended.status, 200);
    // For a large text, the id field got "h", so the session and its step are found under "h".
    const std::string id = text.large ? "h" : text.stored;
    // The update writes the same text back into `status`, so the update path is checked along with
    // create and read.
    const auto updated = update("{\"id\":" + json_text(id) +
                                ",\"status\":" + json_text(text.large ? "h" : text.stored) + "}");
    const auto fetched = fetch(id);
    for (const std::string& field : session_fields) {
      SCOPED_TRACE(field);
      const std::string expected = !text.large || field == "finalAnswer" ? text.stored : "h";
      EXPECT_EQ(nlohmann::json::parse(created.body)[field], expected);
      EXPECT_EQ(updated[field], expected);
      EXPECT_EQ(fetched[field], expected);
    }
    const auto steps =
        nlohmann::json::parse(get("/research/steps/list?sessionId=" + percent_encoded(id)).body);
    ASSERT_EQ(steps.size(), 1u);
    for (const std::string& field : step_fields) {
      SCOPED_TRACE(field);
      const std::string expected = !text.large || field == "think" ? text.stored : "h";
      EXPECT_EQ(nlohmann::json::parse(appended.body)[field], expected);
      EXPECT_EQ(steps[0][field], expected);
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
