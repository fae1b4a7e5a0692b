// The OpenAPI document and the operation catalogue: their shape for the real route table and for
// small tables that reach the odd corners, the document served bare over loopback, and a real
// `plimo headless` whose document outside validators check and whose every operation is called
// as the document describes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/api/catalogue.hpp"
#include "plimo/app/api/openapi.hpp"
#include "plimo/app/api/routes/schemas.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Response;
using testsupport::slurp;

// Checked by the compiler: the sequence works in a range for. It is walked once, as the test on
// taking names one at a time shows.
static_assert(std::ranges::input_range<RouteTemplateParams>);

// ---- Path template parameters -----------------------------------------------------------------

std::vector<std::string> params_of(std::string_view path) {
  // The sequence yields views into the path, so the names are copied to let the list stand on its
  // own.
  std::vector<std::string> out;
  for (std::string_view name : route_template_params(path)) out.emplace_back(name);
  return out;
}

TEST(RouteTemplateParams, NamesOfPiecesInBraces) {
  // A piece between slashes is a parameter if it starts with { and ends with }, and exactly one
  // brace is taken from each end. So {a}{b} gives a}{b, {{a}} gives {a}, and {} gives an empty
  // name, while a single { or a brace inside other text gives nothing.
  const struct {
    std::string_view path;
    std::vector<std::string> names;
  } cases[] = {
      {"/v1/actors/{id}/rigwise/size-fit", {"id"}},
      {"/v1/scenes", {}},
      {"/v1/scenes/{name}/rename", {"name"}},
      {"/", {}},
      {"", {}},
      {"/a/b/c", {}},
      {"/{a}/x/{b}", {"a", "b"}},
      {"{first}/{second}", {"first", "second"}},
      {"//{a}//", {"a"}},
      {"/a/{}/b", {""}},
      {"/{}", {""}},
      {"/{", {}},
      {"/}", {}},
      {"/}{", {}},
      {"/x{id}", {}},
      {"/{id}x", {}},
      {"/{a}{b}", {"a}{b"}},
      {"/{{a}}", {"{a}"}},
      {"/{a b}", {"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(params_of(c.path), c.names) << c.path;
}

TEST(RouteTemplateParams, OneAtATimeAsViewsIntoTheTemplate) {
  const std::string path = "/v1/{a}/b/{c}";
  RouteTemplateParams seq = route_template_params(path);
  const std::optional<std::string_view> a = seq.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "a");
  // The view points at the a inside the template, at index 5 after /v1/ and the brace, so no copy
  // was made. The template therefore has to outlive the names.
  EXPECT_EQ(a->data(), path.data() + 5);
  // What next() took is not seen again by a range walk over the rest.
  std::vector<std::string_view> rest;
  // Walks the object itself, so it goes on where next() stopped and uses up what remains.
  for (std::string_view n : seq) rest.push_back(n);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], "c");
  EXPECT_EQ(rest[0].data(), path.data() + 11);
  // Asked twice, because a finished sequence has to stay finished and not start again or run past
  // the end of the text.
  EXPECT_FALSE(seq.next());
  EXPECT_FALSE(seq.next());
}

// ---- The document ------------------------------------------------------------------------------

std::string compact(const json::Value& v) { return json::to_compact(v); }

// Gives the keys in the order they have in the document, so comparing the result also checks that
// order. A value that is not an object gives an empty list.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) out.push_back(m.key);
  }
  return out;
}

// Looks up a key and gives a default Value if v is no object or has no such key, so lookups can be
// nested without a check at each step. The result refers into v, which has to live as long as it
// is used.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Object* o = v.if_object();
  const json::Value* found = o ? o->find(key) : nullptr;
  return found ? *found : missing;
}

// The route table writes methods in upper case and the document uses them as lower-case keys. The
// cast to unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The expected parts are compact JSON compared as text, so the order of keys counts too. These are
// the responses of an ordinary operation.
const std::string kOk = R"({"200":{"description":"{ok:true, data, ts}"},)"
                        R"("default":{"description":"{ok:false, error:{code, message, details?}, ts}"}})";
// Differs from the ordinary responses in the description of 200 alone; errors keep the same
// envelope.
const std::string kStream = R"({"200":{"description":"text/event-stream"},)"
                            R"("default":{"description":"{ok:false, error:{code, message, details?}, ts}"}})";
const std::string kBearer = R"([{"bearer":[]}])";

// Builds the document from the real route table, with a fixed port so that the server address can
// be compared as text. The tests read it through op() and member().
class RealDocument : public ::testing::Test {
 protected:
  // A member and not a temporary, since op() returns references into it that the tests keep in
  // local variables.
  const json::Value doc = openapi_document(api_routes(), 9989);
  // Takes the method in lower case, as the document has it. An unknown path or method ends in the
  // default Value of member().
  const json::Value& op(std::string_view path, std::string_view method) const {
    return member(member(member(doc, "paths"), path), method);
  }
  // Returns a copy because input_schema() builds a new value that is gone at the end of the
  // statement. The route needs an input schema with a properties object, as neither is checked
  // here.
  static json::Object properties_of(const Route& r) { return *member(r.input_schema(), "properties").if_object(); }
};

TEST_F(RealDocument, HeadAndOnePathItemPerPathInTableOrder) {
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"openapi", "info", "servers", "components", "paths"}));
  EXPECT_EQ(compact(member(doc, "openapi")), R"("3.1.0")");
  // The ~ in the raw string's delimiter is needed: the version text ends in a parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(compact(member(doc, "info")), R"~({"title":"Plimo Dozedide 로컬 API","version":"1 (app 1.2.6)"})~");
  EXPECT_EQ(compact(member(doc, "servers")), R"([{"url":"http://127.0.0.1:9989"}])");
  EXPECT_EQ(compact(member(doc, "components")), R"({"securitySchemes":{"bearer":{"type":"http","scheme":"bearer"}}})");

  // Paths in the order they first occur, each with its methods in table order.
  std::vector<std::string> paths;
  // The map sorts by path and so loses the table's order, which is why the first occurrences are
  // also collected in a vector.
  std::map<std::string, std::vector<std::string>> methods;
  for (const Route& r : api_routes()) {
    if (methods.find(std::string(r.path)) == methods.end()) paths.emplace_back(r.path);
    methods[std::string(r.path)].push_back(lower(r.method));
  }
  EXPECT_EQ(keys_of(member(doc, "paths")), paths);
  for (const std::string& p : paths) EXPECT_EQ(keys_of(member(member(doc, "paths"), p)), methods[p]) << p;
  // Written out by hand, because the lists above come from the same table as the document. These
  // paths have several methods and so show that the methods are gathered in one path item.
  const std::map<std::string, std::vector<std::string>> shared = {
      {"/v1/settings", {"get", "patch"}},
      {"/v1/scenes", {"get", "post"}},
      {"/v1/scenes/current", {"get", "put"}},
      {"/v1/scenes/{name}", {"get", "delete"}},
      {"/v1/actors/{id}", {"get", "put", "delete"}},
      {"/v1/logs", {"get", "delete"}},
  };
  for (const auto& [p, m] : shared) EXPECT_EQ(keys_of(member(member(doc, "paths"), p)), m) << p;

  // One operation per route, named and described by it.
  std::size_t operations = 0;
  // Adds up the methods of each path item. Two routes with the same path and method would share
  // one key, and the sum would fall below the number of routes.
  for (const json::Member& item : *member(doc, "paths").if_object()) operations += item.value.if_object()->size();
  EXPECT_EQ(operations, api_routes().size());
  for (const Route& r : api_routes()) {
    SCOPED_TRACE(std::string(r.name));
    const json::Value& o = op(r.path, lower(r.method));
    EXPECT_EQ(compact(member(o, "operationId")), "\"" + std::string(r.name) + "\"");
    EXPECT_EQ(*member(o, "summary").if_string(), r.summary);
    EXPECT_EQ(compact(member(o, "responses")), r.handler.kind == RouteHandlerKind::Stream ? kStream : kOk);
    // The two operations without a token are named here and not read from is_public, so a route
    // made public by mistake fails the test.
    if (r.name == "get_health" || r.name == "get_openapi") {
      EXPECT_FALSE(o.if_object()->contains("security"));
    } else {
      EXPECT_EQ(compact(member(o, "security")), kBearer);
    }
  }
}

// Every input property shows up once: as a path parameter, a query parameter (GET, DELETE) or a
// body property; nothing is invented but the string schema of a path piece without a property.
TEST_F(RealDocument, EveryInputPropertyIsPublishedOnce) {
  for (const Route& r : api_routes()) {
    SCOPED_TRACE(std::string(r.name));
    const json::Value& o = op(r.path, lower(r.method));
    const json::Object props = properties_of(r);
    std::vector<std::string> path_names;
    // These names come from the path template alone, whether or not the input schema has a
    // property for them.
    for (std::string_view n : route_template_params(r.path)) path_names.emplace_back(n);
    std::vector<std::string> rest;
    for (const json::Member& m : props) {
      // What the path does not take has to appear elsewhere, in the order of the schema. For
      // rename_scene the path takes name, which leaves new_name.
      if (std::find(path_names.begin(), path_names.end(), m.key) == path_names.end()) rest.push_back(m.key);
    }
    std::vector<std::string> seen_path, seen_other;
    // An operation may have no parameters at all. The lists then stay empty and are compared below
    // like the others.
    if (const json::Array* params = member(o, "parameters").if_array()) {
      // A list without entries is not allowed: the key has to be left out instead.
      EXPECT_FALSE(params->empty());
      for (const json::Value& p : *params) {
        const std::string name = *member(p, "name").if_string();
        // A path piece without a property of its name is published as a plain string; otherwise
        // the property's schema has to appear unchanged.
        const json::Value* schema = props.find(name);
        EXPECT_EQ(compact(member(p, "schema")), schema ? compact(*schema) : R"({"type":"string"})");
        (*member(p, "in").if_string() == "path" ? seen_path : seen_other).push_back(name);
      }
    }
    // Where there is a body, the properties outside the path are expected in it. GET and DELETE
    // send theirs as query parameters and must have none.
    if (const json::Value* body = o.if_object()->find("requestBody")) {
      EXPECT_NE(r.method, "GET");
      EXPECT_NE(r.method, "DELETE");
      seen_other =
          keys_of(member(member(member(member(*body, "content"), "application/json"), "schema"), "properties"));
    }
    // Both comparisons include the order: path names as in the template, the others as in the
    // schema. A property published twice or left out makes a list differ.
    EXPECT_EQ(seen_path, path_names);
    EXPECT_EQ(seen_other, rest);
  }
}

TEST_F(RealDocument, OperationsOfTheEdgeRoutes) {
  // Shared by three operations on a scene: opening, reading and deleting take the same name
  // parameter.
  const std::string scene_name = R"({"name":"name","in":"path","required":true,)"
                                 R"("schema":{"type":"string","minLength":1,"description":"씬 이름"}})";
  EXPECT_EQ(compact(op("/v1/scenes/{name}/open", "post")),
            R"({"operationId":"open_scene","summary":"씬을 열어요. 이미 열린 씬이 있으면 그 자리에서 바꿔요.",)"
            R"("responses":)" +
                kOk + R"(,"security":)" + kBearer + R"(,"parameters":[)" + scene_name + "]}");
  // The two inputs are divided: name becomes a path parameter with its own description, and
  // new_name alone stays in the body and in its required list. The schema in the body carries no
  // additionalProperties.
  EXPECT_EQ(compact(op("/v1/scenes/{name}/rename", "post")),
            R"({"operationId":"rename_scene","summary":"씬 이름을 바꿔요. 열린 씬은 바꿀 수 없어요.","responses":)" +
                kOk + R"(,"security":)" + kBearer +
                R"(,"requestBody":{"required":true,"content":{"application/json":{"schema":{"type":"object",)"
                R"("properties":{"new_name":{"type":"string","minLength":1}},"required":["new_name"]}}}},)"
                R"("parameters":[{"name":"name","in":"path","required":true,)"
                R"("schema":{"type":"string","minLength":1,"description":"지금 씬 이름"}}]})");

  const json::Value& patch = op("/v1/settings", "patch");
  // This path has no parameters, so the key is absent and the body comes last.
  EXPECT_EQ(keys_of(patch),
            (std::vector<std::string>{"operationId", "summary", "responses", "security", "requestBody"}));
  // The properties are taken from the schema function, so new settings need no change here, while
  // the text around them is fixed.
  EXPECT_EQ(compact(member(patch, "requestBody")),
            R"({"required":true,"content":{"application/json":{"schema":{"type":"object","properties":)" +
                compact(member(input_schema_patch_settings(), "properties")) + R"(,"required":["patch"]}}}})");
  // Names the two properties outright, as the comparison before it takes both sides from the same
  // schema. Only patch is required; revision may be left out.
  EXPECT_EQ(
      keys_of(member(member(member(member(member(patch, "requestBody"), "content"), "application/json"), "schema"),
                     "properties")),
      (std::vector<std::string>{"patch", "revision"}));

  // No input: neither a body nor parameters, not even an empty list.
  for (const auto& [path, method] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/scenes/current/close", "post"},
           {"/v1/recording/stop", "post"},
           {"/v1/settings", "get"},
           {"/v1/logs", "delete"},
       }) {
    // One list for POST, GET and DELETE: exactly these four keys, in this order.
    EXPECT_EQ(keys_of(op(path, method)), (std::vector<std::string>{"operationId", "summary", "responses", "security"}))
        << path << " " << method;
  }
  EXPECT_EQ(compact(member(op("/v1/scenes/{name}", "delete"), "parameters")), "[" + scene_name + "]");
  EXPECT_EQ(compact(member(op("/v1/scenes/{name}", "get"), "parameters")), "[" + scene_name + "]");
  // The only input of this route is in the path, so nothing is left that would need a body.
  EXPECT_FALSE(op("/v1/scenes/{name}", "delete").if_object()->contains("requestBody"));

  const json::Value& events = op("/v1/events", "get");
  EXPECT_EQ(compact(member(member(events, "responses"), "200")), R"({"description":"text/event-stream"})");
  // Builds the expected list from the schema: each property becomes an optional query parameter
  // that carries the property's schema unchanged.
  json::Array expected_queries;
  // Kept in a variable because member() returns a reference into it. With a temporary in the loop
  // header, the loop could walk over a value that is already gone.
  const json::Value events_schema = input_schema_stream_events();
  for (const json::Member& m : *member(events_schema, "properties").if_object()) {
    json::Object q;
    q.insert_or_assign("name", m.key);
    q.insert_or_assign("in", "query");
    q.insert_or_assign("required", false);
    q.insert_or_assign("schema", m.value);
    expected_queries.emplace_back(std::move(q));
  }
  // Fixes the number, so an empty schema and an empty parameter list cannot agree with each other
  // and pass.
  ASSERT_EQ(expected_queries.size(), 4u);
  EXPECT_EQ(compact(member(events, "parameters")), compact(expected_queries));
  EXPECT_NE(compact(member(events, "parameters")).find(R"("name":"topics")"), std::string::npos);

  const json::Value& put = op("/v1/actors/{id}", "put");
  EXPECT_EQ(keys_of(put),
            (std::vector<std::string>{"operationId", "summary", "responses", "security", "requestBody", "parameters"}));
  EXPECT_EQ(compact(member(put, "parameters")),
            R"([{"name":"id","in":"path","required":true,"schema":{"type":"integer","minimum":0}}])");
  // A copy that may be changed: id is published as the path parameter, so it is removed before the
  // rest is compared with the body.
  json::Object actor_props = *member(input_schema_put_actor(), "properties").if_object();
  actor_props.erase("id");
  ASSERT_EQ(actor_props.size(), 14u);
  // Besides id nothing is required, so the body itself is optional. The required list is then
  // empty but still present.
  EXPECT_EQ(compact(member(put, "requestBody")),
            R"({"required":false,"content":{"application/json":{"schema":{"type":"object","properties":)" +
                compact(actor_props) + R"(,"required":[]}}}})");
  EXPECT_EQ(keys_of(op("/v1/actors/{id}", "get")),
            (std::vector<std::string>{"operationId", "summary", "responses", "security", "parameters"}));
}

// Small tables that reach what the real one does not: a path piece without a property, required
// names that are not texts or not properties, input schemas that are no object, a public
// document, a stream, a nameless piece, extra keys of the input schema dropped from the body.
base::Result<json::Value, ApiError> answer(ApiServer&, const ApiRequest&) { return json::Value(json::Object()); }
// The handlers here fill the tables and are not called by the tests. RouteHandler::of takes the
// kind from the signature: one that gets only the server is a document.
json::Value doc_handler(ApiServer&) { return json::Object(); }
// The stream and the flag among the parameters make this one a stream handler, which changes the
// described response and keeps the route out of the catalogue.
base::Status<ApiError> stream_handler(ApiServer&, const ApiRequest&, platform::TcpStream&, std::string_view,
                                      const std::atomic<bool>&) {
  return base::Ok{};
}
// Uses the result without a check, so the text has to be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }
// The required list holds a number, a name without a property and the names in another order than
// the properties. The entries 5 and zz are to be ignored, while a and b count.
json::Value odd_required() {
  return parsed(R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},)"
                R"("required":["b",5,"a","zz"],"additionalProperties":false})");
}
// A schema that is an array has no properties to publish, so the operation gets neither a body nor
// parameters.
json::Value not_an_object() { return parsed("[1]"); }
// Both members have the wrong type, an array for properties and a text for required. They count as
// absent, like no input at all.
json::Value loose_members() { return parsed(R"({"properties":[1],"required":"a"})"); }
// The one required name has no property, so nothing is required. The title and
// additionalProperties must not reach the body, and the empty schema of b has to stay an empty
// object.
json::Value none_required() {
  return parsed(R"({"type":"object","properties":{"a":{"type":"number"},"b":{}},"required":["zz"],)"
                R"("additionalProperties":false,"title":"x"})");
}

TEST(OpenApiDocument, SmallTableReachesEveryRule) {
  // The first three rows share one schema, so the differences come from method and path: POST puts
  // b in the body, GET puts it in the query, and DELETE on /t, which has no pieces, puts both a
  // and b in the query.
  const Route table[] = {
      {"t_post", "POST", "/t/{key}/{a}", "s1", RouteHandler::of(&answer), &odd_required, 30, false, RouteHint::Change},
      {"t_get", "GET", "/t/{key}/{a}", "s2", RouteHandler::of(&answer), &odd_required},
      {"t_delete", "DELETE", "/t", "s3", RouteHandler::of(&answer), &odd_required},
      {"u_put", "PUT", "/u", "s4", RouteHandler::of(&answer), &not_an_object},
      {"u_patch", "PATCH", "/u", "s5", RouteHandler::of(&answer), &loose_members},
      {"u_post", "POST", "/u", "s6", RouteHandler::of(&answer), nullptr},
      {"v_doc", "GET", "/v/{}", "s7", RouteHandler::of(&doc_handler), &none_required, 30, true},
      {"w_stream", "GET", "/w", "s8", RouteHandler::of(&stream_handler), &input_schema_empty},
      {"x_post", "POST", "/x", "s9", RouteHandler::of(&answer), &none_required},
  };
  const std::string sec = R"(,"security":)" + kBearer;
  // The piece key has no property and becomes a string, while a takes its integer schema from the
  // property. Both are required, as parts of a path are.
  const std::string key_a = R"({"name":"key","in":"path","required":true,"schema":{"type":"string"}},)"
                            R"({"name":"a","in":"path","required":true,"schema":{"type":"integer"}})";
  // The whole document as one text, so a key too many or in another place is noticed as well. The
  // rows of /u show the inputs that publish nothing, and the last row a body that is present but
  // not required.
  const std::string expected =
      R"~({"openapi":"3.1.0","info":{"title":"Plimo Dozedide 로컬 API","version":"1 (app 1.2.6)"},)~"
      R"("servers":[{"url":"http://127.0.0.1:4321"}],)"
      R"("components":{"securitySchemes":{"bearer":{"type":"http","scheme":"bearer"}}},"paths":{)"
      R"("/t/{key}/{a}":{"post":{"operationId":"t_post","summary":"s1","responses":)" +
      kOk + sec +
      R"(,"requestBody":{"required":true,"content":{"application/json":{"schema":{"type":"object",)"
      R"("properties":{"b":{"type":"string"}},"required":["b"]}}}},"parameters":[)" +
      key_a + "]}," + R"("get":{"operationId":"t_get","summary":"s2","responses":)" + kOk + sec + R"(,"parameters":[)" +
      key_a + R"(,{"name":"b","in":"query","required":true,"schema":{"type":"string"}}]}},)" +
      R"("/t":{"delete":{"operationId":"t_delete","summary":"s3","responses":)" + kOk + sec +
      R"(,"parameters":[{"name":"a","in":"query","required":true,"schema":{"type":"integer"}},)"
      R"({"name":"b","in":"query","required":true,"schema":{"type":"string"}}]}},)" +
      R"("/u":{"put":{"operationId":"u_put","summary":"s4","responses":)" + kOk + sec + "}," +
      R"("patch":{"operationId":"u_patch","summary":"s5","responses":)" + kOk + sec + "}," +
      R"("post":{"operationId":"u_post","summary":"s6","responses":)" + kOk + sec + "}}," +
      R"("/v/{}":{"get":{"operationId":"v_doc","summary":"s7","responses":)" + kOk +
      R"(,"parameters":[{"name":"","in":"path","required":true,"schema":{"type":"string"}},)"
      R"({"name":"a","in":"query","required":false,"schema":{"type":"number"}},)"
      R"({"name":"b","in":"query","required":false,"schema":{}}]}},)" +
      R"("/w":{"get":{"operationId":"w_stream","summary":"s8","responses":)" + kStream + sec + "}}," +
      R"("/x":{"post":{"operationId":"x_post","summary":"s9","responses":)" + kOk + sec +
      R"(,"requestBody":{"required":false,"content":{"application/json":{"schema":{"type":"object",)"
      R"("properties":{"a":{"type":"number"},"b":{}},"required":[]}}}}}}}})";
  EXPECT_EQ(compact(openapi_document(table, 4321)), expected);
  // A table without routes still gives a whole document, with an empty paths object.
  EXPECT_EQ(compact(openapi_document({}, 1)),
            R"~({"openapi":"3.1.0","info":{"title":"Plimo Dozedide 로컬 API","version":"1 (app 1.2.6)"},)~"
            R"("servers":[{"url":"http://127.0.0.1:1"}],)"
            R"("components":{"securitySchemes":{"bearer":{"type":"http","scheme":"bearer"}}},"paths":{}})");
}

// Served by the real server: bare, without a token, under the Host and Origin rules, with the
// port the server listens on now.
class ServedDocument : public testsupport::TempDirTest {
 protected:
  // The pointer is empty if the test ended before it started a server. Otherwise the server is
  // stopped before the base class tears down the folder it works on.
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(api_server_shutdown(*server, 20s));
    }
    TempDirTest::TearDown();
  }
  // Each extra header has to bring its own line end, because only the blank line that closes the
  // request is added here.
  Response get(std::uint16_t port, std::string_view extra_headers = {}) const {
    return testing::round_trip(
        port, "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n");
  }

  testsupport::LoopbackOnly loopback;
  std::shared_ptr<ApiServer> server;
};

TEST_F(ServedDocument, BareWithoutTokenAndWithTheCurrentPort) {
  // No options are passed, so the server answers from its real route table, the one the expected
  // document is built from.
  server = api_server_start(std::make_shared<testing::TestHost>(dir_), core::ApiSettings{true, 0});
  const std::uint16_t port = testing::running_port(*server);
  ASSERT_NE(port, 0);

  Response r = get(port);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Compared as text with the document itself: it is sent without the envelope of ok, data and ts
  // that other answers have.
  EXPECT_EQ(r.body, compact(openapi_document(api_routes(), port)));
  EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("application/json")) << r.raw;
  // A wrong token does not matter on a public route: the answer is the same document and not a
  // 401.
  EXPECT_EQ(get(port, "Authorization: Bearer not-the-token\r\n").body, r.body);

  // A request that carries an Origin is refused even for the loopback address and on a public
  // route, so web pages cannot read the document.
  r = get(port, "Origin: http://127.0.0.1\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "BROWSER_ORIGIN_FORBIDDEN");
  r = testing::round_trip(port, "GET /openapi.json HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(r.code(), "BAD_HOST");
  // The path exists but not with this method, so the answer is 405 and names the one allowed
  // method, not 404.
  r = testing::round_trip(port, "POST /openapi.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow").value_or(""), "GET");

  // Nothing is kept between requests: the next document names the new port.
  const std::uint16_t moved = testsupport::free_port();
  api_server_apply(*server, core::ApiSettings{true, moved});
  ASSERT_EQ(testing::running_port(*server), moved);
  r = get(moved);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The port in the address comes from the listener that is open now. A document built once at the
  // start would still name the first port.
  EXPECT_EQ(compact(member(*r.json, "servers")), R"([{"url":"http://127.0.0.1:)" + std::to_string(moved) + R"("}])");
}

// ---- The route table and the operation catalogue ------------------------------------------------

using enum RouteHandlerKind;
using enum RouteHint;

// One expected row, kept by hand apart from the real table, so a change to a name, path, hint or
// text has to be made in both places.
struct Published {
  std::string_view name, method, path;
  RouteHandlerKind kind;
  bool is_public;
  RouteHint hint;
  std::uint64_t timeout_s;
  json::Value (*schema)();
  std::string_view summary;
};

// Every operation of the API as clients know it, in its order, also those whose subsystems this
// build leaves out.
const Published kPublished[] = {
    {"get_health", "GET", "/health", Json, true, ReadOnly, 30, &input_schema_empty,
     "앱이 떠 있는지 확인해요. 토큰이 필요 없어요."},
    {"get_openapi", "GET", "/openapi.json", Document, true, ReadOnly, 30, &input_schema_empty,
     "OpenAPI 3.1 문서예요. 토큰이 필요 없어요."},
    {"get_info", "GET", "/v1/system/info", Json, false, ReadOnly, 30, &input_schema_empty,
     "앱 버전, 데이터 폴더, 열린 씬, 계정, API 정보를 보여줘요."},
    {"get_local_ips", "GET", "/v1/system/local-ips", Json, false, ReadOnly, 30, &input_schema_empty,
     "이 PC의 IPv4 주소 목록이에요."},
    {"get_capabilities", "GET", "/v1/capabilities", Json, false, ReadOnly, 30, &input_schema_empty,
     "모든 작업의 입력 스키마와 동작 힌트예요."},
    {"list_models", "GET", "/v1/models", Json, false, ReadOnly, 30, &input_schema_empty,
     "손가락 리타겟 모델 파일 목록이에요."},
    {"get_state", "GET", "/v1/state", Json, false, ReadOnly, 30, &input_schema_get_state,
     "소스 연결, 액터 수신률, 출력, 녹화, 재생 같은 실시간 상태예요."},
    {"get_metrics", "GET", "/v1/metrics", Json, false, ReadOnly, 30, &input_schema_empty,
     "송출 카운터와 액터별 수신률만 간단히 보여줘요."},
    {"get_settings", "GET", "/v1/settings", Json, false, ReadOnly, 30, &input_schema_empty,
     "전체 설정과 revision을 보여줘요."},
    {"patch_settings", "PATCH", "/v1/settings", Json, false, Idempotent, 30, &input_schema_patch_settings,
     "설정 일부를 바꾸고 바로 적용해요. patch는 JSON merge patch예요. 예: {\"patch\":{\"output\":{\"mirror\":true}}}"},
    {"set_output_paused", "POST", "/v1/output/pause", Json, false, Idempotent, 30, &input_schema_set_output_paused,
     "VMC 출력을 멈추거나 다시 보내요."},
    {"get_facecam", "GET", "/v1/facecam", Json, false, ReadOnly, 30, &input_schema_empty,
     "카메라 얼굴 트래킹 상태와 보이는/등록된 사람이에요."},
    {"register_facecam", "POST", "/v1/facecam/register", Json, false, Change, 30, &input_schema_register_facecam,
     "보이는 얼굴(track_id)을 이름과 얼굴 번호(slot+1)로 등록해요."},
    {"list_scenes", "GET", "/v1/scenes", Json, false, ReadOnly, 30, &input_schema_empty,
     "씬 파일 목록과 지금 열린 씬이에요."},
    {"create_scene", "POST", "/v1/scenes", Json, false, Change, 30, &input_schema_create_scene,
     "빈 씬 파일을 만들어요. 열지는 않아요."},
    {"get_current_scene", "GET", "/v1/scenes/current", Json, false, ReadOnly, 30, &input_schema_empty,
     "열린 씬의 내용, 문제 목록, revision이에요."},
    {"put_current_scene", "PUT", "/v1/scenes/current", Json, false, Idempotent, 30, &input_schema_put_current_scene,
     "열린 씬 내용을 통째로 바꾸고 저장해요. 보통은 put_actor가 더 편해요."},
    {"close_scene", "POST", "/v1/scenes/current/close", Json, false, Change, 30, &input_schema_empty,
     "열린 씬을 닫고 엔진과 소스를 멈춰요. GUI는 허브로 돌아가요."},
    {"get_scene", "GET", "/v1/scenes/{name}", Json, false, ReadOnly, 30, &input_schema_scene_name,
     "씬 파일 내용을 보여줘요."},
    {"delete_scene", "DELETE", "/v1/scenes/{name}", Json, false, Destructive, 30, &input_schema_scene_name,
     "씬 파일을 지워요. 열린 씬은 지울 수 없어요."},
    {"open_scene", "POST", "/v1/scenes/{name}/open", Json, false, Idempotent, 30, &input_schema_scene_name,
     "씬을 열어요. 이미 열린 씬이 있으면 그 자리에서 바꿔요."},
    {"rename_scene", "POST", "/v1/scenes/{name}/rename", Json, false, Change, 30, &input_schema_rename_scene,
     "씬 이름을 바꿔요. 열린 씬은 바꿀 수 없어요."},
    {"duplicate_scene", "POST", "/v1/scenes/{name}/duplicate", Json, false, Change, 30, &input_schema_scene_name,
     "씬을 복사해요."},
    {"list_actors", "GET", "/v1/actors", Json, false, ReadOnly, 30, &input_schema_empty,
     "열린 씬의 액터와 실시간 수신률이에요."},
    {"get_actor", "GET", "/v1/actors/{id}", Json, false, ReadOnly, 30, &input_schema_actor_id, "액터 하나를 보여줘요."},
    {"put_actor", "PUT", "/v1/actors/{id}", Json, false, Idempotent, 30, &input_schema_put_actor,
     "액터를 만들거나 일부 필드만 바꿔요. 다른 액터와 출력 포트가 겹치면 allow_conflict 없이는 거절해요."},
    {"delete_actor", "DELETE", "/v1/actors/{id}", Json, false, Destructive, 30, &input_schema_actor_id,
     "액터를 씬에서 지워요."},
    {"get_rigwise", "GET", "/v1/rigwise", Json, false, ReadOnly, 30, &input_schema_empty,
     "자체 리타겟 액터마다 캐릭터, 상태(입력/출력 Hz, 풀이 시간), 메쉬 준비, 보정 단계예요. ChingMu 원본 스켈레톤만 "
     "있으면 돼요 (CM 리타겟 불필요)."},
    {"rigwise_prepare_mesh", "POST", "/v1/actors/{id}/rigwise/prepare-mesh", Json, false, Change, 30,
     &input_schema_actor_id,
     "자체 리타겟 액터 캐릭터의 메쉬 컨택트용 메쉬를 준비해요 (처음 10초 내외, 이후 캐시). 끝나면 get_rigwise의 mesh가 "
     "ready예요."},
    {"rigwise_finger_model", "POST", "/v1/actors/{id}/rigwise/finger-model", Json, false, Change, 30,
     &input_schema_actor_id,
     "자체 리타겟 액터의 캐릭터 FBX로 손가락 리타겟 모델 JSON(<캐릭터>-Rigwise.json)을 models 폴더에 만들어요. "
     "레거시(CM 리타겟) 액터나 다른 VMC 도구에서 같은 손가락이 나와요."},
    {"rigwise_size_fit", "POST", "/v1/actors/{id}/rigwise/size-fit", Json, false, Change, 30,
     &input_schema_rigwise_size_fit,
     "자체 리타겟 액터의 최적 원본 크기를 찾아요 (최근 seconds초 입력을 CM 기본만 켜고 크기별로 다시 풀어 팔다리 방향 "
     "오차가 가장 작은 크기). 백그라운드로 돌고 get_rigwise_size_fit로 결과를 봐요. 적용은 put_actor의 "
     "controls.sourceScale."},
    {"get_rigwise_size_fit", "GET", "/v1/actors/{id}/rigwise/size-fit", Json, false, ReadOnly, 30,
     &input_schema_actor_id,
     "최적 크기 찾기의 진행 상황과 결과예요. result.best.physical이 추천 sourceScale, cmUnits가 CM 기준 크기예요."},
    {"rigwise_ai_map", "POST", "/v1/actors/{id}/rigwise/ai-map", Json, false, Change, 30, &input_schema_rigwise_ai_map,
     "판단 모델(설정의 decision: Jev 또는 GPT Decisions)에게 자체 리타겟 캐릭터의 본 매핑을 물어요. roles를 비우면 "
     "자동 매핑이 못 정한 역할만 물어요. 모든 역할을 묻고 체인 구조로 다시 고른 뒤, 확신이 낮은 답은 예/아니오로 한 번 "
     "더 확인해요. apply가 true면 proposals[].apply가 true인 답을 액터 매핑에 넣어요."},
    {"list_sources", "GET", "/v1/sources", Json, false, ReadOnly, 30, &input_schema_empty,
     "트래킹 소스의 켜짐, 연결 상태, 발견한 대상이에요."},
    {"reconnect_source", "POST", "/v1/sources/{key}/reconnect", Json, false, Idempotent, 30,
     &input_schema_reconnect_source, "소스를 다시 연결해요."},
    {"get_face_calibration", "GET", "/v1/face/calibration", Json, false, ReadOnly, 30, &input_schema_empty,
     "얼굴 카메라 iPhone 보정의 진행 상황과 결과예요. sessions는 학습용으로 남은 기록 수예요."},
    {"start_face_calibration", "POST", "/v1/face/calibration/start", Json, false, Change, 30,
     &input_schema_start_face_calibration,
     "얼굴 카메라와 iPhone을 seconds초 동안 같이 기록해 보정해요. 얼굴 카메라가 켜져 있고 얼굴 설정에 iPhone이 하나 "
     "있어야 해요. 결과는 적용하지 않아요."},
    {"cancel_face_calibration", "POST", "/v1/face/calibration/cancel", Json, false, Idempotent, 30, &input_schema_empty,
     "진행 중인 iPhone 보정을 멈춰요."},
    {"get_recording", "GET", "/v1/recording", Json, false, ReadOnly, 30, &input_schema_empty,
     "녹화 상태와 마지막으로 저장한 결과예요."},
    {"start_recording", "POST", "/v1/recording/start", Json, false, Change, 30, &input_schema_start_recording,
     "녹화를 시작해요. actors를 비우면 켜진 액터 전부예요."},
    {"stop_recording", "POST", "/v1/recording/stop", Json, false, Change, 600, &input_schema_empty,
     "녹화를 멈추고 저장해요."},
    {"list_takes", "GET", "/v1/takes", Json, false, ReadOnly, 30, &input_schema_empty,
     "녹화 폴더의 테이크 목록이에요."},
    {"export_take", "POST", "/v1/takes/export", Json, false, Change, 300, &input_schema_export_take,
     "테이크를 BVH, FBX, Unity .anim(얼굴)으로 내보내요. 파일은 테이크 옆에 생겨요."},
    {"get_playback", "GET", "/v1/playback", Json, false, ReadOnly, 30, &input_schema_empty, "재생 상태예요."},
    {"start_playback", "POST", "/v1/playback/start", Json, false, Change, 60, &input_schema_start_playback,
     "테이크를 재생해요. 이름이나 녹화 폴더 안의 경로를 받아요."},
    {"stop_playback", "POST", "/v1/playback/stop", Json, false, Idempotent, 30, &input_schema_empty, "재생을 멈춰요."},
    {"pause_playback", "POST", "/v1/playback/pause", Json, false, Idempotent, 30, &input_schema_empty,
     "재생을 일시정지해요."},
    {"resume_playback", "POST", "/v1/playback/resume", Json, false, Idempotent, 30, &input_schema_empty,
     "일시정지한 재생을 이어가요."},
    {"seek_playback", "POST", "/v1/playback/seek", Json, false, Idempotent, 30, &input_schema_seek_playback,
     "재생 위치를 옮겨요(ms)."},
    {"set_playback_speed", "POST", "/v1/playback/speed", Json, false, Idempotent, 30, &input_schema_set_playback_speed,
     "재생 속도를 바꿔요(0.1~4)."},
    {"set_playback_loop", "POST", "/v1/playback/loop", Json, false, Idempotent, 30, &input_schema_set_playback_loop,
     "반복 재생을 켜고 끄거나 구간을 정해요."},
    {"mute_track", "POST", "/v1/playback/mute", Json, false, Idempotent, 30, &input_schema_mute_track,
     "멀티트랙 재생에서 트랙 하나를 끄거나 켜요."},
    {"set_playback_fx", "POST", "/v1/playback/fx", Json, false, Idempotent, 30, &input_schema_set_playback_fx,
     "재생 필터(스무딩, 노이즈 제거, 스텝)를 바꿔요."},
    {"get_logs", "GET", "/v1/logs", Json, false, ReadOnly, 30, &input_schema_get_logs,
     "앱 로그예요. since로 이어서 받을 수 있어요."},
    {"clear_logs", "DELETE", "/v1/logs", Json, false, Destructive, 30, &input_schema_empty,
     "화면 로그를 비워요. 로그 파일은 그대로예요."},
    {"tail_log_file", "GET", "/v1/diag/logs", Json, false, ReadOnly, 30, &input_schema_tail_log_file,
     "로그 파일(plimo.log) 끝부분이에요."},
    {"get_diag_summary", "GET", "/v1/diag/summary", Json, false, ReadOnly, 30, &input_schema_empty,
     "버전, 씬, 소스, 출력, 녹화, API, 최근 경고를 한 번에 보여줘요."},
    {"run_self_test", "POST", "/v1/diag/self-test", Json, false, Idempotent, 60, &input_schema_empty,
     "설정 파일, 씬 파일, 모델, 대상 주소, 토큰, VMC 루프백을 점검해요."},
    {"capture_vmc", "POST", "/v1/diag/vmc-capture", Json, false, Idempotent, 60, &input_schema_capture_vmc,
     "UDP 포트에 들어오는 VMC를 잠시 받아 분석해요."},
    {"stream_events", "GET", "/v1/events", Stream, false, ReadOnly, 30, &input_schema_stream_events,
     "SSE로 state, log, sources 이벤트를 계속 보내요."},
};

// Operations a build may leave out: none, every published one is served.
const std::set<std::string_view> kOptional = {};

TEST(RouteTable, RowsAreThePublishedOnesInTheirOrder) {
  // Fixes the size of the list, so a row dropped here together with its route is still noticed.
  ASSERT_EQ(std::size(kPublished), 60u);
  std::set<std::string_view> served;
  std::size_t last = 0;
  bool first = true;
  for (const Route& r : api_routes()) {
    SCOPED_TRACE(std::string(r.name));
    // Searches by name and not by position, so a route that is absent does not make all the rows
    // after it fail.
    const auto it = std::find_if(std::begin(kPublished), std::end(kPublished),
                                 [&](const Published& p) { return p.name == r.name; });
    ASSERT_NE(it, std::end(kPublished));
    const auto at = static_cast<std::size_t>(it - std::begin(kPublished));
    // The positions have to grow strictly, which checks the order and rules out a name served
    // twice. The flag is needed for the first row, whose position 0 is not greater than the
    // starting value.
    EXPECT_TRUE(first || at > last);
    first = false;
    last = at;
    served.insert(r.name);
    EXPECT_EQ(r.method, it->method);
    EXPECT_EQ(r.path, it->path);
    EXPECT_EQ(r.handler.kind, it->kind);
    EXPECT_EQ(r.is_public, it->is_public);
    EXPECT_EQ(r.hint, it->hint);
    EXPECT_EQ(r.timeout_s, it->timeout_s);
    // Compares the functions and not the schemas they build, so another function with an equal
    // result would fail too.
    EXPECT_EQ(r.input_schema, it->schema);
    EXPECT_EQ(r.summary, it->summary);
  }
  // The other direction: a published operation that is not served has to be listed as optional.
  // With that list empty, each one has to be served.
  for (const Published& p : kPublished) {
    if (!served.contains(p.name)) {
      EXPECT_TRUE(kOptional.contains(p.name)) << p.name << " is not served";
    }
  }
}

TEST(Catalogue, EntriesOfTheServedTable) {
  const json::Array ops = capability_operations(api_routes());
  ASSERT_EQ(ops.size(), api_routes().size() - 2);  // all but the document and the event stream
  std::map<std::string, json::Value> by_name;
  std::vector<std::string> order;
  for (const json::Value& e : ops) {
    // The names are collected in the order of the array, since the map sorts them and could not
    // show which comes first or last.
    order.push_back(*member(e, "name").if_string());
    by_name[order.back()] = e;
  }
  EXPECT_EQ(order.front(), "get_health");
  // The event stream is the last route of the table but has no entry here, so the one before it
  // ends the list.
  EXPECT_EQ(order.back(), "capture_vmc");
  EXPECT_FALSE(by_name.contains("get_openapi"));
  EXPECT_FALSE(by_name.contains("stream_events"));

  // The operations that may take longer than the usual 30 seconds, written out by hand; a name not
  // found here has to have 30.
  const std::map<std::string, std::uint64_t> long_ones = {{"stop_recording", 600},
                                                          {"export_take", 300},
                                                          {"start_playback", 60},
                                                          {"run_self_test", 60},
                                                          {"capture_vmc", 60}};
  const std::set<std::string> destructive = {"delete_scene", "delete_actor", "clear_logs"};
  for (const auto& [name, e] : by_name) {
    SCOPED_TRACE(name);
    // Of the two public routes only this one is in the catalogue, as the document route is left
    // out.
    EXPECT_EQ(compact(member(e, "requires_token")), name == "get_health" ? "false" : "true");
    const auto t = long_ones.find(name);
    EXPECT_EQ(compact(member(e, "timeout_s")), std::to_string(t == long_ones.end() ? 30 : t->second));
    const json::Value& a = member(e, "annotations");
    EXPECT_EQ(compact(member(a, "destructiveHint")), destructive.contains(name) ? "true" : "false");
    // An entry marked as destructive must not be marked as read-only at the same time.
    if (destructive.contains(name)) {
      EXPECT_EQ(compact(member(a, "readOnlyHint")), "false");
    }
  }
  // A route that only reads is also idempotent: calling it again changes nothing.
  EXPECT_EQ(compact(member(by_name["get_state"], "annotations")),
            R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  // An ordinary change is not idempotent: the same call a second time may do something else or
  // fail.
  EXPECT_EQ(compact(member(member(by_name["create_scene"], "annotations"), "idempotentHint")), "false");
  // Path parameters stay ordinary properties of the input schema.
  EXPECT_EQ(compact(member(by_name["get_actor"], "input_schema")),
            R"({"type":"object","properties":{"id":{"type":"integer","minimum":0}},"required":["id"],)"
            R"("additionalProperties":false})");
  EXPECT_EQ(compact(member(by_name["rename_scene"], "input_schema")), compact(input_schema_rename_scene()));
}

TEST(Catalogue, CursorSkipsOtherKindsAndStopsAtTheEnd) {
  // Two ordinary routes stand between a document, a stream and another document, so the cursor has
  // to skip at the start, in the middle and at the end.
  const Route table[] = {
      {"doc", "GET", "/d", "d", RouteHandler::of(&doc_handler), &input_schema_empty},
      {"first", "GET", "/a", "a", RouteHandler::of(&answer), &input_schema_empty},
      {"events", "GET", "/e", "e", RouteHandler::of(&stream_handler), &input_schema_empty},
      {"second", "POST", "/b/{id}", "b", RouteHandler::of(&answer), &input_schema_actor_id, 7, true, Change},
      {"doc2", "GET", "/d2", "d", RouteHandler::of(&doc_handler), &input_schema_empty},
  };
  const std::span<const Route> routes(table);
  // The cursor is the range still to be read. Each call moves its front, so the calls below depend
  // on their order.
  RouteCursor cursor{routes.begin(), routes.end()};
  std::optional<json::Value> e = capability_entry(cursor);
  ASSERT_TRUE(e);
  EXPECT_EQ(compact(member(*e, "name")), R"("first")");
  // Row 0 was skipped and row 1 returned, so the cursor stands at row 2. The stream there is
  // skipped only by the next call.
  EXPECT_EQ(cursor.at, routes.begin() + 2);
  e = capability_entry(cursor);
  ASSERT_TRUE(e);
  // The whole entry of a row whose values are not the usual ones: 7 seconds, public and so without
  // a token, and a change, which leaves all four hints false.
  EXPECT_EQ(compact(*e), R"({"name":"second","method":"POST","path":"/b/{id}","summary":"b","input_schema":)" +
                             compact(input_schema_actor_id()) +
                             R"(,"annotations":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,)"
                             R"("openWorldHint":false},"requires_token":false,"timeout_s":7})");
  EXPECT_EQ(cursor.at, routes.begin() + 4);
  // Only a document is left, so the call runs through it to the end and returns nothing.
  EXPECT_FALSE(capability_entry(cursor));
  EXPECT_EQ(cursor.at, routes.end());
  // Asked again at the end, the cursor must not move past it.
  EXPECT_FALSE(capability_entry(cursor));

  // A range holding just the document at row 0. The cursor has to stop at its own end although the
  // table goes on behind it.
  RouteCursor none{routes.begin(), routes.begin() + 1};
  EXPECT_FALSE(capability_entry(none));
  EXPECT_EQ(none.at, none.end);
}

// ---- A real instance, checked by outside tools ---------------------------------------------------

std::optional<fs::path> node_checks() {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/openapi-check.mjs";
  // The program and the three packages have to be there; if one is absent the result is empty and
  // the test is skipped, not failed.
  if (!testsupport::find_program("node") || !fs::exists(script.parent_path() / "node_modules/@redocly/openapi-core") ||
      !fs::exists(script.parent_path() / "node_modules/@apidevtools/swagger-parser") ||
      !fs::exists(script.parent_path() / "node_modules/ajv")) {
    return std::nullopt;
  }
  return script;
}

// The document of a running `plimo headless`, fetched without a token, is linted by Redocly,
// validated by swagger-parser, and then every operation it describes is called with requests
// valid by its parameters and bodies (checked by ajv), each answer in the envelope it names.
class OpenApiProgram : public testsupport::TempDirTest {
 protected:
  testsupport::LoopbackOnly loopback;
};

TEST_F(OpenApiProgram, OutsideToolsAcceptTheDocumentAndEveryOperationAnswersAsDescribed) {
  const std::optional<fs::path> script = node_checks();
  if (!script) GTEST_SKIP() << "node or tests/node is not set up (scripts/setup runs npm ci)";

  const fs::path data = dir_ / "data";
  // Creates the folder and its settings file first, because the next lines load that file, change
  // it and save it again. The other prepared settings stay as they are.
  test::prepare_data_dir(data, testsupport::free_port());
  const std::uint16_t vmc_port = testsupport::free_port();
  const std::uint16_t capture_port = testsupport::free_port();
  core::Settings settings = *core::settings_load(data / "settings.json");
  settings.vmc_in.enabled = true;
  // The listener takes the port the poser sends to later, and both actors of the scene use it as
  // their source.
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
  ASSERT_TRUE(core::settings_save(data / "settings.json", settings));
  // Receives what the first actor sends out. It exists before the scene is built, because its port
  // goes into that actor's output.
  test::VmcReceiver out;
  core::Scene scene;
  scene.name = "Stage";
  // Two actors make a take of two tracks (a manifest), so muting a track has one to mute; the
  // second one's output is the port the VMC capture listens on.
  scene.actors = {test::actor_on(1, core::SourceBackend::VmcIn, 1, {out.port}),
                  test::actor_on(2, core::SourceBackend::VmcIn, 1, {capture_port})};
  // Saved before the program starts, as the command line below asks for the scene by its name.
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));

  test::HeadlessInstance instance;
  const std::string started = instance.start(dir_, data, {"--scene", "Stage"});
  // start() returns the reason as text when it fails, so an empty text means that the instance is
  // up.
  ASSERT_EQ(started, "");
  test::VmcPoser poser(vmc_port, 0.5f);
  // Waits until a pose has gone the whole way from the listener through the scene to an output.
  // The script needs moving data, for example to record a take or capture VMC.
  ASSERT_TRUE(out.wait_message(test::is_hips, 30s));

  const Response r = testing::round_trip(
      instance.port(), "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) + "\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(r.json) << r.body;
  // The document itself and not an answer in the envelope, which would have this member at its top
  // level.
  ASSERT_FALSE(r.json->if_object()->contains("ok"));
  const fs::path doc = dir_ / "openapi.json";
  {
    // The block ends the stream's life, which writes out its buffer and closes the file before the
    // other process reads it.
    std::ofstream f(doc, std::ios::binary);
    f << r.body;
  }

  testsupport::ChildOptions o;
  // Both outputs go to files, so the failure messages below can show what the script printed.
  o.out = dir_ / "node.out";
  o.err = dir_ / "node.err";
  // The script gets the saved document, the address and token for its calls, the port for the VMC
  // capture and a folder of its own to work in.
  testsupport::ChildProcess node({"node", script->string(), doc.string(), instance.url(), instance.token(),
                                  std::to_string(capture_port), (dir_ / "work").string()},
                                 o);
  const std::optional<int> status = node.wait_for(600s);
  // Without an exit code the optional is empty and differs from 0, so a script that did not finish
  // in time fails here like one that reports an error.
  EXPECT_EQ(status, std::optional<int>(0)) << slurp(dir_ / "node.out") << slurp(dir_ / "node.err");
  // The exit code alone could also be 0 if the script ended early, so its closing line is required
  // as well.
  EXPECT_NE(slurp(dir_ / "node.out").find("all checks passed"), std::string::npos) << slurp(dir_ / "node.out");
  // The instance has to end normally after all those calls, or its output is shown.
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
}

// The setup's `npm ci` runs on Debian 12's Node.js 18.20.4 and npm 9.2.0: npm's own engine check
// accepts every package the three lockfiles install, so it prints no EBADENGINE warning.
TEST_F(OpenApiProgram, EveryLockedNodePackageRunsOnDebian12sNodeAndNpm) {
  const fs::path root = PLIMO_SOURCE_DIR;
  if (!testsupport::find_program("node") || !testsupport::find_program("npm")) {
    GTEST_SKIP() << "node or npm is not installed (scripts/setup installs them)";
  }
  testsupport::ChildOptions o;
  o.out = dir_ / "engines.out";
  o.err = dir_ / "engines.err";
  // The two versions are passed as arguments, so the check is about them and not about the
  // programs installed on this machine. The three folders after them hold the lockfiles.
  testsupport::ChildProcess node(
      {"node", (root / "tests/node/engines-check.mjs").string(), "18.20.4", "9.2.0", (root / "tests/node").string(),
       (root / "tests/ort").string(), (root / "ui").string()},
      o);
  // Runs out after 120 seconds. On a failure both outputs are shown, as they can name the package
  // that was not accepted.
  EXPECT_EQ(node.wait_for(120s), std::optional<int>(0)) << slurp(dir_ / "engines.out") << slurp(dir_ / "engines.err");
}

}  // namespace
}  // namespace plimo::app::api
