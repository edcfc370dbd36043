/*
 * Runs scripts through the fixture and checks both the answer and its side effects: what the meter
 * recorded, what was logged, how often the echo tool was reached and whether process admission is
 * held. Tests that replace a dependency do so before their first Execute. Where the context itself
 * matters, the test calls the handler or the client directly. The blocking tests synchronise on
 * signals instead of sleeping: entered tells that the downstream call is under way, and release
 * lets it finish. The last tests need no fixture and check error texts, the tool definition and
 * context merging by themselves.
 */
#include "sandbox/execute.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "sandbox/call_tool.h"
#include "sandbox/code_mode_testing.h"
#include "sandbox/runner.h"
#include "sandbox/vm/vm.h"
#include "testing/base.h"

namespace qov::sandbox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using proxy::testing::Patience;
using testing::CodeModeFixture;

using ExecuteTest = CodeModeFixture;

// The rejection a script caught, as {message, server, tool} (null where absent).
constexpr std::string_view kCatch = R"(
  try { await %s; return 'resolved'; }
  catch (e) { return {message: e.message, server: e.server ?? null, tool: e.tool ?? null}; })";

// Puts the call in place of the two characters %s, so "callTool()" gives a script that awaits
// callTool() inside the try. Should the call succeed, the script returns the string 'resolved',
// and reading "message" from that string throws, which fails the test.
std::string catching(std::string_view call) {
  std::string code(kCatch);
  code.replace(code.find("%s"), 2, call);
  return code;
}

TEST_F(ExecuteTest, RefusedCallsRejectWithTheirCauseAndSendNothing) {
  struct Case {
    std::string call;
    std::string message;
    // A nullptr means the error has no such property; "" means the property is set but no server
    // was resolved for the name.
    json server, tool;
  };
  // The cases follow how far a call gets: no name at all, an unknown name, a disabled tool, a
  // server that is unavailable, and arguments that are not JSON data. The server alias is filled
  // in only once the name has been resolved.
  const std::vector<Case> cases = {
      {"callTool()", "callTool: tool name is required", nullptr, nullptr},
      {"callTool(undefined)", R"(undefined: callTool: tool not found: "undefined")", "",
       "undefined"},
      {"callTool('srv__nope', {})", R"(srv__nope: callTool: tool not found: "srv__nope")", "",
       "srv__nope"},
      {"callTool('srv__hidden')",
       R"(srv__hidden: callTool: tool is disabled: "srv__hidden" is disabled and cannot be called)",
       "srv", "srv__hidden"},
      {"callTool('ghost__t')", R"(ghost__t: callTool: server unavailable: "ghost")", "ghost",
       "ghost__t"},
      // The argument check comes first: not even the name is looked up.
      {"callTool('nowhere__x', {when: NaN, cb() {}, nested: {deep: [Infinity]}})",
       "nowhere__x: args.cb is a function, args.nested.deep[0] is Infinity and args.when is NaN; "
       "tool arguments must be JSON data. No call was made.",
       "", "nowhere__x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto answer = Execute(catching(c.call));
    // The script catches the rejection and returns it as a value, so the run itself succeeds.
    ASSERT_FALSE(answer.is_error) << answer.text;
    json got = json::parse(answer.text);
    EXPECT_EQ(got["message"], c.message);
    EXPECT_EQ(got["server"], c.server);
    EXPECT_EQ(got["tool"], c.tool);
  }
  // None of the refusals reached the echo tool.
  EXPECT_EQ(echo_calls, 0);
  auto executes = meter->Executes();
  ASSERT_EQ(executes.size(), cases.size());
  // Each script is metered as an execute, but a refused call adds no call entry to it.
  for (const auto& e : executes) EXPECT_TRUE(e.calls.empty());
}

// A script run just after start-up may ask for a server that discovery has not listed
// yet: the call waits for that server's record instead of answering "tool not found".
TEST_F(ExecuteTest, ACallDuringStartUpDiscoveryWaitsForItsServer) {
  // Starts without records, so the generation of srv is 0 and the handler has a reason to wait.
  auto pending = std::make_shared<proxy::SideIndex>();
  auto discovery_ready = std::make_shared<base::Signal>();
  auto cfg = std::make_shared<config::Config>();
  // The servers map is optional in the configuration and has to be created before it is filled.
  cfg->servers.emplace();
  (*cfg->servers)["srv"].command = "node";
  (*cfg->servers)["off"].command = "node";
  (*cfg->servers)["off"].enabled = false;
  deps.side_index = pending;
  deps.discovery_ready = discovery_ready;
  deps.config = [cfg] { return cfg; };
  // The record arrives 300 ms later, when the script has normally been submitted already. Without
  // the wait the call would be refused as not found.
  std::thread discovery([&] {
    std::this_thread::sleep_for(300ms);
    // Commit returns an error value, so false means that the record was stored.
    EXPECT_FALSE(pending->Commit("srv", 0, testing::ToolsRecord(tools), {}));
  });
  auto answer = Execute("return {t: (await callTool('srv__echo', {a: 1}))[0].text}");
  // Joined before the first ASSERT, which may return from the test; destroying a thread that is
  // still joinable would terminate the process.
  discovery.join();
  ASSERT_FALSE(answer.is_error) << answer.text;
  EXPECT_EQ(json::parse(answer.text)["t"], R"({"a":1})") << answer.text;

  // A disabled server or a name no server owns is answered at once: with discovery
  // still open, a wait would end only with the script's time.
  for (const char* name : {"off__t", "nobody__t", "srv_x"}) {
    // The three names miss the wait for different reasons: off is disabled, nobody is not
    // configured, and srv_x has a single underscore and so does not contain the prefix "srv__".
    SCOPED_TRACE(name);
    auto got = json::parse(Execute(catching(std::string("callTool('") + name + "')")).text);
    EXPECT_EQ(got["message"], std::string(name) + ": callTool: tool not found: \"" + name + "\"");
  }
  // Once discovery has finished, a tool the server does not have is not found.
  discovery_ready->Close();
  // With the signal closed the handler returns from the discovery step before it searches the
  // script for names.
  auto missing = json::parse(Execute(catching("callTool('srv__nope')")).text);
  EXPECT_EQ(missing["message"], R"(srv__nope: callTool: tool not found: "srv__nope")");
}

TEST_F(ExecuteTest, WithoutASessionProviderSourceNoCallIsMade) {
  // Only the session source is taken away; the side index still resolves the name.
  deps.querier = nullptr;
  auto got = json::parse(Execute(catching("callTool('srv__echo')")).text);
  EXPECT_EQ(got["message"], "srv__echo: callTool: no session provider available");
  // The alias is present, so the name was resolved before the missing provider was noticed.
  EXPECT_EQ(got["server"], "srv");
  EXPECT_EQ(echo_calls, 0);
}

TEST_F(ExecuteTest, OnlyAPlainObjectIsSentAsArguments) {
  struct Case {
    std::string second;
    std::string seen;  // the arguments as the server received them
  };
  const std::vector<Case> cases = {
      {"", "<none>"},
      {", undefined", "<none>"},
      {", null", "<none>"},
      {", [1, 2]", "<none>"},
      {", 5", "<none>"},
      {", {b: 1, a: '<&>', m: {}, l: [new Map([[1, 2]])]}",
       R"({"a":"\u003c\u0026\u003e","b":1,"l":[[[1,2]]],"m":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    auto answer = Execute("return (await callTool('srv__echo'" + c.second + "))[0].text");
    ASSERT_FALSE(answer.is_error) << answer.text;
    // The script returns a string, so the answer is a JSON string literal; parsing removes that
    // one layer and leaves the text the echo tool produced.
    EXPECT_EQ(json::parse(answer.text), c.seen);
  }
  // All six calls went out, including the five whose second argument was left out or dropped.
  EXPECT_EQ(echo_calls, int(cases.size()));
}

TEST_F(ExecuteTest, ADispatchedCallIsMeteredWithWhatCrossedTheWire) {
  auto answer = Execute("const r = await callTool('srv__echo', {q: 'x'}); return r.length");
  // The echo tool answers with one content item, so the array length, and with it the whole result
  // text, is 1.
  ASSERT_EQ(answer.text, "1");
  Execute("await callTool('srv__echo')");

  auto executes = meter->Executes();
  ASSERT_EQ(executes.size(), 2u);
  EXPECT_EQ(executes[0].client, "test-client");
  ASSERT_EQ(executes[0].calls.size(), 1u);
  const MeteredCall& call = executes[0].calls[0];
  EXPECT_EQ(call.identity, (ToolIdentity{"com.brimvale/srv", "srv", "echo"}));
  // Seen from the client's side, out is what was sent, here the arguments as JSON, and in is what
  // came back. The reply is metered as the whole content array, so the echoed JSON appears inside
  // it as an escaped string.
  EXPECT_EQ(call.out, std::vector<std::string>{R"({"q":"x"})"});
  EXPECT_EQ(call.in, std::vector<std::string>{R"([{"text":"{\"q\":\"x\"}","type":"text"}])"});
  EXPECT_FALSE(call.failed);
  ASSERT_TRUE(executes[0].final);
  // The final entry covers the exchange with the client: the script source went out and the result
  // text came in.
  EXPECT_EQ(executes[0].final->out,
            "const r = await callTool('srv__echo', {q: 'x'}); return r.length");
  EXPECT_EQ(executes[0].final->in, "1");
  EXPECT_FALSE(executes[0].final->failed);
  // Without arguments nothing was sent out.
  ASSERT_EQ(executes[1].calls.size(), 1u);
  EXPECT_TRUE(executes[1].calls[0].out.empty());

  // Each execute first reported what the client would have been shown: every visible
  // tool under its prefixed name, the hidden ones left out.
  auto disclosures = meter->Disclosures();
  // Two scripts ran, and each handler call reports its own disclosure.
  ASSERT_EQ(disclosures.size(), 2u);
  std::vector<std::string> names;
  for (const auto& t : disclosures[0].tools) names.push_back(json::parse(t.schema)["name"]);
  // The comparison includes the order of the tools, not just their names.
  EXPECT_EQ(names, (std::vector<std::string>{"ghost__t", "srv__echo", "srv__structured",
                                             "srv__fails", "srv__rpc_error", "srv__block"}));
}

TEST_F(ExecuteTest, StructuredContentRidesOnTheArrayButNotInItsJson) {
  // Reading the property inside the script and copying it into a new object is what carries it
  // into the result.
  auto answer = Execute(R"(
    const r = await callTool('srv__structured');
    return {sc: r.structuredContent, len: r.length, text: r[0].text, keys: Object.keys(r)};)");
  // Object.keys lists the extra property next to index "0", yet the length stays 1 because a named
  // property is not an array element.
  EXPECT_EQ(
      json::parse(answer.text),
      json::parse(R"({"keys":["0","structuredContent"],"len":1,"sc":{"n":1},"text":"{\"n\":1}"})"));
  // JSON.stringify writes only an array's elements, so returning the array itself loses the typed
  // object.
  EXPECT_EQ(Execute("return await callTool('srv__structured')").text,
            R"([{"text":"{\"n\":1}","type":"text"}])");
  auto calls = meter->Executes()[0].calls;
  ASSERT_EQ(calls.size(), 1u);
  // The structured object is metered as a second part of the reply, although the script's JSON
  // result may not contain it.
  EXPECT_EQ(calls[0].in,
            (std::vector<std::string>{R"([{"text":"{\"n\":1}","type":"text"}])", R"({"n":1})"}));
}

TEST_F(ExecuteTest, DownstreamFailuresRejectNamingServerAndTool) {
  // The failed tool's own text, line break included, follows the qualified name and a fixed
  // phrase.
  auto got = json::parse(Execute(catching("callTool('srv__fails')")).text);
  EXPECT_EQ(got["message"], "srv__fails: tool returned error: a\nb");
  EXPECT_EQ(got["server"], "srv");
  EXPECT_EQ(got["tool"], "srv__fails");

  got = json::parse(Execute(catching("callTool('srv__rpc_error', {})")).text);
  std::string message = got["message"];
  // Only the start and the cause are compared, which leaves the wording between them free to
  // change.
  EXPECT_TRUE(message.starts_with("srv__rpc_error: callTool: downstream call failed: ")) << message;
  EXPECT_NE(message.find("quota exhausted"), std::string::npos) << message;
  EXPECT_EQ(got["server"], "srv");

  auto executes = meter->Executes();
  ASSERT_EQ(executes[0].calls.size(), 1u);
  EXPECT_TRUE(executes[0].calls[0].failed);
  // A failed call is metered with the three things the script can read from the error: message,
  // server and tool.
  EXPECT_EQ(
      executes[0].calls[0].in,
      (std::vector<std::string>{"srv__fails: tool returned error: a\nb", "srv", "srv__fails"}));
  ASSERT_EQ(executes[1].calls.size(), 1u);
  EXPECT_TRUE(executes[1].calls[0].failed);
  // An explicit empty object is sent and metered as "{}", unlike a call without arguments, whose
  // out list stays empty.
  EXPECT_EQ(executes[1].calls[0].out, std::vector<std::string>{"{}"});
  // A caught rejection does not fail the run.
  EXPECT_FALSE(executes[1].final->failed);
}

TEST_F(ExecuteTest, TheResultTextCarriesValueLogsOrError) {
  struct Case {
    std::string code;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"return {n: 1, a: '<'}", R"({"a":"\u003c","n":1})", false},
      {"console.log('hi'); return {n: 1}", R"({"logs":["hi"],"result":{"n":1}})", false},
      {"console.log('hi')", R"({"logs":["hi"]})", false},
      {"1;", "{}", false},
      {"return null", "{}", false},
      {"throw new Error('boom')", "Uncaught exception: boom", true},
      {"console.log('x'); throw new Error('boom')",
       R"({"error":"Uncaught exception: boom","logs":["x"]})", true},
      {"await Promise.reject('<no>')", "Uncaught exception: <no>", true},
      // Symbols as String(symbol) shows them, not as an empty text.
      {"console.log(Symbol('x'))", R"j({"logs":["Symbol(x)"]})j", false},
      {"throw Symbol('s')", "Uncaught exception: Symbol(s)", true},
      {"await Promise.reject(Symbol())", "Uncaught exception: Symbol()", true},
      {"throw {message: Symbol('m')}", "Uncaught exception: Symbol(m)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto answer = Execute(c.code);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(answer.is_error, c.is_error);
  }
  auto executes = meter->Executes();
  ASSERT_EQ(executes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(executes[i].final);
    // The meter must see exactly the text the client was given, for failures as well.
    EXPECT_EQ(executes[i].final->in, cases[i].text);
    EXPECT_EQ(executes[i].final->failed, cases[i].is_error);
  }
  // NaN has no JSON form, so the script finishes but its value cannot be marshalled. That takes
  // the "Execution error" branch, not the one for uncaught exceptions.
  auto answer = Execute("return NaN");
  EXPECT_TRUE(answer.is_error);
  EXPECT_TRUE(answer.text.starts_with("Execution error: marshal return value: ")) << answer.text;
}

TEST_F(ExecuteTest, BadParametersAreAnsweredBeforeAnythingRuns) {
  struct Case {
    std::string arguments;
    std::string text;  // a prefix for reader errors
  };
  // These cases cover a missing, empty and null code, then arguments that are absent, hold a code
  // of the wrong type, or are not an object.
  const std::vector<Case> cases = {
      {"{}", "code parameter is required"},
      {R"({"code":""})", "code parameter is required"},
      {R"({"code":null,"other":1})", "code parameter is required"},
      {"", "invalid parameters: "},
      {R"({"code":5})", "invalid parameters: code must be a string"},
      {"[1]", "invalid parameters: arguments must be an object"},
  };
  // Both tools are held to the same parameter texts.
  for (std::string_view tool : {kExecuteToolName, kExploreToolName}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + " " + c.arguments);
      // Sends the arguments as raw text, which allows input that no object builder would produce,
      // such as an empty string.
      auto answer = CallRaw(tool, c.arguments);
      EXPECT_TRUE(answer.is_error);
      EXPECT_TRUE(answer.text.starts_with(c.text)) << answer.text;
      // An expected text ending in a space is only a prefix, so the reader's own reason must
      // follow it.
      if (c.text.ends_with(' ')) {
        EXPECT_GT(answer.text.size(), c.text.size());
      }
    }
  }
  // Parameter errors return before disclosure, metering and logging, so every record stays empty.
  EXPECT_TRUE(meter->Disclosures().empty());
  EXPECT_TRUE(meter->Executes().empty());
  EXPECT_TRUE(meter->Explores().empty());
  EXPECT_TRUE(logs->All().empty());
}

TEST_F(ExecuteTest, EveryEnteredCallCountsAsADispatch) {
  // One call has no name, one names an unknown tool and one reaches the server. The counter sits
  // in front of all checks, so the expected count is 3.
  Execute(
      "await callTool().catch(() => 0); await callTool('srv__nope').catch(() => 0);"
      "await callTool('srv__echo')");
  auto complete = logs->With("qov__execute invocation complete");
  ASSERT_EQ(complete.size(), 1u);
  const logging::Value* count = complete[0].Find("dispatch_count");
  ASSERT_NE(count, nullptr);
  // Checks the stored type first, as the pointer is null for a value of another type.
  ASSERT_NE(count->If<int64_t>(), nullptr);
  EXPECT_EQ(*count->If<int64_t>(), 3);
  EXPECT_EQ(logs->With("qov__execute invocation start").size(), 1u);
}

TEST_F(ExecuteTest, ASecondScriptWaitsForTheFirstAndGivesUpWithTheContentionText) {
  Front();
  CodeModeFixture::Answer first;
  std::thread runner([&] { first = Execute("return (await callTool('srv__block'))[0].text"); });
  // Wait returns an error only when it gives up. Past this line the first script is inside its
  // downstream call and therefore holds admission.
  ASSERT_FALSE(entered.Wait(Patience()));

  // The script holds every server: no other caller is admitted meanwhile.
  EXPECT_NE(admission.ProcessHeld(), std::chrono::system_clock::time_point{});
  // The outcome of the script is not fixed yet, so the hold is still attributed to it.
  EXPECT_EQ(admission.Attribute("srv"), admission::Attribution::kScript);
  // Even a caller that wants just this one server is refused, here after 50 ms.
  auto exclusive = admission.Exclusive(base::WithTimeout(base::Context(), 50ms).ctx, "srv");
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(base::Is(exclusive.error(), admission::kErrNotAdmitted));

  auto second = NewExecuteTool(deps);
  mcp::ServerRequest req{nullptr, "tools/call",
                         R"({"name":"qov__execute","arguments":{"code":"return 1"}})", "7"};
  // The handler is called directly so that the request can carry a deadline of 100 ms, which ends
  // it while it waits for admission.
  auto result = second.handler(base::WithTimeout(base::Context(), 100ms).ctx, req);
  ASSERT_TRUE(result) << result.error().Message();
  auto answer = CodeModeFixture::Read(*result);
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.text, kContentionText);
  EXPECT_EQ(kContentionText, base::testing::SourceText("src/sandbox/testdata/contention.txt"));
  // The "null" fallback turns a missing _meta into a failed comparison instead of a read from an
  // empty optional.
  EXPECT_EQ(json::parse(std::string(result->Get("_meta").value_or("null"))),
            json::parse(R"({"qov_error_kind":"admission_contended"})"));
  // It reported its disclosure, and nothing else: it never ran.
  EXPECT_EQ(meter->Disclosures().size(), 2u);
  // The single entry belongs to the first script, because metering of an execute begins only after
  // admission.
  EXPECT_EQ(meter->Executes().size(), 1u);

  // Lets the blocked tool answer, which allows the first script to end and the thread to be
  // joined.
  release.Close();
  runner.join();
  // The quotes are part of the expected text, since a returned string is written as JSON.
  EXPECT_EQ(first.text, R"("released")");
  // A default time point means that nobody holds the process.
  EXPECT_EQ(admission.ProcessHeld(), std::chrono::system_clock::time_point{});
}

TEST_F(ExecuteTest, AnAdmissionDefectIsAProtocolError) {
  auto entry = NewExecuteTool(deps);
  auto held = admission.Process(Patience());
  ASSERT_TRUE(held);
  // A context that already carries admission cannot be admitted again.
  mcp::ServerRequest req{nullptr, "tools/call", R"({"arguments":{"code":"return 1"}})", "1"};
  // Passing the context of the held admission provokes an error other than contention, which comes
  // back as a failed Result instead of an error text.
  auto result = entry.handler(held->ctx, req);
  ASSERT_FALSE(result);
  // The cause can still be recognised although the handler has wrapped it under the tool's name.
  EXPECT_TRUE(base::Is(result.error(), admission::kErrAlreadyAdmitted));
  EXPECT_TRUE(result.error().Message().starts_with("qov__execute: ")) << result.error().Message();
  admission::Release(held->hold);
}

TEST_F(ExecuteTest, CancellingTheRequestCancelsTheScriptAndItsDownstreamCall) {
  Front();
  auto [ctx, cancel] = base::WithCancel(Patience());
  std::thread caller([&, ctx = ctx] {
    auto r =
        client->CallTool(ctx, kExecuteToolName, codeArgs("return await callTool('srv__block')"));
    // The cancelled client gets an error and no result text, so the outcome of the script has to
    // be read from the meter below.
    EXPECT_FALSE(r);
  });
  // Cancelling before this point could end the request while no downstream call is in flight.
  ASSERT_FALSE(entered.Wait(Patience()));
  cancel();
  caller.join();

  // The client may return before the server side has finished, so the test waits until the first
  // execute is finalized.
  ASSERT_TRUE(meter->WaitFinalized(Patience(), 0));
  // False here means the signal was seen: the cancellation travelled on to the downstream tool.
  EXPECT_FALSE(block_saw_cancel.Wait(Patience()));
  auto execute = meter->Executes()[0];
  EXPECT_EQ(execute.final->in, "Code execution was cancelled");
  EXPECT_TRUE(execute.final->failed);
  // The call still in flight when the run settled was reported when it ended.
  ASSERT_EQ(execute.calls.size(), 1u);
  EXPECT_TRUE(execute.calls[0].failed);
  // A cancelled run must give its hold back, or no later script could be admitted.
  EXPECT_EQ(admission.ProcessHeld(), std::chrono::system_clock::time_point{});
  // The next script runs as usual.
  EXPECT_EQ(Execute("return 2").text, "2");
}

TEST(ExecuteErrorTest, ErrorMessagesNameWhatEndedTheRun) {
  struct Case {
    base::Error err;
    std::string message;
  };
  // The wrapped cancellation shows that the cause decides the text, not the outer message. The
  // script exception passes through classifyError first and keeps its own text, line number
  // included; an error of no known kind keeps its whole message behind "Execution error: ".
  const std::vector<Case> cases = {
      {kErrExecutionCancelled, "Code execution was cancelled"},
      {base::Wrap(kErrExecutionCancelled, "run"), "Code execution was cancelled"},
      {kErrExecutionTimedOut, "Code execution timed out after 120 seconds"},
      {classifyError(base::Error::Typed(vm::ScriptException{"TypeError: x is null (line 8)"})),
       "Uncaught exception: TypeError: x is null (line 8)"},
      {base::Error::New("marshal return value: bad"), "Execution error: marshal return value: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildErrorMessage(c.err), c.message);
}

TEST(ExecuteToolTest, TheDefinitionTakesOneRequiredCode) {
  GlobalDeps deps;
  // The stub returns the context with a null hold, which is enough because only the definition is
  // examined and the handler never runs.
  deps.admit_process = [](const base::Context& ctx) {
    return base::Result<admission::Admitted>(admission::Admitted{ctx, nullptr});
  };
  deps.engine = &testing::TestScriptEngine();
  auto entry = NewExecuteTool(deps);
  EXPECT_EQ(entry.tool.GetString("name"), "qov__execute");
  std::string description = entry.tool.GetString("description");
  EXPECT_EQ(description, base::testing::SourceText("src/sandbox/testdata/execute_description.txt"));
  json schema = json::parse(std::string(*entry.tool.Get("inputSchema")));
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], json::array({"code"}));
  EXPECT_EQ(schema["properties"]["code"]["type"], "string");
  // The fatal check ends the process, so GoogleTest evaluates this statement in a child process
  // and matches its error output.
  EXPECT_DEATH(NewExecuteTool(testing::EngineOnly()),
               "sandbox: GlobalDeps.admit_process is required");
}

TEST(MergeContextsTest, TheMergedContextKeepsBaseValuesAndEndsWithTheBound) {
  static const base::ContextKey<int> kKey{"key"};
  // The variable does not hide the namespace of the same name, because lookup of a name before ::
  // ignores variables.
  base::Context base = base::Context().WithValue(kKey, 7);

  // The second context has no deadline, so the merged one has none either.
  MergedContext unbounded = mergeContexts(base, base::Context());
  EXPECT_EQ(*unbounded.ctx.Value(kKey), 7);
  EXPECT_FALSE(unbounded.ctx.Deadline());
  unbounded.cancel();

  auto bound = base::WithTimeout(base::Context(), 1h);
  MergedContext merged = mergeContexts(base, bound.ctx);
  EXPECT_EQ(*merged.ctx.Value(kKey), 7);
  // The base has no deadline, so the bound's is taken over unchanged.
  EXPECT_EQ(merged.ctx.Deadline(), bound.ctx.Deadline());
  EXPECT_FALSE(merged.ctx.Done());
  bound.cancel();
  // Only the bound was cancelled; the base is still live, yet the merged context has ended.
  EXPECT_TRUE(merged.ctx.Done());
  merged.cancel();
}

}  // namespace
}  // namespace qov::sandbox
