// The OpenAPI document, derived afresh from the route table for every request so that it can
// never disagree with what the server dispatches.
#include "plimo/app/api/openapi.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "plimo/app/api/http.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/common/json_items.hpp"
#include "plimo/base/version.hpp"

namespace plimo::app::api {

namespace {

constexpr std::string_view kOkDescription = "{ok:true, data, ts}";
constexpr std::string_view kErrorDescription = "{ok:false, error:{code, message, details?}, ts}";
constexpr std::string_view kStreamDescription = "text/event-stream";

json::Object described(std::string_view text) {
  json::Object o;
  o.insert_or_assign("description", text);
  return o;
}

// The default entry stands for each status other than 200, so one error description covers them
// all.
json::Object responses(bool stream) {
  json::Object o;
  o.reserve(2);
  o.insert_or_assign("200", described(stream ? kStreamDescription : kOkDescription));
  o.insert_or_assign("default", described(kErrorDescription));
  return o;
}

// The key must equal the scheme name that openapi_document puts under securitySchemes. Its list is
// empty because a bearer scheme has no scopes to name.
json::Array bearer_security() {
  json::Object requirement;
  requirement.insert_or_assign("bearer", json::Array());
  json::Array a;
  a.emplace_back(std::move(requirement));
  return a;
}

json::Object parameter(std::string_view name, std::string_view in, bool required, json::Value schema) {
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("name", name);
  o.insert_or_assign("in", in);
  o.insert_or_assign("required", required);
  o.insert_or_assign("schema", std::move(schema));
  return o;
}

json::Object string_schema() {
  json::Object o;
  o.insert_or_assign("type", "string");
  return o;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Splits the route's single input schema by where each property travels: names in the path
// template become path parameters, and the rest become query parameters or a JSON body, depending
// on the method. mcp_tools_call divides its arguments by the same rule.
json::Object operation(const Route& route) {
  // Kept in a local because schema_object points into it. Without a schema function the value is
  // null, and the operation gets no properties.
  const json::Value schema = route.input_schema != nullptr ? route.input_schema() : json::Value();
  const json::Object* schema_object = schema.if_object();
  json::Object properties;
  std::vector<std::string> required;
  if (schema_object != nullptr) {
    if (const json::Value* p = schema_object->find("properties"); p != nullptr && p->if_object() != nullptr) {
      properties = *p->if_object();
    }
    if (const json::Value* r = schema_object->find("required"); r != nullptr && r->if_array() != nullptr) {
      required = value_strs(*r->if_array());
    }
  }

  json::Array parameters;
  std::vector<std::string_view> path_names;
  for (std::string_view name : route_template_params(route.path)) {
    path_names.push_back(name);
    const json::Value* property = properties.find(name);
    // OpenAPI demands that path parameters be required, whatever the schema's own list says. A
    // template name without a property is described as a plain string.
    parameters.emplace_back(
        parameter(name, "path", true, property != nullptr ? *property : json::Value(string_schema())));
  }

  json::Object body_properties;
  for (const json::Member& m : properties) {
    // For /v1/scenes/{name}/rename a property called name is left out here, as it is already a
    // path parameter.
    if (std::find(path_names.begin(), path_names.end(), m.key) == path_names.end()) {
      body_properties.insert_or_assign(m.key, m.value);
    }
  }

  json::Object op;
  op.reserve(6);
  op.insert_or_assign("operationId", route.name);
  op.insert_or_assign("summary", route.summary);
  op.insert_or_assign("responses", responses(false));
  // The document sets no security at its top level, so leaving the entry out marks a public route
  // as open.
  if (!route.is_public) op.insert_or_assign("security", bearer_security());
  if (route.method == "GET" || route.method == "DELETE") {
    for (const json::Member& m : body_properties) {
      parameters.emplace_back(parameter(m.key, "query", contains(required, m.key), m.value));
    }
  } else if (!body_properties.empty()) {
    json::Array body_required;
    for (const std::string& name : required) {
      // The schema's list may include path names, which are not part of the body and must not be
      // required in it.
      if (body_properties.contains(name)) body_required.emplace_back(name);
    }
    // Read before body_required is moved away. When no property is required, the whole body is
    // optional.
    const bool any_required = !body_required.empty();
    json::Object s;
    s.reserve(3);
    s.insert_or_assign("type", "object");
    s.insert_or_assign("properties", std::move(body_properties));
    s.insert_or_assign("required", std::move(body_required));
    json::Object media;
    media.insert_or_assign("schema", std::move(s));
    json::Object content;
    content.insert_or_assign("application/json", std::move(media));
    json::Object request_body;
    request_body.reserve(2);
    request_body.insert_or_assign("required", any_required);
    request_body.insert_or_assign("content", std::move(content));
    op.insert_or_assign("requestBody", std::move(request_body));
  }
  // Replaces the responses entry set above, so that a stream is described as an event stream.
  if (route.handler.kind == RouteHandlerKind::Stream) op.insert_or_assign("responses", responses(true));
  if (!parameters.empty()) op.insert_or_assign("parameters", std::move(parameters));
  return op;
}

}  // namespace

// Hands out one template name per call without its braces. For /v1/scenes/{name}/open the first
// call passes over the empty piece, v1 and scenes and gives name; the second passes over open and
// gives nullopt. The views point into the template text, which must outlive them.
std::optional<std::string_view> RouteTemplateParams::next() {
  while (!done_) {
    const std::size_t slash = rest_.find('/');
    const std::string_view piece = rest_.substr(0, slash);
    if (slash == std::string_view::npos) {
      // This marks the last piece as taken, but it is still checked below, so a template that ends
      // in a parameter yields it.
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(slash + 1);
    }
    // The size check also keeps front and back away from an empty piece, such as the one before
    // the leading slash.
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') return piece.substr(1, piece.size() - 2);
  }
  return std::nullopt;
}

RouteTemplateParams route_template_params(std::string_view path_template) { return RouteTemplateParams(path_template); }

// Builds the whole document from the given routes and port, with nothing kept between calls.
json::Value openapi_document(std::span<const Route> routes, std::uint16_t port) {
  json::Object paths;
  for (const Route& route : routes) {
    json::Value* item = paths.find(route.path);
    // Routes that share a path share one item: GET, PUT and DELETE on /v1/actors/{id} become three
    // members of it. Creating a new item each time would lose the earlier methods.
    if (item == nullptr) item = &paths.insert_or_assign(std::string(route.path), json::Object());
    // OpenAPI spells the method keys in lower case, while the route table has them in upper case.
    item->if_object()->insert_or_assign(ascii_lowercase_copy(route.method), operation(route));
  }

  json::Object info;
  info.reserve(2);
  info.insert_or_assign("title", "Plimo Dozedide 로컬 API");
  info.insert_or_assign("version", "1 (app " + std::string(base::kVersion) + ")");
  json::Object server;
  server.insert_or_assign("url", "http://127.0.0.1:" + std::to_string(port));
  json::Array servers;
  servers.emplace_back(std::move(server));
  json::Object bearer;
  bearer.reserve(2);
  bearer.insert_or_assign("type", "http");
  bearer.insert_or_assign("scheme", "bearer");
  json::Object schemes;
  schemes.insert_or_assign("bearer", std::move(bearer));
  json::Object components;
  components.insert_or_assign("securitySchemes", std::move(schemes));

  json::Object doc;
  doc.reserve(5);
  doc.insert_or_assign("openapi", "3.1.0");
  doc.insert_or_assign("info", std::move(info));
  doc.insert_or_assign("servers", std::move(servers));
  doc.insert_or_assign("components", std::move(components));
  doc.insert_or_assign("paths", std::move(paths));
  return doc;
}

// Takes the routes and the port from the server that is answering, so the address in the document
// is the one in use.
json::Value get_openapi(ApiServer& server) { return openapi_document(server.options().routes, api_info(server).port); }

}  // namespace plimo::app::api
